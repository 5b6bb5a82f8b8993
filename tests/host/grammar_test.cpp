// SPDX-License-Identifier: Apache-2.0
// The grammar's load-time check: the shipped grammar passes, and each kind of fault in
// a table is named.
#include "kivsh/grammar.h"
#include "kivsh/shell.h"

#include "kivsh/matcher.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>
#include <kiv/tokens.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <string>
#include <vector>

namespace {

using namespace kivsh;

// Runs the grammar checker over small tables with a fault built in and over the real command
// grammar, then tests how statuses, typed words and TAB completions are judged. The tables are
// built from the bottom up: handler specs, ends that point to a handler, leaves that hold an end,
// and rows that lead to a leaf. They are linked by address, so each piece has to outlive the
// checks that walk it. check_grammar gives its findings as text, which the tests search for a
// phrase or compare whole. One test also holds the handler table against the library's version
// script, read from disk.
const handler_spec fixture_handlers[] = {
    {"kiv_cli_show_memory", handler_id::show_memory, status_rule::zero_ok},
    {"kiv_cli_show_trace", handler_id::show_trace, status_rule::zero_ok}};
// Kept out of fixture_handlers on purpose: a table that ends here calls a handler the checker is
// not given.
const handler_spec stranger_handler{"kiv_cli_no_such", handler_id::show_memory,
                                    status_rule::zero_ok};

const end_spec memory_end{&fixture_handlers[0], plain_form, builtin::none};
const end_spec stranger_end{&stranger_handler, plain_form, builtin::none};
const table memory_leaf{"memory leaf", {}, &memory_end};
const table stranger_leaf{"stranger leaf", {}, &stranger_end};
// Has neither rows nor an end, so a command that gets here can neither go on nor finish.
const table dead_end{"dead end", {}};

// Both rows lead to a sound leaf and differ only in help text, so the repeated word is the one
// thing wrong.
const row duplicate_rows[] = {
    {"memory", "one", emit::none, 0, &memory_leaf},
    {"memory", "two", emit::none, 0, &memory_leaf},
};
const table duplicate_words{"duplicate", duplicate_rows};

// A row without a keyword, which takes whatever text is typed. It keeps the address of `next`, so
// pass a table that lives as long as the row, never a temporary.
row bare_text(const table &next) {
    row r{nullptr, "a name", emit::text, KIV_TOK_NODE_NAME, &next};
    r.arg_name = "NAME";
    return r;
}
// Typing "memory" here could mean the keyword or a name, which is the clash the checker has to
// report.
const row name_and_keyword_rows[] = {
    bare_text(memory_leaf),
    {"memory", "memory", emit::none, 0, &memory_leaf},
};
const table name_and_keyword{"name and keyword", name_and_keyword_rows};

const row stranger_rows[] = {{"x", "a command", emit::none, 0, &stranger_leaf}};
const table stranger{"stranger", stranger_rows};

// The sound row next to the dead one shows that a single good path does not hide the fault. The
// message names the inner table, 'dead end', not this one.
const row dead_rows[] = {
    {"ok", "fine", emit::none, 0, &memory_leaf},
    {"dead", "leads to no end", emit::none, 0, &dead_end},
};
const table dead{"dead", dead_rows};

// The smallest value, 10, lies above the largest, 1, so no number could ever be accepted.
row bad_range() {
    row r{"n", "a number", emit::number, 5, &memory_leaf};
    r.min = 10;
    r.max = 1;
    return r;
}
const row range_rows[] = {bad_range()};
const table bad_range_table{"bad range", range_rows};

const row upper_rows[] = {{"Memory", "capital", emit::none, 0, &memory_leaf}};
const table upper{"upper", upper_rows};

// True when one of the faults contains `part`. Further faults do not matter, so a case still
// passes if its table breaks a second rule.
bool mentions(const std::vector<std::string> &faults, const std::string &part) {
    for (const std::string &fault : faults) {
        if (fault.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string> &faults) {
    std::string out;
    for (const std::string &f : faults) {
        out += f + "\n";
    }
    return out;
}

// Checks in both directions: the tables must be sound, and with `true` a handler that no command
// reaches is a fault too.
TEST(KivshGrammar, TheShippedGrammarIsSoundAndCallsEveryHandler) {
    std::vector<std::string> faults = check_grammar(command_root(), handlers(), true);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(KivshGrammar, EachFaultOfATableIsNamed) {
    struct fault_case {
        const table *root;
        const char *named;
    };
    const fault_case cases[] = {
        {&duplicate_words, "the word 'memory' is offered twice"},
        {&name_and_keyword, "a bare text argument cannot share its place with keywords"},
        {&stranger, "'kiv_cli_no_such' is not an exported handler"},
        {&dead, "table 'dead end': no command can end from here"},
        {&bad_range_table, "number range does not fit"},
        {&upper, "keyword must be lower case"},
    };
    for (const fault_case &c : cases) {
        // The unused-handler check stays off here, since these tables never call
        // kiv_cli_show_trace and that is not the fault under test.
        std::vector<std::string> faults = check_grammar(*c.root, fixture_handlers, false);
        EXPECT_TRUE(mentions(faults, c.named)) << c.named << "\n got:\n" << joined(faults);
    }
}

TEST(KivshGrammar, AHandlerThatNoCommandCallsIsNamed) {
    const row rows[] = {{"memory", "memory", emit::none, 0, &memory_leaf}};
    static const table only_memory{"only memory", rows};
    std::vector<std::string> faults = check_grammar(only_memory, fixture_handlers, true);
    // Compared whole, not searched: the one uncalled handler must be the only fault, and
    // kiv_cli_show_memory must not be named.
    EXPECT_EQ(joined(faults), "no command calls kiv_cli_show_trace\n");
}

TEST(KivshStatus, EachRuleReadsTheHandlersStatus) {
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields match the table columns
    struct status_case {
        status_rule rule;
        int status;
        bool success;
    };
    // 256 is there because its low byte is zero: a rule that looked only at that byte, as an exit
    // status does, would take it for success. The one_ok rows turn the usual sense round, with 1
    // as success and 0 as failure.
    const status_case cases[] = {
        {status_rule::zero_ok, 0, true},    {status_rule::zero_ok, 1, false},
        {status_rule::zero_ok, 256, false}, {status_rule::zero_ok, -1, false},
        {status_rule::nonneg_ok, 31, true}, {status_rule::nonneg_ok, -1, false},
        {status_rule::one_ok, 1, true},     {status_rule::one_ok, 0, false},
    };
    for (const status_case &c : cases) {
        EXPECT_EQ(status_success(c.rule, c.status), c.success)
            << "rule " << static_cast<int>(c.rule) << " status " << c.status;
    }
}

TEST(KivshStatus, HandlersAreFoundByTheirExportedNames) {
    // The assertion stops the test on a null result, before the next line reads through the
    // pointer.
    ASSERT_NE(handler_named("kiv_cli_run_kping"), nullptr);
    EXPECT_EQ(handler_named("kiv_cli_run_kping")->rule, status_rule::one_ok);
    ASSERT_NE(handler_named("kiv_cli_buf_drop_msg"), nullptr);
    EXPECT_EQ(handler_named("kiv_cli_buf_drop_msg")->rule, status_rule::nonneg_ok);
    EXPECT_EQ(handler_named("kiv_cli_show_trace")->rule, status_rule::zero_ok);
    EXPECT_EQ(handler_named("kping_server_do_action"), nullptr); // a helper, not a handler
}

// The export names that the version script lists.
std::set<std::string> exported_names() {
    std::ifstream in(KIV_VERSION_SCRIPT);
    std::set<std::string> names;
    std::string line;
    bool global = false;
    while (std::getline(in, line)) {
        // Without a comment on the line, find gives npos and substr keeps the whole line.
        std::string text = line.substr(0, line.find("/*"));
        // On a blank line find_first_not_of gives npos; the min cuts that to the text's length, so
        // the line simply becomes empty.
        text.erase(0, std::min(text.size(), text.find_first_not_of(" \t")));
        if (text.rfind("global:", 0) == 0) {
            global = true;
        } else if (text.rfind("local:", 0) == 0) {
            global = false;
        } else if (global && !text.empty() && text.back() == ';') {
            // Takes one name per line, with the semicolon last: "    kiv_cli_show_trace;" under
            // "global:" gives "kiv_cli_show_trace". Lines under "local:" are passed over.
            names.insert(text.substr(0, text.size() - 1));
        }
    }
    return names;
}

TEST(KivshHandlers, TheTableHoldsEveryExportThatTakesTheParseContext) {
    const std::set<std::string> exported = exported_names();
    // A script that cannot be opened also gives an empty set; stopping here reports that once
    // instead of once per handler.
    ASSERT_FALSE(exported.empty()) << "no names read from " << KIV_VERSION_SCRIPT;
    std::set<std::string> in_table;
    for (const handler_spec &h : handlers()) {
        in_table.insert(h.name);
        EXPECT_EQ(exported.count(h.name), 1u) << h.name << " is not exported by the library";
    }
    // The exports with arguments of their own, which no command calls.
    const std::set<std::string> helpers = {"get_lnode_id_from_node_name", "kiv_cli_set_value",
                                           "kiv_cli_print_proc_entry",    "kiv_cli_collect_set",
                                           "kiv_cli_collect_print",       "kping_server_do_action"};
    for (const std::string &name : exported) {
        // The sum must be exactly 1: 0 means a new export that nobody has sorted, 2 means a name
        // listed on both sides.
        EXPECT_EQ(in_table.count(name) + helpers.count(name), 1u)
            << name << ": exported, so it is either a handler in kivsh's table or a helper";
    }
}

TEST(KivshGrammar, KeywordsMatchInAnyCaseAndNodeNamesAsTheLibraryTakesThem) {
    struct case_test {
        std::vector<std::string> words;
        match_result::outcome result;
    };
    // "Cur" shows that a keyword may be shortened as well as written in any case. Node names get
    // no such freedom: "SUP-3" fails on its case and "sup-03" on its leading zero.
    const case_test cases[] = {
        {{"SHOW", "System", "INT", "kiv", "MEMORY"}, match_result::complete},
        {{"show", "system", "internal", "kiv", "State", "Cur", "node", "sup-3"},
         match_result::complete},
        {{"show", "system", "internal", "kiv", "state", "current", "node", "SUP-3"},
         match_result::invalid},
        {{"show", "system", "internal", "kiv", "state", "current", "node", "sup-03"},
         match_result::invalid},
    };
    for (const case_test &c : cases) {
        std::vector<word> words;
        for (const std::string &text : c.words) {
            words.push_back(word{text, 0, false});
        }
        EXPECT_EQ(match_words(command_grammar(), words).result, c.result) << c.words.back();
    }
}

TEST(KivshGrammar, TabOffersTheFilesOfTheDevicesBootflash) {
    kiv_test::temp_root root;
    root.write("/bootflash/trx_sap5.fil", "x\n");
    root.write("/bootflash/trace_all.fil", "x\n");
    root.write("/bootflash/other.txt", "x\n");
    root.make_dir("/bootflash/folder");
    ::setenv("KIV_SYSROOT", root.dir().c_str(), 1);
    // Only the finished words go in here; the word still being typed is passed apart, as the
    // prefix to complete.
    const std::vector<word> words = {{"kiv", 0, false}, {"filter", 0, false}, {"file", 0, false}};
    // The files were written in another order, so this also pins down that the choices come
    // sorted.
    EXPECT_EQ(completions(command_grammar(), words, "tr"),
              (std::vector<std::string>{"trace_all.fil", "trx_sap5.fil"}));
    EXPECT_EQ(completions(command_grammar(), words, ""),
              (std::vector<std::string>{"other.txt", "trace_all.fil", "trx_sap5.fil"}))
        << "files only, no folders";
    ::unsetenv("KIV_SYSROOT");
}

} // namespace
