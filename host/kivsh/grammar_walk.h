// SPDX-License-Identifier: Apache-2.0
// A grammar as the matcher walks it: which forms of a command (plain, "no") each table
// and row can still end in, and the positions of the walk that follow from it, solved
// once for a grammar and read by the matcher at every word.
#pragma once

#include "kivsh/grammar.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivsh {

class reachability {
  public:
    explicit reachability(const table &root);
    bool table_reaches(const table &t, forms form) const;
    bool row_reaches(const row &r, forms form) const;

  private:
    std::map<const table *, uint8_t> forms_; // every table of the grammar
};

// One place of the walk: a table, in the plain or the "no" form, with the rows that may
// be typed there. Matching a word then reads these arrays instead of walking the tables.
struct position {
    struct keyword {
        std::string_view word; // as the grammar spells it: lower case, as its check requires
        const row *r;
        std::size_t next; // the position after the keyword (after its argument, if any)
    };
    const table *at = nullptr;
    bool negated = false;
    bool solved = false;             // the rest is filled in when a walk first comes here
    std::vector<const row *> rows;   // offered here, "also" chain included, in grammar order
    std::vector<keyword> keywords;   // the keyword rows, by word (rows' order among equals)
    const row *argument = nullptr;   // the first bare argument, if any
    std::size_t argument_next = 0;   // the position after it
    std::size_t longest_keyword = 0; // a longer typed word names none
};

// A grammar as the matcher walks it: its root, what each row can still reach, and the
// positions that walks from the root come to, each solved once, when first reached (a
// run of one command solves a handful of them).
class grammar {
  public:
    explicit grammar(const table &top);
    grammar(const grammar &) = delete;
    grammar &operator=(const grammar &) = delete;

    const table &root() const { return root_; }
    const reachability &reach() const { return reach_; }

    static constexpr std::size_t start = 0; // the root in the plain form
    // The position at `index` (start, or one that a position names), solved.
    const position &at(std::size_t index) const;
    // Its table, without solving it.
    const table &table_at(std::size_t index) const { return *positions_[index].at; }

  private:
    std::size_t index_of(const table *t, bool negated) const;
    void solve(position &p) const;

    const table &root_;
    reachability reach_;
    // Grown while the walks go on; a deque keeps the positions in place as it grows.
    mutable std::deque<position> positions_;
    mutable std::map<std::pair<const table *, bool>, std::size_t> index_;
};

// The command grammar of kivsh, solved once.
const grammar &command_grammar();

} // namespace kivsh
