// SPDX-License-Identifier: Apache-2.0
// The filter script parser on the scripts that the CLI writes, in both layouts, and
// on broken ones; and hookctl keeping what its commands leave loaded.
#include "sim_test_support.h"
#include "tools/filter_script.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kiv_test;

namespace {

// Runs filter scripts through the parser and checks what comes out: the hooks, actions, queue
// limits and send faults of the sections, or the line, column and message of a refusal. The script
// texts come mostly from the builders at the top, one-line for the transaction trace and indented
// over several lines for the rest. The Hookctl tests write such texts into a scratch root and run
// the program on them. There each command is a process of its own, so what it loaded is judged by
// a later "show".
const std::string trx_sections =
    "[after_kiv_send] { if (TRUE) { print_tx_trx (kivbuf, sap_desc); } } [after_kiv_recv] { if "
    "(TRUE) { print_rx_trx (kivbuf, sap_desc); } } ";

std::string send_failure(const std::string &hook, const std::string &cond, int n,
                         const std::string &action) {
    return "[" + hook + "] {\n\tif(" + cond + ") { eventcnt++; } \n\tif((eventcnt%" +
           std::to_string(n) + " == 0) && " + cond + ") {\n\t\t" + action + " break;\n\t}\n}\n";
}

// Builds a section that sets the limit once. With a counter starting at 0, the first send makes it
// 1 and enters the second if, which raises it to 2; the next send makes it 3, so the test for 1
// does not hold again. The node is written in decimal, 0x302 as 770.
std::string qlimit(int lnode, int sap, int limit) {
    return "[before_kiv_send] {\n\tif(TRUE) { eventcnt1++; } \n\tif(eventcnt1 == 1) { "
           "\n\t\teventcnt1++; "
           "set_qlimit(" +
           std::to_string(lnode) + "," + std::to_string(sap) + "," + std::to_string(limit) +
           "); flush;\n\t}\n}\n";
}

struct written_script {
    const char *what;
    std::string text;
    std::vector<std::string> hooks;
    // Holds calls without their arguments, except that return keeps its error name. Counter steps
    // and break are not listed, so "return(EBUSY); break;" gives just return(EBUSY).
    std::vector<std::string> actions; // of the last section
};

} // namespace

TEST(FilterScript, AcceptsEveryScriptThatTheCliWrites) {
    // The conditions reach the edges of what must parse: the bare word FALSE, a negative SAP and
    // 2147483647, the largest 32-bit signed opcode.
    const written_script scripts[] = {
        {"transaction trace", trx_sections, {"after_kiv_send", "after_kiv_recv"}, {"print_rx_trx"}},
        {"transaction trace with opcode 7",
         "[start_trx] { if (send.opcode == 7 ) { start_trx (kivbuf, sap_desc); } }" + trx_sections,
         {"start_trx", "after_kiv_send", "after_kiv_recv"},
         {"print_rx_trx"}},
        {"send failure, defaults",
         send_failure("before_kiv_send", "FALSE", 10000, "return(EBUSY);"),
         {"before_kiv_send"},
         {"return(EBUSY)"}},
        {"send failure, sap 5 opcode 100 every third",
         send_failure("before_kiv_send", "(ssap==5)&&(opcode==100)", 3, "return(EPIPE);"),
         {"before_kiv_send"},
         {"return(EPIPE)"}},
        {"send failure, all terms, remote post",
         send_failure("before_kiv_remote_post", "(ssap==-5)&&(dsap==7)&&(opcode==2147483647)", 1,
                      "return(ENOMEM);"),
         {"before_kiv_remote_post"},
         {"return(ENOMEM)"}},
        {"kernel variable",
         send_failure("before_kiv_send", "(dsap==9)", 10000, "set_kern_var(kern_var,12,1);"),
         {"before_kiv_send"},
         {"set_kern_var"}},
        {"queue limit", qlimit(0x302, 3, 15), {"before_kiv_send"}, {"set_qlimit", "flush"}},
        {"queue limit, no form", qlimit(0, 0, 0), {"before_kiv_send"}, {"set_qlimit", "flush"}},
    };
    for (const written_script &s : scripts) {
        kiv_sim::filter_script script;
        kiv_sim::filter_error error;
        ASSERT_TRUE(kiv_sim::parse_filter_script(s.text, script, error))
            << s.what << ": " << error.line << ":" << error.column << ": " << error.message;
        std::vector<std::string> hooks;
        for (const auto &section : script.sections) {
            hooks.push_back(section.hook);
        }
        // Hooks are compared as a list, so their order in the script counts too.
        EXPECT_EQ(s.hooks, hooks) << s.what;
        // back() needs at least one section. A script without any is refused by the parser, so one
        // that got past the assertion above has a last section.
        EXPECT_EQ(s.actions, script.sections.back().actions) << s.what;
    }
}

// A call that cannot be kept does not make the script invalid: each case must parse, and the call
// is merely left out of qlimits. Even 5+1 counts as computed, though its value is constant.
TEST(FilterScript, KeepsTheSetQlimitCallsWhoseArgumentsArePlainNumbers) {
    struct call_case {
        const char *what;
        std::string text;
        // Always decimal, whatever the script used: 0x30101 is 3 * 65536 + 257 = 196865, and 0x1b
        // is 27.
        std::vector<std::string> kept; // "node,sap,limit" of each call kept
    } cases[] = {
        {"the script the CLI writes", qlimit(0x30101, 27, 3), {"196865,27,3"}},
        {"hexadecimal arguments",
         "[before_kiv_send] { set_qlimit(0x0, 0x1b, 0x10); }",
         {"0,27,16"}},
        {"an argument computed from the message",
         "[before_kiv_send] { set_qlimit(0, ssap, 3); set_qlimit(0, 5+1, 3); }",
         {}},
        {"a number too large", "[before_kiv_send] { set_qlimit(0, 99999999999999999999, 3); }", {}},
        {"two calls in two sections",
         "[before_kiv_send] { set_qlimit(0, 7, 450); } [after_kiv_send] { set_qlimit(0, 8, 0); }",
         {"0,7,450", "0,8,0"}},
    };
    for (const call_case &c : cases) {
        kiv_sim::filter_script script;
        kiv_sim::filter_error error;
        ASSERT_TRUE(kiv_sim::parse_filter_script(c.text, script, error))
            << c.what << ": " << error.message;
        // Calls are gathered over the sections in script order, so the case with two hooks expects
        // both calls in one list.
        std::vector<std::string> kept;
        for (const kiv_sim::filter_section &section : script.sections) {
            for (const kiv_sim::qlimit_call &call : section.qlimits) {
                kept.push_back(std::to_string(call.node) + "," + std::to_string(call.sap) + "," +
                               std::to_string(call.limit));
            }
        }
        EXPECT_EQ(c.kept, kept) << c.what;
    }
}

// A section yields a fault only if it both tests a field and returns an error. FALSE tests no
// field, and set_kern_var returns no error, so those two cases parse but give none.
TEST(FilterScript, MakesASendFaultOfASectionThatTestsFieldsAndReturnsAnError) {
    struct fault_case {
        const char *what;
        std::string text;
        // After "~fail" come the n of every nth send, then ssap, dsap and opcode, then the error
        // name. A field that the script does not test is -1, so a test of ssap 5 alone with n = 3
        // begins 3:5:-1:-1.
        const char *fault; // its word, or "" for none
    } cases[] = {
        {"one field", send_failure("before_kiv_send", "(ssap==5)", 3, "return(EPIPE);"),
         "~fail:3:5:-1:-1:EPIPE:0"},
        {"every field",
         send_failure("before_kiv_remote_post", "(ssap==5)&&(dsap==27)&&(opcode==9)", 1,
                      "return(ENOMEM);"),
         "~fail:1:5:27:9:ENOMEM:0"},
        {"no field: the condition is FALSE",
         send_failure("before_kiv_send", "FALSE", 2, "return(EBUSY);"), ""},
        {"no error returned",
         send_failure("before_kiv_send", "(dsap==27)", 2, "set_kern_var(kern_var,7,1);"), ""},
    };
    for (const fault_case &c : cases) {
        kiv_sim::filter_script script;
        kiv_sim::filter_error error;
        ASSERT_TRUE(kiv_sim::parse_filter_script(c.text, script, error))
            << c.what << ": " << error.message;
        ASSERT_EQ(1u, script.sections.size()) << c.what;
        const auto &faults = script.sections[0].faults;
        EXPECT_EQ(c.fault, faults.empty() ? "" : kiv_sim::send_fault_word(faults[0])) << c.what;
        // Reads the expected word back into a fault and writes it out again, so the reader and the
        // writer of the word must agree on every part of it.
        kiv_sim::send_fault back;
        if (!faults.empty()) {
            ASSERT_TRUE(kiv_sim::read_send_fault_word(c.fault, back)) << c.what;
            EXPECT_EQ(c.fault, kiv_sim::send_fault_word(back)) << c.what;
        }
    }
}

TEST(FilterScript, FailsEveryNthSendThatMatchesTheTestedFields) {
    // Same order as in the fault word: every 2nd send, any ssap, dsap 27, any opcode.
    const kiv_sim::send_fault to_27_every_2{2, -1, 27, -1, "EPIPE"};
    struct send_case {
        // The caller supplies the sequence number. Sends 2 and 4 to SAP 27 are multiples of two
        // and fail whoever sends them, send 1 is not, and send 2 to SAP 28 misses the tested
        // field.
        int64_t ssap, dsap, seq;
        bool fails;
    } cases[] = {
        {1500, 27, 1, false},
        {1500, 27, 2, true},
        {9, 27, 4, true},
        {1500, 28, 2, false},
    };
    for (const send_case &c : cases) {
        EXPECT_EQ(c.fails, kiv_sim::send_fails(to_27_every_2, c.ssap, c.dsap, -1, c.seq))
            << "send " << c.seq << " from " << c.ssap << " to " << c.dsap;
    }
    // An opcode of -1 means any in the fault but none in the send, so a fault that tests for
    // opcode 9 must not match here, although n = 1 would hit every send.
    EXPECT_FALSE(kiv_sim::send_fails({1, -1, -1, 9, "EBUSY"}, 1, 2, -1, 1))
        << "a send without the tested opcode fails";
}

TEST(FilterScript, RefusesABrokenScriptWithItsLineAndColumn) {
    const std::string good = send_failure("before_kiv_send", "(ssap==5)", 3, "return(EPIPE);");
    // Gives a copy of the good script with the first occurrence of a text replaced. That text must
    // occur in it, since replace throws when find gives npos.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct broken {
        const char *what;
        std::string text;
        int line, column;
        const char *message;
    } cases[] = {
        {"closing brace of the section missing", good.substr(0, good.size() - 2), 6, 1,
         "missing '}' to close the section opened at line 1 column 19"},
        {"closing brace of the if missing", replaced("\t}\n", ""), 6, 1,
         "missing '}' to close the section opened at line 1 column 19"},
        {"opening brace missing", "[before_kiv_send]\n\tif(TRUE) { break; }\n}\n", 2, 2,
         "expected '{' to open the section, found 'if'"},
        {"one-line layout, brace missing",
         "[after_kiv_send] { if (TRUE) { print_tx_trx (kivbuf, sap_desc); } ", 1, 67,
         "missing '}' to close the section opened at line 1 column 18"},
        {"unknown hook", "[before_kiv_sned] { break; }", 1, 2, "unknown hook 'before_kiv_sned'"},
        {"unknown error", replaced("EPIPE", "EPERMX"), 4, 10, "expected an error name"},
        {"semicolon missing", replaced("(EPIPE);", "(EPIPE)"), 4, 17,
         "expected ';' after 'return(...)'"},
        {"wrong number of arguments", "[before_kiv_send] {\n\tset_qlimit(1,2);\n}\n", 2, 2,
         "set_qlimit takes 3 arguments, not 2"},
        {"unknown statement", "[before_kiv_send] {\n\tfrobnicate;\n}\n", 2, 2, "unknown statement"},
        {"stray character", "[before_kiv_send] {\n\tif(ssap == 5 $) { break; }\n}\n", 2, 15,
         "unexpected character '$'"},
        {"no section", "   \n", 2, 1, "the script holds no hook section"},
        {"text after the last section", good + "break;", 7, 1,
         "expected '[' to start a hook section"},
    };
    for (const broken &c : cases) {
        kiv_sim::filter_script script;
        kiv_sim::filter_error error;
        ASSERT_FALSE(kiv_sim::parse_filter_script(c.text, script, error)) << c.what;
        EXPECT_EQ(c.line, error.line) << c.what << ": " << error.message;
        EXPECT_EQ(c.column, error.column) << c.what << ": " << error.message;
        // A search and not a comparison, so a case may give only the telling part of the message.
        EXPECT_NE(std::string::npos, error.message.find(c.message))
            << c.what << ": " << error.message;
    }
}

// The steps form one sequence over one root: each starts from what the earlier ones left loaded,
// so moving or dropping one changes what later ones must show.
TEST(Hookctl, KeepsWhatStartNorelayStopAndFlushLeaveLoaded) {
    scratch_root root;
    root.write("/tmp/trx_id_fil", trx_sections);
    root.write("/tmp/kiv_send_fail_fil",
               send_failure("before_kiv_send", "FALSE", 10000, "return(EBUSY);"));
    root.write("/tmp/kiv_set_qlimt_fil", qlimit(257, 3, 15));
    struct step {
        std::vector<std::string> args;
        int status;
        // The statement counts take in every if and every statement within it. The send failure
        // script has 5: two ifs, the counter step, return and break. The queue limit script has 6,
        // as it steps its counter twice and has set_qlimit and flush in place of return and break.
        std::vector<std::string> shown; // lines of "show" afterwards that must appear
        std::vector<std::string> absent;
    } steps[] = {
        {{"start", "/tmp/trx_id_fil", "N", "0", "0"},
         0,
         {"filter session: /tmp/trx_id_fil since ",
          "    [after_kiv_send] 2 statements: print_tx_trx", "filters loaded without relay: 0"},
         {}},
        {{"norelay", "/tmp/kiv_send_fail_fil"},
         0,
         {"filters loaded without relay: 1", "  /tmp/kiv_send_fail_fil since ",
          "    [before_kiv_send] 5 statements: return(EBUSY)"},
         {}},
        {{"norelay", "/tmp/kiv_send_fail_fil"}, 0, {"filters loaded without relay: 1"}, {}},
        {{"norelay", "/tmp/kiv_set_qlimt_fil"},
         0,
         {"filters loaded without relay: 2",
          "    [before_kiv_send] 6 statements: set_qlimit, flush"},
         {}},
        {{"stop"}, 0, {"filter session: none", "filters loaded without relay: 2"}, {}},
        {{"start", "/tmp/trx_id_fil", "Y", "3", "1"}, 0, {"relay Y, memory size 3, keep 1"}, {}},
        {{"start", "/tmp/trx_id_fil", "Y", "4", "1"}, 2, {"relay Y, memory size 3, keep 1"}, {}},
        {{"flush"},
         0,
         {"filter session: none", "filters loaded without relay: 0"},
         {"  /tmp/kiv_send_fail_fil since "}},
        {{"stop"}, 0, {"filter session: none"}, {}},
    };
    // Rules seen along the way: loading the same file twice without relay leaves one entry, not
    // two; stop ends the session but keeps the filters loaded without relay, while flush clears
    // both; a start refused for its memory size of 4 exits with 2 and leaves the running session
    // as it was; and stop without a session still succeeds.
    for (const step &s : steps) {
        const tool_run run = run_tool("hookctl", s.args);
        EXPECT_EQ(s.status, run.status) << s.args.front() << ": " << run.err;
        const tool_run show = run_tool("hookctl", {"show"});
        ASSERT_EQ(0, show.status) << show.err;
        for (const std::string &wanted : s.shown) {
            EXPECT_NE(std::string::npos, show.out.find(wanted))
                << "after " << s.args.front() << ", show lacks \"" << wanted << "\":\n"
                << show.out;
        }
        // A count of 0 alone would not show that the entry's own line has gone from the list.
        for (const std::string &gone : s.absent) {
            EXPECT_EQ(std::string::npos, show.out.find(gone)) << show.out;
        }
    }
}

TEST(Hookctl, RefusesAMalformedScriptNamingItsLineAndLoadsNothing) {
    scratch_root root;
    root.write("/bootflash/broken.fil", "[before_kiv_send] {\n\tif(TRUE) { eventcnt++; }\n");
    const tool_run run = run_tool("hookctl", {"start", "/bootflash/broken.fil", "N", "0", "0"});
    EXPECT_EQ(1, run.status);
    // Compared whole: the message must give the path as the device sees it, not the scratch
    // directory on the host.
    EXPECT_EQ("hookctl: /bootflash/broken.fil:3:1: missing '}' to close the section opened at line "
              "1 column 19\n",
              run.err);
    // Loading without relay must check the script as start does, and a file that does not exist
    // ends with the same status as a malformed one.
    EXPECT_EQ(1, run_tool("hookctl", {"norelay", "/bootflash/broken.fil"}).status);
    EXPECT_EQ(1, run_tool("hookctl", {"norelay", "/bootflash/missing.fil"}).status);
    const tool_run show = run_tool("hookctl", {"show"});
    EXPECT_EQ("filter session: none\nfilters loaded without relay: 0\n", show.out);
}

// The first ".." leads from /bootflash to the device's root and the other two must stay there, so
// the path ends at the device's own /tmp/ok.fil. The script is written only under the scratch
// root, so status 0 means that it was found there.
TEST(Hookctl, ReadsScriptsInsideTheRootOnly) {
    scratch_root root;
    root.write("/tmp/ok.fil", trx_sections);
    const tool_run run = run_tool("hookctl", {"check", "/bootflash/../../../tmp/ok.fil"});
    EXPECT_EQ(0, run.status) << "the path stays in the device: " << run.err;
}
