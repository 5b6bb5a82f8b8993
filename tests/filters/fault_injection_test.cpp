// SPDX-License-Identifier: Apache-2.0
// Send-failure and queue-limit filters: the scripts they write and how they load them.
#include "filter_test_support.h"

#include <kiv/tokens.h>

#include <string>
#include <sys/wait.h>
#include <vector>

namespace kiv_test {
namespace {

// ---- send failures ----

struct send_failure_case {
    const char *label;
    ctx_builder build;
    // The complete expected file, compared for equality, so spaces before newlines and tabs count.
    std::string script;
};

// The rows share a few defaults: without a condition token the condition is FALSE, without a
// usable interval it is every 10000th event, and without an error keyword it is EBUSY. The
// condition appears twice in each script, once to count matching events and once to guard the
// action, and both copies must agree.
const send_failure_case send_failure_cases[] = {
    {"no tokens", [](test_ctx &) {},
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && FALSE) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"source SAP 5, opcode 100, every third, EPIPE",
     [](test_ctx &c) {
         // The interval of 3 becomes eventcnt%3, and the two conditions are joined with && in both
         // places where they appear.
         c.number(KIV_TOK_FAULT_SOURCE_SAP, 5)
             .number(KIV_TOK_FAULT_OPCODE, 100)
             .number(KIV_TOK_FAULT_EVERY, 3)
             .keyword(KIV_TOK_FAULT_EPIPE);
     },
     "[before_kiv_send] {\n"
     "\tif((ssap==5)&&(opcode==100)) { eventcnt++; } \n"
     "\tif((eventcnt%3 == 0) && (ssap==5)&&(opcode==100)) {\n"
     "\t\treturn(EPIPE); break;\n"
     "\t}\n"
     "}\n"},
    {"destination SAP alone", [](test_ctx &c) { c.number(KIV_TOK_FAULT_DEST_SAP, 9); },
     "[before_kiv_send] {\n"
     "\tif((dsap==9)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (dsap==9)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"all three terms in order, negative numbers",
     [](test_ctx &c) {
         // The tokens arrive as opcode, destination, source, yet the script lists ssap, dsap,
         // opcode: the order of the terms is fixed and does not follow the input. Negative values
         // are written with their sign.
         c.number(KIV_TOK_FAULT_OPCODE, -3)
             .number(KIV_TOK_FAULT_DEST_SAP, 2)
             .number(KIV_TOK_FAULT_SOURCE_SAP, -1);
     },
     "[before_kiv_send] {\n"
     "\tif((ssap==-1)&&(dsap==2)&&(opcode==-3)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (ssap==-1)&&(dsap==2)&&(opcode==-3)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"kernel variable instead of the error",
     [](test_ctx &c) {
         // The variable replaces the whole return statement, so the ENOMEM given here leaves no
         // trace in the script. The interval of 7 still applies.
         c.keyword(KIV_TOK_FAULT_ENOMEM)
             .number(KIV_TOK_FAULT_KERNEL_VARIABLE, 42)
             .number(KIV_TOK_FAULT_EVERY, 7);
     },
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%7 == 0) && FALSE) {\n"
     "\t\tset_kern_var(kern_var,42,1); break;\n"
     "\t}\n"
     "}\n"},
    {"remote post",
     [](test_ctx &c) { c.keyword(KIV_TOK_FAULT_REMOTE_POST).number(KIV_TOK_FAULT_SOURCE_SAP, 4); },
     "[before_kiv_remote_post] {\n"
     "\tif((ssap==4)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (ssap==4)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"every 0th means every 10000th, ENOMEM",
     [](test_ctx &c) { c.number(KIV_TOK_FAULT_EVERY, 0).keyword(KIV_TOK_FAULT_ENOMEM); },
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && FALSE) {\n"
     "\t\treturn(ENOMEM); break;\n"
     "\t}\n"
     "}\n"},
    {"later tokens win, numbers without a value change nothing",
     [](test_ctx &c) {
         // The second source SAP replaces the first, giving ssap==2. The interval token without a
         // value leaves the earlier 5 in place and does not fall back to 10000, and the opcode
         // without a value adds no term.
         c.number(KIV_TOK_FAULT_SOURCE_SAP, 1)
             .number(KIV_TOK_FAULT_SOURCE_SAP, 2)
             .number(KIV_TOK_FAULT_EVERY, 5)
             .no_value(KIV_TOK_FAULT_EVERY)
             .no_value(KIV_TOK_FAULT_OPCODE)
             .null_token();
     },
     "[before_kiv_send] {\n"
     "\tif((ssap==2)) { eventcnt++; } \n"
     "\tif((eventcnt%5 == 0) && (ssap==2)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
};

// Each case has its own filter_root, so neither a script nor a recorded tool call from one case
// can satisfy the checks of the next.
TEST(SendFailureFilter, WritesTheScriptAndLoadsItWithNorelay) {
    for (const send_failure_case &tc : send_failure_cases) {
        filter_root root;
        run_result result = call_built(kiv_send_failure_handler, tc.build);
        EXPECT_EQ(root.read("/tmp/kiv_send_fail_fil"), tc.script) << tc.label;
        // Compares the whole record of tool calls, so a second call or an extra argument fails as
        // well as a wrong path.
        EXPECT_EQ(to_string(root.tool_calls()),
                  one_hookctl_call({"norelay", root.host("/tmp/kiv_send_fail_fil")}))
            << tc.label;
        // The tool's own line is the entire output: without the verbose token the handler adds
        // nothing to it.
        EXPECT_EQ(result.out, "hookctl ran\n") << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << tc.label;
    }
}

// The error is chosen by a fixed precedence, EBUSY over EPIPE over ENOMEM, and not by which
// keyword came last.
TEST(SendFailureFilter, ErrorChoiceDoesNotDependOnTokenOrder) {
    struct error_case {
        ctx_builder build;
        const char *error;
    };
    const error_case cases[] = {
        {[](test_ctx &c) { c.keyword(KIV_TOK_FAULT_EPIPE).keyword(KIV_TOK_FAULT_EBUSY); }, "EBUSY"},
        {[](test_ctx &c) { c.keyword(KIV_TOK_FAULT_ENOMEM).keyword(KIV_TOK_FAULT_EPIPE); },
         "EPIPE"},
        {[](test_ctx &c) {
             // EPIPE comes last and EBUSY in the middle, so neither a rule of first token nor one
             // of last token would give the expected EBUSY.
             c.keyword(KIV_TOK_FAULT_ENOMEM)
                 .keyword(KIV_TOK_FAULT_EBUSY)
                 .keyword(KIV_TOK_FAULT_EPIPE);
         },
         "EBUSY"},
        {[](test_ctx &c) { c.keyword(KIV_TOK_FAULT_ENOMEM); }, "ENOMEM"},
    };
    for (const error_case &tc : cases) {
        filter_root root;
        call_built(kiv_send_failure_handler, tc.build);
        std::string script = root.read("/tmp/kiv_send_fail_fil");
        // Searches for the full return line, since the precedence is all that matters here; the
        // rest of the script is compared in the test above.
        EXPECT_NE(script.find(std::string("\t\treturn(") + tc.error + "); break;\n"),
                  std::string::npos)
            << tc.error << "\n"
            << script;
    }
}

TEST(SendFailureFilter, ShowPrintsTheScriptBeforeLoading) {
    filter_root root;
    test_ctx ctx;
    ctx.keyword(KIV_TOK_VERBOSE).number(KIV_TOK_FAULT_DEST_SAP, 8);
    run_result result = call(kiv_send_failure_handler, ctx);
    // The expected text is read back from the file, so this proves that what is printed is what
    // was written, and that it comes before the tool's output.
    EXPECT_EQ(result.out, root.read("/tmp/kiv_send_fail_fil") + "hookctl ran\n")
        << describe(result);
    EXPECT_EQ(root.tool_calls().size(), 1u);
}

// The no form outranks the other tokens: the verbose keyword prints no script, and the source SAP
// and error have no effect.
TEST(SendFailureFilter, NoFormFlushesAndWritesNothing) {
    filter_root root;
    root.tool_exit("hookctl", 4);
    test_ctx ctx;
    ctx.keyword(KIV_TOK_VERBOSE)
        .number(KIV_TOK_FAULT_SOURCE_SAP, 5)
        .keyword(KIV_TOK_FAULT_EBUSY)
        .negated();
    run_result result = call(kiv_send_failure_handler, ctx);
    EXPECT_EQ(to_string(root.tool_calls()), one_hookctl_call({"flush"}));
    EXPECT_EQ(result.out, "hookctl ran\n") << describe(result);
    // This handler passes on a wait status, not a plain exit code, so the macros are needed to get
    // the 4 out of it. Comparing the status with 4 directly would fail.
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 4) << result.status;
    EXPECT_FALSE(root.exists("/tmp/kiv_send_fail_fil"));
}

// Loading follows the same convention as flushing: the tool's exit code 2 comes back inside a wait
// status. The queue-limit handler differs and reduces a failure to 1.
TEST(SendFailureFilter, ReturnsTheLoadCommandsStatus) {
    filter_root root;
    root.tool_exit("hookctl", 2);
    int status = call(kiv_send_failure_handler).status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// ---- queue limit ----

std::string qlimit_script(const std::string &set_qlimit_args) {
    // Only the arguments of set_qlimit vary. The first event raises eventcnt1 to 1, which passes
    // the test, and the action raises it again to 2, so the next event makes it 3 and the limit is
    // not set a second time.
    return "[before_kiv_send] {\n"
           "\tif(TRUE) { eventcnt1++; } \n"
           "\tif(eventcnt1 == 1) { \n"
           "\t\teventcnt1++; set_qlimit(" +
           set_qlimit_args + "); flush;\n\t}\n}\n";
}

// The expected script is spelled out here without qlimit_script, so a mistake in that helper
// cannot hide one in the handler. The arguments are 512 (0x200 in decimal), SAP 3, and 15, the
// limit used when none is given.
TEST(QueueLimitFilter, LcSap3DefaultLimitByteForByte) {
    filter_root root;
    test_ctx ctx;
    ctx.text(KIV_TOK_NODE_NAME, "lc").number(KIV_TOK_SAP, 3);
    run_result result = call(kiv_cli_set_qlimit, ctx);
    // The fake maps selector 2, vnode 0 to 0x200.
    EXPECT_EQ(root.read("/tmp/kiv_set_qlimt_fil"), "[before_kiv_send] {\n"
                                                   "\tif(TRUE) { eventcnt1++; } \n"
                                                   "\tif(eventcnt1 == 1) { \n"
                                                   "\t\teventcnt1++; set_qlimit(512,3,15); flush;\n"
                                                   "\t}\n"
                                                   "}\n");
    EXPECT_EQ(to_string(root.tool_calls()),
              one_hookctl_call({"norelay", root.host("/tmp/kiv_set_qlimt_fil")}));
    EXPECT_EQ(result.out, "hookctl ran\n") << describe(result);
    EXPECT_EQ(result.status, 0);
}

struct qlimit_case {
    const char *label;
    ctx_builder build;
    std::string set_qlimit_args;
    std::vector<int64_t> lnode_query; // selector and vnode passed on; empty: not asked
};

// The three numbers are logical node, SAP and limit. A missing node or SAP counts as 0 and a
// missing limit as 15, while an explicit limit of 0 is kept, as the "sup" row shows.
const qlimit_case qlimit_cases[] = {
    {"no form writes limit 0 over token 113",
     [](test_ctx &c) {
         // The limit of 20 is accepted but overridden by the negation, which writes 0.
         c.text(KIV_TOK_NODE_NAME, "lc")
             .number(KIV_TOK_SAP, 3)
             .number(KIV_TOK_FAULT_QLIMIT, 20)
             .negated();
     },
     "512,3,0",
     {2, 0}},
    {"sup-1 passes selector 1 and vnode 1",
     [](test_ctx &c) {
         // The name splits into selector 1 and vnode 1, and the fake answers 257, which is 0x101.
         // Plain "sup" means vnode 0 and gives 256.
         c.text(KIV_TOK_NODE_NAME, "sup-1").number(KIV_TOK_SAP, 9).number(KIV_TOK_FAULT_QLIMIT, 20);
     },
     "257,9,20",
     {1, 1}},
    {"sup",
     [](test_ctx &c) { c.number(KIV_TOK_FAULT_QLIMIT, 0).text(KIV_TOK_NODE_NAME, "sup"); },
     "256,0,0",
     {1, 0}},
    {"no node name: logical node 0", [](test_ctx &c) { c.number(KIV_TOK_SAP, 6); }, "0,6,15", {}},
    {"other tokens and null tokens passed over",
     [](test_ctx &c) {
         // The sup keyword does not select a node here; only the node name token does, so the
         // logical node stays 0 and no lookup is made.
         c.keyword(KIV_TOK_SUP).null_token().number(KIV_TOK_FAULT_EVERY, 3).number(KIV_TOK_SAP, 1);
     },
     "0,1,15",
     {}},
};

TEST(QueueLimitFilter, ScriptCarriesTheLogicalNodeSapAndLimit) {
    for (const qlimit_case &tc : qlimit_cases) {
        filter_root root;
        run_result result = call_built(kiv_cli_set_qlimit, tc.build);
        EXPECT_EQ(root.read("/tmp/kiv_set_qlimt_fil"), qlimit_script(tc.set_qlimit_args))
            << tc.label;
        std::vector<kiv_call> queries = fake().calls_of("kiv_ext_lnode_vnode_to_lnode");
        // A command without a node name must not ask for the mapping at all, even though a lookup
        // that was ignored would leave the script unchanged.
        if (tc.lnode_query.empty()) {
            EXPECT_TRUE(queries.empty()) << tc.label;
        } else {
            // Stops the test here when the count is wrong, because the next line reads the first
            // element.
            ASSERT_EQ(queries.size(), 1u) << tc.label;
            EXPECT_EQ(queries[0].args, tc.lnode_query) << tc.label;
        }
        EXPECT_EQ(root.tool_calls().size(), 1u) << tc.label;
        EXPECT_EQ(result.status, 0) << tc.label;
        // Lookups recorded for this case must not be counted in the next, which expects either one
        // or none.
        reset_fake();
    }
}

TEST(QueueLimitFilter, LogicalNodeIsWrittenAsSignedDecimal) {
    filter_root root;
    // The value has its top bit set: 0x80000001 is 2147483649 unsigned, and taking away 4294967296
    // gives the -2147483647 expected in the script.
    fake().on_ext_lnode_vnode_to_lnode = [](uint32_t, uint32_t) { return 0x80000001u; };
    test_ctx ctx;
    ctx.text(KIV_TOK_NODE_NAME, "lc").number(KIV_TOK_SAP, 2);
    call(kiv_cli_set_qlimit, ctx);
    EXPECT_EQ(root.read("/tmp/kiv_set_qlimt_fil"), qlimit_script("-2147483647,2,15"));
}

// A refusal that prints a line fails the command; a silent one returns 0.
struct qlimit_refusal {
    const char *label;
    ctx_builder build;
    // The whole output, so rows that leave this empty require the handler to print nothing.
    std::string out;
    int status;
};

// Each row has one thing wrong. A bad node name is answered with a line, while a negative limit or
// a token without a value is dropped silently. A negative limit is refused in the no form too,
// although that form would write 0 in its place.
const qlimit_refusal qlimit_refusals[] = {
    {"unknown node name",
     [](test_ctx &c) {
         // The SAP and limit are valid, so the node name alone causes the refusal, even though it
         // comes between them.
         c.number(KIV_TOK_SAP, 3).text(KIV_TOK_NODE_NAME, "fabric").number(KIV_TOK_FAULT_QLIMIT, 4);
     },
     "Invalid node name: fabric. Must be sup or lc.\n", 1},
    {"vnode out of range", [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "sup-16"); },
     "Invalid node name: sup-16. Must be sup or lc.\n", 1},
    {"negative limit",
     [](test_ctx &c) { c.text(KIV_TOK_NODE_NAME, "lc").number(KIV_TOK_FAULT_QLIMIT, -1); }, "", 0},
    {"negative limit in the no form",
     [](test_ctx &c) { c.number(KIV_TOK_FAULT_QLIMIT, -1).negated(); }, "", 0},
    {"node name without a value",
     [](test_ctx &c) { c.no_value(KIV_TOK_NODE_NAME).number(KIV_TOK_SAP, 3); }, "", 0},
    {"SAP without a value", [](test_ctx &c) { c.no_value(KIV_TOK_SAP); }, "", 0},
    {"limit without a value",
     [](test_ctx &c) { c.number(KIV_TOK_SAP, 3).no_value(KIV_TOK_FAULT_QLIMIT); }, "", 0},
};

// A refusal has to come before any side effect: no script is left behind and the tool is not
// started, whichever status is returned.
TEST(QueueLimitFilter, RefusedCommandsWriteAndRunNothing) {
    for (const qlimit_refusal &tc : qlimit_refusals) {
        filter_root root;
        run_result result = call_built(kiv_cli_set_qlimit, tc.build);
        EXPECT_EQ(result.out, tc.out) << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, tc.status) << tc.label;
        EXPECT_FALSE(root.exists("/tmp/kiv_set_qlimt_fil")) << tc.label;
        EXPECT_EQ(to_string(root.tool_calls()), "") << tc.label;
    }
}

TEST(QueueLimitFilter, ShowPrintsTheScriptBeforeLoading) {
    filter_root root;
    test_ctx ctx;
    ctx.keyword(KIV_TOK_VERBOSE).number(KIV_TOK_SAP, 4);
    run_result result = call(kiv_cli_set_qlimit, ctx);
    // With no node name and no limit the arguments are 0, SAP 4 and 15, and the script is printed
    // ahead of the tool's line.
    EXPECT_EQ(result.out, qlimit_script("0,4,15") + "hookctl ran\n") << describe(result);
}

// The tool's exit code 5 becomes a plain 1, where the send-failure handler passes the wait status
// through. The call has no tokens at all and still reaches the tool, once, with no second attempt
// after the failure.
TEST(QueueLimitFilter, ToolFailureFailsTheCommand) {
    filter_root root;
    root.tool_exit("hookctl", 5);
    EXPECT_EQ(call(kiv_cli_set_qlimit).status, 1);
    EXPECT_EQ(root.tool_calls().size(), 1u);
}

} // namespace
} // namespace kiv_test
