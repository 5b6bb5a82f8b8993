// SPDX-License-Identifier: Apache-2.0
// The grammar's own checks.
#include "kivsh/grammar.h"
#include "kivsh/grammar_walk.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kivsh {
namespace {

// Gathers the tables that can be reached from a root, checks each as a place on the command line,
// and returns the faults as text. check_grammar collects the tables and solves reachability first,
// then runs check_position on each table, which runs check_row on the rows offered there. The
// helpers append to one shared list and go on after a fault, so a single run can report many. A
// row in an "also" table is checked again for each table whose chain offers it, so one bad row may
// appear under several table names.
constexpr int64_t word_min = -2147483648LL;
// Signed minimum to unsigned maximum, so a row may give its range either way: -1 and 4294967295
// both pass, though as 32-bit words they are the same.
constexpr int64_t word_max = 4294967295LL;

// The set is also the stop condition: a table already in it is not entered again, so cycles
// through `next` or `also` end. A null `next` adds nothing.
void collect_tables(const table *t, std::set<const table *> &seen) {
    while (t != nullptr && seen.insert(t).second) {
        for (const row &r : t->rows) {
            collect_tables(r.next, seen);
        }
        t = t->also;
    }
}

// Every row offered at the position of `t`, its "also" chain included.
std::vector<const row *> position_rows(const table &t, std::vector<std::string> &faults) {
    std::vector<const row *> rows;
    std::set<const table *> chain;
    for (const table *at = &t; at != nullptr; at = at->also) {
        // Rows gathered before the loop closes are kept, so they are still checked.
        if (!chain.insert(at).second) {
            faults.push_back(std::string("table '") + t.name + "': its 'also' chain loops");
            break;
        }
        for (const row &r : at->rows) {
            rows.push_back(&r);
        }
    }
    return rows;
}

bool keyword_spelling(const char *word) {
    // Demanding a letter first refuses the empty word and keeps "10" or "-1" from being a keyword,
    // which lets a bare number share a place with keywords. The cast matters because islower is
    // undefined for negative char values.
    if (word == nullptr || !std::islower(static_cast<unsigned char>(word[0]))) {
        return false;
    }
    for (const char *c = word; *c != '\0'; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (!std::islower(ch) && !std::isdigit(ch) && ch != '-' && ch != '_') {
            return false;
        }
    }
    return true;
}

void check_row(const table &t, const row &r, std::vector<std::string> &faults) {
    std::string where =
        std::string("table '") + t.name + "', row '" +
        (r.word != nullptr ? r.word : (r.arg_name != nullptr ? r.arg_name : "<arg>")) + "'";
    if (r.next == nullptr) {
        faults.push_back(where + ": leads nowhere");
    }
    if (r.help == nullptr || r.help[0] == '\0') {
        faults.push_back(where + ": has no help line");
    }
    if (r.word != nullptr && !keyword_spelling(r.word)) {
        faults.push_back(where + ": keyword must be lower case letters, digits, '-' or '_'");
    }
    if (r.word == nullptr && !r.has_arg()) {
        faults.push_back(where + ": a bare row must carry a number or a text");
    }
    if (r.emits == emit::number && (r.min > r.max || r.min < word_min || r.max > word_max)) {
        faults.push_back(where + ": number range does not fit a 32-bit word");
    }
    if (r.negate && r.emits != emit::none) {
        faults.push_back(where + ": the 'no' prefix carries no token");
    }
    if (r.front && r.emits == emit::none) {
        faults.push_back(where + ": only a token can be placed first");
    }
}

void check_position(const table &t, std::vector<std::string> &faults) {
    std::vector<const row *> rows = position_rows(t, faults);
    std::set<std::string> words;
    int bare_args = 0;
    bool bare_text = false;
    for (const row *r : rows) {
        check_row(t, *r, faults);
        if (r->word == nullptr) {
            ++bare_args;
            bare_text = bare_text || r->emits == emit::text;
        } else if (!words.insert(r->word).second) {
            faults.push_back(std::string("table '") + t.name + "': the word '" + r->word +
                             "' is offered twice");
        }
    }
    if (bare_args > 1) {
        faults.push_back(std::string("table '") + t.name + "': more than one bare argument");
    }
    if (bare_text && !words.empty()) {
        faults.push_back(std::string("table '") + t.name +
                         "': a bare text argument cannot share its place with keywords");
    }
    if (t.end != nullptr) {
        const end_spec &e = *t.end;
        // Both sides test for absence, so equality means that both are set or both are missing.
        if ((e.handler == nullptr) == (e.action == builtin::none)) {
            faults.push_back(std::string("table '") + t.name +
                             "': an end names either a handler or a builtin");
        }
        if ((e.allowed & both_forms) == 0) {
            faults.push_back(std::string("table '") + t.name + "': an end allows no form");
        }
    }
}

} // namespace

std::vector<std::string> check_grammar(const table &root, std::span<const handler_spec> handlers,
                                       bool require_all_handlers) {
    std::vector<std::string> faults;
    std::set<const table *> tables;
    collect_tables(&root, tables);
    const reachability reach(root);
    std::set<const handler_spec *> used;
    // The set is ordered by address, so the order of the faults may differ between builds.
    for (const table *t : tables) {
        check_position(*t, faults);
        if (t->end != nullptr && t->end->handler != nullptr) {
            const handler_spec *h = t->end->handler;
            // Membership goes by address: a copy of a spec with the same name is still reported.
            if (h < handlers.data() || h >= handlers.data() + handlers.size()) {
                faults.push_back(std::string("table '") + t->name + "': '" + h->name +
                                 "' is not an exported handler");
            }
            used.insert(h);
        }
        // One form is enough, so a table that serves only "no" commands passes.
        if (!reach.table_reaches(*t, plain_form) && !reach.table_reaches(*t, no_form)) {
            faults.push_back(std::string("table '") + t->name + "': no command can end from here");
        }
    }
    if (require_all_handlers) {
        for (const handler_spec &h : handlers) {
            if (used.count(&h) == 0) {
                faults.push_back(std::string("no command calls ") + h.name);
            }
        }
    }
    return faults;
}

} // namespace kivsh
