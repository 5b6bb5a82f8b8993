// SPDX-License-Identifier: Apache-2.0
// The handlers that the library exports and kivsh may call, each with the rule by which
// kivsh reads its status. Grammar ends point into this table. Its rows come from the one
// table of the exports, docs/exports.table, which also writes the library's manual pages
// and kivsh's status list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivsh {

// How the host reads a handler's status.
enum class status_rule : uint8_t {
    zero_ok,   // 0 is success, anything else failure
    nonneg_ok, // a count: negative only on failure
    one_ok,    // 1 means the program ran, 0 that it could not be started
};

// The handlers by name, for the grammar; the table holds them in this order, which the
// compiler checks.
enum class handler_id : uint8_t {
    show_memory,
    show_memory_buddy,
    show_state,
    show_basket,
    show_buffers,
    show_trace,
    show_history,
    show_gsync_state,
    show_standby_stats,
    show_active_stats,
    show_sync_mode,
    show_sequence_numbers,
    show_saps,
    show_opc_reg,
    show_app_details,
    show_buffers_summary,
    show_buffers_details,
    show_registry,
    low_wm_set,
    qlimit_set,
    collect_func,
    show_sap,
    watermark_func,
    timer_func,
    buf_leak_age_change,
    buf_drop_msg,
    debug,
    show_debug,
    dbg_fil_handler,
    dbg_trx_id_handler,
    send_failure_handler,
    set_qlimit,
    run_kping,
    run_kping_server,
    print_buffer,
};

// One row of kivsh's handler table; the rows are written from docs/exports.table.
struct handler_spec {
    const char *name; // the exported symbol
    handler_id id;    // its place in the table
    status_rule rule;
    // Whether some failing path prints nothing; kivsh then says "% Command failed."
    bool fails_silently = false;
    // Whether the handler never starts a program (and so never ignores SIGINT): kivsh
    // then needs no interrupt watcher for the call. Unmarked handlers may start one.
    bool starts_no_program = false;
    // What kivsh asks before it runs the command at the prompt, or null.
    const char *question = nullptr;
    bool asks_confirmation() const { return question != nullptr; }
};

inline constexpr std::size_t handler_count = 35;

extern const handler_spec handler_table[handler_count];

constexpr const handler_spec *handler_of(handler_id id) {
    return &handler_table[static_cast<std::size_t>(id)];
}
std::span<const handler_spec> handlers();
// Null when the library exports no handler of that name.
const handler_spec *handler_named(std::string_view name);

// Whether a handler's status means success under `rule`.
bool status_success(status_rule rule, int status);

} // namespace kivsh
