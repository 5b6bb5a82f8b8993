// SPDX-License-Identifier: Apache-2.0
// Loading an operator's filter script, the transaction-trace script, and stopping or
// showing the filter tool.
#include "filter_test_support.h"

#include <kiv/tokens.h>

#include <string>
#include <sys/wait.h>
#include <vector>

namespace kiv_test {
namespace {

// The after-send and after-receive sections, always written, ending in one blank.
const std::string print_sections =
    "[after_kiv_send] { if (TRUE) { print_tx_trx (kivbuf, sap_desc); } } "
    "[after_kiv_recv] { if (TRUE) { print_rx_trx (kivbuf, sap_desc); } } ";

// ---- the operator's script ----

struct start_case {
    // Names the row in failure messages, since all rows run inside one test body.
    const char *label;
    ctx_builder build;
    std::string file_name; // as it must reach the tool after /bootflash/
    // The last three arguments in the order the tool gets them: Y or N for the relay keyword, the
    // memory size, then 1 or 0 for the verbose keyword. A row without any of these tokens expects
    // N, 0, 0.
    std::vector<std::string> options;
};

// Accepted commands. The argument order is fixed whatever the token order, and a repeated name
// overwrites the earlier one. The longest row adds up as 35 characters for "/orvo/bin/hookctl
// start /bootflash/", 214 for the name and 6 for " N 0 0", which makes 255.
const start_case start_cases[] = {
    {"name and Y",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "my.fil").keyword(KIV_TOK_FILTER_RELAY); },
     "my.fil",
     {"Y", "0", "0"}},
    {"name alone",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "my.fil"); },
     "my.fil",
     {"N", "0", "0"}},
    {"size 3 and last option",
     [](test_ctx &c) {
         // The name comes last here on purpose: size and verbose must be kept until it is known,
         // and still come out after the path as N 3 1.
         c.number(KIV_TOK_FILTER_MEMORY, 3).keyword(KIV_TOK_VERBOSE).text(KIV_TOK_FILTER_FILE, "a");
     },
     "a",
     {"N", "3", "1"}},
    {"size 0",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a").number(KIV_TOK_FILTER_MEMORY, 0); },
     "a",
     {"N", "0", "0"}},
    {"tokens of the transaction command passed over",
     [](test_ctx &c) {
         // The opcode and show tokens mean something only to the other handler. Here they must
         // neither start a show nor end the token walk, and the null token pointer at the end must
         // be stepped over as well.
         c.keyword(KIV_TOK_SUP)
             .number(KIV_TOK_TRX_OPCODE, 7)
             .keyword(KIV_TOK_FILTERS_SHOW)
             .text(KIV_TOK_FILTER_FILE, "a")
             .null_token();
     },
     "a",
     {"N", "0", "0"}},
    {"later name wins",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "old").text(KIV_TOK_FILTER_FILE, "new"); },
     "new",
     {"N", "0", "0"}},
    {"longest line that fits (255 characters)",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, std::string(214, 'f')); },
     std::string(214, 'f'),
     {"N", "0", "0"}},
};

// Each row gets a root of its own, so the recorded calls hold this run alone. Comparing the whole
// record with one expected call also catches a second run of the tool.
TEST(FilterFileLoad, StartsTheToolDirectlyWithTheOperatorsFile) {
    for (const start_case &tc : start_cases) {
        filter_root root;
        run_result result = call_built(kiv_dbg_fil_handler, tc.build);
        // The tool must get the real path inside the temporary root, which is why the expected
        // path goes through host().
        std::vector<std::string> args = {"start", root.host("/bootflash/" + tc.file_name)};
        args.insert(args.end(), tc.options.begin(), tc.options.end());
        EXPECT_EQ(to_string(root.tool_calls()), one_hookctl_call(args)) << tc.label;
        EXPECT_EQ(result.out, "hookctl ran\n") << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << tc.label;
    }
}

// These names would change meaning if a shell read the line: "two words.fil" would split into two
// arguments, "*" would expand, and the echo forms would write to standard error. Each must arrive
// unchanged as one argument.
TEST(FilterFileLoad, FileNameReachesTheToolAsOneArgumentUninterpreted) {
    // None of these holds a semicolon or a slash, because such names are refused before the tool
    // is started, as the refusal rows below show.
    const char *names[] = {"two words.fil",       "it's",    "\"quoted\"", "$(echo injected >&2)",
                           "`echo injected >&2`", "a|b&c>d", "*",          "x\ny"};
    for (const char *name : names) {
        filter_root root;
        test_ctx ctx;
        ctx.text(KIV_TOK_FILTER_FILE, name);
        run_result result = call(kiv_dbg_fil_handler, ctx);
        EXPECT_EQ(to_string(root.tool_calls()),
                  one_hookctl_call(
                      {"start", root.host(std::string("/bootflash/") + name), "N", "0", "0"}))
            << name;
        EXPECT_EQ(result.out, "hookctl ran\n") << name;
        // An echo run by a shell would leave "injected" on standard error, so that stream has to
        // stay empty.
        EXPECT_EQ(result.err, "") << name;
    }
}

struct refusal_case {
    const char *label;
    ctx_builder build;
    // The whole expected standard output. Its opening words also select which return value the
    // test checks.
    std::string out;
};

// Kept without a newline because puts adds its own; puts_status() needs exactly this text to give
// a comparable value.
const char mem_size_text[] = "Invalid mem size. Valid sizes are [0|1|2|3]";
// The same message as it appears in captured output. It must stay above the tables that copy it:
// objects in one source file are initialized in order, so a table placed earlier would copy a
// string not yet constructed.
const std::string mem_size_line = std::string(mem_size_text) + "\n";

// Refused commands. The "Bad command" line shows the path without the temporary root, together
// with the options gathered so far. When both size and name are bad, only the size message
// appears. A name of 215 characters brings the line to 256, one over the limit, and it must still
// be printed uncut.
const refusal_case refusal_cases[] = {
    {"size 4",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a").number(KIV_TOK_FILTER_MEMORY, 4); },
     mem_size_line},
    {"size -1",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a").number(KIV_TOK_FILTER_MEMORY, -1); },
     mem_size_line},
    {"size without a value",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a").no_value(KIV_TOK_FILTER_MEMORY); },
     mem_size_line},
    {"size checked before the name",
     [](test_ctx &c) { c.number(KIV_TOK_FILTER_MEMORY, 5).text(KIV_TOK_FILTER_FILE, "a;b"); },
     mem_size_line},
    {"semicolon",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a;reboot").keyword(KIV_TOK_FILTER_RELAY); },
     "Bad command /orvo/bin/hookctl start /bootflash/a;reboot Y 0 0\n"},
    {"empty name", [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, ""); },
     "Bad command /orvo/bin/hookctl start /bootflash/ N 0 0\n"},
    {"dot", [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "."); },
     "Bad command /orvo/bin/hookctl start /bootflash/. N 0 0\n"},
    {"dot dot",
     [](test_ctx &c) {
         // Options that follow the bad name still show up in the message as 2 and 1, so the name
         // is judged only after the tokens have been read.
         c.text(KIV_TOK_FILTER_FILE, "..")
             .number(KIV_TOK_FILTER_MEMORY, 2)
             .keyword(KIV_TOK_VERBOSE);
     },
     "Bad command /orvo/bin/hookctl start /bootflash/.. N 2 1\n"},
    {"leaves the folder", [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "../etc/passwd"); },
     "Bad command /orvo/bin/hookctl start /bootflash/../etc/passwd N 0 0\n"},
    {"sub-folder", [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "sub/x.fil"); },
     "Bad command /orvo/bin/hookctl start /bootflash/sub/x.fil N 0 0\n"},
    {"line of 256 characters, shown whole",
     [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, std::string(215, 'f')); },
     "Bad command /orvo/bin/hookctl start /bootflash/" + std::string(215, 'f') + " N 0 0\n"},
    {"no name",
     [](test_ctx &c) { c.keyword(KIV_TOK_FILTER_RELAY).number(KIV_TOK_FILTER_MEMORY, 1); },
     "A filter file name is needed\n"},
    {"name without a value", [](test_ctx &c) { c.no_value(KIV_TOK_FILTER_FILE); },
     "A filter file name is needed\n"},
};

// The return value depends on the kind of refusal: the number of characters printed for a bad
// command, 1 for a missing name, and whatever puts returns for a bad size.
TEST(FilterFileLoad, RefusedCommandsPrintOneLineAndRunNothing) {
    for (const refusal_case &tc : refusal_cases) {
        filter_root root;
        run_result result = call_built(kiv_dbg_fil_handler, tc.build);
        EXPECT_EQ(result.out, tc.out) << tc.label << "\n" << describe(result);
        EXPECT_EQ(to_string(root.tool_calls()), "") << tc.label;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (tc.out.rfind("Bad command ", 0) == 0) {
            // The count includes the newline. For the name "." it is 12 + 35 + 1 + 6 + 1 = 55; for
            // the 215-character name it is 269, which would not fit in a one-byte exit code.
            EXPECT_EQ(result.status, static_cast<int>(tc.out.size())) << tc.label; // printf's count
        }
        if (tc.out.rfind("A filter", 0) == 0) {
            EXPECT_EQ(result.status, 1) << tc.label;
        }
        // The C standard promises only a non-negative value from puts, so the expected number
        // comes from a real puts call with the same text.
        if (tc.out == mem_size_line) {
            EXPECT_EQ(result.status, puts_status(mem_size_text)) << tc.label; // puts' value
        }
    }
}

TEST(FilterFileLoad, ToolStatusIsReportedAsSystemReportsIt) {
    // A plain temp_root, because filter_root would install the tool and the first call has to find
    // none.
    temp_root root;
    root.make_dir("/bootflash");
    test_ctx ctx;
    ctx.text(KIV_TOK_FILTER_FILE, "a");
    // A tool that cannot be executed ends as 127, as under the shell of system().
    EXPECT_EQ(call(kiv_dbg_fil_handler, ctx).status, 127 << 8);
    // With the tool in place, the next failure can come only from the ban on new processes.
    root.install_tool("hookctl");
    child_result no_process =
        run_in_child([&] { return kiv_dbg_fil_handler(ctx.get()); }, forbid_new_processes);
    // Checked first because a status means nothing if the child was ended by a signal.
    ASSERT_TRUE(no_process.exited) << describe(no_process.run);
    EXPECT_EQ(no_process.run.status, -1) << "no process could be started";
}

// ---- the transaction-trace script ----

struct trx_case {
    const char *label;
    ctx_builder build;
    // The exact content of the script file, compared character for character, blanks included.
    std::string script;
    std::vector<std::string> options;
};

// An opcode adds a [start_trx] section in front of the two print sections; without one the script
// is those two sections alone. The opcode is written as a signed decimal, so -12 gives
// "send.opcode == -12 ". The table must stay below print_sections, which it copies while being
// initialized.
const trx_case trx_cases[] = {
    {"opcode 7",
     [](test_ctx &c) { c.number(KIV_TOK_TRX_OPCODE, 7); },
     "[start_trx] { if (send.opcode == 7 ) { start_trx (kivbuf, sap_desc); } }" + print_sections,
     {"N", "0", "0"}},
    {"no opcode", [](test_ctx &) {}, print_sections, {"N", "0", "0"}},
    {"negative opcode, size and last option",
     [](test_ctx &c) {
         c.number(KIV_TOK_FILTER_MEMORY, 2)
             .number(KIV_TOK_TRX_OPCODE, -12)
             .keyword(KIV_TOK_VERBOSE);
     },
     "[start_trx] { if (send.opcode == -12 ) { start_trx (kivbuf, sap_desc); } }" + print_sections,
     {"N", "2", "1"}},
    {"size 3 accepted",
     [](test_ctx &c) { c.number(KIV_TOK_FILTER_MEMORY, 3); },
     print_sections,
     {"N", "3", "0"}},
    {"later opcode wins",
     [](test_ctx &c) { c.number(KIV_TOK_TRX_OPCODE, 1).number(KIV_TOK_TRX_OPCODE, 2); },
     "[start_trx] { if (send.opcode == 2 ) { start_trx (kivbuf, sap_desc); } }" + print_sections,
     {"N", "0", "0"}},
    {"opcode without a value passed over",
     [](test_ctx &c) { c.no_value(KIV_TOK_TRX_OPCODE); },
     print_sections,
     {"N", "0", "0"}},
    {"tokens of the file command passed over",
     [](test_ctx &c) {
         c.text(KIV_TOK_FILTER_FILE, "x").keyword(KIV_TOK_FILTER_RELAY).null_token();
     },
     print_sections,
     {"N", "0", "0"}},
};

// Checks both halves of the command: the script text on disk, then the single start of the tool on
// that same path with the three options.
TEST(TransactionFilter, WritesTheScriptAndStartsTheToolOnIt) {
    for (const trx_case &tc : trx_cases) {
        filter_root root;
        run_result result = call_built(kiv_dbg_trx_id_handler, tc.build);
        EXPECT_EQ(root.read("/tmp/trx_id_fil"), tc.script) << tc.label;
        std::vector<std::string> args = {"start", root.host("/tmp/trx_id_fil")};
        args.insert(args.end(), tc.options.begin(), tc.options.end());
        EXPECT_EQ(to_string(root.tool_calls()), one_hookctl_call(args)) << tc.label;
        EXPECT_EQ(result.out, "hookctl ran\n") << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << tc.label;
    }
}

struct show_case {
    const char *label;
    ctx_builder build;
    // Empty when the command must end without running the tool.
    std::vector<tool_call> calls;
    std::string out;
};

// Tokens act in the order they come. Show followed by size 5 runs the tool and never reports the
// size, while size 5 followed by show reports the size and runs nothing.
const show_case show_cases[] = {
    {"show after an opcode",
     [](test_ctx &c) { c.number(KIV_TOK_TRX_OPCODE, 7).keyword(KIV_TOK_FILTERS_SHOW); },
     {hookctl_call({"show"})},
     "hookctl ran\n"},
    {"show before a bad size",
     [](test_ctx &c) { c.keyword(KIV_TOK_FILTERS_SHOW).number(KIV_TOK_FILTER_MEMORY, 5); },
     {hookctl_call({"show"})},
     "hookctl ran\n"},
    {"bad size before show",
     [](test_ctx &c) { c.number(KIV_TOK_FILTER_MEMORY, 5).keyword(KIV_TOK_FILTERS_SHOW); },
     {},
     mem_size_line},
    {"size 4 refused", [](test_ctx &c) { c.number(KIV_TOK_FILTER_MEMORY, 4); }, {}, mem_size_line},
};

// Both endings come before the script is written.
TEST(TransactionFilter, ShowAndSizeEndTheCommandWithoutWriting) {
    for (const show_case &tc : show_cases) {
        filter_root root;
        run_result result = call_built(kiv_dbg_trx_id_handler, tc.build);
        EXPECT_EQ(to_string(root.tool_calls()), to_string(tc.calls)) << tc.label;
        EXPECT_EQ(result.out, tc.out) << tc.label << "\n" << describe(result);
        // In the first row opcode 7 is read before show, so this also checks that reading an
        // opcode alone creates no file.
        EXPECT_FALSE(root.exists("/tmp/trx_id_fil")) << tc.label;
        if (tc.out == mem_size_line) {
            EXPECT_EQ(result.status, puts_status(mem_size_text)) << tc.label; // puts' value
        }
    }
}

// ---- stop, and the tool's status ----

TEST(FilterTool, NoFormStopsTheToolWhateverTheTokens) {
    const handler_fn handlers[] = {kiv_dbg_fil_handler, kiv_dbg_trx_id_handler};
    // Two of these sets would do something else without the negation: one holds a bad name and a
    // bad size, the other asks for show. Stop has to win over both, and it must also work with no
    // tokens at all.
    const ctx_builder token_sets[] = {
        [](test_ctx &) {},
        [](test_ctx &c) {
            c.text(KIV_TOK_FILTER_FILE, "a;b")
                .keyword(KIV_TOK_FILTER_RELAY)
                .number(KIV_TOK_FILTER_MEMORY, 9)
                .keyword(KIV_TOK_VERBOSE);
        },
        [](test_ctx &c) {
            c.number(KIV_TOK_TRX_OPCODE, 7).keyword(KIV_TOK_FILTERS_SHOW).null_token();
        },
    };
    for (handler_fn handler : handlers) {
        for (ctx_builder build : token_sets) {
            filter_root root;
            test_ctx ctx;
            build(ctx);
            // The no form is a property of the context, not a token, so it can be set after the
            // tokens.
            ctx.negated();
            run_result result = call(handler, ctx);
            // Exactly one call with "stop" as its only argument; no path or option may leak in
            // from the tokens.
            EXPECT_EQ(to_string(root.tool_calls()), one_hookctl_call({"stop"}));
            EXPECT_EQ(result.out, "hookctl ran\n") << describe(result);
            EXPECT_FALSE(root.exists("/tmp/trx_id_fil"));
        }
    }
}

TEST(FilterTool, ReturnsTheToolsWaitStatus) {
    struct status_case {
        const char *label;
        handler_fn handler;
        ctx_builder build;
    };
    // One row for each way these two handlers reach the tool: start, stop and show.
    const status_case cases[] = {
        {"operator's script", kiv_dbg_fil_handler,
         [](test_ctx &c) { c.text(KIV_TOK_FILTER_FILE, "a"); }},
        {"stop", kiv_dbg_fil_handler, [](test_ctx &c) { c.negated(); }},
        {"transaction script", kiv_dbg_trx_id_handler, [](test_ctx &) {}},
        {"show", kiv_dbg_trx_id_handler, [](test_ctx &c) { c.keyword(KIV_TOK_FILTERS_SHOW); }},
        {"transaction stop", kiv_dbg_trx_id_handler, [](test_ctx &c) { c.negated(); }},
    };
    for (const status_case &tc : cases) {
        filter_root root;
        // Exit code 3 differs from both 0 and the 1 used for refusals, so it can only have come
        // from the tool.
        root.tool_exit("hookctl", 3);
        int status = call_built(tc.handler, tc.build).status;
        // The handler returns a wait status, not the bare exit code, so it has to be decoded: exit
        // code 3 arrives as 3 << 8, which is 768.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
            << tc.label << ": status " << status;
    }
}

} // namespace
} // namespace kiv_test
