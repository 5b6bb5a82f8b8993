// SPDX-License-Identifier: Apache-2.0
// The filter commands drive the device's hookctl: every script that the commands
// write is accepted and shows as loaded; the operator's bootflash scripts start a
// session, and a malformed one is refused with the line of its fault.
#include "device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// Runs kivsh commands against a device and compares three views of the result: hookctl's reply,
// the script file left on the device and the filter display. Scripts and sessions stay on the
// device from one command to the next, so each test makes a device of its own and the steps within
// it build on each other. A table drives the commands that write scripts, and the later tests take
// the verbose output, stopping and flushing, files from the bootflash, and refusals.
struct script_case {
    const char *line;
    const char *script; // the file it writes
    // A pattern, so the parentheses of the reply are escaped. Rows that end in $ pin the whole
    // reply with its section count; the others check only how it starts.
    const char *tool;   // what hookctl answers
    // A pattern searched in the whole listing. Rows that begin with a line end find their script
    // below the session line, because the session from the first rows is still listed when the
    // fault commands run.
    const char *shows;  // how the filter display lists it
};

// clang-format off
const script_case written_scripts[] = {
    {"kiv filter transaction", "/tmp/trx_id_fil",
     "^hookctl: started a filter session with /tmp/trx_id_fil \\(2 sections, relay N, memory size 0\\)\n$",
     "^filter session: /tmp/trx_id_fil since .*, relay N, memory size 0, keep 0\n    \\[after_kiv_send\\]"},
    {"kiv filter transaction opcode 5762 memory 3 verbose", "/tmp/trx_id_fil",
     "^hookctl: restarted the filter session with /tmp/trx_id_fil \\(3 sections, relay N, memory size 3\\)\n$",
     "^filter session: /tmp/trx_id_fil .*memory size 3, keep 1\n    \\[start_trx\\] "},
    {"kiv fault send-failure", "/tmp/kiv_send_fail_fil",
     "^hookctl: loaded /tmp/kiv_send_fail_fil without relay \\(1 sections\\)\n$",
     "\n  /tmp/kiv_send_fail_fil since .*\n    \\[before_kiv_send\\] \\d+ statements: return\\(EBUSY\\)\n"},
    {"kiv fault send-failure dest-sap 27 error enomem every 5", "/tmp/kiv_send_fail_fil",
     "^hookctl: loaded /tmp/kiv_send_fail_fil without relay",
     "\n    \\[before_kiv_send\\] \\d+ statements: return\\(ENOMEM\\)\n"},
    {"kiv fault send-failure source-sap 5 dest-sap 27 opcode 100 error epipe", "/tmp/kiv_send_fail_fil",
     "^hookctl: loaded /tmp/kiv_send_fail_fil without relay",
     "\n    \\[before_kiv_send\\] \\d+ statements: return\\(EPIPE\\)\n"},
    {"kiv fault send-failure remote-post opcode 7 kernel-variable 12", "/tmp/kiv_send_fail_fil",
     "^hookctl: loaded /tmp/kiv_send_fail_fil without relay",
     "\n    \\[before_kiv_remote_post\\] \\d+ statements: set_kern_var\n"},
    {"kiv fault qlimit sap 27 node sup-2 limit 40", "/tmp/kiv_set_qlimt_fil",
     "^hookctl: loaded /tmp/kiv_set_qlimt_fil without relay \\(1 sections\\)\n$",
     "\n  /tmp/kiv_set_qlimt_fil since .*\n    \\[before_kiv_send\\] \\d+ statements: set_qlimit, flush\n"},
    {"kiv fault qlimit node lc sap 3", "/tmp/kiv_set_qlimt_fil",
     "^hookctl: loaded /tmp/kiv_set_qlimt_fil without relay", "set_qlimit, flush\n"},
    {"no kiv fault qlimit sap 5", "/tmp/kiv_set_qlimt_fil",
     "^hookctl: loaded /tmp/kiv_set_qlimt_fil without relay", "set_qlimit, flush\n"},
};
// clang-format on

TEST(Filters, HookctlAcceptsEveryScriptTheCommandsWrite) {
    // One device serves all rows, and their order matters: the first transaction command starts a
    // session, so the second must report that it restarted one.
    device dev;
    for (const script_case &c : written_scripts) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, 0) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.err, "") << c.line;
        EXPECT_TRUE(contains(r.out, c.tool)) << c.line << "\n" << describe(r);
        // Asks only that the file holds some text. The next test compares the exact content of a
        // qlimit script.
        EXPECT_NE(dev.read(c.script), "") << c.line;
        // Read after every row, because rows share files: four send-failure rows write
        // /tmp/kiv_send_fail_fil, and each expects its own result in the listing, such as EBUSY
        // for the plain command and ENOMEM for the one after it.
        const std::string shown = dev.run("show system internal kiv filters").out;
        EXPECT_TRUE(contains(shown, c.shows)) << c.line << "\n" << shown;
    }
}

TEST(Filters, VerboseFaultCommandsPrintTheScriptTheyLoad) {
    device dev;
    for (const char *line : {"kiv fault send-failure dest-sap 27 opcode 4096 verbose",
                             "kiv fault qlimit sap 27 limit 40 verbose"}) { // no node: 0
        const e2e::kivsh_result r = dev.run(line);
        ASSERT_EQ(r.status, 0) << line << "\n" << describe(r);
        // The command word decides which file to read back, as each of the two fault families
        // writes to one fixed path.
        const std::string path =
            contains(line, "qlimit") ? "/tmp/kiv_set_qlimt_fil" : "/tmp/kiv_send_fail_fil";
        const std::string script = dev.read(path);
        // The output must open with the file's text, byte for byte, so just as many characters as
        // the file holds are cut off and compared.
        EXPECT_EQ(r.out.substr(0, script.size()), script) << line << "\n" << r.out;
        // The rest of the output starts where the script ends, so ^ demands that hookctl's reply
        // follows at once. An output shorter than the script makes substr throw, which fails the
        // test too.
        EXPECT_TRUE(contains(r.out.substr(script.size()), "^hookctl: loaded " + path)) << r.out;
    }
    // Left by the second command of the loop: node 0, SAP 27, limit 40. If eventcnt1 starts at 0,
    // the first event raises it to 1, passes the test and raises it again to 2, so later events no
    // longer reach set_qlimit.
    EXPECT_EQ(dev.read("/tmp/kiv_set_qlimt_fil"),
              "[before_kiv_send] {\n\tif(TRUE) { eventcnt1++; } \n\tif(eventcnt1 == 1) { \n"
              "\t\teventcnt1++; set_qlimit(0,27,40); flush;\n\t}\n}\n");
}

TEST(Filters, StopEndsTheSessionAndFlushClearsEverything) {
    device dev;
    // The complete listing when nothing is loaded. It is compared as plain text, so a single
    // script left over in either part makes the test fail.
    const std::string empty = "filter session: none\nfilters loaded without relay: 0\n";
    ASSERT_EQ(dev.run("kiv filter transaction opcode 9").status, 0);
    e2e::kivsh_result r = dev.run("no kiv filter transaction");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "hookctl: filter session stopped\n");
    EXPECT_EQ(dev.run("show system internal kiv filters").out, empty);

    // Loads one session and two scripts without relay, all of which must be in place for the count
    // of 3 in the flush reply.
    ASSERT_EQ(dev.run("kiv filter transaction opcode 9").status, 0);
    ASSERT_EQ(dev.run("kiv fault send-failure").status, 0);
    ASSERT_EQ(dev.run("kiv fault qlimit sap 3").status, 0);
    // Removing one fault clears more than its own script: the qlimit script and the transaction
    // session go as well.
    r = dev.run("no kiv fault send-failure");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "hookctl: flushed 3 loaded filter scripts\n");
    EXPECT_EQ(dev.run("show system internal kiv filters").out, empty);
}

TEST(Filters, BootflashScriptsStartASession) {
    device dev;
    // The command takes a bare file name and the reply shows it under /bootflash. With no options
    // given, the session has relay N and memory size 0.
    e2e::kivsh_result r = dev.run("kiv filter file trx_sap5.fil");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "^hookctl: started a filter session with /bootflash/trx_sap5.fil "
                                "\\(2 sections, relay N, memory size 0\\)\n$"))
        << describe(r);
    // Given while the first session still runs, so the new script has to take its place. The
    // options come back in the display as relay Y, memory size 2 and, for verbose, keep 1.
    r = dev.run("kiv filter file kiv_send_fail.fil relay memory 2 verbose");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(dev.run("show system internal kiv filters").out,
                         "^filter session: /bootflash/kiv_send_fail.fil since .*, relay Y, memory "
                         "size 2, keep 1\n    \\[before_kiv_send\\] "));
    r = dev.run("no kiv filter file");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(
        contains(dev.run("show system internal kiv filters").out, "^filter session: none\n"));
}

TEST(Filters, MalformedOrMissingScriptsAreRefused) {
    device dev;
    // Both layouts: the section's closing brace is missing.
    dev.write("/bootflash/unclosed.fil",
              "[before_kiv_send] {\n\tif((dsap==27)) { eventcnt++; } \n"
              "\tif((eventcnt%5 == 0) && (dsap==27)) {\n\t\treturn(EBUSY); break;\n\t}\n");
    dev.write("/bootflash/unclosed_line.fil",
              "[after_kiv_send] { if ((dsap==5)) { print_tx_trx (kivbuf, sap_desc); } } "
              "[after_kiv_recv] { if ((ssap==5)) { print_rx_trx (kivbuf, sap_desc); } \n");
    dev.write("/bootflash/unclosed_first.fil",
              "[after_kiv_send] { if ((dsap==5)) { print_tx_trx (kivbuf, sap_desc); } \n"
              "[after_kiv_recv] { if ((ssap==5)) { print_rx_trx (kivbuf, sap_desc); } }\n");
    // A session has to be running before the refusals, or the comparison at the end would show
    // nothing about whether they disturb it.
    ASSERT_EQ(dev.run("kiv filter file trx_sap5.fil").status, 0);
    const std::string before = dev.run("show system internal kiv filters").out;
    struct refused_case {
        const char *line;
        // A pattern for the position and the fault. For unclosed.fil the text has five lines, so
        // its end, where the brace is missed, is 6:1.
        const char *err;
        // Plain text compared whole, empty unless a row gives it. The name with a semicolon is
        // refused on standard output, with standard error left empty, the reverse of the other
        // rows.
        const char *out = "";
    } cases[] = {
        {"kiv filter file unclosed.fil", "^hookctl: /bootflash/unclosed.fil:6:1: missing '}' to "
                                         "close the section opened at line 1 "},
        {"kiv filter file unclosed_line.fil",
         "^hookctl: /bootflash/unclosed_line.fil:2:1: missing '}' .* opened at line 1 "},
        // The next section's header is where the fault shows.
        {"kiv filter file unclosed_first.fil", "^hookctl: /bootflash/unclosed_first.fil:2:1: "},
        {"kiv filter file absent.fil", "^hookctl: /bootflash/absent.fil: No such file"},
        {"kiv filter file a;b", "^$", "Bad command /orvo/bin/hookctl start /bootflash/a;b N 0 0\n"},
    };
    for (const refused_case &c : cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, 1) << c.line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.line;
    }
    // The text includes the session's load time, so a session that was restarted in a later second
    // would differ even with the same script.
    EXPECT_EQ(dev.run("show system internal kiv filters").out, before)
        << "a refused script leaves the running session alone";
}

} // namespace
