// Splitting a command line into words and matching them against the grammar. The
// same walk serves running a command, "?" help and TAB completion.
#pragma once

#include "kivsh/grammar.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivsh {

inline constexpr std::size_t max_line_length = 4095;
inline constexpr std::size_t max_tokens = 255;

struct word {
    std::string text; // unquoted
    std::size_t pos;  // byte offset in the line
    bool quoted;
};

// A line split into the command, its output filters and a help request.
struct split_line {
    std::vector<word> command;
    std::vector<std::vector<word>> filters; // each: filter word, then its regex words
    std::vector<std::size_t> pipe_pos;      // where each "|" stands
    bool help = false;                      // an unquoted "?" ends the line
    bool help_partial = false;              // "?" right after a word: complete that word
    bool comment = false;                   // nothing but a comment or blanks
};

// Where a line is wrong; `message` is the whole "% ..." line.
struct line_error {
    std::size_t pos;
    bool caret; // whether `pos` is worth marking under the line
    std::string message;
};

// Splits `line`; fails on an unterminated quote, a control character, a byte above 0x7f
// outside quotes, or a line longer than max_line_length.
std::optional<line_error> split(const std::string &line, split_line &out);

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
    const row *pending = nullptr;     // a keyword whose argument has not come yet
    bool negated = false;
    const end_spec *end = nullptr; // complete only
    std::vector<matched_token> tokens;
};

match_result match_words(const table &root, std::span<const word> words);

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
std::vector<help_entry> help_after(const table &root, std::span<const word> words,
                                   const std::string *partial, std::optional<line_error> &error,
                                   std::size_t line_end);
std::vector<help_entry> filter_help(const std::string *partial);

// Words that TAB may complete `partial` to, after `words`.
std::vector<std::string> completions(const table &root, std::span<const word> words,
                                     const std::string &partial);

// Parses a number as the grammar accepts it: decimal with an optional "-", or 0x hex.
std::optional<int64_t> parse_number(const std::string &text);

} // namespace kivsh
