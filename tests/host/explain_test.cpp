// SPDX-License-Identifier: Apache-2.0
// Every handler is reachable from a command line, and each line hands its handler
// exactly the tokens (id, kind, value) and the negation that the handler reads.
#include "kivsh/grammar.h"
#include "kivsh_run.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using kiv_test::describe;
using kiv_test::run_kivsh;

// One row of the table: a command line as typed and all that the dry run should report for it.
// Both the token test and the coverage test below read the same rows.
struct explain_case {
    const char *line;
    // Spelled exactly as kivsh prints it and as kivsh::handlers() lists it, since both are
    // compared as text.
    const char *handler;
    // True for the rows that start with "no". The word itself yields no token, so "no kiv qlimit"
    // has an empty token list and differs from "kiv qlimit" only here.
    bool negated;
    // The order is part of the expectation, and it is the order the handler gets, which can differ
    // from the typed one: "kping count 5 lc 2" puts 134 and 202 before 142. Numbers are written as
    // the dry run prints them, so 0x101 appears as 257 and 4294967295 as -1 (0xffffffff).
    std::vector<const char *> tokens; // "ID keyword", "ID number N", "ID text \"T\""
};

// clang-format off
const explain_case explain_cases[] = {
    // Statistics tree displays
    {"show system internal kiv memory", "kiv_cli_show_memory", false, {}},
    {"show system internal kiv memory buddy", "kiv_cli_show_memory_buddy", false, {}},
    {"show system internal kiv sup state current node sup-2", "kiv_cli_show_state", false,
     {"22 keyword", "8 keyword", "49 text \"sup-2\""}},
    {"show system internal kiv lc state history", "kiv_cli_show_state", false,
     {"23 keyword", "9 keyword"}},
    {"show system internal kiv basket content", "kiv_cli_show_basket", false, {"20 keyword"}},
    {"show system internal kiv sup basket stats", "kiv_cli_show_basket", false,
     {"22 keyword", "21 keyword"}},
    {"show system internal kiv buffers", "kiv_cli_show_buffers", false, {}},
    {"show system internal kiv trace", "kiv_cli_show_trace", false, {}},
    {"show system internal kiv lc history", "kiv_cli_show_history", false, {"23 keyword"}},
    {"show system internal kiv sync gsync-state", "kiv_cli_show_gsync_state", false, {}},
    {"show system internal kiv sup sync standby", "kiv_cli_show_standby_stats", false,
     {"22 keyword"}},
    {"show system internal kiv sync active", "kiv_cli_show_active_stats", false, {}},
    {"show system internal kiv lc sync mode", "kiv_cli_show_sync_mode", false, {"23 keyword"}},
    {"show system internal kiv sync sequence-numbers", "kiv_cli_show_sequence_numbers", false, {}},
    // Listings
    {"show system internal kiv saps node sup-3", "kiv_cli_show_saps", false,
     {"49 text \"sup-3\""}},
    {"show system internal kiv lc saps", "kiv_cli_show_saps", false, {"23 keyword"}},
    {"show system internal kiv sup opcodes all", "kiv_cli_show_opc_reg", false,
     {"22 keyword", "34 keyword"}},
    {"show system internal kiv opcodes node lc remote", "kiv_cli_show_opc_reg", false,
     {"49 text \"lc\"", "36 keyword"}},
    {"show system internal kiv application 7", "kiv_cli_show_app_details", false,
     {"61 number 7"}},
    {"show system internal kiv buffers summary", "kiv_cli_show_buffers_summary_req", false, {}},
    {"show system internal kiv buffers details owner application 9 detail",
     "kiv_cli_show_buffers_details", false, {"44 keyword", "42 number 9", "43 keyword"}},
    {"show system internal kiv buffers details node sup", "kiv_cli_show_buffers_details", false,
     {"40 text \"sup\""}},
    {"show system internal kiv buffers details", "kiv_cli_show_buffers_details", false, {}},
    {"show system internal kiv buffers details all", "kiv_cli_show_buffers_details", false,
     {"103 keyword"}},
    {"show system internal kiv registry", "kiv_cli_show_registry", false, {}},
    // Tunables: the low watermark's number is the first token
    {"kiv low-watermark 5", "kiv_cli_low_wm_set", false, {"205 number 5"}},
    {"kiv qlimit", "kiv_qlimit_set", false, {}},
    {"no kiv qlimit", "kiv_qlimit_set", true, {}},
    {"kiv collect threshold-sys 90 threshold-sap 12 interval 30 top-sap-count 4 enable",
     "kiv_cli_collect_func", false,
     {"153 number 90", "154 number 12", "156 number 30", "157 number 4", "158 keyword"}},
    {"kiv collect default disable", "kiv_cli_collect_func", false, {"160 keyword", "159 keyword"}},
    // Only settings typed after "show" count
    {"kiv collect show top-sap-count 0", "kiv_cli_collect_func", false,
     {"168 keyword", "157 number 0"}},
    {"show system internal kiv collect", "kiv_cli_collect_func", false, {}},
    // SAP report: the SAP number is always the second token
    {"show system internal kiv sap 7 kind counters", "kiv_cli_show_sap", false,
     {"200 keyword", "41 number 7", "14 keyword", "15 keyword"}},
    {"show system internal kiv sup sap 7 node sup-3 queues queue log_q raw", "kiv_cli_show_sap",
     false, {"22 keyword", "41 number 7", "49 text \"sup-3\"", "102 keyword", "17 keyword",
             "33 keyword"}},
    {"show system internal kiv sup sap 1 rebind-count pid description uuid queue recv_q "
     "queue pers_q queue nper_q", "kiv_cli_show_sap", false,
     {"22 keyword", "41 number 1", "13 keyword", "11 keyword", "12 keyword", "10 keyword",
      "16 keyword", "18 keyword", "19 keyword"}},
    // Watermarks and timers
    {"kiv watermark sap 20 default", "kiv_cli_watermark_func", false,
     {"41 number 20", "167 keyword"}},
    {"kiv watermark sap 3 threshold 90 interval 10 max-peaks 7 node lc", "kiv_cli_watermark_func",
     false, {"41 number 3", "165 number 90", "164 number 10", "166 number 7", "49 text \"lc\""}},
    {"kiv lc watermark enable", "kiv_cli_watermark_func", false, {"23 keyword", "162 keyword"}},
    {"kiv watermark disable", "kiv_cli_watermark_func", false, {"163 keyword"}},
    {"show system internal kiv sup watermark", "kiv_cli_watermark_func", false, {"22 keyword"}},
    {"show system internal kiv watermark sap 20 node sup-1", "kiv_cli_watermark_func", false,
     {"41 number 20", "49 text \"sup-1\""}},
    // The parameters without a SAP (SAP -1), in place of the switch
    {"show system internal kiv watermark parameters", "kiv_cli_watermark_func", false,
     {"168 keyword"}},
    {"show system internal kiv watermark parameters node sup-1", "kiv_cli_watermark_func",
     false, {"168 keyword", "49 text \"sup-1\""}},
    {"kiv timer timeout 30 max-timer 60 flag", "kiv_cli_timer_func", false,
     {"170 number 30", "171 number 60", "169 keyword"}},
    {"show system internal kiv timer", "kiv_cli_timer_func", false, {}},
    {"kiv timer show max-timer 60", "kiv_cli_timer_func", false,
     {"172 keyword", "171 number 60"}},
    // Buffer controls: the leak-age numbers are the first two tokens
    {"kiv buffer leak-age 100 -1", "kiv_cli_buf_leak_age_change", false,
     {"203 number 100", "204 number -1 (0xffffffff)"}},
    {"kiv buffer drop sap 5 node sup-2 class-1 class-3 first 10 second 2",
     "kiv_cli_buf_drop_msg", false,
     {"41 number 5", "49 text \"sup-2\"", "82 keyword", "84 keyword", "87 number 10",
      "86 number 2"}},
    {"kiv buffer drop class-2 class-4", "kiv_cli_buf_drop_msg", false,
     {"83 keyword", "85 keyword"}},
    // Trace: the process id is the first token wherever syscall stands
    {"debug kiv send recv", "kiv_cli_debug", false, {"46 keyword", "47 keyword"}},
    {"debug kiv init syscall 1234", "kiv_cli_debug", false,
     {"201 number 1234", "45 keyword", "1 keyword"}},
    {"no debug kiv syscall 0", "kiv_cli_debug", true, {"201 number 0", "1 keyword"}},
    {"debug kiv all error registry procfs basket sync", "kiv_cli_debug", false,
     {"2 keyword", "48 keyword", "4 keyword", "6 keyword", "3 keyword", "5 keyword"}},
    {"no debug kiv buffer-leak buffer-limit buffer-policy", "kiv_cli_debug", true,
     {"39 keyword", "80 keyword", "81 keyword"}},
    {"show system internal kiv debug", "kiv_cli_show_debug", false, {}},
    // Filters
    {"kiv filter file my.fil relay memory 3 verbose", "kiv_dbg_fil_handler", false,
     {"90 text \"my.fil\"", "91 keyword", "94 number 3", "95 keyword"}},
    {"no kiv filter file", "kiv_dbg_fil_handler", true, {}},
    {"kiv filter transaction opcode 7 memory 1 verbose", "kiv_dbg_trx_id_handler", false,
     {"92 number 7", "94 number 1", "95 keyword"}},
    {"kiv filter transaction", "kiv_dbg_trx_id_handler", false, {}},
    {"no kiv filter transaction", "kiv_dbg_trx_id_handler", true, {}},
    {"show system internal kiv filters", "kiv_dbg_trx_id_handler", false, {"93 keyword"}},
    {"kiv fault send-failure remote-post every 3 source-sap 5 dest-sap 6 opcode 100 "
     "kernel-variable 9 verbose", "kiv_send_failure_handler", false,
     {"104 keyword", "108 number 3", "109 number 5", "110 number 6", "111 number 100",
      "112 number 9", "95 keyword"}},
    {"kiv fault send-failure error enomem", "kiv_send_failure_handler", false, {"107 keyword"}},
    {"no kiv fault send-failure", "kiv_send_failure_handler", true, {}},
    {"kiv fault qlimit node lc sap 3 limit 20 verbose", "kiv_cli_set_qlimit", false,
     {"49 text \"lc\"", "41 number 3", "113 number 20", "95 keyword"}},
    {"no kiv fault qlimit node sup-1 sap 3", "kiv_cli_set_qlimit", true,
     {"49 text \"sup-1\"", "41 number 3"}},
    // kping: after sup or lc the node number is the second token, wherever they stand
    {"kping", "kiv_cli_run_kping", false, {}},
    {"kping sup 3 count 5 size 2", "kiv_cli_run_kping", false,
     {"133 keyword", "202 number 3", "142 number 5", "138 number 2"}},
    {"kping count 5 lc 2", "kiv_cli_run_kping", false,
     {"134 keyword", "202 number 2", "142 number 5"}},
    {"kping source-sap 1 sizes 2,30 dest-sap 3 priority 4 interval 5 address 0x101",
     "kiv_cli_run_kping", false,
     {"137 number 1", "139 text \"2,30\"", "140 number 3", "141 number 4", "143 number 5",
      "136 number 257"}},
    {"kping broadcast message m fill zero timeout 4294967295 qos 0 send-options 0x10 tag f.txt "
     "flood unreliable verbose", "kiv_cli_run_kping", false,
     {"132 keyword", "144 text \"m\"", "145 text \"zero\"", "146 number -1 (0xffffffff)",
      "147 number 0", "148 number 16", "149 text \"f.txt\"", "152 keyword", "150 keyword",
      "151 keyword"}},
    {"kping node \"a b;c\"", "kiv_cli_run_kping", false, {"135 text \"a b;c\""}},
    {"kping server bind 5,7 persistent bind-flag address 0x101", "kiv_cli_run_kping_server",
     false, {"114 keyword", "115 text \"5,7\"", "118 keyword", "119 keyword", "116 number 257"}},
    {"kping server unbind 5 persistent", "kiv_cli_run_kping_server", false,
     {"120 keyword", "115 text \"5\"", "118 keyword"}},
    {"kping server gsync", "kiv_cli_run_kping_server", false, {"130 keyword"}},
    {"kping server option 9 value 7 bit-0x10 address 1", "kiv_cli_run_kping_server", false,
     {"121 keyword", "115 text \"9\"", "122 number 7", "125 keyword", "116 number 1"}},
    {"kping server option 9 value 0 promiscuous", "kiv_cli_run_kping_server", false,
     {"121 keyword", "115 text \"9\"", "122 number 0", "123 keyword"}},
    {"kping server show", "kiv_cli_run_kping_server", false, {"131 keyword"}},
    // Buffer print
    {"show system internal kiv buffers dump offset 128 length 0", "kiv_cli_print_buffer", false,
     {"70 number 128", "71 number 0"}},
    {"show system internal kiv buffers dump", "kiv_cli_print_buffer", false, {}},
};
// clang-format on

std::string expected_explain(const explain_case &c) {
    // Builds the complete output, not a fragment to search for. For "no kiv qlimit" it is "handler
    // kiv_qlimit_set", then "negation 1", and nothing more, so a surplus token makes the
    // comparison fail.
    std::string out =
        std::string("handler ") + c.handler + "\nnegation " + (c.negated ? "1" : "0") + "\n";
    for (const char *token : c.tokens) {
        out += std::string("token ") + token + "\n";
    }
    return out;
}

// Each row starts its own kivsh, so no row can depend on what an earlier one left behind. The
// checks do not stop the loop, and one run reports all the rows that are wrong.
TEST(KivshExplain, EachCommandLineGivesItsHandlerTheTokensItReads) {
    for (const explain_case &c : explain_cases) {
        // With --explain the line is parsed and its context printed instead of the handler being
        // run. That is why no --root is given, and why lines that would change settings can stand
        // in the table.
        kiv_test::kivsh_result r = run_kivsh({"--explain", "-c", c.line});
        EXPECT_EQ(r.status, 0) << c.line << "\n" << describe(r);
        EXPECT_EQ(r.out, expected_explain(c)) << c.line << "\n" << describe(r);
    }
}

// Guards the table itself: a handler added to the library's list without a command line in the
// table fails here by name.
TEST(KivshExplain, TheTableReachesEveryHandler) {
    // Many rows share a handler, as the kping lines do. A set reduces them to one entry, so the
    // count below is 0 or 1.
    std::set<std::string> reached;
    for (const explain_case &c : explain_cases) {
        reached.insert(c.handler);
    }
    // The list comes from the kivsh grammar linked into this test, not from a copy kept here, so
    // it cannot fall behind.
    for (const kivsh::handler_spec &handler : kivsh::handlers()) {
        EXPECT_EQ(reached.count(handler.name), 1u) << handler.name << " has no command line here";
    }
}

// The two spellings are run separately and their outputs compared, so the token numbers need not
// be repeated here.
TEST(KivshExplain, ShortenedKeywordsAndTheFullCommandAgree) {
    struct spelling {
        const char *full;
        const char *typed;
    };
    // The rows cover shortened words, mixed case, and both together with numbers between them. In
    // "sap 7 ki" the word "sap" also begins "saps"; it has to mean the complete keyword, or the 7
    // after it would have no place.
    const spelling spellings[] = {
        {"show system internal kiv sup state current", "sh sys int k su sta cu"},
        {"show system internal kiv sup state current", "SHOW System iNTERNAL KIV Sup STATE cu"},
        // A word that is a keyword and begins another names that keyword
        {"show system internal kiv sap 7 kind", "sh sy i k sap 7 ki"},
        {"show system internal kiv saps", "sh sy i k SAPS"},
        {"no kiv qlimit", "NO k ql"},
    };
    for (const spelling &s : spellings) {
        kiv_test::kivsh_result full = run_kivsh({"--explain", "-c", s.full});
        kiv_test::kivsh_result typed = run_kivsh({"--explain", "-c", s.typed});
        // The status is checked as well because two refused lines could both print nothing and so
        // agree.
        EXPECT_EQ(typed.status, 0) << s.typed << "\n" << describe(typed);
        EXPECT_EQ(typed.out, full.out) << s.typed;
    }
}

// Follows a text through two layers: the quoting rules of the command line, which give the value,
// and the escapes with which the dry run prints that value.
TEST(KivshExplain, QuotedWordsKeepWhatTheQuotesHold) {
    const std::pair<const char *, const char *> cases[] = {
        {"kping node \"a\\\"b\\\\c\"", "135 text \"a\\\"b\\\\c\""},
        {"kping node \"a\\b\"", "135 text \"a\\\\b\""}, // a lone backslash stays
        {"kping node x\"y z\"w", "135 text \"xy zw\""}, // quotes inside one word
        {"kping node \"caf\xc3\xa9\"", "135 text \"caf\\xc3\\xa9\""},
    };
    for (const auto &[line, token] : cases) {
        kiv_test::kivsh_result r = run_kivsh({"--explain", "-c", line});
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        // The handler and the negation are the same for all the pairs, so they are written once
        // here and only the token varies.
        EXPECT_EQ(r.out,
                  std::string("handler kiv_cli_run_kping\nnegation 0\ntoken ") + token + "\n")
            << line;
    }
}

TEST(KivshExplain, HostSettingsAppearInTheContext) {
    // The settings are options of kivsh, not words of the command, so they stand before -c and
    // must not turn up as tokens.
    kiv_test::kivsh_result r = run_kivsh({"--explain", "--handle", "7", "--bind-mode", "1", "-c",
                                          "show system internal kiv sap 4 kind"});
    // Settings are printed between the negation and the tokens. The other dry runs here give none
    // and expect no such lines, so a setting that was not given must stay out of the output.
    EXPECT_EQ(r.out, "handler kiv_cli_show_sap\nnegation 0\nkiv_handle 7\nkiv_bind_mode 1\n"
                     "token 200 keyword\ntoken 41 number 4\ntoken 14 keyword\n")
        << describe(r);
}

// A dry run touches no file: what is there stays, what is not is not made, and a
// repeat runs once.
TEST(KivshExplain, ADryRunOpensNoFile) {
    kiv_test::temp_root root;
    // One file that exists and one that does not: the first would reveal a write or a truncation,
    // the second a creation.
    const std::string kept = root.host("/kept");
    const std::string absent = root.host("/absent");
    // Redirect, tee and append are tried on both files. The last two rows for the absent file add
    // a second filter, to show that a longer chain opens nothing either.
    const std::string filters[] = {
        "| redirect " + kept,
        "| tee " + kept,
        "| append " + kept,
        "| redirect " + absent,
        "| tee " + absent + " | count",
        "| repeat 1 3 | append " + absent,
    };
    for (const std::string &f : filters) {
        // Written anew for each filter, so that damage done by one row is not blamed on the next.
        root.write("/kept", "data\n");
        const std::string line = "show system internal kiv memory " + f;
        kiv_test::kivsh_result r = run_kivsh({"--explain", "-c", line});
        EXPECT_EQ(r.status, 0) << line << "\n" << describe(r);
        // The listing goes to standard output whatever the filters say: redirect does not swallow
        // it, count does not replace it with a number, and "repeat 1 3" does not print it three
        // times.
        EXPECT_EQ(r.out, "handler kiv_cli_show_memory\nnegation 0\n") << line;
        // Opening for a redirect would leave this empty, and an append would make it longer, so
        // equal content rules out both.
        EXPECT_EQ(root.read("/kept"), "data\n") << line;
        EXPECT_FALSE(std::filesystem::exists(absent)) << line;
    }
}

struct literal_case {
    // What follows --call: the handler's name first, then its tokens and, where wanted, --no.
    std::vector<std::string> args;
    const char *expected;
};

// --call goes round the command grammar and gives a handler a context that no typed line need
// produce. The tokens therefore have to arrive in the order written, with nothing sorted, merged
// or added.
TEST(KivshCall, LiteralTokensBuildTheContextAsWritten) {
    // A bare id is a keyword, "id#n" a number, and "id=text" a text; --no sets the negation and is
    // not a token. The first case keeps 49 before 8, although the typed command puts 8 first. The
    // last reads a hexadecimal number, keeps a blank without quotes, and passes the repeated 135
    // twice.
    const literal_case cases[] = {
        {{"kiv_cli_show_state", "22", "49=sup-2", "8"},
         "handler kiv_cli_show_state\nnegation 0\ntoken 22 keyword\ntoken 49 text \"sup-2\"\n"
         "token 8 keyword\n"},
        {{"kiv_cli_debug", "--no", "7#0", "1"},
         "handler kiv_cli_debug\nnegation 1\ntoken 7 number 0\ntoken 1 keyword\n"},
        {{"kiv_cli_run_kping", "146#0xffffffff", "135=a b", "135="},
         "handler kiv_cli_run_kping\nnegation 0\ntoken 146 number -1 (0xffffffff)\n"
         "token 135 text \"a b\"\ntoken 135 text \"\"\n"},
    };
    for (const literal_case &c : cases) {
        // --explain is added here so that the handlers are not run; the cases hold only what
        // differs.
        std::vector<std::string> args{"--explain", "--call"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        kiv_test::kivsh_result r = run_kivsh(args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.expected) << describe(r);
    }
}

// These runs have no --explain, so the refusal has to come from reading the arguments. A name that
// got through would be called for real.
TEST(KivshCall, RefusesHelpersAndMalformedTokens) {
    // The last three name a real handler and fail on the token alone: a letter after the id, a
    // number beyond the 4294967295 that 32 bits hold, and a word that starts with a dash but is no
    // option.
    const std::vector<std::vector<std::string>> refused = {
        {"--call", "kiv_cli_set_value"}, // a helper: it takes no context
        {"--call", "printf"},            // not the library's at all
        {"--call", "kiv_cli_show_state", "49x"},
        {"--call", "kiv_cli_show_state", "41#99999999999"},
        {"--call", "kiv_cli_show_state", "-3"},
    };
    for (const auto &args : refused) {
        kiv_test::kivsh_result r = run_kivsh(args);
        // Status 2 stands for arguments that were refused, as for a root that is no device; a
        // command that runs and fails gives 1.
        EXPECT_EQ(r.status, 2) << args.back() << "\n" << describe(r);
        EXPECT_EQ(r.out, "");
        // Only the presence of a message is required, so its wording can change without touching
        // this test.
        EXPECT_NE(r.err, "");
    }
}

} // namespace
