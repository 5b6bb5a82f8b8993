// SPDX-License-Identifier: Apache-2.0
// Noticing Ctrl-C while a handler runs. The library ignores SIGINT while it waits for a
// program (as system() does), so kivsh's own handler may never see it; a small child in
// kivsh's process group takes the signal instead and answers through a socket.
//
// The child is started once, at the first call of a handler that may start a program,
// and serves every handler call after it. It is asked only after a call that started a program
// (kivsh saw SIGCHLD): in any other call SIGINT was not ignored and kivsh's own handler saw it. It
// answers how many SIGINTs it took since it was last asked; more than kivsh's own handler took in
// that time means one came while the library ignored it. A call costs one exchange then, or none,
// instead of a process.
#pragma once

#include <csignal>
#include <sys/types.h>

namespace kivsh {

class interrupt_watch {
  public:
    interrupt_watch() = default;
    interrupt_watch(const interrupt_watch &) = delete;
    interrupt_watch &operator=(const interrupt_watch &) = delete;
    ~interrupt_watch();

    // Before a handler call; starts the child on the first call that may start a
    // program, so that commands which never do (all of a -c display) fork nothing.
    void begin(bool may_start_programs);
    // After the call: whether a SIGINT came while the library ignored it.
    bool seen();

  private:
    void start();
    void stop();
    pid_t watcher_ = -1;
    int socket_ = -1;             // kivsh's end; the child answers each question on it
    std::sig_atomic_t taken_ = 0; // interrupts_taken when the child was last asked
};

} // namespace kivsh
