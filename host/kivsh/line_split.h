// SPDX-License-Identifier: Apache-2.0
// Splitting a command line into the words of the command, its output filters after
// "|" and a help request, with the place of each word for the caret of an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kivsh {

inline constexpr std::size_t max_line_length = 4095;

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
    bool help = false;                      // a "?" that asks for help ends the line
    bool help_partial = false;              // "?" right after a word: complete that word
    bool comment = false;                   // nothing but a comment or blanks
};

// Where a line is wrong; `message` is the whole "% ..." line.
struct line_error {
    std::size_t pos;
    bool caret; // whether `pos` is worth marking under the line
    std::string message;
};

// What "?" is in a line. Typed at the prompt it asks for help, except inside quotes and
// in the pattern of "| include", "| exclude" and "| begin" once the pattern has begun
// (a pattern cannot start with "?", so "| include ?" still lists what it takes). In a
// line from -c or a script it is an ordinary character everywhere.
enum class question_mark { help, text };

// Splits `line`; fails on an unterminated quote, a control character, a byte above 0x7f
// outside quotes, or a line longer than max_line_length.
std::optional<line_error> split(const std::string &line, split_line &out,
                                question_mark question = question_mark::help);

} // namespace kivsh
