// SPDX-License-Identifier: Apache-2.0
/* The exported functions of libcli-kiv: 35 command handlers and 6 helpers.
 * Every handler takes the host's parse context and returns its status. */
#ifndef KIV_HANDLERS_H
#define KIV_HANDLERS_H

#include <kiv/cli_ctx.h>
#include <kiv/kping_server.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command frame */
int get_lnode_id_from_node_name(const char *name, uint8_t *vnode);

/* Statistics tree displays */
int kiv_cli_show_memory(cli_cmd_ctx *ctx);
int kiv_cli_show_memory_buddy(cli_cmd_ctx *ctx);
int kiv_cli_show_state(cli_cmd_ctx *ctx);
int kiv_cli_show_basket(cli_cmd_ctx *ctx);
int kiv_cli_show_buffers(cli_cmd_ctx *ctx);
int kiv_cli_show_trace(cli_cmd_ctx *ctx);
int kiv_cli_show_history(cli_cmd_ctx *ctx);
int kiv_cli_show_gsync_state(cli_cmd_ctx *ctx);
int kiv_cli_show_standby_stats(cli_cmd_ctx *ctx);
int kiv_cli_show_active_stats(cli_cmd_ctx *ctx);
int kiv_cli_show_sync_mode(cli_cmd_ctx *ctx);
int kiv_cli_show_sequence_numbers(cli_cmd_ctx *ctx);

/* Registry, application and buffer listings */
int kiv_cli_show_saps(cli_cmd_ctx *ctx);
int kiv_cli_show_opc_reg(cli_cmd_ctx *ctx);
int kiv_cli_show_app_details(cli_cmd_ctx *ctx);
int kiv_cli_show_buffers_summary_req(cli_cmd_ctx *ctx);
int kiv_cli_show_buffers_details(cli_cmd_ctx *ctx);
int kiv_cli_show_registry(cli_cmd_ctx *ctx);

/* Tunables */
int kiv_cli_low_wm_set(cli_cmd_ctx *ctx);
// Not interchangeable with kiv_cli_set_qlimit, whose name is close but which is declared with the
// instrumentation filters: a host that binds commands by symbol name must keep the two apart.
int kiv_qlimit_set(cli_cmd_ctx *ctx);
int kiv_cli_collect_func(cli_cmd_ctx *ctx);
// node_sel takes one kiv_node_sel value and is not a bit mask: sup is 1 and lc is 2, but the
// search of both is 4, not 1 | 2 = 3.
int kiv_cli_set_value(uint32_t node_sel, const char *name, int32_t value);
int kiv_cli_print_proc_entry(uint32_t node_sel, const char *label, const char *name);
// Takes no node selector, unlike kiv_cli_set_value, so a caller cannot choose between sup and lc
// here.
int kiv_cli_collect_set(const char *name, int32_t value);
int kiv_cli_collect_print(const char *label, const char *name);

/* Queue and buffer inspection and control */
int kiv_cli_show_sap(cli_cmd_ctx *ctx);
int kiv_cli_watermark_func(cli_cmd_ctx *ctx);
int kiv_cli_timer_func(cli_cmd_ctx *ctx);
// Both numbers are read by their place in tokens[], since ids 203 and 204 only fill the positions;
// the host must keep them in order.
int kiv_cli_buf_leak_age_change(cli_cmd_ctx *ctx);
int kiv_cli_buf_drop_msg(cli_cmd_ctx *ctx);

/* Trace control */
int kiv_cli_debug(cli_cmd_ctx *ctx);
int kiv_cli_show_debug(cli_cmd_ctx *ctx);

/* Instrumentation filters */
int kiv_dbg_fil_handler(cli_cmd_ctx *ctx);
int kiv_dbg_trx_id_handler(cli_cmd_ctx *ctx);
int kiv_send_failure_handler(cli_cmd_ctx *ctx);
int kiv_cli_set_qlimit(cli_cmd_ctx *ctx);

/* Connectivity test */
int kiv_cli_run_kping(cli_cmd_ctx *ctx);
int kiv_cli_run_kping_server(cli_cmd_ctx *ctx);
// Needs no parse context, so a host can call it directly. server says where the request goes, and
// sap which SAP it acts on: node 0xfe000000 with SAP 63 addresses the local node's server, while
// sap names the one to bind, release or change. action decides which arguments matter:
// KPING_ACTION_SET_OPTION (4) uses sap, opt_bit and opt_value, KPING_ACTION_GSYNC (3) no SAP.
int kping_server_do_action(uint32_t action, const struct kiv_addr *server, uint32_t sap,
                           uint32_t opt_value, int fast, int bind_flag, int persistent,
                           uint32_t opt_bit);

/* Buffer dump */
int kiv_cli_print_buffer(cli_cmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
