// SPDX-License-Identifier: Apache-2.0
// Matching the words of a command line against the grammar. The same walk serves
// running a command, "?" help and TAB completion.
#pragma once

#include "kivsh/grammar.h"
#include "kivsh/grammar_walk.h"
#include "kivsh/line_split.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivsh {

inline constexpr std::size_t max_tokens = 255;

struct matched_token {
    uint32_t id;
    emit kind;
    std::string text;   // emit::text
    int32_t number = 0; // emit::number, as a 32-bit word
    bool front = false;
};

struct match_result {
    enum outcome { complete, incomplete, invalid, ambiguous, too_many } result = incomplete;
    std::size_t error_word = 0;       // index of the offending word (invalid, ambiguous, too_many)
    std::vector<std::string> choices; // the words an ambiguous word could be
    const table *at = nullptr;        // where the walk stands after the last word
    std::size_t position = 0;         // the same, as one of the grammar's positions
    const row *pending = nullptr;     // a keyword whose argument has not come yet
    bool negated = false;
    const end_spec *end = nullptr; // complete only
    std::vector<matched_token> tokens;
    // The option rows taken so far that claim groups (row.claims), and the node keyword.
    std::vector<const row *> claimed;
    const row *node_keyword = nullptr;
    std::string reason; // why the word at error_word is refused, when the grammar says
};

// Why `r` may not come after what `m` has taken: empty when it may.
std::string conflict_of(const row &r, const match_result &m);

match_result match_words(const grammar &g, std::span<const word> words);

// The error line for a failed match (caret position taken from the words).
line_error describe_failure(const match_result &m, std::span<const word> words,
                            std::size_t line_end);

// One line of "?" help: the word or argument, its description.
struct help_entry {
    std::string word;
    std::string help;
};

// What may follow `words`; `partial` filters keywords by prefix when the "?" touches
// a word. Empty with `error` set when the words before do not match.
std::vector<help_entry> help_after(const grammar &g, std::span<const word> words,
                                   const std::string *partial, std::optional<line_error> &error,
                                   std::size_t line_end);
std::vector<help_entry> filter_help(const std::string *partial);

// Words that TAB may complete `partial` to, after `words`.
std::vector<std::string> completions(const grammar &g, std::span<const word> words,
                                     const std::string &partial);

// What every one of `words` (not empty) begins with: how far TAB completes them.
std::string common_prefix(const std::vector<std::string> &words);

// Parses a number as the grammar accepts it: decimal with an optional "-", or 0x hex.
std::optional<int64_t> parse_number(const std::string &text);

} // namespace kivsh
