#include "kivsh/handler_table.h"

#include <algorithm>

namespace kivsh {

// Handlers that only read the statistics tree or talk to the client library.
constexpr bool no_program = true;

// In the order of handler_id. The library's handlers return 0 for success and 1 after
// an error line, with two exceptions: the buffer drop hands back what the device
// answers (the number of buffers dropped, negative and silent when the device refuses),
// and kping returns 1 when its program ran.
constexpr handler_spec handler_table[handler_count] = {
    {"kiv_cli_show_memory", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_memory_buddy", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_state", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_basket", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_buffers", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_trace", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_history", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_gsync_state", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_standby_stats", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_active_stats", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_sync_mode", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_sequence_numbers", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_saps", status_rule::zero_ok},
    {"kiv_cli_show_opc_reg", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_app_details", status_rule::zero_ok},
    {"kiv_cli_show_buffers_summary_req", status_rule::zero_ok, false, no_program},
    {"kiv_cli_show_buffers_details", status_rule::zero_ok},
    {"kiv_cli_show_registry", status_rule::zero_ok},
    {"kiv_cli_low_wm_set", status_rule::zero_ok},
    {"kiv_qlimit_set", status_rule::zero_ok},
    {"kiv_cli_collect_func", status_rule::zero_ok},
    {"kiv_cli_show_sap", status_rule::zero_ok},
    {"kiv_cli_watermark_func", status_rule::zero_ok},
    {"kiv_cli_timer_func", status_rule::zero_ok, false, no_program},
    {"kiv_cli_buf_leak_age_change", status_rule::zero_ok, false, no_program},
    {"kiv_cli_buf_drop_msg", status_rule::nonneg_ok, true, no_program,
     "Drop the special buffers of the SAP?"},
    {"kiv_cli_debug", status_rule::zero_ok},
    {"kiv_cli_show_debug", status_rule::zero_ok, false, no_program},
    {"kiv_dbg_fil_handler", status_rule::zero_ok},
    {"kiv_dbg_trx_id_handler", status_rule::zero_ok},
    {"kiv_send_failure_handler", status_rule::zero_ok},
    {"kiv_cli_set_qlimit", status_rule::zero_ok},
    {"kiv_cli_run_kping", status_rule::one_ok},
    {"kiv_cli_run_kping_server", status_rule::zero_ok, false, no_program},
    {"kiv_cli_print_buffer", status_rule::zero_ok, false, no_program},
};

static_assert(
    std::string_view(handler_table[static_cast<std::size_t>(handler_id::print_buffer)].name) ==
    "kiv_cli_print_buffer");
static_assert(
    std::string_view(handler_table[static_cast<std::size_t>(handler_id::show_sap)].name) ==
    "kiv_cli_show_sap");

std::span<const handler_spec> handlers() {
    return handler_table;
}

const handler_spec *handler_named(std::string_view name) {
    const handler_spec *found = std::find_if(std::begin(handler_table), std::end(handler_table),
                                             [&](const handler_spec &h) { return name == h.name; });
    return found != std::end(handler_table) ? found : nullptr;
}

bool status_success(status_rule rule, int status) {
    switch (rule) {
    case status_rule::zero_ok:
        return status == 0;
    case status_rule::nonneg_ok:
        return status >= 0;
    case status_rule::one_ok:
        return status == 1;
    }
    return false;
}

} // namespace kivsh
