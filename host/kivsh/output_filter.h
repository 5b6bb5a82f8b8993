// SPDX-License-Identifier: Apache-2.0
// What may follow "|" on a command line: filters of the output (include, exclude, begin,
// count, head, last), files that take it besides or instead of the screen (tee, redirect, append),
// and how the command runs (no-more, repeat). The filters apply to everything that a
// command writes to standard output, the programs that it starts included, in order.
#pragma once

#include "frame/unique_fd.h"
#include "kivsh/matcher.h"
#include "kivsh/pattern.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivsh {

using kiv::frame::unique_fd;

// "| repeat SECONDS [COUNT]": the command runs again every SECONDS, COUNT times in all
// (0: until Ctrl-C).
struct repeat_request {
    int seconds = 0;
    long count = 0;
};

class filter_chain {
  public:
    filter_chain() = default;
    filter_chain(const filter_chain &) = delete;
    filter_chain &operator=(const filter_chain &) = delete;
    ~filter_chain();

    // Reads the filters of a split line; the error names the place. Nothing is opened.
    std::optional<line_error> parse(const split_line &line, std::size_t line_end);
    // Opens the files of tee, redirect and append, once the whole line is sound: a file
    // that cannot be written refuses the line before the command runs.
    std::optional<line_error> open_files();
    // Whether any step looks at the lines (no-more and repeat do not).
    bool empty() const { return steps_.empty(); }
    // Whether anything reaches the screen (redirect and append take every line).
    bool reaches_screen() const;
    bool no_more() const { return no_more_; }
    std::optional<repeat_request> repeat() const { return repeat_; }

    // One line (without its newline) through the steps; what comes out for the screen
    // is added to `screen`, newline included. Stateful for begin and count.
    void feed(const std::string &line, std::string &screen);
    // After the last line: the count, through the steps after it.
    void finish(std::string &screen);
    // Whether no line that may still come can change what the steps give: a head has its
    // lines, and nothing before it keeps or writes the lines that it drops.
    bool has_enough() const;
    // Whether the output stopped early, once the steps had what they wanted: the program
    // that wrote it was stopped by its closed pipe, as under a shell's "| head".
    bool cut_short() const { return cut_short_; }
    void note_cut_short() { cut_short_ = true; }
    // The line that reports a failed file write, or "".
    const std::string &write_error() const { return write_error_; }

  private:
    enum class kind { include, exclude, begin, count, head, last, tee, redirect, append };
    struct step {
        kind what;
        pattern re;
        bool begun = false;
        long counted = 0;
        long limit = 0;               // head and last
        std::deque<std::string> kept; // last
        std::string file;
        unique_fd fd;
    };
    std::optional<line_error> parse_step(const std::vector<word> &words, std::size_t line_end,
                                         int64_t budget, std::unique_ptr<step> &out);
    void feed_from(std::size_t first, const std::string &line, std::string &screen);
    void write_file(step &s, const std::string &line);

    std::vector<std::unique_ptr<step>> steps_;
    bool no_more_ = false;
    std::optional<repeat_request> repeat_;
    std::string write_error_;
    bool cut_short_ = false;
    std::size_t expansion_ = 0; // what the line's patterns expand to, so far
};

// How the screen is paged: lines of a page, 0 for no paging.
struct paging {
    std::size_t page_lines = 0;
    std::size_t columns = 80;
};

// While it lives, standard output goes through `chain` and the pager (into a pipe that
// a thread reads), in order; its destructor flushes, restores standard output and waits
// for the output to finish. With an empty chain and no paging the bytes pass as they
// come. A write to standard output that fails is noted (output_check.h) and the rest is
// read and dropped, so that the command still ends.
class filtered_output {
  public:
    filtered_output(filter_chain &chain, paging pages);
    filtered_output(const filtered_output &) = delete;
    filtered_output &operator=(const filtered_output &) = delete;
    ~filtered_output();
    bool active() const { return saved_stdout_.valid(); }

  private:
    void pump();
    void put(const char *data, std::size_t size);
    void show(const std::string &text);
    void show_line(const std::string &line);
    bool more_prompt();
    void stop_writers();

    filter_chain &chain_;
    paging pages_;
    std::size_t rows_shown_ = 0;
    bool discarding_ = false;
    std::mutex restoring_; // the thread points standard output elsewhere only before this
    bool restored_ = false;
    unique_fd read_end_;
    unique_fd saved_stdout_;
    unique_fd wake_read_;
    unique_fd wake_write_;
    std::thread thread_;
};

// One key from the terminal, without echo and without the terminal's signals (Ctrl-C
// comes as its byte); -1 when there is no terminal to ask.
int read_terminal_key();

// "[confirm]" after the question, answered by one key: enter or y goes on, any other
// key does not.
bool confirmed(const std::string &question);

// Writes all of `data` to `fd`; false on a write error.
bool write_all(int fd, const char *data, std::size_t size);

} // namespace kivsh
