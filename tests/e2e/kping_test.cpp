// SPDX-License-Identifier: Apache-2.0
// kping and the kping server through kivsh: the tool's replies, every server action
// with its effect on the server's SAP table, and the refusals.
#include "device.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// Sends kping commands through kivsh and judges them by exit status, error text and, for the
// server, the table that its show command prints. Bound SAPs stay with the device between
// commands, so each test starts from a device of its own, and the table read after an action
// reflects all the actions before it. The heading is compared as plain text, while rows are
// matched by pattern because handles and counters vary. The last test fills the table with enough
// SAPs to check a long listing for order and completeness.
const std::string table_head =
    "#kping_server SAPs Status:\nlnode\tsap\tflags\tq_hdl\tOption{\tvers,"
    "\tflags,\tqlen,\tuuid,\tnode,\tbuff_sum}\n";

// Returns a pattern for one full table row, with the arguments pasted in unescaped. The line end
// in front ties 0x101 to the start of a line, so the pattern needs a line before the row, which
// the heading supplies.
std::string sap_row(const std::string &sap, const std::string &flags, const std::string &opt) {
    return "\n0x101\t" + sap + "\t" + flags + "\t\\d+\t\t\\d+\t" + opt +
           "\t\\d+\t\\d+\t0x[0-9a-f]+\t\\d+\n";
}

TEST(Kping, RepliesFromTheNodesAsked) {
    device dev;
    struct kping_case {
        const char *line;
        // A pattern. The broadcast row accepts 2 to 9 replies to its single request: more than one
        // node must answer, but the number of nodes is not fixed.
        const char *shows;
    } cases[] = {
        {"kping count 2 interval 0",
         "^KPING 0x101 \\(sup-1\\) sap 63: 56 data bytes\n(56 bytes from 0x101 \\(sup-1\\): "
         "seq=\\d "
         "time=[0-9.]+ ms\n){2}\n--- 0x101 kping statistics ---\n2 requests sent, 2 replies "
         "received, 0% loss"},
        {"kping lc 3 count 1 interval 0 size 100",
         "^KPING 0x302 \\(lc-3\\) sap 63: 100 data bytes\n"
         "100 bytes from 0x302 \\(lc-3\\): seq=1 "},
        {"kping broadcast count 1 interval 0",
         "\n1 requests sent, [2-9] replies received, 0% loss"},
    };
    for (const kping_case &c : cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, 0) << c.line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.shows)) << c.line << "\n" << describe(r);
    }
}

TEST(KpingServer, EveryActionChangesTheServersTable) {
    device dev;
    const std::string show = "kping server show";
    // The starting point for the rows below: with nothing bound, the table is its heading and no
    // more.
    EXPECT_EQ(dev.run(show).out, table_head);

    // The rows are one history and cannot be reordered. Binding 505, 507, 509 and then 511 gives
    // four rows; binding 507 again fails and leaves four; unbinding 505 and 507 leaves 509 and
    // 511; the last row leaves 509 alone.
    struct action_case {
        const char *line;
        int status;
        // The pattern ^$ demands empty standard error. A failing action gives two lines, the
        // second of which names the SAP; the error number in the first is left open.
        const char *err;   // pattern
        // The group repeated {2} passes over the two heading lines, so the count after it is the
        // exact number of rows. In the flags column fast shows as 4096 and persistent as 1, so SAP
        // 505, bound fast and then given a persistent option, reads 4097.
        const char *shows; // pattern the table matches afterwards
    } cases[] = {
        {"kping server bind 505,507,509 fast", 0, "^$",
         "^#kping(.*\n){2}(0x101\t\\d+\t4096\t.*\n){3}$"},
        {"kping server bind 511 persistent", 0, "^$", "\t511\t1\t"},
        {"kping server bind 507", 1,
         "^Failed with ret value of kping_server: \\d+: .*\nError when doing bind/unbind for sap "
         "507.\n$",
         "^#kping(.*\n){2}(0x101.*\n){4}$"},
        {"kping server option 505 value 3 persistent", 0, "^$", "\t505\t4097\t"},
        // The option switches a bit of the SAP's own flags.
        {"kping server option 509 value 0 fast", 0, "^$", "\t509\t0\t\\d+\t\t\\d+\t0x1000\t"},
        {"kping server option 77 value 1 fast", 1,
         "^Failed with ret value of kping_server: \\d+: .*\nError when doing sap option set for "
         "77.\n$",
         "\t509\t0\t"},
        {"kping server gsync", 0, "^$", "\t507\t4096\t"},
        {"kping server unbind 505,507", 0, "^$", "^#kping(.*\n){2}(0x101\t(509|511)\t.*\n){2}$"},
        {"kping server unbind 505", 1,
         "^Failed with ret value of kping_server: \\d+: .*\nError when doing bind/unbind for sap "
         "505.\n$",
         "\t509\t"},
        {"kping server unbind 511 persistent", 0, "^$", "^#kping(.*\n){2}0x101\t509\t"},
    };
    for (const action_case &c : cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << c.line;
        EXPECT_TRUE(contains(r.err, c.err)) << c.line << "\n" << describe(r);
        // Read after refused actions too, to show that they leave the bound SAPs as they were.
        const std::string table = dev.run(show).out;
        EXPECT_TRUE(contains(table, c.shows)) << c.line << "\n" << table;
    }
    // The option flag set on 509 must outlast the gsync and the unbinding of its neighbours.
    EXPECT_TRUE(contains(dev.run(show).out, sap_row("509", "0", "0x1000")));
}

TEST(KpingServer, RefusalsSendNothing) {
    device dev;
    std::string saps;
    // 1000 to 1255 makes a list of 256 SAPs, which is refused as a whole.
    for (int sap = 1000; sap < 1256; ++sap) {
        saps += (saps.empty() ? "" : ",") + std::to_string(sap);
    }
    struct refused_case {
        // Full argument lists, because some rows use --call with a function name and numbered
        // arguments in place of a typed command.
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"-c", "kping server bind " + saps}, "^Too many dest saps.\n$"},
        {{"--call", "kiv_cli_run_kping_server", "121", "115=5,7", "122#1", "124"},
         "^kping set options only allows one sap a time.\n$"},
        {{"--call", "kiv_cli_run_kping_server", "114", "115=5", "7"}, "^Invalid argument.\n$"},
        {{"-c", "kping server show address 12345"},
         "^KIV send error \\(errno=\\d+\\): .*\nError when showing saps information.\n$"},
        {{"-c", "kping server gsync address 12345"}, "\nError when doing gsync.\n$"},
    };
    for (const refused_case &c : cases) {
        const e2e::kivsh_result r = dev.kivsh(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << c.args.back() << "\n" << describe(r);
    }
    EXPECT_EQ(dev.run("kiv server show").status, 1) << "not a command";
    // The heading alone proves that the long bind was not carried out in part either.
    EXPECT_EQ(dev.run("kping server show").out, table_head) << "nothing was bound";
}

TEST(KpingServer, SixHundredSapsListInTwoChunksUnderOneHeader) {
    device dev;
    std::string script;
    // Three commands of 200 SAPs each, 1000-1199, 1200-1399 and 1400-1599, since a list of 256 is
    // refused above.
    for (int first = 1000; first < 1600; first += 200) {
        std::string list;
        for (int sap = first; sap < first + 200; ++sap) {
            list += (list.empty() ? "" : ",") + std::to_string(sap);
        }
        script += "kping server bind " + list + "\n";
    }
    const e2e::kivsh_result bound = dev.script(script);
    ASSERT_EQ(bound.status, 0) << describe(bound);

    const e2e::kivsh_result r = dev.run("kping server show");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, table_head.size()), table_head);
    EXPECT_EQ(e2e::lines_matching(r.out, "#kping_server SAPs Status:"), 1);
    // The closing line end is only looked at, not consumed, because the next match has to begin
    // with it. Consuming it would skip every second row.
    const std::vector<std::string> saps =
        e2e::captures(r.out, "\n0x101\t(\\d+)\t0\t\\d+\t\t\\d+\t0x0\t\\d+\t\\d+\t0x0\t\\d+(?=\n)");
    // Must stop the test on a wrong count, as the loop below indexes 600 entries.
    ASSERT_EQ(saps.size(), 600u) << r.out.substr(0, 500);
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(saps[static_cast<size_t>(i)], std::to_string(1000 + i)) << "row " << i;
    }
    // 600 rows and the two heading lines, so nothing else may be printed between the chunks.
    EXPECT_EQ(e2e::lines_matching(r.out, ".*"), 602);
}

} // namespace
