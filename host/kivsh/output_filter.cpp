#include "kivsh/output_filter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kivsh {
namespace {

// How long the filter waits, once the command is over, for programs that it started
// in the background and that still hold the pipe.
constexpr int drain_ms = 200;

void write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

std::string joined_text(const std::vector<word> &words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        text += (i > from ? " " : "") + words[i].text;
    }
    return text;
}

// The line's patterns share one memory budget.
int64_t pattern_budget(const split_line &line) {
    int64_t patterns = 0;
    for (const std::vector<word> &words : line.filters) {
        patterns += words.size() > 1 ? 1 : 0;
    }
    return pattern_budget_bytes / std::max<int64_t>(patterns, 1);
}

} // namespace

filter_chain::~filter_chain() = default;

std::optional<line_error> filter_chain::parse(const split_line &line, std::size_t line_end) {
    const char invalid[] = "% Invalid input detected at '^' marker.";
    for (std::size_t i = 0; i < line.filters.size(); ++i) {
        const std::vector<word> &words = line.filters[i];
        if (words.empty()) {
            return line_error{line_end, false, "% Incomplete command."};
        }
        std::vector<const filter_word *> named;
        for (const filter_word &f : filter_words()) {
            std::string_view full(f.word);
            if (!words[0].quoted && words[0].text.size() <= full.size() &&
                full.substr(0, words[0].text.size()) == words[0].text) {
                named.push_back(&f);
            }
        }
        if (named.size() != 1) {
            return line_error{words[0].pos, true,
                              named.empty() ? invalid
                                            : "% Ambiguous command: \"" + words[0].text + "\""};
        }
        auto s = std::make_unique<step>();
        std::string_view name(named[0]->word);
        s->what = name == "include"   ? kind::include
                  : name == "exclude" ? kind::exclude
                  : name == "begin"   ? kind::begin
                                      : kind::count;
        if (!named[0]->takes_regex) {
            if (words.size() > 1) {
                return line_error{words[1].pos, true, invalid};
            }
            if (i + 1 < line.filters.size()) {
                return line_error{line.pipe_pos[i + 1], true, invalid}; // count comes last
            }
        } else {
            if (words.size() < 2) {
                return line_error{line_end, false, "% Incomplete command."};
            }
            std::string why;
            if (!s->re.compile(joined_text(words, 1), pattern_budget(line), why)) {
                return line_error{words[1].pos, false, "% Invalid pattern: " + why};
            }
        }
        steps_.push_back(std::move(s));
    }
    return std::nullopt;
}

bool filter_chain::pass(const std::string &line) {
    for (auto &s : steps_) {
        switch (s->what) {
        case kind::include:
            if (!s->re.found_in(line)) {
                return false;
            }
            break;
        case kind::exclude:
            if (s->re.found_in(line)) {
                return false;
            }
            break;
        case kind::begin:
            s->begun = s->begun || s->re.found_in(line);
            if (!s->begun) {
                return false;
            }
            break;
        case kind::count:
            ++counted_;
            return false;
        }
    }
    return true;
}

std::string filter_chain::trailer() const {
    if (!steps_.empty() && steps_.back()->what == kind::count) {
        return std::to_string(counted_) + "\n";
    }
    return "";
}

filtered_output::filtered_output(filter_chain &chain) : chain_(chain) {
    std::fflush(stdout);
    std::fflush(stderr);
    int data[2];
    int wake[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(wake, O_CLOEXEC) != 0) {
        close(data[0]);
        close(data[1]);
        return;
    }
    saved_stdout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stdout_ < 0 || dup2(data[1], STDOUT_FILENO) < 0) {
        close_fd(saved_stdout_);
        close(data[0]);
        close(data[1]);
        close(wake[0]);
        close(wake[1]);
        return;
    }
    close(data[1]);
    read_end_ = data[0];
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    // The filter thread never takes the terminal's signals: they are the command's.
    sigset_t quiet, saved;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGINT);
    sigaddset(&quiet, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quiet, &saved);
    thread_ = std::thread([this] { pump(); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

filtered_output::~filtered_output() {
    if (!active()) {
        return;
    }
    std::fflush(stdout);
    dup2(saved_stdout_, STDOUT_FILENO);
    char wake = 1;
    while (write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close_fd(read_end_);
    close_fd(wake_read_);
    close_fd(wake_write_);
    close_fd(saved_stdout_);
}

void filtered_output::pump() {
    std::string pending;
    char buffer[4096];
    bool draining = false;
    for (;;) {
        pollfd fds[2] = {{read_end_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        int ready = poll(fds, draining ? 1 : 2, draining ? drain_ms : -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break; // drained, or a program in the background still holds the pipe
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = read(read_end_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                std::string one = pending.substr(start, nl - start);
                if (chain_.pass(one)) {
                    one += '\n';
                    write_all(saved_stdout_, one.data(), one.size());
                }
            }
            pending.erase(0, start);
        }
        if (!draining && (fds[1].revents & POLLIN) != 0) {
            draining = true;
        }
    }
    if (!pending.empty() && chain_.pass(pending)) {
        write_all(saved_stdout_, pending.data(), pending.size());
    }
    std::string tail = chain_.trailer();
    write_all(saved_stdout_, tail.data(), tail.size());
}

} // namespace kivsh
