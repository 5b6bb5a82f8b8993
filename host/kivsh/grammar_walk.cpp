// SPDX-License-Identifier: Apache-2.0
#include "kivsh/grammar_walk.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kivsh {
namespace {

using reach_map = std::map<const table *, uint8_t>;

void collect_tables(const table *t, std::set<const table *> &seen) {
    while (t != nullptr && seen.insert(t).second) {
        for (const row &r : t->rows) {
            collect_tables(r.next, seen);
        }
        t = t->also;
    }
}

uint8_t row_mask(const row &r, const reach_map &reach) {
    if (r.next == nullptr) {
        return 0;
    }
    uint8_t next = reach.at(r.next);
    if (r.negate) {
        return (next & no_form) != 0 ? plain_form : 0;
    }
    return next;
}

// Forms that the rows offered at `t` can reach: its own and those of its "also" chain,
// whose ends are not this table's (a "no" form may end at the other table, not here).
uint8_t offered_rows_mask(const table *t, const reach_map &reach) {
    uint8_t mask = 0;
    for (std::size_t chained = 0; t != nullptr && chained < 16; t = t->also, ++chained) {
        for (const row &r : t->rows) {
            mask |= row_mask(r, reach);
        }
    }
    return mask;
}

// Forms whose ends each table can reach, solved over the whole graph (it has cycles).
reach_map solve_reach(const table &root) {
    std::set<const table *> tables;
    collect_tables(&root, tables);
    reach_map reach;
    for (const table *t : tables) {
        reach[t] = t->end != nullptr ? t->end->allowed : 0;
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (const table *t : tables) {
            const uint8_t mask = reach[t] | offered_rows_mask(t, reach);
            if (mask != reach[t]) {
                reach[t] = mask;
                changed = true;
            }
        }
    }
    return reach;
}

} // namespace

reachability::reachability(const table &root) : forms_(solve_reach(root)) {}

bool reachability::table_reaches(const table &t, forms form) const {
    auto found = forms_.find(&t);
    return found != forms_.end() && (found->second & form) != 0;
}

bool reachability::row_reaches(const row &r, forms form) const {
    if (r.next == nullptr) {
        return false;
    }
    if (r.negate) {
        return form == plain_form && table_reaches(*r.next, no_form);
    }
    return table_reaches(*r.next, form);
}

namespace {

constexpr std::size_t max_also_chain = 16;

} // namespace

grammar::grammar(const table &top) : root_(top), reach_(top) {
    index_of(&top, false);
}

std::size_t grammar::index_of(const table *t, bool negated) const {
    auto [found, added] = index_.try_emplace({t, negated}, positions_.size());
    if (added) {
        position &p = positions_.emplace_back();
        p.at = t;
        p.negated = negated;
    }
    return found->second;
}

const position &grammar::at(std::size_t index) const {
    position &p = positions_[index];
    if (!p.solved) {
        solve(p);
    }
    return p;
}

// The rows of one position, as they are offered there: one "no" is enough, and a row
// must still lead to an end of the current form.
void grammar::solve(position &p) const {
    const forms form = p.negated ? no_form : plain_form;
    // A looping "also" chain is a fault that the grammar check names; here it only ends.
    std::size_t chained = 0;
    for (const table *t = p.at; t != nullptr && chained < max_also_chain; t = t->also, ++chained) {
        for (const row &r : t->rows) {
            if ((r.negate && p.negated) || !reach_.row_reaches(r, form)) {
                continue;
            }
            p.rows.push_back(&r);
        }
    }
    for (const row *r : p.rows) {
        const std::size_t next = index_of(r->next, p.negated || r->negate);
        if (r->word != nullptr) {
            const std::string_view word(r->word);
            p.longest_keyword = std::max(p.longest_keyword, word.size());
            p.keywords.push_back({word, r, next});
        } else if (p.argument == nullptr) {
            p.argument = r;
            p.argument_next = next;
        }
    }
    std::stable_sort(
        p.keywords.begin(), p.keywords.end(),
        [](const position::keyword &a, const position::keyword &b) { return a.word < b.word; });
    p.solved = true;
}

} // namespace kivsh
