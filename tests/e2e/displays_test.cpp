// SPDX-License-Identifier: Apache-2.0
// Every display of the show family on a fresh device: the exit status, the library's
// own text exactly, and device data where the device's figures vary.
#include "device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// One command line and what it must print. Members with defaults can be left out of a table entry,
// which then expects status 0, no error text and no count of rows.
struct display_case {
    const char *line;
    const char *shows;     // pattern that the output must match
    // Rows are counted line by line with lines_matching, apart from the search for `shows`, so the
    // pattern must cover a row from end to end and leave out the newline.
    const char *rows = ""; // pattern of the listing's rows, each line matched whole
    // A lower bound, since the number of rows varies with the device; 0 skips the count.
    int min_rows = 0;
    // Turns off the check for error text. It is separate from the status because a handler can
    // print a complaint and still return 0, as "buffers summary" does, or return 1, as
    // "application 999" does.
    bool error_expected = false;
    int status = 0;
};

// Checks the digits' layout, not their ranges. It has no capture group, so splicing it into a
// larger pattern does not shift that pattern's groups. It is a plain pointer, so it must be turned
// into a std::string before it is joined to literals.
const char *const date_time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

// clang-format off
const display_case display_cases[] = {
    {"show system internal kiv sup state current", "kiv state   : RUNNING\n(.*\n)*saps bound  : \\d+\n"},
    {"show system internal kiv sup state current node sup-2", "^node        : .*\n.*\nvdc         : 3\n"},
    {"show system internal kiv lc state history", "^\\d{4}", "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  \\w+ -> \\w+.*", 3},
    {"show system internal kiv sup history", "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  OFFLINE -> INIT\n"},
    {"show system internal kiv memory", "^KIV shared memory.*\npool size           : \\d+ bytes\n"},
    {"show system internal kiv memory buddy", "^path = /proc/orvo/sw/kiv\norder .*\n(.*\n)*total free: \\d+ bytes\n$", " +\\d+ +\\d+ +\\d+ +\\d+", 8},
    {"show system internal kiv buffers", "^buffers in use      : \\d+ \\(\\d+ payload bytes\\)\n"},
    {"show system internal kiv buffers summary", "^kiv_cli_show_buffers_summary_req: Unexpected function call \n$", "", 0, true},
    {"show system internal kiv buffers details", "^app  name +buffers  bytes\n(.*\n)*\\d+ buffers, \\d+ bytes\n$", "\\d+ +\\S+ +\\d+ +\\d+", 10},
    {"show system internal kiv buffers details sap 27 detail", "^offset +vnode sap +queue +opcode +from +len +age +flags\n(.*\n)*\\d+ buffers, \\d+ bytes\n$", "0x[0-9a-f]{8} +\\d+ +27 +(\\w+_q|in transit) +\\d+ +0x[0-9a-f]+/\\d+ +\\d+ +\\d+ +0x[0-9a-f]{4}", 2},
    {"show system internal kiv buffers details application 5", "^app  name +buffers  bytes\n5    forwarding-table +\\d+ +\\d+\n"},
    {"show system internal kiv buffers details application 5 owner", "\\d+ buffers, \\d+ bytes, older than 300 s\n$"},
    {"show system internal kiv buffers details node lc", "^lc: .*none here\n$"},
    // Not a node name: kivsh refuses the line before the handler sees it.
    {"show system internal kiv buffers details node lc-1", "^$", "", 0, true, 1},
    {"show system internal kiv sup basket content", "^seq +sap +opcode +len +age\\(ms\\)\n", "\\d+ +\\d+ +\\d+ +\\d+ +\\d+", 2},
    {"show system internal kiv lc basket stats", "^entries: \\d+\nbytes: \\d+\n"},
    {"show system internal kiv sup sync gsync-state", "^gsync state: \\w+\n"},
    {"show system internal kiv sup sync standby", "^standby: sup-\\d.*\nmessages received: \\d+\n"},
    {"show system internal kiv sup sync active", "^active: sup-\\d.*\nsync messages sent: \\d+\n"},
    {"show system internal kiv lc sync mode", "^sync mode: \\w+"},
    {"show system internal kiv sup sync sequence-numbers", "^active seq no: \\d+\nstandby acked seq no: \\d+\nunacked: \\d+\n"},
    {"show system internal kiv trace", "^0x[0-9A-F]{8}\n$"},
    {"show system internal kiv sup saps", "^sup\tsap\tpid\tdesc\n", "\t\\d+\t\\d+\t\\S+", 100},
    {"show system internal kiv lc saps", "^lc\tsap\tpid\tdesc\n", "\t\\d+\t\\d+\t\\S+", 20},
    {"show system internal kiv saps node sup-3", "^sup-3\tsap\tpid\tdesc\n", "\t\\d+\t\\d+\t\\S+", 20},
    {"show system internal kiv registry", "^app  name +sap +nodes +opcodes\n(.*\n)*\\d+ applications, \\d+ opcodes registered\n$", "\\d+ +\\S+ +\\d+ +(sup|sup,lc) +\\d+", 20},
    {"show system internal kiv sup opcodes all", "^opcode  class +app  sap   application +opcode name\n", "\\d+ +(unicast|mcast|notify) +\\d+ +\\d+ +\\S+ +\\w+", 100},
    {"show system internal kiv lc opcodes local", "^opcode  class ", "\\d+ +unicast .*", 100},
    {"show system internal kiv opcodes remote node sup-2", "^opcode  class ", "\\d+ +mcast .*", 50},
    {"show system internal kiv application 5", "^application 5 forwarding-table, sap 5\nopcode  class +name\n", "\\d+ +\\w+ +FORWARDING_TABLE_\\w+", 10},
    {"show system internal kiv application 999", "^application ID 999 does not exist\n$", "", 0, true, 1},
    // The error category is on at first, and it has no line of its own.
    {"show system internal kiv debug", "^kiv init tracing is enabled\n$"},
    {"show system internal kiv collect", "^threshold_sys: \n\\d+\nthreshold_sap: \n\\d+\ninterval: \n\\d+\ntop_sap_count: \n\\d+\nenable: \n[01]\n$"},
    {"show system internal kiv timer", "^default timeout\\(\\d+ sec\\) max_timer\\(\\d+\\)\n$"},
    {"show system internal kiv sup watermark", "^enable: \n[01]\n$"},
    {"show system internal kiv watermark parameters", "^threshold\\(80% 838860 bytes\\) interval\\(60 sec\\) max peak count\\(5\\)\n$"},
    {"show system internal kiv watermark sap 27", "^threshold\\(\\d+% \\d+ bytes\\) interval\\(\\d+ sec\\) max peak count\\(\\d+\\)\n$"},
    {"show system internal kiv filters", "^filter session: none\nfilters loaded without relay: 0\n$"},
    {"show system internal kiv buffers dump", "^kivbuf 0x00000000: sap \\d+ .*\n", "  [0-9a-f]{4}: ([0-9a-f]{2} ){16} \\|.{16}\\|", 4},
    {"show system internal kiv buffers dump offset 8", "^Invalid KIV buffer\n$", "", 0, true, 1},
    {"show system internal kiv buffers dump offset 99999999", "^Invalid KIV offset\n$", "", 0, true, 1},
};
// clang-format on

// `rows`: the listings hold at least their rows of the default device. On a larger one
// the pool (of a fixed size) holds the buffers of other SAPs.
void every_display_shows_device_data(const device &dev, bool rows) {
    // Each line runs in a kivsh of its own against the same device. The checks are expectations
    // rather than assertions, so one broken display does not hide the results of those after it.
    for (const display_case &c : display_cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.shows)) << c.line << "\nexpected /" << c.shows << "/\n"
                                              << describe(r);
        // For example, "kiv sup saps" needs at least 100 lines of tab, number, tab, number, tab,
        // word. Its header starts with "sup" instead of a tab, so it does not count as a row.
        if (rows && c.min_rows > 0) {
            EXPECT_GE(e2e::lines_matching(r.out, c.rows), c.min_rows)
                << c.line << "\nrows /" << c.rows << "/\n"
                << describe(r);
        }
        if (!c.error_expected) {
            EXPECT_FALSE(e2e::looks_like_an_error(r)) << c.line << "\n" << describe(r);
        }
    }
}

TEST(Displays, EveryDisplayShowsDeviceDataOnAFreshDevice) {
    // The temporary device lives until the call returns, so its files are there for all the
    // displays and are removed right after.
    every_display_shows_device_data(device(), true);
}

// The largest device answers the same displays, and its last SAP answers every SAP
// command as the first one does.
TEST(Displays, TheLargestDeviceAnswersLikeTheDefaultOne) {
    const device dev({kiv_sim::max_saps_per_view, 0});
    every_display_shows_device_data(dev, false);
    // SAPs are numbered from 1, so the count per view is also the number of the last SAP. It goes
    // into the command lines and into the expected texts.
    const std::string last = std::to_string(kiv_sim::max_saps_per_view);
    struct sap_case {
        std::string line;
        std::string shows;
    } cases[] = {
        {"show system internal kiv sap " + last + " queues", "^VDC\\(1\\)\nQueue "},
        {"show system internal kiv watermark sap " + last, "^threshold\\(80% "},
        {"kiv watermark sap " + last + " threshold 70", "^$"},
        {"show system internal kiv watermark sap " + last, "^threshold\\(70% "},
        {"show system internal kiv sup saps | count",
         "^" + std::to_string(1 + kiv_sim::max_saps_per_view) + "\n$"}, // and the header
        // Every SAP of the supervisor is taken: the server of a node without a SAP table
        // of this device's takes the number.
        {"kping server bind " + last + " address 0x201", ""},
        {"kping server show address 0x201", "\n0x201\t" + last + "\t"},
    };
    // The order of the cases matters, as they share one device: the threshold is shown as 80%, set
    // to 70 and then shown as 70%, and the server is bound before its address is listed.
    for (const sap_case &c : cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, 0) << c.line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.shows)) << c.line << "\n" << describe(r);
        EXPECT_FALSE(e2e::looks_like_an_error(r)) << c.line << "\n" << describe(r);
    }
}

// The SAP report agrees with the SAP listing of the same node, item by item.
TEST(SapReport, ItemsAgreeWithTheSapListing) {
    device dev;
    // The listing is read first and supplies the pid and description that the reports below must
    // repeat, so the test holds no fixed values for them.
    const e2e::kivsh_result listing = dev.run("show system internal kiv sup saps");
    // The group leaves out the newlines on both sides, so row[0] is the bare row, which begins
    // with a tab because its first column is empty. Exactly one match is required: none would make
    // row[0] invalid, and two would mean that the SAP is listed twice.
    const std::vector<std::string> row = e2e::captures(listing.out, "\n(\t27\t\\d+\t\\S+)\n");
    ASSERT_EQ(row.size(), 1u) << describe(listing);
    // Both patterns here repeat parts of the one that row[0] has already matched, so a first
    // capture exists and [0] is within range. A row of tab, 27, tab, 4100, tab, abc gives "4100"
    // and "abc".
    const std::string pid = e2e::captures(row[0], "^\t27\t(\\d+)")[0];
    const std::string desc = e2e::captures(row[0], "^\t27\t\\d+\t(\\S+)")[0];

    // Six items are asked for in one line, and the report must give them in the order of the
    // request.
    const e2e::kivsh_result r =
        dev.run("show system internal kiv sup sap 27 kind counters rebind-count pid description "
                "uuid");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(e2e::looks_like_an_error(r)) << describe(r);
    EXPECT_TRUE(contains(r.out, "^sap 27 is a \\w+ sap\nmsg  tx: \\d+\nbyte tx: \\d+\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nrebind count: \\d+\n")) << r.out;
    // The listing has no uuid, so that last line is only checked to be a number. The closing
    // anchor makes sure that nothing follows it.
    EXPECT_TRUE(contains(r.out, "\n" + pid + "\n" + desc + "\n\\d+\n$"))
        << "pid, description and uuid after the counters, as the listing has them:\n"
        << row[0] << "\n"
        << r.out;

    // The raw form puts the same description and pid on one line. The pattern stops after the pid
    // and leaves the rest of the line open.
    const e2e::kivsh_result raw = dev.run("show system internal kiv sup sap 27 raw");
    EXPECT_TRUE(contains(raw.out, "^sap 27 on sup: " + desc + ", pid " + pid + ", ")) << raw.out;
}

// The peaks' summary figures follow from the peak lines, and the threshold line is the
// one that the watermark display shows for the same SAP.
void expect_consistent_peaks(const device &dev, int sap, const std::string &table) {
    // Collects the byte totals of the peak rows. The run of 12 spaces after the queue name keeps
    // out the rows of the upper table, where a colon follows the name. The closing newline is only
    // looked at, not consumed: the next row's match has to start with it, and consuming it would
    // skip every second row.
    const std::vector<std::string> totals =
        e2e::captures(table, "\n\\w+_q {12} *(\\d+) {10}\\d{4}-\\d\\d-\\d\\d [0-9:.]+ *(?=\n)");
    // Returns from this helper only, not from the calling test. It must come before the average,
    // which divides by the number of totals.
    ASSERT_FALSE(totals.empty()) << table;
    // The minimum starts at 4294967295, so the first total below that replaces it; totals are
    // expected to fit in 32 bits.
    uint64_t max = 0, min = UINT32_MAX, sum = 0;
    for (const std::string &t : totals) {
        const uint64_t bytes = std::stoull(t);
        max = std::max(max, bytes);
        min = std::min(min, bytes);
        sum += bytes;
    }
    // The average is an integer division that drops the fraction: totals of 100 and 201 give 301 /
    // 2 = 150. The text is searched for literally, so the padding before the equals signs has to
    // match the display exactly.
    const std::string summary =
        "\nmax_total_queues_bytes = " + std::to_string(max) +
        "\nmin_total_queues_bytes = " + std::to_string(min) +
        "\naverage                = " + std::to_string(sum / totals.size()) + "\n";
    EXPECT_NE(table.find(summary), std::string::npos) << "expected" << summary << "in\n" << table;
    // Asks the same device for the same SAP, so the limits are those that the table was printed
    // with.
    const e2e::kivsh_result wm =
        dev.run("show system internal kiv watermark sap " + std::to_string(sap));
    // wm.out brings its own newline, so the extra one requires a blank line after it. Joining the
    // three parts also proves that the threshold line follows the summary directly.
    EXPECT_NE(table.find(summary + wm.out + "\n"), std::string::npos)
        << "the threshold line of\n"
        << wm.out << "ends the table\n"
        << table;
}

TEST(SapReport, QueueTableWithPeaksAndWithout) {
    device dev;
    // Only the recv_q row is checked in full; the others are checked by name and order. A dot does
    // not match a newline, so each ".*" stays within its row and a missing or additional row
    // breaks the match.
    const std::string peaks_head =
        "^VDC\\(1\\)\nQueue    Current len/bytes        Peak len/bytes     TimeStamp\n"
        "recv_q: +\\d+/\\d+ +\\d+/\\d+ +" +
        std::string(date_time) +
        "\\.\\d{3} *\nnper_q: .*\npers_q: .*\nlog_q : .*\nsync_q: .*\n\n"
        "Most Recent Peaks:\nQueue    total_queues_bytes          TimeStamp\n";
    // Anchored at both ends, so this form must hold the five lengths and nothing else.
    const std::string plain_table = "^Queue Length\nrecv_q: \\d+\nnper_q: \\d+\npers_q: \\d+\n"
                                    "log_q : \\d+\nsync_q: \\d+\n$";
    int with_peaks = 0, without = 0;
    // Which SAPs have peak data depends on the device, so the loop looks for them. It ends early
    // once two tables with peaks and one without have been checked: if SAPs 1 and 2 have peaks and
    // 3 has none, it stops after 3.
    for (int sap = 1; sap <= 60 && (with_peaks < 2 || without == 0); ++sap) {
        const std::string line =
            "show system internal kiv sup sap " + std::to_string(sap) + " queues";
        const e2e::kivsh_result r = dev.run(line);
        ASSERT_EQ(r.status, 0) << line << "\n" << describe(r);
        if (contains(r.out, "^VDC")) {
            EXPECT_TRUE(contains(r.out, peaks_head)) << line << "\n" << r.out;
            // A failure inside the helper is recorded against this test, but the loop goes on to
            // the next SAP.
            expect_consistent_peaks(dev, sap, r.out);
            with_peaks += 1;
        } else if (contains(r.out, "^Queue Length")) {
            EXPECT_TRUE(contains(r.out, plain_table)) << line << "\n" << r.out;
            without += 1;
        } else if (!contains(r.out, "^Invalid input\\(errno 22\\): SAP \\d+ may not be bound")) {
            ADD_FAILURE() << line << "\n" << describe(r);
        }
    }
    // Without these two checks the test would pass even if one of the two forms never turned up.
    // One table with peaks is enough here, although the loop tries to find two.
    EXPECT_GT(with_peaks, 0) << "no SAP among the first 60 shows watermark peaks";
    EXPECT_GT(without, 0) << "no SAP among the first 60 is without peak data";
}

TEST(SapReport, QueueDumpsAndRefusals) {
    device dev;
    // Refusals are expected on standard output, one line for each item asked for: "kind" alone
    // gives one, while "kind counters" gives two, hence the {2}. The node number in the text
    // follows the node named in the command, 1 for sup and 2 for lc.
    struct report_case {
        const char *line;
        const char *shows;
        int status = 0; // 1 when an item that the line asks for failed
    } cases[] = {
        {"show system internal kiv sup sap 27 queue log_q node sup-3",
         "^sap 27 \\(\\S+\\) on sup-3, log_q: \\d+ messages, \\d+ bytes\n"},
        {"show system internal kiv lc sap 5 queue recv_q",
         "^sap 5 \\(\\S+\\) on lc, recv_q: \\d+ messages"},
        {"show system internal kiv sup sap 9999 kind",
         "^Invalid input\\(errno 22\\): SAP 9999 may not be bound to \\(node,vnode\\) = "
         "\\(1,0\\)\n$",
         1},
        {"show system internal kiv lc sap 27 kind counters",
         "^(Invalid input\\(errno 22\\): SAP 27 may not be bound to \\(node,vnode\\) = "
         "\\(2,0\\)\n){2}$",
         1},
    };
    // The status is compared as well as the text, because a refused item must make the whole
    // command fail with 1, while a queue dump returns 0.
    for (const report_case &c : cases) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.shows)) << c.line << "\n" << describe(r);
    }
}

} // namespace
