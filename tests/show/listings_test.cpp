// SPDX-License-Identifier: Apache-2.0
// Listings that kshow and cat produce: what the tool received, what was printed and
// what the handler returned.
#include "support/kiv_test.h"

#include <kiv/tokens.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kiv_test {
namespace {

using args = std::vector<std::string>;
using token_list = std::function<void(test_ctx &)>;

// Builds the record expected for one kshow run, in the form root.tool_calls() hands back. The
// arguments are compared as an ordered list, so a swapped, added or dropped one fails the test.
tool_call kshow(args a) {
    return {"kshow", std::move(a)};
}

// One row of the SAP listing table. The tokens function fills the context, header is the line the
// handler prints itself, without the tool's own output, and kshow_args is the exact argument list
// the tool must receive.
struct sap_case {
    const char *what;
    token_list tokens;
    std::string header;
    args kshow_args;
};

// The node tokens decide two things at once: the first column of the header and the numbers after
// -N and -V. The rows pin -N as 0 for an unknown name, 1 for sup, 2 for lc and 4 when no node is
// named. For example, sup-3 gives the header "sup-3" with -N 1 -V 3, while sup-0 is shown as "sup"
// with -V 0. A later name replaces the node, but lc leaves the vnode as it was, so sup-3 followed
// by lc ends as -N 2 -V 3.
TEST(SapListing, HeaderAndCommandLineFollowTheNode) {
    const std::vector<sap_case> cases = {
        {"sup-3 by name",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-3"); },
         "sup-3\tsap\tpid\tdesc\n",
         {"-N", "1", "-V", "3", "-p"}},
        {"lc keyword",
         [](test_ctx &c) { c.keyword(KIV_TOK_LC); },
         "lc\tsap\tpid\tdesc\n",
         {"-N", "2", "-V", "0", "-p"}},
        {"sup by name",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup"); },
         "sup\tsap\tpid\tdesc\n",
         {"-N", "1", "-V", "0", "-p"}},
        {"sup-0 is plain sup",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-0"); },
         "sup\tsap\tpid\tdesc\n",
         {"-N", "1", "-V", "0", "-p"}},
        {"a name that is no node",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "linecard"); },
         "unknown\tsap\tpid\tdesc\n",
         {"-N", "0", "-V", "0", "-p"}},
        {"the name overrides the keyword",
         [](test_ctx &c) { c.keyword(KIV_TOK_SUP).text(KIV_TOK_NODE_NAME, "lc"); },
         "lc\tsap\tpid\tdesc\n",
         {"-N", "2", "-V", "0", "-p"}},
        {"no node named", [](test_ctx &) {}, "any\tsap\tpid\tdesc\n", {"-N", "4", "-V", "0", "-p"}},
        {"lc after sup-3 keeps the vnode byte but names lc",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-3").text(KIV_TOK_NODE_NAME, "lc"); },
         "lc\tsap\tpid\tdesc\n",
         {"-N", "2", "-V", "3", "-p"}},
        {"sup-16 is no node and marks the vnode 255",
         [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-16"); },
         "unknown\tsap\tpid\tdesc\n",
         {"-N", "0", "-V", "255", "-p"}},
    };
    // A new root and context per row keep the calls recorded for one row out of the next one's
    // comparison.
    for (const sap_case &c : cases) {
        temp_root root;
        root.install_tool("kshow");
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_show_saps, ctx);
        // The whole output is compared, so the header has to come out before the tool's line. A
        // header that was still buffered while kshow ran would end up in the wrong place and fail
        // here.
        EXPECT_EQ(result.out, c.header + "kshow ran\n") << c.what << "\n" << describe(result);
        // Comparing with a list of exactly one call also catches a tool that was run twice or not
        // at all.
        EXPECT_EQ(root.tool_calls(), std::vector<tool_call>{kshow(c.kshow_args)})
            << c.what << "\n"
            << to_string(root.tool_calls());
        EXPECT_EQ(result.status, 0) << c.what;
    }
}

// The header is printed first either way; the listing's failure is the handler's.
TEST(SapListing, ToolFailureFailsTheListing) {
    // 127 is the code a shell uses for a command it cannot find. It must give the same result 1 as
    // an ordinary failure such as 3, so this handler does not pass the tool's own code on, unlike
    // the registry and buffer listings.
    for (int exit_code : {3, 127}) {
        temp_root root;
        root.install_tool("kshow");
        root.tool_exit("kshow", exit_code);
        test_ctx ctx;
        ctx.keyword(KIV_TOK_SUP);
        run_result result = call(kiv_cli_show_saps, ctx);
        EXPECT_EQ(result.status, 1) << "kshow exit " << exit_code << "\n" << describe(result);
        EXPECT_EQ(result.out, "sup\tsap\tpid\tdesc\nkshow ran\n");
    }
}

// The registry listing hands back the raw wait status rather than 0 or 1. An exit code of 2
// arrives as 2 << 8, which is 512 on Linux, so the test decodes it with the wait macros instead of
// comparing it directly.
TEST(RegistryListing, RunsKshowListAndReturnsItsStatus) {
    for (int exit_code : {0, 2}) {
        temp_root root;
        root.install_tool("kshow");
        root.tool_exit("kshow", exit_code);
        run_result result = call(kiv_cli_show_registry);
        EXPECT_EQ(root.tool_calls(), std::vector<tool_call>{kshow({"-l"})});
        EXPECT_EQ(result.out, "kshow ran\n");
        // WEXITSTATUS has a meaning only for a process that ended by exiting, so the test stops
        // here if that is not the case.
        ASSERT_TRUE(WIFEXITED(result.status)) << describe(result);
        EXPECT_EQ(WEXITSTATUS(result.status), exit_code);
    }
}

// This handler prints its message and still returns 0. The blank before the newline is part of the
// expected text, and the last two checks require that it leaves no file in the root and makes no
// call to the client library.
TEST(BuffersSummary, OnlyReportsTheCall) {
    temp_root root;
    run_result result = call(kiv_cli_show_buffers_summary_req);
    EXPECT_EQ(result.out, "kiv_cli_show_buffers_summary_req: Unexpected function call \n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(root.listing().empty());
    EXPECT_TRUE(fake().calls.empty());
}

// ---- Application details

struct app_case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files; // device path, text ("" = dir)
    token_list tokens;
    std::string out;
    int status;
};

// The handler looks at the first token alone and puts its number into the path, so 7 leads to
// apps/7/opcodes. The number is signed here: -3 leads to apps/-3, whereas the buffer listing turns
// -1 into 4294967295. The failing rows all return 1, and an empty token list does so without
// printing a line.
TEST(AppDetails, PrintsTheOpcodesFileOrSaysWhy) {
    // The 7 in this path has to match the number given by the tokens. The row that asks for
    // application 8 relies on the mismatch to find nothing.
    const std::string opcodes = "/proc/orvo/sw/kiv/apps/7/opcodes";
    const std::vector<app_case> cases = {
        {"file present",
         {{opcodes, "1810 kping\n42 sync\n"}},
         [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, 7); },
         "1810 kping\n42 sync\n",
         0},
        {"a negative number names its own directory",
         {{"/proc/orvo/sw/kiv/apps/-3/opcodes", "neg\n"}},
         [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, -3); },
         "neg\n",
         0},
        {"later tokens are not looked at",
         {{opcodes, "op\n"}},
         [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, 7).keyword(62).null_token(); },
         "op\n",
         0},
        {"directory missing",
         {},
         [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, 7); },
         "application ID 7 does not exist\n",
         1},
        {"another application's file",
         {{opcodes, "op\n"}},
         [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, 8); },
         "application ID 8 does not exist\n",
         1},
        {"first token is not the application number",
         {{opcodes, "op\n"}},
         [](test_ctx &c) { c.number(62, 7).number(KIV_TOK_APP_NUMBER, 7); },
         "kiv_cli_show_app_details: Unknown token_id 62 for index 1.\n",
         1},
        {"a null first token",
         {},
         [](test_ctx &c) { c.null_token(); },
         "kiv_cli_show_app_details: Unknown token_id 0 for index 1.\n",
         1},
        {"application number without a value",
         {{opcodes, "op\n"}},
         [](test_ctx &c) { c.no_value(KIV_TOK_APP_NUMBER); },
         "kiv_cli_show_app_details: no application number for index 1.\n",
         1},
        {"no tokens", {{opcodes, "op\n"}}, [](test_ctx &) {}, "", 1},
    };
    for (const app_case &c : cases) {
        temp_root root;
        // The files must be in place before the call, because the handler looks for them while it
        // runs.
        for (const auto &[path, text] : c.files) {
            root.write(path, text);
        }
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_show_app_details, ctx);
        EXPECT_EQ(result.out, c.out) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.status, c.status) << c.what;
    }
}

TEST(AppDetails, UnreadableOpcodesIsAFailure) {
    temp_root root;
    root.make_dir("/proc/orvo/sw/kiv/apps/7/opcodes"); // exists, but cat cannot print it
    test_ctx ctx;
    ctx.number(KIV_TOK_APP_NUMBER, 7);
    run_result result = call(kiv_cli_show_app_details, ctx);
    // The path exists, so the "does not exist" line must not appear, and cat has nothing to put on
    // standard output.
    EXPECT_EQ(result.out, "");
    // The result is a plain 1, not cat's wait status, which would be 256 for an exit code of 1.
    EXPECT_EQ(result.status, 1) << describe(result);
}

// ---- Buffer listing

struct buffer_case {
    const char *what;
    token_list tokens;
    // An empty list means that kshow runs without arguments, not that it is not run.
    args kshow_args;
};

// At most one selector reaches kshow: -a for an application, otherwise -s for a SAP, otherwise -n
// for a node name. Application 0 and SAP 65535 count as not given, so the choice falls through to
// the next one: application 0 with SAP 12 gives -s 12, and SAP 65535 with node lc gives -n lc. The
// flags -d and -o follow the selector in that fixed order, whatever the order of their tokens.
TEST(BufferListing, ChoosesOneSelectorThenDAndO) {
    const std::vector<buffer_case> cases = {
        {"no tokens", [](test_ctx &) {}, {}},
        {"application wins over SAP and node",
         [](test_ctx &c) {
             c.text(KIV_TOK_BUFFERS_NODE, "sup")
                 .number(KIV_TOK_SAP, 5)
                 .number(KIV_TOK_BUFFERS_APP, 9);
         },
         {"-a", "9"}},
        {"SAP with -d",
         [](test_ctx &c) { c.number(KIV_TOK_SAP, 5).keyword(KIV_TOK_BUFFERS_DETAIL); },
         {"-s", "5", "-d"}},
        {"-d comes before -o",
         [](test_ctx &c) { c.keyword(KIV_TOK_BUFFERS_OWNER).keyword(KIV_TOK_BUFFERS_DETAIL); },
         {"-d", "-o"}},
        {"SAP 65535 means none", [](test_ctx &c) { c.number(KIV_TOK_SAP, 65535); }, {}},
        {"SAP 65535 leaves the node name",
         [](test_ctx &c) { c.text(KIV_TOK_BUFFERS_NODE, "lc").number(KIV_TOK_SAP, 65535); },
         {"-n", "lc"}},
        {"application 0 means none",
         [](test_ctx &c) { c.number(KIV_TOK_BUFFERS_APP, 0).number(KIV_TOK_SAP, 12); },
         {"-s", "12"}},
        {"numbers are unsigned",
         [](test_ctx &c) { c.number(KIV_TOK_BUFFERS_APP, -1); },
         {"-a", "4294967295"}},
        {"node name with every option",
         [](test_ctx &c) {
             // KIV_TOK_BUFFERS_ALL is accepted but adds no argument. The owner token comes before
             // the detail token here, yet -d still comes first in the result.
             c.text(KIV_TOK_BUFFERS_NODE, "sup")
                 .keyword(KIV_TOK_BUFFERS_ALL)
                 .keyword(KIV_TOK_BUFFERS_OWNER)
                 .keyword(KIV_TOK_BUFFERS_DETAIL);
         },
         {"-n", "sup", "-d", "-o"}},
        {"the last node name wins",
         [](test_ctx &c) { c.text(KIV_TOK_BUFFERS_NODE, "sup").text(KIV_TOK_BUFFERS_NODE, "lc"); },
         {"-n", "lc"}},
        {"a name with blanks is one argument, as typed",
         [](test_ctx &c) { c.text(KIV_TOK_BUFFERS_NODE, "sup-1 and more text"); },
         {"-n", "sup-1 and more text"}},
        {"shell words in a name are not interpreted",
         [](test_ctx &c) {
             // If a shell read this text, it would end the command at the semicolon, create a file
             // named injected in the root and replace the backquoted part. The expected argument
             // is the same text, character for character.
             c.text(KIV_TOK_BUFFERS_NODE, "sup-1;touch \"$KIV_SYSROOT/injected\" `id`");
         },
         {"-n", "sup-1;touch \"$KIV_SYSROOT/injected\" `id`"}},
    };
    for (const buffer_case &c : cases) {
        temp_root root;
        root.install_tool("kshow");
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_show_buffers_details, ctx);
        // The recorded arguments show where one ends and the next begins, so a name split at its
        // blanks would show up as extra entries.
        EXPECT_EQ(root.tool_calls(), std::vector<tool_call>{kshow(c.kshow_args)})
            << c.what << "\n"
            << to_string(root.tool_calls());
        EXPECT_EQ(result.out, "kshow ran\n") << c.what << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << c.what;
        // Looks for the file that the touch in the last row would have created. It is checked for
        // all rows, though only that one could produce it.
        EXPECT_FALSE(root.exists("/injected")) << c.what;
    }
}

// Unlike the SAP listing, which turns a tool failure into 1, this handler returns the wait status
// itself. Exit code 3 therefore has to be decoded before it is compared.
TEST(BufferListing, ReturnsTheToolsWaitStatus) {
    temp_root root;
    root.install_tool("kshow");
    root.tool_exit("kshow", 3);
    test_ctx ctx;
    ctx.number(KIV_TOK_SAP, 5);
    run_result result = call(kiv_cli_show_buffers_details, ctx);
    ASSERT_TRUE(WIFEXITED(result.status)) << describe(result);
    EXPECT_EQ(WEXITSTATUS(result.status), 3);
}

// Two different failures have to stay apart. A tool that cannot be executed gives 127 << 8, or
// 32512, the wait status of a process that exited with 127. A process that cannot be created at
// all gives -1, which is no wait status.
TEST(BufferListing, ToolStatusIsReportedAsSystemReportsIt) {
    temp_root root; // no kshow installed: it cannot be executed, as under system()
    test_ctx ctx;
    ctx.keyword(KIV_TOK_BUFFERS_DETAIL);
    run_result result = call(kiv_cli_show_buffers_details, ctx);
    EXPECT_EQ(result.status, 127 << 8) << describe(result);
    // With the tool now present, the -1 expected below can only come from the ban on new
    // processes, not from a missing kshow.
    root.install_tool("kshow");
    // The ban is applied in a child, which keeps it away from the test process and the tests that
    // follow.
    child_result no_process =
        run_in_child([&] { return kiv_cli_show_buffers_details(ctx.get()); }, forbid_new_processes);
    ASSERT_TRUE(no_process.exited) << describe(no_process.run);
    EXPECT_EQ(no_process.run.status, -1) << "no process could be started";
}

// A row for a request that must be turned down. The line is the complete output including its
// newline, and its length is also the expected return value.
struct refusal_case {
    const char *what;
    token_list tokens;
    std::string line;
};

// The scan stops at the first token it cannot accept and prints one line about it. Positions count
// from 1, and a null token is reported as id 0. A bad token wins over a bad name that comes later:
// 50 followed by lc-1 reports only the 50.
TEST(BufferListing, RefusalsPrintOneLineAndRunNothing) {
    const std::vector<refusal_case> cases = {
        {"unknown token, counted from 1",
         [](test_ctx &c) { c.keyword(KIV_TOK_BUFFERS_DETAIL).keyword(50); },
         "kiv_cli_show_buffers_details: Unknown token_id 50 for index 2.\n"},
        {"unknown token stops the scan",
         [](test_ctx &c) { c.keyword(50).text(KIV_TOK_BUFFERS_NODE, "lc-1"); },
         "kiv_cli_show_buffers_details: Unknown token_id 50 for index 1.\n"},
        {"a null token is unknown", [](test_ctx &c) { c.number(KIV_TOK_SAP, 5).null_token(); },
         "kiv_cli_show_buffers_details: Unknown token_id 0 for index 2.\n"},
        {"lc-1 is no node name", [](test_ctx &c) { c.text(KIV_TOK_BUFFERS_NODE, "lc-1"); },
         "Invalid node name: lc-1. Must be sup or lc.\n"},
        {"sup-16 is no node name",
         [](test_ctx &c) {
             // The detail token is accepted before the name is refused, and still kshow must not
             // run. The tool may be started only after the whole scan has succeeded.
             c.keyword(KIV_TOK_BUFFERS_DETAIL).text(KIV_TOK_BUFFERS_NODE, "sup-16");
         },
         "Invalid node name: sup-16. Must be sup or lc.\n"},
        {"node name without a value", [](test_ctx &c) { c.no_value(KIV_TOK_BUFFERS_NODE); },
         "kiv_cli_show_buffers_details: token_id 40 for index 1 carries no value.\n"},
        {"SAP without a value",
         [](test_ctx &c) { c.keyword(KIV_TOK_BUFFERS_DETAIL).no_value(KIV_TOK_SAP); },
         "kiv_cli_show_buffers_details: token_id 41 for index 2 carries no value.\n"},
        {"application without a value", [](test_ctx &c) { c.no_value(KIV_TOK_BUFFERS_APP); },
         "kiv_cli_show_buffers_details: token_id 42 for index 1 carries no value.\n"},
    };
    for (const refusal_case &c : cases) {
        temp_root root;
        root.install_tool("kshow");
        test_ctx ctx;
        c.tokens(ctx);
        run_result result = call(kiv_cli_show_buffers_details, ctx);
        EXPECT_EQ(result.out, c.line) << c.what << "\n" << describe(result);
        // The handler returns the number of characters it printed, as printf does. "Invalid node
        // name: lc-1. Must be sup or lc." with its newline gives 44, so a refusal is neither 0 nor
        // a fixed code.
        EXPECT_EQ(result.status, static_cast<int>(c.line.size())) << c.what;
        EXPECT_TRUE(root.tool_calls().empty()) << c.what << "\n" << to_string(root.tool_calls());
    }
}

// ---- Every handler that starts a program

struct program_handler {
    const char *name;
    handler_fn handler;
    token_list tokens;
};

// Each handler is paired with tokens it accepts, so that it would go on to run its program if
// nothing else held it back. The two tests below walk this list, so a new handler that starts a
// program gets their checks only once it is added here.
const std::vector<program_handler> program_handlers = {
    {"kiv_cli_show_saps", kiv_cli_show_saps, [](test_ctx &c) { c.keyword(KIV_TOK_SUP); }},
    {"kiv_cli_show_app_details", kiv_cli_show_app_details,
     [](test_ctx &c) { c.number(KIV_TOK_APP_NUMBER, 7); }},
    {"kiv_cli_show_buffers_details", kiv_cli_show_buffers_details,
     [](test_ctx &c) { c.number(KIV_TOK_SAP, 5); }},
    {"kiv_cli_show_registry", kiv_cli_show_registry, [](test_ctx &) {}},
};

// The root is replaced after temp_root has been set up by a path with a semicolon and a blank in
// it. The result is 1 for all four handlers, including the two that otherwise return a wait
// status.
TEST(ListingsWithPrograms, UnsafeRootIsRefusedBeforeAnything) {
    for (const program_handler &h : program_handlers) {
        temp_root root;
        root.install_tool("kshow");
        // The opcodes file is there so that the application handler has no other reason to fail.
        root.write("/proc/orvo/sw/kiv/apps/7/opcodes", "op\n");
        ::setenv("KIV_SYSROOT", (root.dir() + "/x;touch y").c_str(), 1);
        test_ctx ctx;
        h.tokens(ctx);
        run_result result = call(h.handler, ctx);
        EXPECT_EQ(result.status, 1) << h.name << "\n" << describe(result);
        // Standard output must stay empty, so the SAP listing has to check the root before it
        // prints its header. The explanation goes to standard error, as the next check requires.
        EXPECT_EQ(result.out, "") << h.name;
        EXPECT_NE(result.err, "") << h.name;
        EXPECT_TRUE(root.tool_calls().empty()) << h.name;
    }
}

// The handlers run in a child because a crash would otherwise end the whole test program. Only a
// normal exit is required; the returned status is left open.
TEST(ListingsWithPrograms, NullContextDoesNotCrash) {
    for (const program_handler &h : program_handlers) {
        temp_root root;
        root.install_tool("kshow");
        child_result child = run_in_child([&] { return h.handler(nullptr); });
        EXPECT_TRUE(child.exited) << h.name << " signal " << child.signal;
    }
}

} // namespace
} // namespace kiv_test
