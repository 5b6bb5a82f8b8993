// SPDX-License-Identifier: Apache-2.0
// Filter patterns that an operator may type to hurt the shell: every one answers in
// bounded time and memory, and one that cannot be compiled within the budget is one
// error line and exit status 1.
#include "kivsh/pattern.h"
#include "kivsh_run.h"
#include "support/sanitizers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The output of these runs is long; the status and the errors say enough.
std::string brief(const kiv_test::kivsh_result &r) {
    return "exit status " + std::to_string(r.status) + ", " + std::to_string(r.cpu_ms) + " ms, " +
           std::to_string(r.max_rss_kb) + " KiB, stderr: " + r.err.substr(0, 200);
}
using kiv_test::run_kivsh;

using kiv_test::sanitized;

constexpr long limit_ms = 100;
constexpr long limit_kb = 64 * 1024;

std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A kshow stand-in that lists 40 long lines, for a slow engine to backtrack over.
void install_long_lister(const kiv_test::temp_root &root) {
    std::string line = repeated("a", 600) + repeated("x", 400);
    root.write("/orvo/bin/kshow",
               "#!/bin/sh\ni=0\nwhile [ $i -lt 40 ]; do echo " + line + "; i=$((i+1)); done\n",
               0755);
}

struct hostile_case {
    std::string line;
    bool refused; // one "% Invalid pattern: " line and exit status 1
};

TEST(KivshPatterns, HostilePatternsStayWithinTimeAndMemory) {
    kiv_test::temp_root root;
    install_long_lister(root);
    root.write_tree("mem/stats", "total 8\nfree 2\n");
    const std::string memory = "show system internal kiv memory ";
    const std::string saps = "show system internal kiv sup saps ";
    kiv_test::kivsh_result baseline = run_kivsh({"--root", root.dir(), "-c", saps + "| include b"});
    ASSERT_EQ(baseline.err, "") << brief(baseline);
    const hostile_case cases[] = {
        // clang-format off
        {memory + "| include a" + repeated("+", 24), false},
        {memory + "| begin \\b\\" + repeated("*", 200), false},
        {saps + "| include a" + repeated("+", 24), false},
        {saps + "| begin \\b\\" + repeated("*", 200), false},
        {saps + "| include \"(a|aa)*b\"", false},
        {saps + "| include (x+x+)+y", false},
        {saps + "| exclude (a*)*(a*)*(a*)*$", false},
        {saps + "| include .{200}x.{200}", false},
        {saps + "| include \"(a|aa){300}\"", false},
        {saps + "| include " + repeated(".{1000}", 4), true},
        {saps + "| include \"(a|b|c|d|e|f|g|h){1000}\"", true},
        {saps + "| include (.*){1000}", true},
        {saps + "| include " + repeated("(", 2000) + "a" + repeated(")", 2000), false},
        {saps + "| include " + repeated("[^a]{1000}", 40), true},
        {saps + "| include ((a{100}){100}){100}", true},
        {saps + "| include " + repeated("(", 3000), true},
        {saps + "| include a{1001}", true},
        {saps + repeated("| include " + repeated("[^a]{1000}", 3) + " ", 10), true},
        // Counted repetitions in sequence, measured before they compile.
        {saps + "| include " + repeated("x{2,1000}", 400), true},
        {saps + "| include " + repeated("[^a]{1000}", 400), true},
        {saps + "| include " + repeated("x{2,1000}", 10), true},
        {saps + "| include " + repeated("(x{2,1000}){1,1000}", 100), true},
        {saps + "| include " + repeated("a{2}b{3}c{4}", 50), false},
        // ... and in every filter of the line: together they are measured.
        {saps + repeated("| include " + repeated("x{2,1000}", 4) + " ", 80), true},
        {saps + repeated("| exclude " + repeated("[^a]{300}", 4) + " ", 80), true},
        {saps + repeated("| begin " + repeated("x{2,300}", 2) + " ", 3) +
             repeated("| include " + repeated("y{2,300}", 2) + " ", 3), true},
        {saps + repeated("| include x{2,100} | exclude y{1,100} | begin z{0,100} ", 4), false},
        // clang-format on
    };
    for (const hostile_case &c : cases) {
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", c.line});
        std::string shown = c.line.substr(0, 80) + "\n" + brief(r);
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << shown;
            EXPECT_EQ(r.err.rfind("% Invalid pattern: ", 0), 0U) << shown;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown;
        } else {
            EXPECT_EQ(r.err, "") << shown;
        }
        if (std::getenv("KIV_UNDER_VALGRIND") != nullptr) {
            continue; // valgrind's own cost is in both figures
        }
        long ms = r.cpu_ms - (sanitized ? baseline.cpu_ms : 0);
        long kb = r.max_rss_kb - (sanitized ? baseline.max_rss_kb : 0);
        EXPECT_LE(ms, limit_ms) << shown << ": CPU time in ms";
        EXPECT_LE(kb, limit_kb) << shown << ": peak memory in KiB";
    }
}

// The size measured before compiling: what a counted repetition, a class, an escape and
// a group stand for. An estimate far too high refuses a sound pattern; far too low lets
// a costly one through to the compiler.
TEST(KivshPatterns, ExpandedSizeIsReadFromTheParse) {
    struct size_case {
        const char *text;
        std::size_t least;
        std::size_t most;
    };
    const size_case cases[] = {
        {"free", 4, 4},
        {"x{2,1000}", 1000, 1001},
        {"x{5}", 5, 6},
        {"x{5,}", 6, 7},
        {"(ab){10}", 20, 21},
        {"((a{10}){10}){10}", 1000, 1111},
        {"(a|aa){300}", 900, 1201},
        {"[a{1000}]", 1, 1},      // braces inside a class are members
        {"[]{1000}]", 1, 1},      // a first "]" is a member too
        {"[[:digit:]]{3}", 3, 4}, // a named class is one member
        {"\\{1000}", 2, 8},       // an escaped brace is a character
        {"x{a}", 4, 4},           // not a count: "{" is a character
        {"(((a", 1, 1},           // unclosed: left to the compiler
        {"a*b+c?", 6, 6},
    };
    for (const size_case &c : cases) {
        const std::size_t size = kivsh::expanded_size(c.text);
        EXPECT_TRUE(size >= c.least && size <= c.most)
            << c.text << ": " << size << ", not within " << c.least << " to " << c.most;
    }
    EXPECT_GT(kivsh::expanded_size(repeated("((x{2,1000}){1000})", 200)), 100000000U);
}

TEST(KivshPatterns, PatternsReadPosixExtendedSyntax) {
    kiv_test::temp_root root;
    root.write_tree("mem/stats", "total 8\nfree 2\nword-boundary\n");
    struct syntax_case {
        const char *filter;
        const char *out;
    };
    const syntax_case cases[] = {
        {"| include \"^(total|free) [0-9]+$\"", "total 8\nfree 2\n"},
        {"| include [[:digit:]]", "total 8\nfree 2\n"},
        {"| exclude \\d", "word-boundary\n"},
        {"| include \\bboundary", "word-boundary\n"},
        {"| include e{2}", "free 2\n"},
        {"| begin fr.e", "free 2\nword-boundary\n"},
    };
    for (const syntax_case &c : cases) {
        std::string line = std::string("show system internal kiv memory ") + c.filter;
        kiv_test::kivsh_result r = run_kivsh({"--root", root.dir(), "-c", line});
        EXPECT_EQ(r.out, c.out) << line << "\n" << kiv_test::describe(r);
    }
}

} // namespace
