// SPDX-License-Identifier: Apache-2.0
// Where a command's output goes after "|": files besides or instead of the screen, in
// order with the other filters, and runs repeated; and what kivsh says when a file
// cannot be written.
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using kiv_test::describe;
using kiv_test::run_kivsh;

// Reads the whole file as it is on disk. A file that is missing or cannot be opened gives an empty
// string, the same as an empty file.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A chain of filters with what must reach the screen and what must reach the file.
struct file_case {
    const char *filters; // FILE stands for the file's path
    const char *screen;
    // Shows where in the chain the file stands. With "| exclude free | tee FILE | include 8" the
    // file gets "total 8" and "used 6", as the last filter comes after it; the screen gets just
    // "total 8".
    const char *file;
};

// The memory display prints "total 8", "free 2" and "used 6".
const file_case file_cases[] = {
    {"| redirect FILE", "", "total 8\nfree 2\nused 6\n"},
    {"| tee FILE", "total 8\nfree 2\nused 6\n", "total 8\nfree 2\nused 6\n"},
    {"| exclude free | tee FILE | include 8", "total 8\n", "total 8\nused 6\n"},
    {"| include e | redirect FILE", "", "free 2\nused 6\n"},
    {"| count | redirect FILE", "", "3\n"},
    {"| tee FILE | count", "3\n", "total 8\nfree 2\nused 6\n"},
    {"| red FILE | no-more", "", "total 8\nfree 2\nused 6\n"},
};

TEST(KivshOutput, FilesTakeTheOutputInOrderWithTheFilters) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "total 8\nfree 2\nused 6\n");
    const std::string file = root.dir() + "/out.txt";
    for (const file_case &c : file_cases) {
        std::string filters = c.filters;
        // Replaces the first FILE by the real path. Each case must contain the word: otherwise
        // find returns npos and replace throws.
        filters.replace(filters.find("FILE"), 4, file);
        std::string line = "show system internal kiv memory " + filters;
        // The temporary stream closes at the end of this statement, so the old text is on disk
        // before kivsh starts. If it survives the run, the file was not emptied.
        std::ofstream(file) << "old text\n";
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        EXPECT_EQ(r.out, c.screen) << line;
        EXPECT_EQ(file_text(file), c.file) << line << ": the file is made afresh";
    }
}

// "| head N" and "| last N" among the other filters, in the order written: a later
// step sees only what the earlier ones let through.
TEST(KivshOutput, HeadAndLastKeepTheFirstOrTheLastLines) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "l1\nl2\nl3\nl4\nl5\n");
    // A count beyond the five lines keeps them all. The longest chain narrows step by step: "last
    // 4" leaves l2 to l5, "exclude l5" leaves l2 to l4, and "last 1" leaves l4.
    const std::pair<const char *, const char *> cases[] = {
        {"| head 2", "l1\nl2\n"},
        {"| last 2", "l4\nl5\n"},
        {"| head 9", "l1\nl2\nl3\nl4\nl5\n"},
        {"| last 9", "l1\nl2\nl3\nl4\nl5\n"},
        {"| exclude l1 | head 1", "l2\n"},
        {"| last 3 | head 1", "l3\n"},
        {"| head 4 | last 1", "l4\n"},
        {"| last 4 | exclude l5 | last 1", "l4\n"},
        {"| last 2 | count", "2\n"},
        {"| head 3 | count", "3\n"},
    };
    for (const auto &[filters, out] : cases) {
        const std::string line = std::string("show system internal kiv memory ") + filters;
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        EXPECT_EQ(r.out, out) << line << "\n" << describe(r);
    }
    // Zero, a count that is too large, a word, an extra argument and a missing one must each be
    // refused before the display runs, hence the empty output below.
    for (const char *refused : {"| head 0", "| last 100001", "| head x", "| head 2 3", "| last"}) {
        const std::string line = std::string("show system internal kiv memory ") + refused;
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.status, 1) << line << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << line;
    }
}

// A program that would write for ever ends once "| head N" has its lines, as a shell's
// "| head" ends it; the command then succeeds and the next one runs.
TEST(KivshOutput, HeadStopsTheProgramThatItFilters) {
    kiv_test::temp_root root;
    const std::string device = root.host("/device");
    // This goes into a regular expression, so the parentheses around the node name are escaped to
    // stand for themselves.
    const std::string reply = "56 bytes from 0x101 \\(sup-1\\): seq=";
    // Patterns for the first command's output. The heading counts as a line, so "head 2" passes
    // the heading and the reply with seq=1, and "head 2 | last 1" leaves that reply.
    const std::pair<const char *, std::string> cases[] = {
        {"| head 2", "KPING [^\n]*\n" + reply + "1 [^\n]*\n"},
        {"| include seq=3 | head 1", reply + "3 [^\n]*\n"},
        {"| head 3 | count", "3\n"},
        {"| head 2 | last 1", reply + "1 [^\n]*\n"},
    };
    for (const auto &[filters, out] : cases) {
        const std::string line = std::string("kping count 0 interval 10 ") + filters;
        // The second -c shows that the run goes on after the first program was ended early.
        kiv_test::kivsh_call call{
            {"--root", device, "-c", line, "-c", "show version | head 1"}, "", {}};
        // If the program were not stopped, the run would be killed after 10 seconds and give 128 +
        // SIGKILL instead of hanging the test.
        call.timeout_ms = 10000;
        kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        // The match must cover the whole output, so one reply too many fails; the last part is the
        // line from "show version".
        EXPECT_TRUE(std::regex_match(r.out, std::regex(out + "kivsh [^\n]*\n"))) << line << "\n"
                                                                                 << describe(r);
        EXPECT_EQ(r.err, "") << line;
    }
}

TEST(KivshOutput, AppendAddsToTheFile) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\n");
    const std::string file = root.dir() + "/log.txt";
    std::ofstream(file) << "before\n";
    const std::string line = "show system internal kiv memory | append " + file;
    // The same command twice in one run: the second must add after the first's line, not only
    // after the text that was there before.
    kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line, "-c", line});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_text(file), "before\nfree 2\nfree 2\n");
}

TEST(KivshOutput, AFileThatCannotBeWrittenIsOneLineAndTheCommandDoesNotRun) {
    kiv_test::temp_root root;
    root.write_tree("sup/conf/collect_interval", "60\n");
    const std::string line =
        "kiv collect interval 30 | redirect " + root.dir() + "/no/such/folder/out.txt";
    kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "% Cannot write " + root.dir() +
                         "/no/such/folder/out.txt: No such file or directory\n");
    // The file is opened before the command is run, so a bad path leaves the setting at 60.
    // Running first would have changed it to 30 and then lost the output.
    EXPECT_EQ(root.read(kiv_test::temp_root::tree("sup/conf/collect_interval")), "60\n")
        << "the command ran although its output had nowhere to go";
}

// A file that opens but then cannot take the lines: the command has run, the screen has
// all of its output, and the failure is one line and status 1.
TEST(KivshOutput, AFileWriteThatFailsIsOneLineAndStatusOne) {
    // /dev/full can be opened, but every write to it fails for lack of space, so the failure comes
    // after the command has started.
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "total 8\nfree 2\n");
    const std::pair<const char *, const char *> cases[] = {
        {"| tee /dev/full", "total 8\nfree 2\n"},
        {"| include free | tee /dev/full", "free 2\n"},
        {"| redirect /dev/full", ""},
        {"| append /dev/full", ""},
    };
    for (const auto &[filters, screen] : cases) {
        const std::string line = std::string("show system internal kiv memory ") + filters;
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.status, 1) << line << "\n" << describe(r);
        EXPECT_EQ(r.out, screen) << line << "\n" << describe(r);
        // One message, even where two lines were to be written.
        EXPECT_EQ(r.err, "% Cannot write /dev/full: No space left on device\n") << line;
    }
}

TEST(KivshOutput, FiltersThatCannotFollowAreRefusedAtTheirPipe) {
    struct refused_case {
        const char *line;
        std::size_t caret;
    };
    // Offsets count from 0, and the text up to the first "|" takes 32 characters. In the first
    // case "| redirect x " adds 13, so the caret stands under the second pipe at 45; in the last
    // three it stands under the argument that is refused.
    const refused_case cases[] = {
        {"show system internal kiv memory | redirect x | include y", 45},
        {"show system internal kiv memory | count | exclude y", 40},
        {"show system internal kiv memory | repeat 0", 41},
        {"show system internal kiv memory | repeat 5 0", 43},
        {"show system internal kiv memory | no-more x", 42},
    };
    // A file left from elsewhere would make the check for "x" below fail. Removing one that does
    // not exist is no error.
    std::filesystem::remove("x");
    for (const refused_case &c : cases) {
        kiv_test::kivsh_result r = run_kivsh({"--explain", "-c", c.line});
        EXPECT_EQ(r.status, 1) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.err, std::string(c.line) + "\n" + std::string(c.caret, ' ') +
                             "^\n% Invalid input detected at '^' marker.\n")
            << c.line;
        EXPECT_FALSE(std::filesystem::exists("x")) << c.line << ": a refused line made a file";
    }
}

// A run's header: how often, which run, and its time.
const std::string header_time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n";

TEST(KivshOutput, RepeatRunsTheCommandItsCountOfTimesEachUnderItsHeader) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\nused 6\n");
    kiv_test::kivsh_result r =
        run_kivsh({"--root", root.dir(), "-c",
                   "show system internal kiv memory | include free | repeat 1 3"});
    EXPECT_EQ(r.status, 0) << describe(r);
    std::string runs;
    for (int run = 1; run <= 3; ++run) { // not a terminal: no screen to clear
        // The filter stands before "repeat", so it is applied in every run, and "free 2" follows
        // each header without "used 6".
        runs += "Every 1 s, run " + std::to_string(run) + " of 3: " + header_time + "free 2\n";
    }
    // Matching the whole output also rules out a fourth run.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(runs))) << describe(r);
}

TEST(KivshOutput, CtrlCEndsARepeatWith130) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "free 2\n");
    // The last field holds back the interrupt until "free 2" has been printed, so it arrives after
    // the first run's output, with 60 seconds to go before the next.
    kiv_test::kivsh_call call{{"--root", root.dir(), "-c",
                               "show system internal kiv memory | repeat 60", "-c",
                               "show system internal kiv memory"},
                              "",
                              {},
                              "free 2"};
    kiv_test::kivsh_result r = kiv_test::run_kivsh_call(call);
    // 128 + 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130) << describe(r);
    // Without a count the header has no "of N". A single "free 2" also shows that the second -c
    // command was not run after the interrupt.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("Every 60 s, run 1: " + header_time + "free 2\n")))
        << describe(r);
}

} // namespace
