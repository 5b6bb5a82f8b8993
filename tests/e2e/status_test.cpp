// Every handler on a path where it fails, run as an operator runs it (kivsh -c on a
// generated device): kivsh must exit 1 and leave at least one line saying why.
#include "device.h"

#include "kivsh/handler_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using e2e::describe;
using e2e::device;

struct failing_case {
    const char *handler;
    std::vector<const char *> removed; // device paths taken away first
    const char *line;
};

const std::string tree = "/proc/orvo/sw/kiv/";

// In an order where each removal harms only the cases after it that expect it.
const failing_case failing_cases[] = {
    {"kiv_cli_show_memory", {"/proc/orvo/sw/kiv/mem/stats"}, "show system internal kiv memory"},
    {"kiv_cli_show_memory_buddy",
     {"/proc/orvo/sw/kiv/mem/buddy"},
     "show system internal kiv memory buddy"},
    {"kiv_cli_show_state",
     {"/proc/orvo/sw/kiv/sup/state/current"},
     "show system internal kiv sup state current"},
    {"kiv_cli_show_basket",
     {"/proc/orvo/sw/kiv/sup/sync/basket/content"},
     "show system internal kiv sup basket content"},
    {"kiv_cli_show_buffers", {"/proc/orvo/sw/kiv/buffers"}, "show system internal kiv buffers"},
    {"kiv_cli_show_trace",
     {"/proc/orvo/sw/kiv/sup/conf/trace", "/proc/orvo/sw/kiv/lc/conf/trace"},
     "show system internal kiv trace"},
    {"kiv_cli_show_history",
     {"/proc/orvo/sw/kiv/sup/state/history"},
     "show system internal kiv sup history"},
    {"kiv_cli_show_gsync_state",
     {"/proc/orvo/sw/kiv/sup/sync/gsync_state"},
     "show system internal kiv sup sync gsync-state"},
    {"kiv_cli_show_standby_stats",
     {"/proc/orvo/sw/kiv/sup/sync/standby_stats"},
     "show system internal kiv sup sync standby"},
    {"kiv_cli_show_active_stats",
     {"/proc/orvo/sw/kiv/sup/sync/active_stats"},
     "show system internal kiv sup sync active"},
    {"kiv_cli_show_sync_mode",
     {"/proc/orvo/sw/kiv/sup/sync/sync_mode"},
     "show system internal kiv sup sync mode"},
    {"kiv_cli_show_sequence_numbers",
     {"/proc/orvo/sw/kiv/sup/sync/seq_no"},
     "show system internal kiv sup sync sequence-numbers"},
    {"kiv_cli_show_opc_reg", {}, "show system internal kiv opcodes node sup-9"}, // no vnode 9
    {"kiv_cli_show_app_details", {}, "show system internal kiv application 999"},
    {"kiv_cli_low_wm_set", {"/proc/orvo/sw/kiv/sup/conf/l_watermark"}, "kiv low-watermark 5"},
    {"kiv_qlimit_set", {"/proc/orvo/sw/kiv/sup/conf/qlimit"}, "kiv qlimit"},
    {"kiv_cli_show_sap", {}, "show system internal kiv sap 9999 kind"},
    {"kiv_cli_watermark_func", {}, "kiv watermark sap 9999 threshold 50"},
    {"kiv_cli_buf_leak_age_change", {}, "kiv buffer leak-age 60 50"}, // scans 100 ms apart at least
    {"kiv_cli_buf_drop_msg", {}, "kiv buffer drop sap 9999"},
    {"kiv_cli_run_kping_server", {}, "kping server option 9999 value 1 fast"},
    {"kiv_cli_print_buffer", {}, "show system internal kiv buffers dump offset 99999999"},
    {"kiv_dbg_fil_handler", {}, "kiv filter file missing.fil"},
    {"kiv_dbg_trx_id_handler", {"/orvo/bin/hookctl"}, "kiv filter transaction opcode 5"},
    {"kiv_send_failure_handler", {}, "kiv fault send-failure every 5"},
    {"kiv_cli_show_registry", {"/orvo/bin/kshow"}, "show system internal kiv registry"},
    {"kiv_cli_show_buffers_details", {}, "show system internal kiv buffers details"},
};

// Handlers whose status reports no failure that a command line can bring about.
const std::set<std::string> never_failing = {
    "kiv_cli_show_buffers_summary_req", // prints one fixed line
    "kiv_cli_show_saps",                // 1 only when no shell can be started
    "kiv_cli_collect_func",             // 0 whatever its helpers report
    "kiv_cli_timer_func",               // 0 on every path a command reaches
    "kiv_cli_debug",                    // 0 unless a buffer-debugging switch is refused
    "kiv_cli_show_debug",               // 0 on every path
    "kiv_cli_run_kping",                // 1 when the program ran, whatever it found
    "kiv_cli_set_qlimit",               // 0 on every path, the tool's failure included
};

TEST(HandlerStatus, EveryHandlerOnAFailingPathEndsKivshWith1AndALine) {
    device dev;
    std::set<std::string> covered;
    for (const failing_case &c : failing_cases) {
        covered.insert(c.handler);
        for (const char *path : c.removed) {
            dev.remove(path);
        }
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, 1) << c.handler << ": " << c.line << "\n" << describe(r);
        EXPECT_FALSE(r.out.empty() && r.err.empty())
            << c.handler << " failed without a word: " << c.line;
        const kivsh::handler_spec *spec = kivsh::handler_named(c.handler);
        ASSERT_NE(spec, nullptr) << c.handler;
        EXPECT_EQ(r.err.find("% Command failed.\n") != std::string::npos, spec->fails_silently)
            << c.handler << ": kivsh's own line only where the handler says nothing\n"
            << describe(r);
    }
    for (const kivsh::handler_spec &h : kivsh::handlers()) {
        EXPECT_TRUE(covered.count(h.name) + never_failing.count(h.name) == 1)
            << h.name << " needs a failing case here, or a reason why it cannot fail";
    }
}

} // namespace
