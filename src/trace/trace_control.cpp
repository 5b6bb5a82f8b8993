// SPDX-License-Identifier: Apache-2.0
// Trace control: the service's trace categories (a 32-bit mask in conf/trace),
// per-process system-call tracing, the trace collector, and three buffer-debugging
// switches of the client library.
#include "frame/bounded_text.h"
#include "frame/export.h"
#include "frame/parse_context.h"
#include "frame/sysroot.h"
#include "frame/token_table.h"
#include "frame/tree.h"
#include "platform/kiv_client.h"
#include "platform/kiv_settings.h"
#include "platform/runner.h"

#include <kiv/handlers.h>
#include <kiv/tokens.h>

#include <cstdio>

namespace kiv::trace {
namespace {

using namespace kiv::frame;

using platform::trace_mask_all;

constexpr char trace_dir[] = "/proc/orvo/sw/kiv/trace";
constexpr char add_proc_file[] = "/proc/orvo/sw/kiv/trace/add_proc";
constexpr char del_proc_file[] = "/proc/orvo/sw/kiv/trace/del_proc";

enum class debug_action {
    all,
    category,
    syscall,
    leak_detection,
    limit_detection,
    buffer_policy,
};

struct debug_effect {
    debug_action action;
    uint32_t bit; // for the mask actions
};

constexpr token_row<debug_effect> debug_tokens[] = {
    {KIV_TOK_DEBUG_ALL, {debug_action::all, trace_mask_all}},
    {KIV_TOK_DEBUG_ERROR, {debug_action::category, platform::trace_error_bit}},
    {KIV_TOK_DEBUG_INIT, {debug_action::category, platform::trace_init_bit}},
    {KIV_TOK_DEBUG_REGISTRY, {debug_action::category, platform::trace_registry_bit}},
    {KIV_TOK_DEBUG_PROCFS, {debug_action::category, platform::trace_procfs_bit}},
    {KIV_TOK_DEBUG_SEND, {debug_action::category, platform::trace_send_bit}},
    {KIV_TOK_DEBUG_RECV, {debug_action::category, platform::trace_recv_bit}},
    {KIV_TOK_DEBUG_SYSCALL, {debug_action::syscall, platform::trace_syscall_bit}},
    {KIV_TOK_DEBUG_BASKET, {debug_action::category, platform::trace_basket_bit}},
    {KIV_TOK_DEBUG_SYNC, {debug_action::category, platform::trace_sync_bit}},
    {KIV_TOK_DEBUG_BUFFER_LEAK, {debug_action::leak_detection, 0}},
    {KIV_TOK_DEBUG_BUFFER_LIMIT, {debug_action::limit_detection, 0}},
    {KIV_TOK_DEBUG_BUFFER_POLICY, {debug_action::buffer_policy, 0}},
};
static_assert(ids_unique(debug_tokens));

// Whether the mask file could be read: absent on every node, present but not readable
// (a directory in its place, no permission), or read.
enum class mask_source { read, absent, unreadable };

// The mask in the file at `path`; 0 when its text is not "0x" and hex digits, or when
// the file cannot be read (`source` says so).
uint32_t mask_at(const char *path, mask_source &source) {
    tree_text text;
    if (read_tree_text(path, text) < 0) {
        source = mask_source::unreadable;
        return 0;
    }
    source = mask_source::read;
    unsigned int mask = 0;
    if (std::sscanf(text, "0x%x", &mask) != 1) {
        return 0;
    }
    return mask;
}

constexpr char mask_fetch_error[] = "error fetching kiv trace information";

// The current mask; 0 when no node has the file (after its line), when it cannot be
// read or when its text is not a mask. `source` says which a 0 was.
uint32_t kiv_trace_mask_read(mask_source &source) {
    tree_path path;
    if (kiv_proc_path_build(path, KIV_NODE_ANY, platform::trace_mask_file) != 0) {
        source = mask_source::absent;
        std::puts(mask_fetch_error);
        return 0;
    }
    return mask_at(path, source);
}

// Starts the collector unless the trace directory is already there, or stops it;
// the shell's result, 0 when nothing ran.
int kiv_trace_collector_ctl(int start) {
    if (start != 0 && device_path_exists(trace_dir)) {
        return 0;
    }
    return platform::tool_line()
        .add_path(platform::kiv_trace_program)
        .add_text(start != 0 ? platform::fixed_text(" start") : platform::fixed_text(" stop"))
        .run();
}

// What one debug command has come to so far. `status` is the last buffer-debugging
// switch's; `failed` notes a step whose failure a line reported (the library's own, or
// the shell's or the collector's on standard error).
struct debug_outcome {
    int status = 0;
    bool failed = false;

    void note(bool step_ok) { failed = failed || !step_ok; }
    // A switch's own non-zero result stands; otherwise any reported failure is 1.
    int result() const { return status != 0 ? status : (failed ? 1 : 0); }
};

// True when the shell wrote the mask (it says why it could not).
bool write_mask(uint32_t mask, const platform::shell_word &device_path) {
    return platform::long_shell_line().add("echo -n 0x%08X > ", mask).add_path(device_path).run() ==
           0;
}

// Each update reads the file anew, so several categories in one command compose. One
// lookup of the file serves the read and the write. False after a line that says why.
bool mask_update(uint32_t bit, bool enable) {
    tree_path path;
    std::optional<platform::shell_word> word;
    if (platform::tree_path_word(current_sysroot(), path, KIV_NODE_ANY, platform::trace_mask_file,
                                 word) != 0) {
        std::puts(mask_fetch_error);
        std::puts("error setting kiv trace information "); // the device's trailing blank
        return false;
    }
    // An unreadable mask counts as 0: the write says whether the file takes a new one.
    mask_source source = mask_source::read;
    uint32_t old = mask_at(path, source);
    return write_mask(enable ? (old | bit) : (old & ~bit), *word);
}

// Writes a process id into add_proc or del_proc; `redirect_tail` follows the path. True
// when the shell's echo succeeded.
bool write_proc_id(int32_t pid, const platform::shell_word &device_path,
                   platform::fixed_text redirect_tail) {
    return platform::long_shell_line()
               .add("echo %d > ", pid)
               .add_path(device_path)
               .add_text(redirect_tail)
               .run() == 0;
}

bool collector_ctl_ok(int start) {
    return kiv_trace_collector_ctl(start) == 0;
}

// The process id is the first token's number, wherever the syscall token stands.
void syscall_tracing(const cli_cmd_ctx *ctx, bool enable, debug_outcome &outcome) {
    int32_t pid = 0;
    if (!token_number(token_at(ctx, 0), pid)) {
        std::puts("kiv syscall tracing: no process id given");
        outcome.note(false);
        return;
    }
    if (enable) {
        outcome.note(collector_ctl_ok(1));
        outcome.note(write_proc_id(pid, add_proc_file, ""));
        outcome.note(mask_update(platform::trace_syscall_bit, true));
        return;
    }
    // The service refuses the removal of a process that it does not trace; that
    // refusal is silent and no failure.
    write_proc_id(pid, del_proc_file, " 2>/dev/null");
    if (pid != 0) {
        return; // other processes may still be traced
    }
    outcome.note(collector_ctl_ok(0));
    outcome.note(mask_update(platform::trace_syscall_bit, false));
}

// Applies one token to the command's outcome.
void apply_debug_token(const debug_effect &entry, const cli_cmd_ctx *ctx, bool enable,
                       debug_outcome &outcome) {
    int &status = outcome.status;
    switch (entry.action) {
    case debug_action::all:
        outcome.note(collector_ctl_ok(enable ? 1 : 0));
        outcome.note(mask_update(entry.bit, enable));
        return;
    case debug_action::category:
        outcome.note(mask_update(entry.bit, enable));
        return;
    case debug_action::syscall:
        syscall_tracing(ctx, enable, outcome);
        return;
    case debug_action::leak_detection:
        status = kiv_buffer_leak_detection_enable(enable ? 1 : 0) != 0 ? 1 : 0;
        return;
    case debug_action::limit_detection:
        status = kiv_buffer_limit_detection_enable(enable ? 1 : 0);
        return;
    case debug_action::buffer_policy:
        status = kiv_buffer_policy_set(enable ? 0 : 1);
        return;
    }
}

} // namespace
} // namespace kiv::trace

using namespace kiv::trace;

KIV_EXPORT int kiv_cli_debug(cli_cmd_ctx *ctx) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    bool enable = !kiv::frame::negated(ctx);
    debug_outcome outcome;
    kiv::frame::scan_tokens(ctx, debug_tokens,
                            [&](const debug_effect &entry, const cli_token *, int) {
                                apply_debug_token(entry, ctx, enable, outcome);
                                return kiv::frame::scan_step::next;
                            });
    return outcome.result();
}

KIV_EXPORT int kiv_cli_show_debug(cli_cmd_ctx *) {
    if (!kiv::frame::root_usable()) {
        return 1;
    }
    mask_source source = mask_source::read;
    uint32_t mask = kiv_trace_mask_read(source);
    if (source == mask_source::unreadable) {
        std::puts(mask_fetch_error);
        return 1;
    }
    if (mask == 0) {
        std::puts("all kiv tracing is disabled");
        return source == mask_source::read ? 0 : 1; // a missing file has had its line
    }
    if (mask == trace_mask_all) {
        std::puts("all kiv tracing is enabled");
        return 0;
    }
    for (const kiv::platform::trace_category &category : kiv::platform::trace_categories) {
        if (category.enabled_line != nullptr && (mask & category.bit) != 0) {
            std::puts(category.enabled_line);
        }
    }
    return 0;
}
