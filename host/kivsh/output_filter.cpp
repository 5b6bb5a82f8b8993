// SPDX-License-Identifier: Apache-2.0
#include "kivsh/output_filter.h"

#include "kivsh/bootflash.h"
#include "kivsh/messages.h"
#include "kivsh/output_check.h"
#include "kivsh/signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace kivsh {
namespace {

// How long the filter waits, once the command is over, for programs that it started
// in the background and that still hold the pipe.
constexpr int drain_ms = 200;
constexpr int repeat_max_seconds = 86400;
constexpr long repeat_max_count = 1000000;
constexpr long head_max_lines = 1000000;
constexpr long last_max_lines = 100000; // each kept until the output ends

using message::incomplete_command;
using message::invalid_input;
const char more_prompt_text[] = "--More--";

// Puts one space between words, however they were spaced on the line: the words "include", "link",
// "down" with from = 1 give the pattern "link down".
std::string joined_text(const std::vector<word> &words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        text += (i > from ? " " : "") + words[i].text;
    }
    return text;
}

// The line's patterns share one memory budget.
int64_t pattern_budget(const split_line &line) {
    // Each filter with an argument counts as a pattern, a file name or a line count too, so the
    // shares may come out smaller than needed but do not add up to more than the budget.
    int64_t patterns = 0;
    for (const std::vector<word> &words : line.filters) {
        patterns += words.size() > 1 ? 1 : 0;
    }
    // With no arguments at all the count is 0; the max keeps the division valid.
    return pattern_budget_bytes / std::max<int64_t>(patterns, 1);
}

bool is_file_kind(filter_kind k) {
    return k == filter_kind::tee || k == filter_kind::redirect || k == filter_kind::append;
}

// A whole number within [min, max], or nothing.
std::optional<long> bounded_number(const word &w, long min, long max) {
    std::optional<int64_t> value = parse_number(w.text);
    if (!value || *value < min || *value > max) {
        return std::nullopt;
    }
    return static_cast<long>(*value);
}

} // namespace

// Returns the byte of one key press, or -1 when standard input is no terminal, has ended or fails.
// It blocks until a key comes, and puts the terminal's settings back before it returns.
int read_terminal_key() {
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return -1;
    }
    termios raw = saved;
    // Without ICANON a key arrives before Enter is pressed, and without ISIG Ctrl-C arrives as an
    // ordinary byte and raises no signal. A caller that wants the signal has to send it, as
    // more_prompt does.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW leaves typed-ahead input in place, so a key pressed before the prompt appeared still
    // answers it.
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    unsigned char key = 0;
    ssize_t got = 0;
    while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got == 1 ? key : -1;
}

bool confirmed(const std::string &question) {
    std::printf("%s [confirm]", question.c_str());
    std::fflush(stdout);
    int key = read_terminal_key();
    std::fputs("\n", stdout);
    std::fflush(stdout);
    // The -1 of a missing terminal or ended input matches none of these, so it counts as a
    // refusal.
    return key == '\r' || key == '\n' || key == 'y' || key == 'Y';
}

// Returns true only once all bytes are written; size 0 is a success without a write. On false,
// errno still holds the cause for the caller, and a part of the data may already be out.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take fewer bytes than asked, as on a pipe or a nearly full disk; the loop goes
        // on with the remainder.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

filter_chain::~filter_chain() = default;

// Turns the words of one filter into a step in `out`, or into a setting of the whole chain:
// no_more and repeat leave `out` null. The words must not be empty, which parse checks first.
// Missing arguments are reported at the end of the line, bad ones at their own word.
std::optional<line_error> filter_chain::parse_step(const std::vector<word> &words,
                                                   std::size_t line_end, int64_t budget,
                                                   std::unique_ptr<step> &out) {
    std::vector<const filter_word *> named = filter_words_named(words[0].text, words[0].quoted);
    if (named.size() != 1) {
        return line_error{words[0].pos, true,
                          named.empty() ? invalid_input
                                        : message::ambiguous_command + words[0].text + "\""};
    }
    const filter_word &f = *named[0];
    // `allowed` counts the filter word itself, so words[allowed] is the first surplus one. For
    // repeat with the limit 3, "repeat 5 2 x" is refused at "x".
    auto too_many = [&](std::size_t allowed) -> std::optional<line_error> {
        if (words.size() > allowed) {
            return line_error{words[allowed].pos, true, invalid_input};
        }
        return std::nullopt;
    };
    switch (f.kind) {
    case filter_kind::no_more:
        no_more_ = true;
        return too_many(1);
    case filter_kind::repeat: {
        if (words.size() < 2) {
            return line_error{line_end, false, incomplete_command};
        }
        std::optional<long> seconds = bounded_number(words[1], 1, repeat_max_seconds);
        if (!seconds) {
            return line_error{words[1].pos, true, invalid_input};
        }
        // A count of 0 means that none was given, since a given one is at least 1.
        repeat_request r{static_cast<int>(*seconds), 0};
        if (words.size() > 2) {
            std::optional<long> count = bounded_number(words[2], 1, repeat_max_count);
            if (!count) {
                return line_error{words[2].pos, true, invalid_input};
            }
            r.count = *count;
        }
        repeat_ = r;
        return too_many(3);
    }
    case filter_kind::count:
        out = std::make_unique<step>();
        out->what = kind::count;
        return too_many(1);
    case filter_kind::head:
    case filter_kind::last: {
        if (words.size() < 2) {
            return line_error{line_end, false, incomplete_command};
        }
        const bool head = f.kind == filter_kind::head;
        std::optional<long> lines =
            bounded_number(words[1], 1, head ? head_max_lines : last_max_lines);
        if (!lines) {
            return line_error{words[1].pos, true, invalid_input};
        }
        out = std::make_unique<step>();
        out->what = head ? kind::head : kind::last;
        out->limit = *lines;
        return too_many(2);
    }
    case filter_kind::tee:
    case filter_kind::redirect:
    case filter_kind::append: {
        if (words.size() < 2) {
            return line_error{line_end, false, incomplete_command};
        }
        if (std::optional<line_error> error = too_many(2)) {
            return error;
        }
        out = std::make_unique<step>();
        out->what = f.kind == filter_kind::tee        ? kind::tee
                    : f.kind == filter_kind::redirect ? kind::redirect
                                                      : kind::append;
        std::string why;
        out->file = output_file(words[1].text, why);
        // An empty path means that the name was refused, with the reason in `why`. A step that
        // passes here has a path, and open_files tells file steps from the others by just that.
        if (out->file.empty()) {
            return line_error{words[1].pos, false, why};
        }
        return std::nullopt;
    }
    default:
        break;
    }
    if (words.size() < 2) {
        return line_error{line_end, false, incomplete_command};
    }
    out = std::make_unique<step>();
    out->what = f.kind == filter_kind::include   ? kind::include
                : f.kind == filter_kind::exclude ? kind::exclude
                                                 : kind::begin;
    const std::string text = joined_text(words, 1);
    // Measured before it is compiled: with the patterns before it on the line, within
    // what compiles in a few milliseconds.
    expansion_ = std::min(expansion_ + expanded_size(text), pattern_max_expansion + 1);
    // The text stands for the size check: when that fails, compile is not called and `why` stays
    // as it is.
    std::string why = "too large";
    if (expansion_ > pattern_max_expansion || !out->re.compile(text, budget, why)) {
        return line_error{words[1].pos, false, message::invalid_pattern + why};
    }
    return std::nullopt;
}

// Builds steps_ in the order of the line and stops at the first error. No file is touched here;
// the paths are only recorded for open_files.
std::optional<line_error> filter_chain::parse(const split_line &line, std::size_t line_end) {
    const int64_t budget = pattern_budget(line);
    for (std::size_t i = 0; i < line.filters.size(); ++i) {
        const std::vector<word> &words = line.filters[i];
        if (words.empty()) {
            return line_error{line_end, false, incomplete_command};
        }
        // After count only files may follow; after redirect and append nothing that
        // looks at lines: they take them all.
        if (!steps_.empty()) {
            // Modifiers add no step, so the last step is the last real filter even with modifiers
            // in between: a pattern after count and no_more is still refused because of the count.
            kind last = steps_.back()->what;
            bool ends_lines = last == kind::redirect || last == kind::append;
            std::vector<const filter_word *> named =
                filter_words_named(words[0].text, words[0].quoted);
            // An unknown or ambiguous word sets neither flag. After count, redirect or append it
            // is therefore refused at its pipe, before parse_step can say more about the word.
            bool next_is_modifier = named.size() == 1 && (named[0]->kind == filter_kind::no_more ||
                                                          named[0]->kind == filter_kind::repeat);
            bool next_is_file = named.size() == 1 && is_file_kind(named[0]->kind);
            if ((ends_lines && !next_is_modifier) ||
                (last == kind::count && !next_is_modifier && !next_is_file)) {
                return line_error{line.pipe_pos[i], true, invalid_input};
            }
        }
        std::unique_ptr<step> s;
        if (std::optional<line_error> error = parse_step(words, line_end, budget, s)) {
            return error;
        }
        if (s) {
            steps_.push_back(std::move(s));
        }
    }
    return std::nullopt;
}

// Opening truncates the files of tee and redirect, so this belongs after the whole line has
// parsed. It stops at the first file that cannot be opened; those before it are already created or
// emptied.
std::optional<line_error> filter_chain::open_files() {
    for (const std::unique_ptr<step> &s : steps_) {
        if (s->file.empty()) {
            continue;
        }
        // O_CLOEXEC keeps the files out of programs that the command starts, and O_NOCTTY keeps a
        // terminal device named as a file from becoming the controlling terminal.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY |
                    (s->what == kind::append ? O_APPEND : O_TRUNC);
        s->fd.reset(open(s->file.c_str(), flags, 0644));
        if (!s->fd.valid()) {
            return line_error{0, false,
                              message::cannot_write + s->file + ": " + std::strerror(errno)};
        }
    }
    return std::nullopt;
}

// tee passes its lines on and count gives on its number, so only redirect and append keep
// everything from the screen.
bool filter_chain::reaches_screen() const {
    return std::none_of(steps_.begin(), steps_.end(), [](const std::unique_ptr<step> &s) {
        return s->what == kind::redirect || s->what == kind::append;
    });
}

// True when no further line can change the result. The steps are asked in order: a full head
// counts only if the steps before it merely select lines. With tee before head the answer is
// false, since the file still needs every line; with head before tee it is true once head is full.
bool filter_chain::has_enough() const {
    for (const std::unique_ptr<step> &s : steps_) {
        switch (s->what) {
        case kind::include:
        case kind::exclude:
        case kind::begin:
            break;
        case kind::head:
            if (s->counted == s->limit) {
                return true;
            }
            break;
        default:
            return false; // it keeps, counts or writes every line
        }
    }
    return false;
}

void filter_chain::write_file(step &s, const std::string &line) {
    std::string text = line + "\n";
    // write_error_ belongs to the whole chain: after the first failure no file of the line is
    // written to any more, and the first reason is the one kept.
    if (write_error_.empty() && !write_all(s.fd.get(), text.data(), text.size())) {
        write_error_ = message::cannot_write + s.file + ": " + std::strerror(errno);
    }
}

// Passes one line through the steps from `first` on. A step that drops, holds or takes the line
// returns; a line that gets past the last step is added to `screen` with a newline.
void filter_chain::feed_from(std::size_t first, const std::string &line, std::string &screen) {
    for (std::size_t i = first; i < steps_.size(); ++i) {
        step &s = *steps_[i];
        switch (s.what) {
        case kind::include:
            if (!s.re.found_in(line)) {
                return;
            }
            break;
        case kind::exclude:
            if (s.re.found_in(line)) {
                return;
            }
            break;
        case kind::begin:
            // The line that matches is itself let through, and once begun the pattern is not
            // searched again.
            s.begun = s.begun || s.re.found_in(line);
            if (!s.begun) {
                return;
            }
            break;
        case kind::count:
            ++s.counted;
            return;
        case kind::head:
            if (s.counted == s.limit) {
                return;
            }
            ++s.counted;
            break;
        case kind::last:
            s.kept.push_back(line);
            // The oldest line goes as soon as there is one too many: with a limit of 2, the lines
            // a, b, c leave b and c.
            if (static_cast<long>(s.kept.size()) > s.limit) {
                s.kept.pop_front();
            }
            return;
        case kind::tee:
            write_file(s, line);
            break;
        case kind::redirect:
        case kind::append:
            write_file(s, line);
            return;
        }
    }
    screen += line;
    screen += '\n';
}

void filter_chain::feed(const std::string &line, std::string &screen) {
    feed_from(0, line, screen);
}

// The steps that hold lines back give them on, in order: what a later one holds came
// through the earlier ones.
void filter_chain::finish(std::string &screen) {
    // Going forward matters: in "last 3 | count", last first releases its lines into count, and
    // only then is count asked for its number, 3 when enough lines came.
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        step &s = *steps_[i];
        if (s.what == kind::count) {
            feed_from(i + 1, std::to_string(s.counted), screen);
        } else if (s.what == kind::last) {
            for (const std::string &line : s.kept) {
                feed_from(i + 1, line, screen);
            }
            s.kept.clear();
        }
    }
}

// Puts a pipe in place of standard output and starts the thread that reads it. If a descriptor
// cannot be had it returns early; the local owners close what was opened and no thread starts.
filtered_output::filtered_output(filter_chain &chain, paging pages) : chain_(chain), pages_(pages) {
    // Text still buffered was printed before the filters began. Flushed later, it would go into
    // the pipe and be filtered with the command's output.
    std::fflush(stdout);
    std::fflush(stderr);
    int data[2];
    int wake[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        return;
    }
    unique_fd data_read(data[0]);
    unique_fd data_write(data[1]);
    if (pipe2(wake, O_CLOEXEC) != 0) {
        return;
    }
    unique_fd wake_read(wake[0]);
    unique_fd wake_write(wake[1]);
    // The copy gets a number of 3 or above, so it cannot land on a closed standard descriptor. The
    // dup2 below does not carry over close-on-exec, so programs that the command starts inherit
    // the pipe as their output.
    unique_fd saved(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved.valid() || dup2(data_write.get(), STDOUT_FILENO) < 0) {
        return;
    }
    // Only the read end is kept. data_write closes when the constructor returns, which leaves
    // descriptor 1 as kivsh's one write end: replacing that is what lets the reader see the end.
    read_end_ = std::move(data_read);
    saved_stdout_ = std::move(saved);
    wake_read_ = std::move(wake_read);
    wake_write_ = std::move(wake_write);
    // The filter thread never takes the terminal's signals: they are the command's.
    sigset_t quiet;
    sigset_t saved_mask;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGINT);
    sigaddset(&quiet, SIGQUIT);
    sigaddset(&quiet, SIGTSTP);
    // A new thread inherits the mask of its creator, so the signals are blocked before it starts
    // and the caller's mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &quiet, &saved_mask);
    thread_ = std::thread([this] { pump(); });
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

filtered_output::~filtered_output() {
    if (!active()) {
        return;
    }
    // This must come while descriptor 1 is still the pipe, or the handler's last buffered text
    // would go out past the filters.
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> hold(restoring_);
        dup2(saved_stdout_.get(), STDOUT_FILENO);
        // Set under the same lock as the dup2, so that stop_writers, running in the thread, cannot
        // put /dev/null over the standard output just restored.
        restored_ = true;
    }
    // Restoring descriptor 1 closed kivsh's write end, but a background program may hold another,
    // and then no end of file comes. The byte tells pump to stop waiting without limit.
    char wake = 1;
    while (write(wake_write_.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

// "--More--" after a full page: space shows the next page, enter the next line; q (or
// Ctrl-C) discards the rest and stops a program that the command runs.
bool filtered_output::more_prompt() {
    put(more_prompt_text, sizeof more_prompt_text - 1);
    int key = read_terminal_key();
    // The eight spaces cover the eight characters of "--More--"; the second return puts the next
    // line at the left edge.
    const char erase[] = "\r        \r";
    put(erase, sizeof erase - 1);
    if (key == ' ') {
        rows_shown_ = 0;
        return true;
    }
    if (key == '\r' || key == '\n') {
        // Leaves room for one row: with 24 rows a page the count becomes 23, the next line brings
        // it to 24, and the one after asks again.
        rows_shown_ = pages_.page_lines - 1;
        return true;
    }
    discarding_ = true;
    // The terminal raised no signal for the key, as ISIG was off, so SIGINT is sent here to the
    // whole process group.
    kill(0, SIGINT); // the program of the command, and kivsh's own watch
    return false;
}

void filtered_output::show_line(const std::string &line) {
    if (discarding_) {
        return;
    }
    if (pages_.page_lines > 0) {
        std::size_t width = std::max<std::size_t>(pages_.columns, 1);
        // Rounds up to whole screen rows, as long lines wrap: at 80 columns, 81 bytes take 2 rows.
        // An empty line still takes 1.
        std::size_t rows = std::max<std::size_t>((line.size() + width - 1) / width, 1);
        // The first line of a page is shown without asking, even when it alone is taller than the
        // page.
        if (rows_shown_ > 0 && rows_shown_ + rows > pages_.page_lines && !more_prompt()) {
            return;
        }
        rows_shown_ += rows;
    }
    std::string text = line + "\n";
    put(text.data(), text.size());
}

void filtered_output::put(const char *data, std::size_t size) {
    if (!discarding_ && !write_all(saved_stdout_.get(), data, size)) {
        note_output_failure(errno);
        // After one failed write nothing more is tried, while pump goes on reading, so that the
        // command does not block on a full pipe.
        discarding_ = true;
    }
}

void filtered_output::show(const std::string &text) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        show_line(text.substr(start, nl - start));
    }
    if (start < text.size()) { // a last line without its newline
        put(text.data() + start, text.size() - start);
    }
}

// The filters have all that they want: the pipe's read end is closed, so that a program
// still writing into it gets SIGPIPE (or EPIPE) and ends, as a shell's "| head" ends it.
// kivsh's own standard output, the pipe's other write end, goes to /dev/null until the
// command is over: what the handler still prints would be dropped anyway.
void filtered_output::stop_writers() {
    {
        std::lock_guard<std::mutex> hold(restoring_);
        if (!restored_) {
            unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (null.valid()) {
                dup2(null.get(), STDOUT_FILENO);
            }
        }
    }
    // Closed only after descriptor 1 has left the pipe; the other way round, kivsh's own prints
    // could meet a pipe without a reader and raise SIGPIPE.
    read_end_.reset();
    chain_.note_cut_short();
}

// Runs in the filter thread until the pipe ends, the filters have enough or the drain time passes.
// It then gives on what is unfinished and what the steps hold.
void filtered_output::pump() {
    std::string pending;
    char buffer[4096];
    bool draining = false;
    // With no filter and no paging the bytes go out as they come, so a prompt without a newline
    // shows at once.
    const bool passing = chain_.empty() && pages_.page_lines == 0;
    for (;;) {
        pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        // The wake byte is never read, so polling it again would return at once; leaving it out
        // makes the timeout work. The time starts anew with each read: it bounds silence, not the
        // whole drain.
        int ready = poll(fds, draining ? 1 : 2, draining ? drain_ms : -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break; // drained, or a program in the background still holds the pipe
        }
        // When the last writer closes, poll may report POLLHUP without POLLIN; the read then
        // returns 0 and ends the loop.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = read(read_end_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            if (interrupt_seen != 0 && !discarding_) { // Ctrl-C: the rest is read and dropped
                discarding_ = true;
                pending.clear();
            }
            if (discarding_) {
                continue;
            }
            if (passing) {
                put(buffer, static_cast<std::size_t>(got));
            } else {
                pending.append(buffer, static_cast<std::size_t>(got));
                std::size_t start = 0;
                std::string screen;
                for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
                     start = nl + 1) {
                    chain_.feed(pending.substr(start, nl - start), screen);
                }
                // Only whole lines were fed. The start of a line cut by the buffer's end stays
                // until the next read completes it.
                pending.erase(0, start);
                show(screen);
                if (chain_.has_enough()) {
                    pending.clear();
                    stop_writers();
                    break;
                }
            }
        }
        if (!draining && (fds[1].revents & POLLIN) != 0) {
            draining = true;
        }
    }
    std::string screen;
    if (!pending.empty()) {
        chain_.feed(pending, screen);
        if (!screen.empty()) {
            // feed added a newline that the program did not write. Text is here only if no count
            // or last step held it back, so finish has nothing to add after it.
            screen.pop_back(); // the program left its last line without a newline
        }
    }
    chain_.finish(screen);
    show(screen);
}

} // namespace kivsh
