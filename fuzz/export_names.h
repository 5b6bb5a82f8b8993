// SPDX-License-Identifier: Apache-2.0
// The exported functions in the order that the handler fuzzer's first input byte
// chooses them; the seed tool writes inputs against the same order.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv_fuzz {

inline constexpr const char *export_names[] = {
    "get_lnode_id_from_node_name",
    "kiv_cli_show_memory",
    "kiv_cli_show_memory_buddy",
    "kiv_cli_show_state",
    "kiv_cli_show_basket",
    "kiv_cli_show_buffers",
    "kiv_cli_show_trace",
    "kiv_cli_show_history",
    "kiv_cli_show_gsync_state",
    "kiv_cli_show_standby_stats",
    "kiv_cli_show_active_stats",
    "kiv_cli_show_sync_mode",
    "kiv_cli_show_sequence_numbers",
    "kiv_cli_show_saps",
    "kiv_cli_show_opc_reg",
    "kiv_cli_show_app_details",
    "kiv_cli_show_buffers_summary_req",
    "kiv_cli_show_buffers_details",
    "kiv_cli_show_registry",
    "kiv_cli_low_wm_set",
    "kiv_qlimit_set",
    "kiv_cli_collect_func",
    "kiv_cli_set_value",
    "kiv_cli_print_proc_entry",
    "kiv_cli_collect_set",
    "kiv_cli_collect_print",
    "kiv_cli_show_sap",
    "kiv_cli_watermark_func",
    "kiv_cli_timer_func",
    "kiv_cli_buf_leak_age_change",
    "kiv_cli_buf_drop_msg",
    "kiv_cli_debug",
    "kiv_cli_show_debug",
    "kiv_dbg_fil_handler",
    "kiv_dbg_trx_id_handler",
    "kiv_send_failure_handler",
    "kiv_cli_set_qlimit",
    "kiv_cli_run_kping",
    "kiv_cli_run_kping_server",
    "kping_server_do_action",
    "kiv_cli_print_buffer",
};
inline constexpr std::size_t export_count = sizeof export_names / sizeof export_names[0];

// The position of `name`, or export_count.
inline std::size_t export_index(std::string_view name) {
    std::size_t i = 0;
    while (i < export_count && name != export_names[i]) {
        ++i;
    }
    return i;
}

} // namespace kiv_fuzz
