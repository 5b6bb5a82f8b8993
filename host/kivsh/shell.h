// SPDX-License-Identifier: Apache-2.0
// Running command lines: matching, error lines with their caret, output filters,
// --explain, the handler call and what its status means.
#pragma once

#include "kivsh/command_context.h"
#include "kivsh/grammar.h"
#include "kivsh/grammar_walk.h"
#include "kivsh/interrupt_watch.h"
#include "kivsh/library.h"
#include "kivsh/line_reader.h"
#include "kivsh/line_split.h"
#include "kivsh/signals.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace kivsh {

class filter_chain;
struct repeat_request;

enum class line_mode {
    interactive, // the typed line is on the screen after the prompt
    script,      // lines from standard input
    single,      // -c
};

struct shell_settings {
    bool explain = false;
    bool assume_yes = false; // --yes: no [confirm] question
    call_options call;
    std::time_t (*clock)() = nullptr; // the time of "| repeat" headers; null: the clock
    // Set when the device's state cannot be used: the line that each command that would
    // reach the device prints instead of running.
    std::string device_problem;
};

class shell : public line_assist {
  public:
    // `library` may be null when only --explain is asked for.
    shell(const grammar &commands, const handler_library *library, shell_settings settings);
    ~shell() override;
    shell(const shell &) = delete;
    shell &operator=(const shell &) = delete;

    // output_lost: standard output could not be written (said in one line); reader_gone:
    // its reader stopped reading. Either ends the run.
    enum class outcome { ok, failed, rejected, leave, interrupted, output_lost, reader_gone };
    outcome run_line(const std::string &line, line_mode mode, std::size_t line_number,
                     std::size_t prompt_width);

    // A line from standard input that passed max_line_length characters, refused unread.
    outcome refuse_long_line(line_mode mode, std::size_t line_number);

    // Whether the line leaves kivsh ("exit", "quit"): such lines are not kept in history.
    bool leaves(const std::string &line) const;
    // The lines come from a file that holds them all: kivsh never waits for the next, and
    // nothing waits for what it prints to give it one. Ctrl-Z then suspends nothing for
    // the rest of the run (what each command would do on its own, without switching the
    // signal at every command); and output to a file or pipe of its own, not standard
    // error's, is written in whole buffers rather than at the end of every command.
    void run_from_file();
    // Where typed lines are kept and "show history" finds them; none outside a session.
    void attach(line_reader &reader) { reader_ = &reader; }
    // Keeps a typed line in the history, unless it is blank or leaves kivsh.
    void keep_in_history(const std::string &line);

    std::string help(const std::string &before_cursor, std::size_t prompt_width) override;
    std::vector<std::string> complete(const std::string &before_cursor,
                                      std::string &partial) override;

  private:
    outcome run_checked_line(const std::string &line, line_mode mode, std::size_t line_number,
                             std::size_t prompt_width);
    outcome run_once(const match_result &m, filter_chain &chain, line_mode mode);
    outcome run_repeated(const match_result &m, const split_line &split, std::size_t line_end,
                         repeat_request repeat, line_mode mode, filter_chain &first);
    std::string repeat_header(const repeat_request &repeat, long run) const;
    int handler_call(handler_fn handler, const match_result &m);
    int run_builtin(const match_result &m);
    bool output_due(); // whether the output of a command that ended is written now

    const grammar &commands_;
    const handler_library *library_;
    shell_settings settings_;
    line_reader *reader_ = nullptr;
    std::optional<std::size_t> terminal_length_; // "terminal length N"
    interrupt_watch interrupts_;
    bool input_is_terminal_;                 // standard input stays what it is
    std::unique_ptr<no_suspend> steady_run_; // set by run_from_file
    bool batched_ = false;                   // output written in whole buffers
    std::time_t last_write_ = 0;             // when batched output was last written
    bool tunables_unsure_ = true; // the queue tunables may differ from what the tree shows
    split_line split_;            // the words of the line that runs, their room kept for the next
};

} // namespace kivsh
