// SPDX-License-Identifier: Apache-2.0
// Every handler on a path where it fails, run as an operator runs it (kivsh -c on a
// generated device, or --call where no command line reaches the path): kivsh must exit
// 1 and leave at least one line saying why, the line that each case names.
#include "device.h"

#include "kivsh/handler_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <set>
#include <string>
#include <vector>

namespace {

using e2e::describe;
using e2e::device;

// Drives the command line through a table of failures on one generated device and judges each
// result by exit status, output and who reported the failure. run_case damages the device as a row
// asks, runs the row's preparation lines and then the command itself; the test checks what came
// back. The device is shared by all rows and is not restored between them, so a path taken away in
// one row is still missing in the next, and the order of the table is part of the test. After the
// table, the registry of handlers is compared with the names that the rows covered, so a handler
// added without a row here fails the test.
struct failing_case {
    const char *handler;
    // Nothing puts these back for later rows, and some rows rely on that by leaving this list
    // empty. The row for "show system internal kiv trace" removes both trace files, and the "no
    // debug kiv recv" row after it fails because they are gone.
    std::vector<const char *> removed; // device paths taken away first
    const char *line;                  // run with -c, after the lines of `before`
    // Matched against standard output and standard error separately, and one match is enough. A
    // pattern anchored with ^ and $ therefore describes the whole of one stream, not the two
    // joined together.
    const char *says = "";             // a pattern that standard output or error must hold, if any
    // Lines that must succeed first, each as its own run on the same device. The timer row sets
    // max-timer 500 this way, so that the timeout of 600 that follows is refused.
    std::vector<const char *> before = {};
    // A path linked to /dev/full can be opened, but a write to it fails with ENOSPC. This reaches
    // the failed write, where a removed path would reach the failed open instead.
    std::vector<const char *> unwritable = {}; // device paths made a link to /dev/full
    // When this is not empty, `line` is not run, so any -c command has to be among these
    // arguments, as in the --bind-mode rows.
    std::vector<std::string> call = {};        // kivsh's arguments in place of -c `line`
};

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
    {"kiv_cli_debug",
     {},
     "debug kiv send",
     "cannot create|I/O error|No space",
     {},
     {"/proc/orvo/sw/kiv/sup/conf/trace"}},
    {"kiv_cli_show_trace",
     {"/proc/orvo/sw/kiv/sup/conf/trace", "/proc/orvo/sw/kiv/lc/conf/trace"},
     "show system internal kiv trace"},
    {"kiv_cli_debug", {}, "no debug kiv recv", "^error fetching kiv trace information\n"},
    {"kiv_cli_show_debug",
     {},
     "show system internal kiv debug",
     "^error fetching kiv trace information\nall kiv tracing is disabled\n$"},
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
    {"kiv_cli_low_wm_set",
     {"/debug-plugin"},
     "kiv low-watermark 5",
     "^this command is not available\n$"},
    {"kiv_qlimit_set", {}, "no kiv qlimit", "^this command is not available\n$"},
    {"kiv_cli_collect_func",
     {"/proc/orvo/sw/kiv/sup/conf/collect_interval"},
     "kiv collect interval 30",
     "^error fetching/seting kiv conf/collect_interval\n$"},
    {"kiv_cli_collect_func",
     {},
     "show system internal kiv collect",
     "error fetching/seting kiv conf/collect_interval\n"},
    {"kiv_cli_show_sap", {}, "show system internal kiv sap 9999 kind"},
    {"kiv_cli_show_sap",
     {},
     "",
     "^get_kiv_q_handle :: Bind Failed - Operation not permitted\n$",
     {},
     {},
     {"--bind-mode", "1", "-c", "show system internal kiv sap 5 kind"}},
    {"kiv_cli_show_sap",
     {},
     "",
     "^Not implemented\n$",
     {},
     {},
     {"--call", "kiv_cli_show_sap", "101", "41#0", "14"}},
    {"kiv_cli_watermark_func", {}, "kiv watermark sap 9999 threshold 50"},
    {"kiv_cli_watermark_func",
     {},
     "",
     "^get_kiv_q_handle :: Bind Failed - Operation not permitted\n$",
     {},
     {},
     {"--bind-mode", "1", "-c", "show system internal kiv watermark sap 5"}},
    {"kiv_cli_watermark_func",
     {},
     "show system internal kiv watermark sap 999",
     "^kiv_cli_watermark_func: errno 22 fetching wm information for "
     "\\(node,vnode,sap\\) = \\(0,0,999\\)\n$"},
    {"kiv_cli_watermark_func",
     {"/proc/orvo/sw/kiv/lc/conf/watermark_enable"},
     "kiv lc watermark disable",
     "^error fetching/seting kiv conf/watermark_enable\n$"},
    {"kiv_cli_watermark_func",
     {},
     "show system internal kiv lc watermark",
     "^error fetching/seting kiv conf/watermark_enable\n$"},
    {"kiv_cli_timer_func",
     {},
     "kiv timer timeout 600",
     "^Invalid input errno\\(22\\): the device refused default timeout\\(600 sec\\) "
     "max_timer\\(not given\\)\n$",
     {"kiv timer max-timer 500"}},
    {"kiv_cli_buf_leak_age_change", {}, "kiv buffer leak-age 60 50"}, // scans 100 ms apart at least
    {"kiv_cli_buf_drop_msg", {}, "kiv buffer drop sap 9999"},
    {"kiv_cli_buf_drop_msg",
     {},
     "",
     "^Invalid node name: bogus. Must be sup or lc.\n",
     {},
     {},
     {"--call", "kiv_cli_buf_drop_msg", "41#5", "49=bogus"}},
    {"kiv_cli_run_kping_server", {}, "kping server option 9999 value 1 fast"},
    {"kiv_cli_print_buffer", {}, "show system internal kiv buffers dump offset 99999999"},
    {"kiv_dbg_fil_handler", {}, "kiv filter file missing.fil"},
    {"kiv_dbg_trx_id_handler", {"/orvo/bin/hookctl"}, "kiv filter transaction opcode 5"},
    {"kiv_cli_set_qlimit",
     {},
     "kiv fault qlimit node lc sap 3 limit 5",
     "/orvo/bin/hookctl: not found|hookctl"},
    {"kiv_cli_set_qlimit",
     {},
     "",
     "^Invalid node name: bogus. Must be sup or lc.\n$",
     {},
     {},
     {"--call", "kiv_cli_set_qlimit", "49=bogus", "41#3"}},
    {"kiv_send_failure_handler", {}, "kiv fault send-failure every 5"},
    {"kiv_cli_show_registry", {"/orvo/bin/kshow"}, "show system internal kiv registry"},
    {"kiv_cli_show_saps", {}, "show system internal kiv saps", "kshow"},
    {"kiv_cli_show_sap", {}, "show system internal kiv sup sap 27 queue log_q", "kshow"},
    {"kiv_cli_show_buffers_details", {}, "show system internal kiv buffers details"},
    {"kiv_cli_run_kping",
     {"/orvo/bin/kping"},
     "kping count 1 interval 0",
     "^/orvo/bin/kping: No such file or directory\n"},
    {"kiv_cli_run_kping",
     {},
     "",
     "^kping: the node number is missing.\n$",
     {},
     {},
     {"--call", "kiv_cli_run_kping", "133"}},
};

// The one handler whose status reports no failure: nothing it does can fail.
const std::set<std::string> never_failing = {
    "kiv_cli_show_buffers_summary_req", // prints one fixed line and does nothing else
};

// Removals come first, then the links, then the preparation lines, so those lines already run on
// the damaged device. The result returned is that of the final command alone.
e2e::kivsh_result run_case(const device &dev, const failing_case &c) {
    for (const char *path : c.removed) {
        dev.remove(path);
    }
    for (const char *path : c.unwritable) {
        // The old entry has to go first: create_symlink does not replace an existing path, and
        // this overload throws when it fails.
        dev.remove(path);
        std::filesystem::create_symlink("/dev/full", dev.root() + path);
    }
    for (const char *line : c.before) {
        const e2e::kivsh_result r = dev.run(line);
        // A failed preparation is reported but does not stop the row, so the main command still
        // runs and its own result is shown too.
        EXPECT_EQ(r.status, 0) << "preparing " << c.handler << ": " << line << "\n" << describe(r);
    }
    return c.call.empty() ? dev.run(c.line) : dev.kivsh(c.call);
}

// Two checks in one: each row must fail in the way it states, and the rows together must account
// for the whole handler table.
TEST(HandlerStatus, EveryHandlerOnAFailingPathEndsKivshWith1AndALine) {
    device dev;
    std::set<std::string> covered;
    for (const failing_case &c : failing_cases) {
        // Recorded before the run, so a row whose checks fail still counts as coverage and does
        // not cause a second, misleading report at the end.
        covered.insert(c.handler);
        const e2e::kivsh_result r = run_case(dev, c);
        // Rows that use `call` are labelled with the handler's name alone, because their `line` is
        // not what was run.
        const std::string what = std::string(c.handler) + ": " + (c.call.empty() ? c.line : "");
        EXPECT_EQ(r.status, 1) << what << "\n" << describe(r);
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << what << " failed without a word";
        EXPECT_TRUE(e2e::contains(r.out, c.says) || e2e::contains(r.err, c.says)) << what << "\n"
                                                                                  << describe(r);
        const kivsh::handler_spec *spec = kivsh::handler_named(c.handler);
        // Stops the whole test, not just this row, because the pointer is dereferenced below. A
        // handler name misspelt in the table ends here.
        ASSERT_NE(spec, nullptr) << c.handler;
        // Only a first argument of --call skips the check. A row that starts with --bind-mode
        // still runs a -c command and is held to the same rule.
        if (c.call.empty() || c.call[0] != "--call") { // --call adds no line of its own
            // An equality, so it catches both mistakes: a silent handler without kivsh's line, and
            // a handler that explains itself but gets the extra line as well.
            EXPECT_EQ(r.err.find("% Command failed.\n") != std::string::npos, spec->fails_silently)
                << what << ": kivsh's own line only where the handler says nothing\n"
                << describe(r);
        }
    }
    for (const kivsh::handler_spec &h : kivsh::handlers()) {
        // Both containers are sets, so each count is 0 or 1 however many rows a handler has. A sum
        // of 0 means the handler is listed nowhere; a sum of 2 means it has a failing row and is
        // also declared unable to fail.
        EXPECT_TRUE(covered.count(h.name) + never_failing.count(h.name) == 1)
            << h.name << " needs a failing case here, or a reason why it cannot fail";
    }
}

} // namespace
