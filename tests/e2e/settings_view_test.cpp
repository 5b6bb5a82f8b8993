// SPDX-License-Identifier: Apache-2.0
// The settings view: every setting as the command that sets it, so that the view of
// one device, run as a script on a fresh one, gives that device the same settings; and
// the "no" forms that return settings to their defaults.
#include "device.h"
#include "model/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::contains;
using e2e::describe;
using e2e::device;

// Puts a device into some state, by commands, by writing its files or by inserting into its store,
// and then checks the text of the settings view. That text is used in two ways: matched against
// expected lines, and fed back to kivsh, either as a script on a second device or through the
// grammar check alone. A setting that a command can make must appear as that command, and anything
// else as a comment, since one unacceptable line would spoil the replay. Tests that change state
// by hand or replay a view use separate devices, so settings from one case cannot leak into
// another.
const char *const settings = "show system internal kiv settings";

TEST(SettingsView, AViewReplayedOnAFreshDeviceGivesTheSameView) {
    device changed;
    // The script touches several families of settings and leaves others alone, so the view has to
    // mix changed values with defaults.
    const e2e::kivsh_result set = changed.script("kiv collect interval 30 disable\n"
                                                 "kiv lc watermark disable\n"
                                                 "kiv timer timeout 45\n"
                                                 "debug kiv send recv\n"
                                                 "no debug kiv init\n"
                                                 "debug kiv buffer-leak\n"
                                                 "no debug kiv buffer-policy\n"
                                                 "no kiv qlimit\n"
                                                 "kiv low-watermark 70\n"
                                                 "kiv filter file trx_sap5.fil relay memory 2\n");
    ASSERT_EQ(set.status, 0) << describe(set);
    const e2e::kivsh_result view = changed.run(settings);
    ASSERT_EQ(view.status, 0) << describe(view);
    // Values that the script never gave are expected too, such as threshold-sys 80 and max-timer
    // 600: the view writes a command out in full, so its replay does not depend on what the target
    // held before.
    for (const char *line :
         {"kiv low-watermark 70", "no kiv qlimit",
          "kiv collect threshold-sys 80 threshold-sap 10 interval 30 "
          "top-sap-count 5 disable",
          "kiv sup watermark enable", "kiv lc watermark disable",
          "kiv timer timeout 45 max-timer 600", "debug kiv send", "no debug kiv init",
          "debug kiv buffer-leak", "no debug kiv buffer-policy",
          "kiv filter file trx_sap5.fil relay memory 2"}) {
        // The line must stand alone between line breaks, so a longer command that merely contains
        // it does not count. The first alternative admits the very first line of the view, which
        // has no newline before it.
        EXPECT_TRUE(contains(view.out, std::string("(^|\n)") + line + "\n"))
            << "the view lacks: " << line << "\n"
            << view.out;
    }

    device fresh;
    // Without this check, a replay that did nothing could still pass the final comparison.
    EXPECT_NE(fresh.run(settings).out, view.out) << "a fresh device differs to begin with";
    const e2e::kivsh_result replay = fresh.script(view.out);
    EXPECT_EQ(replay.status, 0) << describe(replay);
    // Comparing the whole view also catches a setting that the replay changed by accident, which
    // the list of lines above would not show.
    EXPECT_EQ(fresh.run(settings).out, view.out);
}

// The rows share one device. Each reads its display first, changes it, and must bring the same
// text back, so a row is judged against what the device showed at that moment.
TEST(SettingsView, NoFormsReturnSettingsToTheirDefaults) {
    device dev;
    struct default_case {
        const char *show;
        const char *change;
        const char *back;
    } cases[] = {
        {"show system internal kiv watermark sap 27",
         "kiv watermark sap 27 threshold 90 interval 30 max-peaks 7", "no kiv watermark sap 27"},
        {"show system internal kiv watermark sap 27 node sup-2",
         "kiv watermark sap 27 node sup-2 max-peaks 3", "no kiv watermark sap 27 node sup-2"},
        {"show system internal kiv timer", "kiv timer timeout 45 max-timer 900", "no kiv timer"},
        {"show system internal kiv collect", "kiv collect interval 30 threshold-sys 70 disable",
         "no kiv collect"},
    };
    for (const default_case &c : cases) {
        const std::string before = dev.run(c.show).out;
        EXPECT_EQ(dev.run(c.change).status, 0) << c.change;
        // Proves that the change is visible in this display; otherwise the comparison after the
        // "no" form would succeed without any reset.
        EXPECT_NE(dev.run(c.show).out, before) << c.change << " changed nothing";
        const e2e::kivsh_result back = dev.run(c.back);
        EXPECT_EQ(back.status, 0) << c.back << "\n" << describe(back);
        EXPECT_EQ(dev.run(c.show).out, before) << c.back;
    }
}

// The settings that came with the filters and the buffer controls, and the parameters of
// SAPs on the line card and the vnodes: each as the command line that sets it, in the
// order that the replay needs.
TEST(SettingsView, EachSettingIsWrittenAsTheCommandThatSetsIt) {
    // The view has its own word order and fills in what was left out: "every 3 error epipe" comes
    // back as "error epipe every 3", and a fault without a count gets "every 10000". In the row
    // with three watermark commands, sup is written before lc although it was set last, and no
    // line for the defaulted SAP 3 stands between them. For tracing, the command for all
    // categories precedes the single ones, because run later it would override them.
    struct family_case {
        const char *set;
        const char *lines; // consecutive lines of the view
    } cases[] = {
        {"kiv watermark sap 27 node sup-2 max-peaks 3\n",
         "kiv watermark sap 27 node sup-2 threshold 80 interval 60 max-peaks 3\n"},
        {"kiv watermark sap 4 node lc threshold 10 interval 5\n"
         "kiv watermark sap 3 node sup-3 default\nkiv watermark sap 1 node sup interval 9\n",
         "kiv watermark sap 1 node sup threshold 80 interval 9 max-peaks 5\n"
         "kiv watermark sap 4 node lc threshold 10 interval 5 max-peaks 5\n"},
        {"kiv buffer leak-age 120 5000\n", "kiv buffer leak-age 120 5000\n"},
        {"debug kiv syscall 4321\n", "no debug kiv all\ndebug kiv syscall 4321\ndebug kiv error\n"},
        {"debug kiv all\nno debug kiv send\n",
         "debug kiv all\ndebug kiv error\ndebug kiv init\ndebug kiv registry\n"
         "debug kiv procfs\nno debug kiv send\n"},
        {"debug kiv all\nno debug kiv syscall 0\n", "debug kiv all\nno debug kiv syscall 0\n"},
        {"kiv filter transaction opcode 77 memory 2 verbose\n",
         "kiv filter transaction opcode 77 memory 2 verbose\n"},
        {"kiv filter transaction\n", "kiv filter transaction memory 0\n"},
        {"kiv filter file trx_sap5.fil relay memory 3\n",
         "kiv filter file trx_sap5.fil relay memory 3\n"},
        {"kiv fault send-failure remote-post dest-sap 9 opcode 40 every 3 error epipe\n",
         "kiv fault send-failure remote-post error epipe every 3 dest-sap 9 opcode 40\n"},
        {"kiv fault send-failure kernel-variable 7\n",
         "kiv fault send-failure kernel-variable 7 every 10000\n"},
    };
    for (const family_case &c : cases) {
        // A new device for each case, since the trace, filter and watermark settings of earlier
        // rows would otherwise show up in this view.
        device dev;
        const e2e::kivsh_result set = dev.script(c.set);
        ASSERT_EQ(set.status, 0) << c.set << describe(set);
        const e2e::kivsh_result view = dev.run(settings);
        EXPECT_EQ(view.status, 0) << c.set << describe(view);
        // A newline is put before both texts, so a match has to begin at the start of a line, even
        // the first one. This is a plain search, not a pattern, and the expected lines must follow
        // one another with nothing in between.
        EXPECT_NE(("\n" + view.out).find(std::string("\n") + c.lines), std::string::npos)
            << c.set << "the view lacks:\n"
            << c.lines << "in:\n"
            << view.out;
    }
}

TEST(SettingsView, ShowRunningConfigAndItsPrefixNameTheView) {
    device dev;
    // Gives the view a line that depends on this device's state, so the spellings below are
    // compared with more than a list of defaults.
    ASSERT_EQ(dev.run("kiv watermark sap 27 node sup-1 interval 20").status, 0);
    const std::string view = dev.run(settings).out;
    EXPECT_TRUE(contains(view, "\nkiv watermark sap 27 node sup-1 "));
    // Covers the full command, a shortened word and capital letters; each has to print exactly the
    // same text as the long show command.
    for (const char *line : {"show running-config", "show run", "SHOW RUN"}) {
        const e2e::kivsh_result r = dev.run(line);
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        EXPECT_EQ(r.out, view) << line;
    }
}

// Every line of the view that is not a comment, run through the grammar alone.
void expect_every_line_a_command(const device &dev, const std::string &view,
                                 const std::string &why) {
    // The view is passed as input. Comment lines go in with the rest, so this also shows that
    // kivsh takes them in a script.
    const e2e::kivsh_result checked = dev.kivsh({"--explain"}, view);
    EXPECT_EQ(checked.status, 0) << why << "\nview:\n" << view << describe(checked);
    std::istringstream lines(view);
    for (std::string line; std::getline(lines, line);) {
        // A blank line counts as a failure. The newline that ends the view does not cause one,
        // because getline yields no extra empty line after it.
        EXPECT_FALSE(line.empty()) << why << "\nview:\n" << view;
    }
}

// What the device holds but no command sets (a value outside a command's range, a file
// that holds another word, a state that commands never make, a damaged device) is a
// comment, and every other line stays a command that kivsh accepts.
TEST(SettingsView, WhatNoCommandSetsIsACommentAndEveryOtherLineACommand) {
    const std::string conf = "/proc/orvo/sw/kiv/sup/conf/";
    struct held_case {
        const char *why;
        std::vector<std::string> call; // kivsh arguments that change the device, or none
        std::string file, text;        // a device file written, or none
        const char *comment;           // a line of the view (pattern)
        // The expected status separates two kinds of comment: 0 when the value was read but no
        // command can set it, 1 when something could not be read at all. The file holding "high"
        // and the damaged database are the two cases with 1.
        int status;
    } cases[] = {
        {"an interval set outside the grammar's range",
         {"--call", "kiv_cli_collect_func", "156#100000"},
         "",
         "",
         "\n# collection setting interval holds 100000, which no command sets\n"
         "kiv collect threshold-sys 80 threshold-sap 10 top-sap-count 5 enable\n",
         0},
        {"a collection setting of 0, which the command takes as none",
         {},
         conf + "collect_threshold_sap",
         "0\n",
         "\n# collection setting threshold-sap holds 0, which no command sets\n",
         0},
        {"a switch file that holds neither 0 nor 1",
         {},
         "/proc/orvo/sw/kiv/lc/conf/watermark_enable",
         "7\n",
         "\n# watermark switch of lc holds 7, which no command sets\n",
         0},
        {"a low watermark outside the command's range",
         {},
         conf + "l_watermark",
         "1000\n",
         "^# not a command that kivsh accepts: kiv low-watermark 1000\n",
         0},
        {"a tunable file that holds no number",
         {},
         conf + "l_watermark",
         "high\n",
         "^# low watermark: cannot be read\n",
         1},
        {"trace bits of no category without the others",
         {},
         conf + "trace",
         "0x00000007",
         "\n# trace mask 0x00000007: bits of no category, which no command sets without "
         "all the others\nno debug kiv all\n",
         0},
        {"a collector that runs without system-call tracing",
         {},
         "/proc/orvo/sw/kiv/trace/add_proc",
         "",
         "\n# the trace collector runs while system-call tracing is off, which no command "
         "sets\n",
         0},
        {"the one-shot queue-limit filter",
         {"-c", "kiv fault qlimit sap 5 limit 3"},
         "",
         "",
         "\n# loaded without relay by a fault command: /tmp/kiv_set_qlimt_fil\n",
         0},
        {"a damaged device state",
         {},
         "/var/kiv-sim/device.db",
         "not a database",
         "\n# timer defaults: cannot be read\n",
         1},
    };
    for (const held_case &c : cases) {
        device dev;
        // The collection case calls the function directly, which gets 100000 past the range that
        // the grammar would enforce. A failure stops the test, as the view would then show an
        // ordinary device.
        if (!c.call.empty()) {
            const e2e::kivsh_result r = dev.kivsh(c.call);
            ASSERT_EQ(r.status, 0) << c.why << "\n" << describe(r);
        }
        if (!c.file.empty()) {
            // The parent directory may not exist yet: the trace directory is there only while the
            // collector runs, so creating it with add_proc inside is what makes the collector
            // appear to run. The paths are joined as strings because c.file is absolute, and the
            // path operator / would discard the root.
            std::filesystem::create_directories(
                std::filesystem::path(dev.root() + c.file).parent_path());
            dev.write(c.file, c.text);
        }
        const e2e::kivsh_result view = dev.run(settings);
        EXPECT_EQ(view.status, c.status) << c.why << "\n" << describe(view);
        EXPECT_TRUE(contains(view.out, c.comment)) << c.why << "\nview:\n" << view.out;
        // Runs for the cases with status 1 as well: a view that could not read everything must
        // still be a script that kivsh accepts.
        expect_every_line_a_command(dev, view.out, c.why);
    }
}

// A filter script that is no longer on bootflash is a comment; one whose name needs
// quotes is loaded by its quoted name.
TEST(SettingsView, FilterScriptsOnBootflashAreLoadedByName) {
    device dev;
    // A copy of an existing script under a name with a blank, which forces the view to quote it.
    dev.write("/bootflash/my trx.fil", dev.read("/bootflash/trx_sap5.fil"));
    ASSERT_EQ(dev.run("kiv filter file \"my trx.fil\" memory 1").status, 0);
    const e2e::kivsh_result view = dev.run(settings);
    // The pattern is tied to the end of the output, so the filter command has to be the last line
    // of the view.
    EXPECT_TRUE(contains(view.out, "\nkiv filter file \"my trx.fil\" memory 1\n$")) << view.out;
    expect_every_line_a_command(dev, view.out, "a quoted script name");

    device fresh;
    // The view carries the name of the script, not its content, so the second device needs its own
    // copy before the replay can load it.
    fresh.write("/bootflash/my trx.fil", dev.read("/bootflash/my trx.fil"));
    const e2e::kivsh_result replay = fresh.script(view.out);
    ASSERT_EQ(replay.status, 0) << describe(replay);
    EXPECT_TRUE(contains(fresh.run("show system internal kiv filters").out,
                         "^filter session: /bootflash/my trx.fil since "));

    // Deleting the file leaves the session loaded, but no command could load it again. The view
    // therefore reports the session with its parameters in a comment instead of a command that
    // would fail on replay.
    dev.remove("/bootflash/my trx.fil");
    const std::string gone = dev.run(settings).out;
    EXPECT_TRUE(contains(gone, "\n# filter session: /bootflash/my trx.fil since .*, relay N, "
                               "memory size 1, keep 0 \\(its script is no longer on "
                               "bootflash\\)\n$"))
        << gone;
}

// Device text that a comment carries (here, what the filter tool holds) stays one line
// that a script may hold, however long or strange the text.
TEST(SettingsView, DeviceTextInACommentStaysOneLineOfAScript) {
    device dev;
    // Far longer than the 1024 characters that a comment line may have, so the cut must happen.
    const std::string long_name = "/tmp/" + std::string(6000, 'x');
    // The rows are inserted straight into the store, which allows names that no script on the
    // device has. Session 1 appears in the view as the filter session, session 0 as the filter
    // loaded by a fault command. The second insert runs only if the first succeeded, and a failure
    // of either comes back as EIO and stops the test.
    ASSERT_EQ(kiv_sim::with_store(
                  dev.root(), kiv_sim::access::write,
                  [&](kiv_sim::store &db) {
                      const bool ok =
                          db.sql("INSERT INTO hook_filters(session, script, loaded, relay, "
                                 "mem_size, keep, sections) VALUES(1, ?1, 0, 'N', 0, 0, '')")
                              .bind(1, long_name)
                              .run() &&
                          db.sql("INSERT INTO hook_filters(session, script, loaded, relay, "
                                 "mem_size, keep, sections) VALUES(0, ?1, 0, '', 0, 0, '')")
                              .bind(1, std::string("/tmp/tab\there\x1b[2J"))
                              .run();
                      return ok ? 0 : EIO;
                  }),
              0);
    const e2e::kivsh_result view = dev.run(settings);
    EXPECT_EQ(view.status, 0) << describe(view);
    // The match begins at the newline before the comment, so the search for the closing newline
    // starts one character later. The comment then spans head + 1 to end - 1, which makes its
    // length end - head - 1.
    const std::size_t head = view.out.find("\n# filter session: /tmp/xxx");
    const std::size_t end = view.out.find('\n', head + 1);
    ASSERT_NE(head, std::string::npos) << view.out;
    EXPECT_EQ(view.out.substr(end - 3, 3), "...") << "the long comment is cut short";
    // The limit applies to the whole line, with the leading mark, the label and the three closing
    // dots included.
    EXPECT_LE(end - head - 1, 1024U) << "the long comment is cut short";
    // Control characters must come out as visible text: the tab as a backslash followed by x09,
    // the escape character as a backslash followed by x1b. The backslashes are doubled twice, once
    // for the C++ string and once for the pattern.
    EXPECT_TRUE(contains(view.out, "\n# loaded without relay by a fault command: "
                                   "/tmp/tab\\\\x09here\\\\x1b\\[2J\n"))
        << view.out;
    // Confirms that both comments, the shortened and the escaped one, still pass as lines of a
    // script.
    expect_every_line_a_command(dev, view.out, "device text in comments");
}

} // namespace
