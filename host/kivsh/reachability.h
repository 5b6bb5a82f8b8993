// Which forms of a command (plain, "no") each table and row of a grammar can still
// end in: solved once for a grammar, read by the matcher at every word.
#pragma once

#include "kivsh/grammar.h"

#include <cstdint>
#include <map>

namespace kivsh {

class reachability {
  public:
    explicit reachability(const table &root);
    bool table_reaches(const table &t, forms form) const;
    bool row_reaches(const row &r, forms form) const;

  private:
    std::map<const table *, uint8_t> forms_; // every table of the grammar
};

// A grammar as the matcher walks it: its root, and what each row can still reach.
struct grammar {
    explicit grammar(const table &top) : root(top), reach(top) {}
    const table &root;
    reachability reach;
};

// The command grammar of kivsh, solved once.
const grammar &command_grammar();

} // namespace kivsh
