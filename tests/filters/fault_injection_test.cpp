// Send-failure and queue-limit filters: the scripts they write and how they load them.
#include "filter_test_support.h"

#include <string>
#include <sys/wait.h>
#include <vector>

namespace kiv_test {
namespace {

// ---- send failures ----

struct send_failure_case {
    const char *label;
    ctx_builder build;
    std::string script;
};

const send_failure_case send_failure_cases[] = {
    {"no tokens", [](test_ctx &) {},
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && FALSE) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"source SAP 5, opcode 100, every third, EPIPE",
     [](test_ctx &c) { c.number(109, 5).number(111, 100).number(108, 3).keyword(106); },
     "[before_kiv_send] {\n"
     "\tif((ssap==5)&&(opcode==100)) { eventcnt++; } \n"
     "\tif((eventcnt%3 == 0) && (ssap==5)&&(opcode==100)) {\n"
     "\t\treturn(EPIPE); break;\n"
     "\t}\n"
     "}\n"},
    {"destination SAP alone", [](test_ctx &c) { c.number(110, 9); },
     "[before_kiv_send] {\n"
     "\tif((dsap==9)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (dsap==9)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"all three terms in order, negative numbers",
     [](test_ctx &c) { c.number(111, -3).number(110, 2).number(109, -1); },
     "[before_kiv_send] {\n"
     "\tif((ssap==-1)&&(dsap==2)&&(opcode==-3)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (ssap==-1)&&(dsap==2)&&(opcode==-3)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"kernel variable instead of the error",
     [](test_ctx &c) { c.keyword(107).number(112, 42).number(108, 7); },
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%7 == 0) && FALSE) {\n"
     "\t\tset_kern_var(kern_var,42,1); break;\n"
     "\t}\n"
     "}\n"},
    {"remote post", [](test_ctx &c) { c.keyword(104).number(109, 4); },
     "[before_kiv_remote_post] {\n"
     "\tif((ssap==4)) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && (ssap==4)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
    {"every 0th means every 10000th, ENOMEM", [](test_ctx &c) { c.number(108, 0).keyword(107); },
     "[before_kiv_send] {\n"
     "\tif(FALSE) { eventcnt++; } \n"
     "\tif((eventcnt%10000 == 0) && FALSE) {\n"
     "\t\treturn(ENOMEM); break;\n"
     "\t}\n"
     "}\n"},
    {"later tokens win, numbers without a value change nothing",
     [](test_ctx &c) {
         c.number(109, 1).number(109, 2).number(108, 5).no_value(108).no_value(111).null_token();
     },
     "[before_kiv_send] {\n"
     "\tif((ssap==2)) { eventcnt++; } \n"
     "\tif((eventcnt%5 == 0) && (ssap==2)) {\n"
     "\t\treturn(EBUSY); break;\n"
     "\t}\n"
     "}\n"},
};

TEST(SendFailureFilter, WritesTheScriptAndLoadsItWithNorelay) {
    for (const send_failure_case &tc : send_failure_cases) {
        filter_root root;
        run_result result = call_built(kiv_send_failure_handler, tc.build);
        EXPECT_EQ(root.read("/tmp/kiv_send_fail_fil"), tc.script) << tc.label;
        EXPECT_EQ(to_string(root.tool_calls()),
                  one_hookctl_call({"norelay", root.host("/tmp/kiv_send_fail_fil")}))
            << tc.label;
        EXPECT_EQ(result.out, "hookctl ran\n") << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << tc.label;
    }
}

TEST(SendFailureFilter, ErrorChoiceDoesNotDependOnTokenOrder) {
    struct error_case {
        ctx_builder build;
        const char *error;
    };
    const error_case cases[] = {
        {[](test_ctx &c) { c.keyword(106).keyword(105); }, "EBUSY"},
        {[](test_ctx &c) { c.keyword(107).keyword(106); }, "EPIPE"},
        {[](test_ctx &c) { c.keyword(107).keyword(105).keyword(106); }, "EBUSY"},
        {[](test_ctx &c) { c.keyword(107); }, "ENOMEM"},
    };
    for (const error_case &tc : cases) {
        filter_root root;
        call_built(kiv_send_failure_handler, tc.build);
        std::string script = root.read("/tmp/kiv_send_fail_fil");
        EXPECT_NE(script.find(std::string("\t\treturn(") + tc.error + "); break;\n"),
                  std::string::npos)
            << tc.error << "\n"
            << script;
    }
}

TEST(SendFailureFilter, ShowPrintsTheScriptBeforeLoading) {
    filter_root root;
    test_ctx ctx;
    ctx.keyword(95).number(110, 8);
    run_result result = call(kiv_send_failure_handler, ctx);
    EXPECT_EQ(result.out, root.read("/tmp/kiv_send_fail_fil") + "hookctl ran\n")
        << describe(result);
    EXPECT_EQ(root.tool_calls().size(), 1u);
}

TEST(SendFailureFilter, NoFormFlushesAndWritesNothing) {
    filter_root root;
    root.tool_exit("hookctl", 4);
    test_ctx ctx;
    ctx.keyword(95).number(109, 5).keyword(105).negated();
    run_result result = call(kiv_send_failure_handler, ctx);
    EXPECT_EQ(to_string(root.tool_calls()), one_hookctl_call({"flush"}));
    EXPECT_EQ(result.out, "hookctl ran\n") << describe(result);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 4) << result.status;
    EXPECT_FALSE(root.exists("/tmp/kiv_send_fail_fil"));
}

TEST(SendFailureFilter, ReturnsTheLoadCommandsStatus) {
    filter_root root;
    root.tool_exit("hookctl", 2);
    int status = call(kiv_send_failure_handler).status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

// ---- queue limit ----

std::string qlimit_script(const std::string &set_qlimit_args) {
    return "[before_kiv_send] {\n"
           "\tif(TRUE) { eventcnt1++; } \n"
           "\tif(eventcnt1 == 1) { \n"
           "\t\teventcnt1++; set_qlimit(" +
           set_qlimit_args + "); flush;\n\t}\n}\n";
}

TEST(QueueLimitFilter, LcSap3DefaultLimitByteForByte) {
    filter_root root;
    test_ctx ctx;
    ctx.text(49, "lc").number(41, 3);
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

const qlimit_case qlimit_cases[] = {
    {"no form writes limit 0 over token 113",
     [](test_ctx &c) { c.text(49, "lc").number(41, 3).number(113, 20).negated(); },
     "512,3,0",
     {2, 0}},
    {"sup-1 passes selector 1 and vnode 1",
     [](test_ctx &c) { c.text(49, "sup-1").number(41, 9).number(113, 20); },
     "257,9,20",
     {1, 1}},
    {"sup", [](test_ctx &c) { c.number(113, 0).text(49, "sup"); }, "256,0,0", {1, 0}},
    {"no node name: logical node 0", [](test_ctx &c) { c.number(41, 6); }, "0,6,15", {}},
    {"other tokens and null tokens passed over",
     [](test_ctx &c) { c.keyword(22).null_token().number(108, 3).number(41, 1); },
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
        if (tc.lnode_query.empty()) {
            EXPECT_TRUE(queries.empty()) << tc.label;
        } else {
            ASSERT_EQ(queries.size(), 1u) << tc.label;
            EXPECT_EQ(queries[0].args, tc.lnode_query) << tc.label;
        }
        EXPECT_EQ(root.tool_calls().size(), 1u) << tc.label;
        EXPECT_EQ(result.status, 0) << tc.label;
        reset_fake();
    }
}

TEST(QueueLimitFilter, LogicalNodeIsWrittenAsSignedDecimal) {
    filter_root root;
    fake().on_ext_lnode_vnode_to_lnode = [](uint32_t, uint32_t) { return 0x80000001u; };
    test_ctx ctx;
    ctx.text(49, "lc").number(41, 2);
    call(kiv_cli_set_qlimit, ctx);
    EXPECT_EQ(root.read("/tmp/kiv_set_qlimt_fil"), qlimit_script("-2147483647,2,15"));
}

struct qlimit_refusal {
    const char *label;
    ctx_builder build;
    std::string out;
};

const qlimit_refusal qlimit_refusals[] = {
    {"unknown node name", [](test_ctx &c) { c.number(41, 3).text(49, "fabric").number(113, 4); },
     "Invalid node name: fabric. Must be sup or lc.\n"},
    {"vnode out of range", [](test_ctx &c) { c.text(49, "sup-16"); },
     "Invalid node name: sup-16. Must be sup or lc.\n"},
    {"negative limit", [](test_ctx &c) { c.text(49, "lc").number(113, -1); }, ""},
    {"negative limit in the no form", [](test_ctx &c) { c.number(113, -1).negated(); }, ""},
    {"node name without a value", [](test_ctx &c) { c.no_value(49).number(41, 3); }, ""},
    {"SAP without a value", [](test_ctx &c) { c.no_value(41); }, ""},
    {"limit without a value", [](test_ctx &c) { c.number(41, 3).no_value(113); }, ""},
};

TEST(QueueLimitFilter, RefusedCommandsWriteAndRunNothingAndReturn0) {
    for (const qlimit_refusal &tc : qlimit_refusals) {
        filter_root root;
        run_result result = call_built(kiv_cli_set_qlimit, tc.build);
        EXPECT_EQ(result.out, tc.out) << tc.label << "\n" << describe(result);
        EXPECT_EQ(result.status, 0) << tc.label;
        EXPECT_FALSE(root.exists("/tmp/kiv_set_qlimt_fil")) << tc.label;
        EXPECT_EQ(to_string(root.tool_calls()), "") << tc.label;
    }
}

TEST(QueueLimitFilter, ShowPrintsTheScriptBeforeLoading) {
    filter_root root;
    test_ctx ctx;
    ctx.keyword(95).number(41, 4);
    run_result result = call(kiv_cli_set_qlimit, ctx);
    EXPECT_EQ(result.out, qlimit_script("0,4,15") + "hookctl ran\n") << describe(result);
}

TEST(QueueLimitFilter, ToolFailureStillReturns0) {
    filter_root root;
    root.tool_exit("hookctl", 5);
    EXPECT_EQ(call(kiv_cli_set_qlimit).status, 0);
    EXPECT_EQ(root.tool_calls().size(), 1u);
}

} // namespace
} // namespace kiv_test
