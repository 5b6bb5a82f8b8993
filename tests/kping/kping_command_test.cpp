// SPDX-License-Identifier: Apache-2.0
// The kping command: tokens become the tool's arguments, one each, in a fixed order.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv_test {
namespace {

using args = std::vector<std::string>;
using build_fn = std::function<void(test_ctx &)>;

// One row of a table: the builder fills a fresh context, and expected is the tool's argument list
// without the tool's name, one element for each argument. run_kping turns the builder into a
// recorded run and expect_arguments compares it. The test of missing node numbers uses the type
// too, but leaves expected unread.
struct kping_case {
    const char *name;
    build_fn tokens;
    args expected;
};

// Brackets keep empty arguments and inner blanks visible in a failure message: {"-m", ""} becomes
// "[-m] [] ".
std::string joined(const args &list) {
    std::string out;
    for (const std::string &arg : list) {
        out += "[" + arg + "] ";
    }
    return out;
}

// Runs the command against the recording stand-in and returns its arguments.
struct kping_run {
    run_result result;
    std::vector<tool_call> calls;
};

// The root lives only inside this function, so the recorded calls are stored in the result before
// it is destroyed. Each run gets a root of its own and so starts with no earlier calls on record.
kping_run run_kping(const build_fn &tokens) {
    temp_root root;
    root.install_tool("kping");
    test_ctx ctx;
    tokens(ctx);
    kping_run run;
    run.result = call(kiv_cli_run_kping, ctx);
    run.calls = root.tool_calls();
    return run;
}

void expect_arguments(const kping_case &c) {
    kping_run run = run_kping(c.tokens);
    // A fatal check returns from this helper alone: calls[0] is not read when the tool did not
    // run, and the caller's loop goes on to the next row.
    ASSERT_EQ(run.calls.size(), 1u) << c.name << "\n" << describe(run.result);
    EXPECT_EQ(run.calls[0].tool, "kping") << c.name;
    EXPECT_EQ(run.calls[0].args, c.expected)
        << c.name << "\n got:  " << joined(run.calls[0].args) << "\n want: " << joined(c.expected);
    // 1 means that the tool was started, 0 that it was not; this is not the shell's convention.
    EXPECT_EQ(run.result.status, 1) << c.name;
    EXPECT_EQ(run.result.out, "kping ran\n") << c.name << "\n" << describe(run.result);
}

TEST(KpingCommand, NodeAddressRules) {
    // A sup or lc keyword makes the address from the node number: the number times 0x100, plus 1
    // for sup or 2 for lc, so 3 gives 0x301 or 0x302. The number is taken from the second token by
    // position. Otherwise the last address token decides, and a resulting 0 means no -n at all.
    const kping_case cases[] = {
        {"no tokens", [](test_ctx &) {}, {}},
        {"all nodes",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_BROADCAST); },
         {"-n", "0xffffffff"}},
        {"node integer 0 leaves -n out",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_ADDRESS, 0); },
         {}},
        {"node integer",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_ADDRESS, 0x1234); },
         {"-n", "0x1234"}},
        {"sup node number from the second token",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_SUP).number(KIV_TOK_DEBUG_SYSCALL, 3); },
         {"-n", "0x301"}},
        {"lc node number from the second token",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_LC).number(KIV_TOK_DEBUG_SYSCALL, 3); },
         {"-n", "0x302"}},
        {"second token read whatever its id",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_SUP).number(KIV_TOK_KPING_BURST, 3); },
         {"-n", "0x301", "-B", "3"}},
        {"node keyword after the number token",
         [](test_ctx &c) {
             // The unknown id 99 only fills the first place, which leaves the number second and
             // the keyword last: 0x10 becomes 0x1002 although the keyword comes after it.
             c.keyword(99).number(KIV_TOK_DEBUG_SYSCALL, 0x10).keyword(KIV_TOK_KPING_LC);
         },
         {"-n", "0x1002"}},
        {"all nodes then integer: integer wins",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_BROADCAST).number(KIV_TOK_KPING_ADDRESS, 5); },
         {"-n", "0x5"}},
        {"integer then all nodes: all nodes win",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_ADDRESS, 5).keyword(KIV_TOK_KPING_BROADCAST); },
         {"-n", "0xffffffff"}},
        {"a later 0 clears the node address",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_BROADCAST).number(KIV_TOK_KPING_ADDRESS, 0); },
         {}},
    };
    for (const kping_case &c : cases) {
        expect_arguments(c);
    }
}

TEST(KpingCommand, OptionValuesAndTheirAbsence) {
    // For -c the value -1 stands for absence, while a 0 for -c or -Q is passed on. The printed
    // form depends on the option: -B is signed, -o unsigned (-1 reads 4294967295, which is 2^32 -
    // 1), and -Q and -O are hexadecimal.
    const kping_case cases[] = {
        {"-c -1 is no -c", [](test_ctx &c) { c.number(KIV_TOK_KPING_COUNT, -1); }, {}},
        {"-c 0 is given", [](test_ctx &c) { c.number(KIV_TOK_KPING_COUNT, 0); }, {"-c", "0"}},
        {"a later -1 withdraws -c",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_COUNT, 4).number(KIV_TOK_KPING_COUNT, -1); },
         {}},
        {"repeated option keeps the last value",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_SIZE, 1).number(KIV_TOK_KPING_SIZE, 2); },
         {"-s", "2"}},
        {"signed decimal", [](test_ctx &c) { c.number(KIV_TOK_KPING_BURST, -5); }, {"-B", "-5"}},
        {"-Q 0 is still given", [](test_ctx &c) { c.number(KIV_TOK_KPING_QOS, 0); }, {"-Q", "0x0"}},
        {"-o -1 is unsigned",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_OPCODE, -1); },
         {"-o", "4294967295"}},
        {"-O in hexadecimal",
         [](test_ctx &c) { c.number(KIV_TOK_KPING_OPTIONS, 255); },
         {"-O", "0xff"}},
        {"table order, not token order",
         [](test_ctx &c) {
             c.keyword(KIV_TOK_KPING_FLOOD)
                 .keyword(KIV_TOK_KPING_UNICAST)
                 .text(KIV_TOK_KPING_NODE_NAME, "peer");
         },
         {"-N", "peer", "-u", "-f"}},
        {"unknown ids are passed over",
         [](test_ctx &c) {
             c.number(99, 5).keyword(KIV_TOK_KPS_SHOW).keyword(KIV_TOK_COLLECT_THRESHOLD_SYS);
         },
         {}},
        {"a value token without its value is passed over",
         [](test_ctx &c) {
             // The second -B token has no value and must not clear the 8 already read.
             c.number(KIV_TOK_KPING_BURST, 8)
                 .no_value(KIV_TOK_KPING_BURST)
                 .no_value(KIV_TOK_KPING_NODE_NAME);
         },
         {"-B", "8"}},
        {"an empty text is one empty argument",
         [](test_ctx &c) { c.text(KIV_TOK_KPING_MESSAGE, ""); },
         {"-m", ""}},
        {"every option, given in reverse",
         [](test_ctx &c) {
             // Tokens are given in the reverse of the expected order, with a different value for
             // each, so a swapped or misplaced option shows. 14 and 13 come out as 0xe and 0xd,
             // while 12 stays decimal.
             c.keyword(KIV_TOK_KPING_FLOOD)
                 .keyword(KIV_TOK_KPING_DEBUG)
                 .keyword(KIV_TOK_KPING_UNICAST)
                 .text(KIV_TOK_KPING_FILE, "F")
                 .number(KIV_TOK_KPING_OPTIONS, 14);
             c.number(KIV_TOK_KPING_QOS, 13)
                 .number(KIV_TOK_KPING_OPCODE, 12)
                 .text(KIV_TOK_KPING_MATCH, "M")
                 .text(KIV_TOK_KPING_MESSAGE, "m")
                 .number(KIV_TOK_KPING_INTERVAL, 9);
             c.number(KIV_TOK_KPING_COUNT, 8)
                 .number(KIV_TOK_KPING_PRIORITY, 7)
                 .number(KIV_TOK_KPING_SLEEP, 6)
                 .text(KIV_TOK_KPING_SOURCE, "S")
                 .number(KIV_TOK_KPING_SIZE, 4);
             c.number(KIV_TOK_KPING_BURST, 3)
                 .text(KIV_TOK_KPING_NODE_NAME, "N")
                 .number(KIV_TOK_KPING_ADDRESS, 0xab);
         },
         {"-n", "0xab", "-N", "N",   "-B", "3",   "-s", "4",  "-S", "S",  "-z",
          "6",  "-p",   "7",  "-c",  "8",  "-i",  "9",  "-m", "m",  "-M", "M",
          "-o", "12",   "-Q", "0xd", "-O", "0xe", "-F", "F",  "-u", "-D", "-f"}},
    };
    for (const kping_case &c : cases) {
        expect_arguments(c);
    }
}

TEST(KpingCommand, TextsReachTheToolUnchanged) {
    // A shell would split, expand or act on texts like these; arriving whole shows that the tool
    // gets its arguments without one reading the line.
    const std::string texts[] = {
        "two words", "a;reboot", "'single' \"double\"", "$(id) `id` $HOME",
        "a|b&c>d<e", "*?[x]~#!", "line\nbreak\ttab",    "back\\slash",
    };
    for (const std::string &text : texts) {
        kping_case c{"metacharacters",
                     [&](test_ctx &ctx) {
                         ctx.text(KIV_TOK_KPING_NODE_NAME, text)
                             .text(KIV_TOK_KPING_SOURCE, text)
                             .text(KIV_TOK_KPING_FILE, text);
                     },
                     {"-N", text, "-S", text, "-F", text}};
        expect_arguments(c);
    }
}

// The one-line form is "/orvo/bin/kping" (15 characters), then " option" and " value"
// for each option; it holds at most 255 characters.
TEST(KpingCommand, CommandIsCutAt255Characters) {
    auto filler = [](std::size_t n) { return std::string(n, 'x'); };
    // " -N " takes the line to 19 characters; the text comes after it.
    const kping_case cases[] = {
        {"exactly 255 fits whole",
         [&](test_ctx &c) { c.text(KIV_TOK_KPING_NODE_NAME, filler(236)); },
         {"-N", filler(236)}},
        {"a text over the limit is cut and nothing follows",
         [&](test_ctx &c) {
             // 19 + 236 is 255, so 64 of the 300 characters are lost and the switch after them
             // finds no room.
             c.text(KIV_TOK_KPING_NODE_NAME, filler(300)).keyword(KIV_TOK_KPING_UNICAST);
         },
         {"-N", filler(236)}},
        {"the limit at 255 leaves later options out",
         [&](test_ctx &c) {
             c.text(KIV_TOK_KPING_NODE_NAME, filler(236)).keyword(KIV_TOK_KPING_UNICAST);
         },
         {"-N", filler(236)}},
        {"the limit inside a later value cuts that value",
         [&](test_ctx &c) {
             // 19 + 230 is 249 and " -B " brings it to 253, which leaves room for two characters
             // of 123456.
             c.text(KIV_TOK_KPING_NODE_NAME, filler(230))
                 .number(KIV_TOK_KPING_BURST, 123456)
                 .keyword(KIV_TOK_KPING_FLOOD);
         },
         {"-N", filler(230), "-B", "12"}},
        {"the limit inside an option cuts the option",
         [&](test_ctx &c) {
             // The line stands at 253: the blank and the dash use up the last two characters, so
             // the option itself is cut.
             c.text(KIV_TOK_KPING_NODE_NAME, filler(234)).number(KIV_TOK_KPING_BURST, 7);
         },
         {"-N", filler(234), "-"}},
        {"an option that fits keeps its place without its value",
         [&](test_ctx &c) {
             // The line stands at 252 and " -B" ends exactly at 255, so the value and its blank
             // are dropped whole.
             c.text(KIV_TOK_KPING_NODE_NAME, filler(233)).number(KIV_TOK_KPING_BURST, 7);
         },
         {"-N", filler(233), "-B"}},
        {"a blank with no room after it adds nothing",
         [&](test_ctx &c) {
             // The line stands at 254; the blank fills it, and a trailing blank must not turn into
             // an empty argument.
             c.text(KIV_TOK_KPING_NODE_NAME, filler(235)).keyword(KIV_TOK_KPING_UNICAST);
         },
         {"-N", filler(235)}},
    };
    for (const kping_case &c : cases) {
        expect_arguments(c);
    }
}

TEST(KpingCommand, StatusIsOneWhenTheToolRanWhateverItsExit) {
    // The exit status is neither returned nor reported: even 255, the highest a process can
    // return, gives status 1 and no error text.
    for (int exit_status : {0, 1, 3, 255}) {
        temp_root root;
        root.install_tool("kping");
        root.tool_exit("kping", exit_status);
        test_ctx ctx;
        ctx.number(KIV_TOK_KPING_COUNT, 2);
        run_result result = call(kiv_cli_run_kping, ctx);
        EXPECT_EQ(result.status, 1) << "tool exit " << exit_status << "\n" << describe(result);
        EXPECT_EQ(result.err, "") << "tool exit " << exit_status;
    }
}

// A process that cannot execute the tool did not start it either.
TEST(KpingCommand, StatusIsZeroWhenTheToolCouldNotBeStarted) {
    temp_root root; // no /orvo/bin/kping: its process exists but cannot execute it
    run_result missing = call(kiv_cli_run_kping);
    EXPECT_EQ(missing.status, 0) << describe(missing);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "/orvo/bin/kping: No such file or directory\n");
    root.write("/orvo/bin/kping", "#!/bin/sh\n", 0644); // there, but not executable
    run_result not_executable = call(kiv_cli_run_kping);
    EXPECT_EQ(not_executable.status, 0) << describe(not_executable);
    EXPECT_EQ(not_executable.err, "/orvo/bin/kping: Permission denied\n");
    // With the tool now runnable, only the lack of a new process can stop the third attempt, and
    // any run of it would be on record for the last check.
    root.install_tool("kping");
    child_result no_process =
        run_in_child([] { return kiv_cli_run_kping(nullptr); }, forbid_new_processes);
    ASSERT_TRUE(no_process.exited) << describe(no_process.run);
    EXPECT_EQ(no_process.run.status, 0) << describe(no_process.run);
    EXPECT_TRUE(root.tool_calls().empty());
}

TEST(KpingCommand, UnusableRootStartsNothing) {
    temp_root root;
    root.install_tool("kping");
    ::setenv("KIV_SYSROOT", "relative/root", 1);
    // The relative path is in force for this call only; KIV_SYSROOT is restored before any check.
    run_result result = call(kiv_cli_run_kping);
    ::setenv("KIV_SYSROOT", root.dir().c_str(), 1);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(root.tool_calls().empty());
}

TEST(KpingCommand, NodeKeywordWithoutANodeNumberStartsNothing) {
    // expect_arguments does not fit here, as it demands one call and status 1. The number is read
    // from the second token, so it is missing when that token is absent, has no value or is null.
    const kping_case cases[] = {
        {"sup node alone", [](test_ctx &c) { c.keyword(KIV_TOK_KPING_SUP); }, {}},
        {"lc node alone", [](test_ctx &c) { c.keyword(KIV_TOK_KPING_LC); }, {}},
        {"second token without a value",
         [](test_ctx &c) { c.keyword(KIV_TOK_KPING_LC).no_value(KIV_TOK_DEBUG_SYSCALL); },
         {}},
        {"second token null", [](test_ctx &c) { c.keyword(KIV_TOK_KPING_SUP).null_token(); }, {}},
    };
    for (const kping_case &c : cases) {
        kping_run run = run_kping(c.tokens);
        EXPECT_TRUE(run.calls.empty()) << c.name;
        EXPECT_EQ(run.result.status, 0) << c.name;
        EXPECT_EQ(run.result.err, "kping: the node number is missing.\n") << c.name << "\n"
                                                                          << describe(run.result);
    }
}

TEST(KpingCommand, NullTokensAndNullContextAreSafe) {
    // Null tokens before and after an option are passed over, unlike in the kping server command,
    // which refuses them.
    kping_run run =
        run_kping([](test_ctx &c) { c.null_token().number(KIV_TOK_KPING_COUNT, 3).null_token(); });
    ASSERT_EQ(run.calls.size(), 1u) << describe(run.result);
    EXPECT_EQ(run.calls[0].args, (args{"-c", "3"}));

    temp_root root;
    root.install_tool("kping");
    // A null context acts like one without tokens: the tool is still started, with no arguments.
    run_result result = run_captured([] { return kiv_cli_run_kping(nullptr); });
    EXPECT_EQ(result.status, 1) << describe(result);
    ASSERT_EQ(root.tool_calls().size(), 1u);
    EXPECT_TRUE(root.tool_calls()[0].args.empty());
}

} // namespace
} // namespace kiv_test
