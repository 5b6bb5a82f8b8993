// Noticing Ctrl-C while a handler runs. The library ignores SIGINT while it waits for a
// program (as system() does), so kivsh's own handler may never see it; a small child in
// kivsh's process group takes the signal instead and says so through a pipe.
#pragma once

#include <sys/types.h>

namespace kivsh {

class interrupt_watch {
  public:
    interrupt_watch();
    interrupt_watch(const interrupt_watch &) = delete;
    interrupt_watch &operator=(const interrupt_watch &) = delete;
    ~interrupt_watch();

    // Whether SIGINT reached the process group since the watch began; ends the watch.
    bool seen();

  private:
    void finish();
    pid_t watcher_ = -1;
    int report_ = -1;
    bool seen_ = false;
};

} // namespace kivsh
