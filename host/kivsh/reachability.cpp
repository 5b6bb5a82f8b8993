/*
 * Computes which forms the paths from each table of a grammar can end in, as a bit mask per table.
 * The constructor gathers the tables and raises their masks until none changes; the queries then
 * only read that map.
 */
#include "kivsh/reachability.h"

#include <set>

namespace kivsh {
namespace {

using reach_map = std::map<const table *, uint8_t>;

void collect_tables(const table *t, std::set<const table *> &seen) {
    // A table already seen fails the insert, which ends the walk on a cycle.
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
    // Only no_form ends count past a negating row, handed back as plain_form: a next mask of
    // plain_form alone gives 0.
    if (r.negate) {
        return (next & no_form) != 0 ? plain_form : 0;
    }
    return next;
}

// Forms whose ends each table can reach, solved over the whole graph (it has cycles).
reach_map solve_reach(const table &root) {
    std::set<const table *> tables;
    collect_tables(&root, tables);
    reach_map reach;
    for (const table *t : tables) {
        reach[t] = t->end != nullptr ? t->end->allowed : 0;
    }
    // Masks only gain bits, so this ends; a cycle may need several passes.
    for (bool changed = true; changed;) {
        changed = false;
        for (const table *t : tables) {
            uint8_t mask = reach[t];
            for (const row &r : t->rows) {
                mask |= row_mask(r, reach);
            }
            if (t->also != nullptr) {
                mask |= reach[t->also];
            }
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
    // A table outside the solved graph reaches nothing.
    auto found = forms_.find(&t);
    return found != forms_.end() && (found->second & form) != 0;
}

bool reachability::row_reaches(const row &r, forms form) const {
    if (r.next == nullptr) {
        return false;
    }
    // Must agree with row_mask.
    if (r.negate) {
        return form == plain_form && table_reaches(*r.next, no_form);
    }
    return table_reaches(*r.next, form);
}

} // namespace kivsh
