// SPDX-License-Identifier: Apache-2.0
// The client-library handle of one queue command: the one the host lent in the
// context, or one bound for the command alone.
#pragma once

#include "platform/kiv_handle.h"

#include <kiv/cli_ctx.h>

namespace kiv::queues {

// The host's handle when it lent one; else a handle bound here, or -1 after the bind
// failure line on standard error (also when the context's bind mode forbids binding:
// this is the one place that reads it, for the SAP report and the watermark display).
int get_kiv_q_handle(const cli_cmd_ctx *ctx);

// The handle of get_kiv_q_handle for one command: a lent handle stays the host's, a
// handle bound here is released when the owner goes out of scope.
platform::kiv_handle command_handle(const cli_cmd_ctx *ctx);

} // namespace kiv::queues
