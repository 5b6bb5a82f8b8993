// SPDX-License-Identifier: Apache-2.0
// Reading command lines: with line editing, history, TAB completion and "?" help when
// kivsh talks to a terminal (libedit), else plain lines from a stream.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kivsh {

// What the shell offers the line editor.
class line_assist {
  public:
    virtual ~line_assist() = default;
    // The text that "?" prints for the line up to the cursor; `prompt_width` places
    // the caret of an error under the line.
    virtual std::string help(const std::string &before_cursor, std::size_t prompt_width) = 0;
    // Words that the word before the cursor may complete to; `partial` gets that word.
    virtual std::vector<std::string> complete(const std::string &before_cursor,
                                              std::string &partial) = 0;
};

// What TAB does to a line: the text it adds at the cursor (the rest of the one word it
// completes to, or the part that all the candidates share), or else the list of the
// candidates to show under the line. Both empty: nothing completes, the terminal beeps.
struct tab_outcome {
    std::string insert;
    std::string listing; // with its own newlines, from the line's end to the next line
};
tab_outcome press_tab(line_assist &assist, const std::string &before_cursor);
// Whether a "?" typed after `before_cursor` is a character of the line rather than a
// request for help (inside quotes, or in a pattern that has begun).
bool question_mark_is_text(const std::string &before_cursor);

struct read_result {
    // too_long: the line passed max_line_length characters; the rest of it is skipped
    // at the next read, unread into memory.
    enum status { line, end_of_input, interrupted, too_long } what;
    std::string text;
};

class line_reader {
  public:
    virtual ~line_reader() = default;
    virtual read_result read(const std::string &prompt) = 0;
    // Keeps an entered line in the history.
    virtual void remember(const std::string &) {}
    // The history, oldest first.
    virtual std::vector<std::string> kept_lines() const { return {}; }
};

// Line editing on the terminal, from the line editor module; null when the module is
// not there (a build without libedit) or cannot be loaded.
std::unique_ptr<line_reader> make_editing_reader(line_assist &assist,
                                                 const std::string &history_file);
// Plain lines from `in`; `prompt` shows the prompt (a terminal without an editor).
std::unique_ptr<line_reader> make_plain_reader(std::FILE *in, bool prompt);

} // namespace kivsh
