// SPDX-License-Identifier: Apache-2.0
// Commands that change the device: tunables, watermarks, timers, the buffer controls
// and the trace categories. Each is checked by its effect: the tree file it writes,
// the device state, and what the show commands print afterwards.
#include "device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// Runs command lines against a simulated device and checks exit status, printed text and stored
// state. Each test builds its own device, so nothing carries over between tests, but inside a test
// the commands build on one another and their order matters. Setting commands mostly go through
// quietly, and the effect is then read back from a tree file, a device setting or a show command.
// Expected texts are compared whole where they are fixed, and by pattern where the device supplies
// a part, such as a byte count or an offset.
const std::string conf = "/proc/orvo/sw/kiv/sup/conf/";
const std::string lc_conf = "/proc/orvo/sw/kiv/lc/conf/";

// Runs a command that prints nothing on success.
void quietly(const device &dev, const std::string &line) {
    // The result is kept, so both checks and their messages describe one single run. The checks
    // are EXPECTs: a failure here is reported and the calling test goes on.
    const e2e::kivsh_result r = dev.run(line);
    EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
    // Joining the two streams lets one comparison cover both, so a warning printed alongside
    // status 0 also fails.
    EXPECT_EQ(r.out + r.err, "") << line << "\n" << describe(r);
}

// The rows run in order on one device and their effects add up, which is what the displays after
// the loop rely on.
TEST(Tunables, SettingsReachTheTreeAndTheDisplays) {
    device dev;
    struct setting_case {
        const char *line;
        std::string file;
        const char *text;
    } cases[] = {
        {"kiv low-watermark 55", conf + "l_watermark", "55\n"},
        {"kiv qlimit", conf + "qlimit", "1\n"},
        {"no kiv qlimit", conf + "qlimit", "0\n"},
        {"kiv collect interval 30 threshold-sys 70", conf + "collect_interval", "30\n"},
        {"kiv collect disable", conf + "collect_enable", "0\n"},
        {"kiv sup watermark enable", conf + "watermark_enable", "1\n"},
        {"kiv lc watermark disable", lc_conf + "watermark_enable", "0\n"},
    };
    // The row order matters for qlimit: the file has just been checked to hold 1 when the "no"
    // form must turn it to 0, so a command that wrote nothing would be noticed.
    for (const setting_case &c : cases) {
        quietly(dev, c.line);
        EXPECT_EQ(dev.read(c.file), c.text) << c.line;
    }
    // Two rows of the table meet here: one set threshold-sys 70 and interval 30, the later one
    // disabled collection without disturbing them. The values that no row named stay at 10 and 5.
    EXPECT_EQ(dev.run("show system internal kiv collect").out,
              "threshold_sys: \n70\nthreshold_sap: \n10\ninterval: \n30\ntop_sap_count: \n5\n"
              "enable: \n0\n");
    // One command takes back both rows: 70 becomes 80, 30 becomes 60, and collection is enabled
    // again.
    quietly(dev, "kiv collect default");
    EXPECT_EQ(dev.run("show system internal kiv collect").out,
              "threshold_sys: \n80\nthreshold_sap: \n10\ninterval: \n60\ntop_sap_count: \n5\n"
              "enable: \n1\n");
    // The watermark switches still hold what the table gave them, so the collection default does
    // not reach them.
    EXPECT_EQ(dev.run("show system internal kiv sup watermark").out, "enable: \n1\n");
    EXPECT_EQ(dev.run("show system internal kiv lc watermark").out, "enable: \n0\n");
}

TEST(Tunables, DebugCommandsNeedTheDebugPluginAndFailWithout) {
    device dev;
    // Read before the plugin is removed, so the last check compares with what this device really
    // held and not with an assumed default.
    const std::string before = dev.read(conf + "l_watermark");
    dev.remove("/debug-plugin");
    for (const char *line : {"kiv low-watermark 55", "kiv qlimit"}) {
        const e2e::kivsh_result r = dev.run(line);
        EXPECT_EQ(r.status, 1) << line << "\n" << describe(r);
        // The refusal is expected on standard output, although the status is 1.
        EXPECT_EQ(r.out, "this command is not available\n") << line;
    }
    EXPECT_EQ(dev.read(conf + "l_watermark"), before);
}

// The watermark display's line; the threshold in bytes is the device's.
std::string wm_line(int pct, int interval, int peaks) {
    // The parentheses are escaped because the display prints them literally. For (90, 30, 7) the
    // pattern accepts "threshold(90% N bytes) interval(30 sec) max peak count(7)" with N any run
    // of digits.
    return "^threshold\\(" + std::to_string(pct) + "% \\d+ bytes\\) interval\\(" +
           std::to_string(interval) + " sec\\) max peak count\\(" + std::to_string(peaks) +
           "\\)\n$";
}

TEST(Watermarks, ParametersSetOnOneVnodeShowThereOnly) {
    device dev;
    const std::string show = "show system internal kiv watermark sap 27";
    const std::string fresh = dev.run(show).out;
    // An ASSERT, because the later expectations rest on the starting values 80, 60 and 5.
    ASSERT_TRUE(contains(fresh, wm_line(80, 60, 5))) << fresh;

    quietly(dev, "kiv watermark sap 27 threshold 90 interval 30 max-peaks 7");
    EXPECT_TRUE(contains(dev.run(show).out, wm_line(90, 30, 7))) << dev.run(show).out;
    quietly(dev, "kiv watermark sap 27 node sup-2 max-peaks 3");
    // Only max-peaks was given for sup-2, so the other two values are its own 80 and 60, not the
    // 90 and 30 just set on vnode 0.
    EXPECT_TRUE(contains(dev.run(show + " node sup-2").out, wm_line(80, 60, 3)));
    EXPECT_TRUE(contains(dev.run(show).out, wm_line(90, 30, 7))) << "vnode 0 unchanged";
    quietly(dev, "kiv watermark sap 27 default");
    // The whole display is compared, so the byte threshold must return to its old value too, which
    // wm_line would not notice.
    EXPECT_EQ(dev.run(show).out, fresh);

    // No max-peaks is given here, and the message reports the absent value as -1. A command that
    // names it, as the next one does, gets its number echoed.
    const e2e::kivsh_result refused = dev.run("kiv watermark sap 9999 threshold 50");
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_EQ(refused.out, "Invalid input errno(22): SAP(9999) may not be bound to node(0) and "
                           "vnode(0) or invalid max peak count(-1)\n");
    const e2e::kivsh_result lc = dev.run("kiv watermark sap 27 node lc max-peaks 4");
    EXPECT_EQ(lc.status, 1) << "SAP 27 is not bound on the line card\n" << describe(lc);
    EXPECT_TRUE(contains(lc.out,
                         "^Invalid input errno\\(22\\): SAP\\(27\\) may not be bound to "
                         "node\\(2\\) and vnode\\(0\\) or invalid max peak count\\(4\\)\n$"))
        << lc.out;
}

TEST(Timers, SetShowAndBackToTheDefaults) {
    device dev;
    const std::string show = "show system internal kiv timer";
    const std::string fresh = dev.run(show).out;
    quietly(dev, "kiv timer timeout 45 max-timer 900");
    EXPECT_EQ(dev.run(show).out, "default timeout(45 sec) max_timer(900)\n");
    // Naming only the timeout must keep the 900 set before; falling back to a default max_timer
    // would fail here.
    quietly(dev, "kiv timer timeout 50");
    EXPECT_EQ(dev.run(show).out, "default timeout(50 sec) max_timer(900)\n");
    // In this form the command takes no values and brings back the display of a fresh device.
    quietly(dev, "kiv timer flag");
    EXPECT_EQ(dev.run(show).out, fresh);
}

TEST(BufferControls, LeakAgeChangesWhatCountsAsOld) {
    device dev;
    const std::string old = "show system internal kiv buffers details owner";
    EXPECT_TRUE(contains(dev.run(old).out, ", older than 300 s\n$"));
    quietly(dev, "kiv buffer leak-age 120 5000");
    EXPECT_TRUE(contains(dev.run(old).out, ", older than 120 s\n$")) << dev.run(old).out;
    // The second argument is the scan interval, which the listing's closing line does not show, so
    // it is read from the device's settings.
    EXPECT_EQ(dev.setting("leak_scan_ms"), 5000);
}

// One special buffer of the pool (flags 0x1000), as the detail listing shows it.
struct special_buffer {
    // Kept as text because the fields are pasted into command lines and patterns. An empty offset
    // means that no such buffer was found.
    std::string offset, vnode, sap;
};

// Picks the first matching row of the listing and splits it into columns. The lookahead leaves the
// closing newline unread, so it can also open the match of the row below.
special_buffer first_special(const std::string &listing) {
    const std::vector<std::string> rows =
        e2e::captures(listing, "\n(0x[0-9a-f]{8} +\\d+ +\\d+ +\\w+_q .* 0x1000)(?=\n)");
    if (rows.empty()) {
        return {};
    }
    // The row pattern guarantees at least three blank-separated words, so the three indexes exist:
    // offset, vnode, SAP.
    std::vector<std::string> f = e2e::captures(rows[0], "(\\S+)");
    return {f[0], f[1], f[2]};
}

TEST(BufferControls, DropRemovesTheSelectedSpecialBuffers) {
    device dev;
    const e2e::kivsh_result all = dev.run("show system internal kiv buffers details detail");
    const special_buffer b = first_special(all.out);
    ASSERT_FALSE(b.offset.empty()) << all.out.substr(0, 2000);
    // Vnode 0 is written without a number: "0" gives "sup", "2" gives "sup-2".
    const std::string node = b.vnode == "0" ? "sup" : "sup-" + b.vnode;
    const std::string listing = "show system internal kiv buffers details sap " + b.sap + " detail";
    // Proves that the narrower listing shows the buffer beforehand; without this, its absence
    // after the drop would prove nothing.
    ASSERT_NE(dev.run(listing).out.find(b.offset), std::string::npos);

    // Another class leaves the buffer alone; its own class drops it.
    quietly(dev, "kiv buffer drop sap " + b.sap + " node " + node + " class-4");
    EXPECT_NE(dev.run(listing).out.find(b.offset), std::string::npos);
    quietly(dev, "kiv buffer drop sap " + b.sap + " node " + node + " class-1");
    const std::string after = dev.run(listing).out;
    EXPECT_EQ(after.find(b.offset), std::string::npos) << after;
    // Goes beyond the one buffer picked: no row with the same vnode, SAP and 0x1000 flags may
    // remain.
    EXPECT_FALSE(contains(after, "\n0x[0-9a-f]{8} +" + b.vnode + " +" + b.sap + " .* 0x1000\n"))
        << "every class-1 buffer of the SAP is gone\n"
        << after;
    // The listing prints the offset in hexadecimal and the command is given it in decimal:
    // "0x00000100" would be passed as 256. The reply is then matched against the hexadecimal form.
    const std::string freed = dev.run("show system internal kiv buffers dump offset " +
                                      std::to_string(std::stoul(b.offset, nullptr, 16)))
                                  .out;
    EXPECT_TRUE(contains(freed, "^kivbuf " + b.offset + ": free block of \\d+ bytes\n$"))
        << "the dropped buffer is free in the pool\n"
        << freed;

    struct refused_case {
        const char *line;
        int status;
        const char *out;
        const char *err; // pattern
    } refused[] = {
        // The device's refusal has no words of its own: kivsh gives one line.
        {"kiv buffer drop sap 9999 class-1", 1, "", "^% Command failed.\n$"},
        {"kiv buffer drop sap 27 node lc-1 class-1", 1, "", "\n% Invalid input detected"},
    };
    for (const refused_case &c : refused) {
        const e2e::kivsh_result r = dev.run(c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_TRUE(contains(r.err, c.err)) << c.line << "\n" << describe(r);
    }
}

TEST(BufferControls, PrintShowsTheBufferThatTheListingNames) {
    device dev;
    const special_buffer b =
        first_special(dev.run("show system internal kiv buffers details detail").out);
    ASSERT_FALSE(b.offset.empty());
    // A length of 32 gives two rows of 16 bytes, which is why the pattern ends with the rows
    // labelled 0000 and 0010.
    const std::string line = "show system internal kiv buffers dump offset " +
                             std::to_string(std::stoul(b.offset, nullptr, 16)) + " length 32";
    const e2e::kivsh_result r = dev.run(line);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "^kivbuf " + b.offset + ": sap " + b.sap +
                                    " .*\n  0000: .*\n  "
                                    "0010: .*\n$"))
        << line << "\n"
        << r.out;
}

TEST(TraceCategories, MaskFileDisplaysAndCollector) {
    device dev;
    const std::string mask = "/proc/orvo/sw/kiv/sup/conf/trace";
    const std::string trace_dir = "/proc/orvo/sw/kiv/trace";
    quietly(dev, "debug kiv error send recv");
    // The file holds the mask without a newline, while the show command adds one.
    EXPECT_EQ(dev.read(mask), "0x00000183");
    EXPECT_EQ(dev.run("show system internal kiv trace").out, "0x00000183\n");
    // Init is listed although the command did not name it, and error gets no line although it did.
    EXPECT_EQ(
        dev.run("show system internal kiv debug").out,
        "kiv init tracing is enabled\nkiv send tracing is enabled\nkiv recv tracing is enabled\n");
    quietly(dev, "no debug kiv send");
    // Clearing send takes 0x80 out of the mask: 0x183 becomes 0x103.
    EXPECT_EQ(dev.read(mask), "0x00000103");

    // System-call tracing registers the process and starts the collector once.
    e2e::kivsh_result r = dev.run("debug kiv syscall 1234");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "^kiv-trace: collector started")) << describe(r);
    EXPECT_EQ(dev.read(trace_dir + "/add_proc"), "1234\n");
    // System-call tracing adds 0x200 to the 0x103 left above.
    EXPECT_EQ(dev.read(mask), "0x00000303");
    EXPECT_EQ(dev.run("show system internal kiv debug").out,
              "kiv init tracing is enabled\nkiv recv tracing is enabled\n"
              "kiv syscall tracing is enabled\n");
    r = dev.run("debug kiv syscall 99");
    EXPECT_EQ(r.out, "") << "the collector already runs";
    quietly(dev, "no debug kiv syscall 1234");
    EXPECT_EQ(dev.read(trace_dir + "/del_proc"), "1234\n");
    // Removing one process leaves the category on and the collector running; process number 0,
    // below, ends both.
    EXPECT_EQ(dev.read(mask), "0x00000303");
    EXPECT_TRUE(dev.exists(trace_dir));
    r = dev.run("no debug kiv syscall 0");
    EXPECT_TRUE(contains(r.out, "^kiv-trace: collector stopped")) << describe(r);
    EXPECT_FALSE(dev.exists(trace_dir));
    EXPECT_EQ(dev.read(mask), "0x00000103");

    r = dev.run("debug kiv all");
    EXPECT_TRUE(contains(r.out, "^kiv-trace: collector started")) << describe(r);
    // Turning on everything includes system-call tracing, so the collector, stopped just above,
    // starts again.
    EXPECT_EQ(dev.read(mask), "0xFFFFFFFF");
    EXPECT_EQ(dev.run("show system internal kiv debug").out, "all kiv tracing is enabled\n");
    r = dev.run("no debug kiv all");
    EXPECT_TRUE(contains(r.out, "^kiv-trace: collector stopped")) << describe(r);
    EXPECT_EQ(dev.read(mask), "0x00000000");
    EXPECT_EQ(dev.run("show system internal kiv debug").out, "all kiv tracing is disabled\n");
}

// The policy switch runs the other way round: its debug form stores 0 and its "no" form stores 1.
// For leak and limit the off row comes first, so the on row has a change to make.
TEST(TraceCategories, BufferSwitchesReachTheDevice) {
    device dev;
    struct switch_case {
        const char *line;
        const char *field;
        int64_t value;
    } cases[] = {
        {"no debug kiv buffer-leak", "leak_detection", 0},
        {"debug kiv buffer-leak", "leak_detection", 1},
        {"no debug kiv buffer-limit", "limit_detection", 0},
        {"debug kiv buffer-limit", "limit_detection", 1},
        {"debug kiv buffer-policy", "policy", 0},
        {"no debug kiv buffer-policy", "policy", 1},
    };
    for (const switch_case &c : cases) {
        quietly(dev, c.line);
        EXPECT_EQ(dev.setting(c.field), c.value) << c.line;
    }
}

} // namespace
