// SPDX-License-Identifier: Apache-2.0
#include "queues/q_handle.h"

#include "frame/parse_context.h"
#include "platform/kiv_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv::queues {
namespace {

constexpr int no_handle = -1;
constexpr uint32_t bind_forbidden = 1;
constexpr int bind_any_sap = -1;
constexpr char bind_name[] = "LIB_SYSMGR_CLI";

// With errno as the refusal or the failed bind left it.
void report_bind_failure() {
    std::fprintf(stderr, "%s :: Bind Failed - %s\n", "get_kiv_q_handle", std::strerror(errno));
}

} // namespace

int get_kiv_q_handle(const cli_cmd_ctx *ctx) {
    int lent = frame::lent_handle(ctx);
    if (lent != no_handle) {
        return lent;
    }
    if (frame::bind_mode(ctx) == bind_forbidden) {
        errno = EPERM; // the host forbids it: not whatever an earlier call left
        report_bind_failure();
        return no_handle;
    }
    int handle = kiv_bind(KIV_BIND_KIND_QUERY, bind_any_sap, nullptr, bind_name);
    if (handle == no_handle) {
        report_bind_failure();
    }
    return handle;
}

platform::kiv_handle command_handle(const cli_cmd_ctx *ctx) {
    int handle = get_kiv_q_handle(ctx);
    if (frame::lent_handle(ctx) != no_handle) {
        return platform::kiv_handle::lent(handle);
    }
    return platform::kiv_handle::bound(handle);
}

} // namespace kiv::queues
