// The client-library handle of one queue command: the one the host lent in the
// context, or one bound for the command alone.
#pragma once

#include <kiv/cli_ctx.h>

namespace kiv::queues {

// The host's handle when it lent one; else a handle bound here, or -1 after the bind
// failure line on standard error (also when the context forbids binding).
int get_kiv_q_handle(const cli_cmd_ctx *ctx);

// Holds the handle of get_kiv_q_handle for one command. A lent handle stays the
// host's; a handle bound here is released when this goes out of scope, so an early
// return is always safe.
class command_handle {
  public:
    explicit command_handle(const cli_cmd_ctx *ctx);
    command_handle(const command_handle &) = delete;
    command_handle &operator=(const command_handle &) = delete;
    ~command_handle();

    int get() const { return handle_; }

  private:
    int handle_;
    bool owned_;
};

} // namespace kiv::queues
