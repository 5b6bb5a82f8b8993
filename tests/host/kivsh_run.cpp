// SPDX-License-Identifier: Apache-2.0
#include "kivsh_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the kivsh program as a child process, feeds its standard input, collects both outputs and
// reports its exit status and resource use. A call describes the set-up: plain pipes, files, a
// typed terminal, a hung-up output or closed descriptors. One poll loop then moves all the data,
// and also applies the time limit, the output limit and the interrupt. The child is reaped only
// after that loop ends.
extern char **environ;

namespace kiv_test {
namespace {

// The test's own environment with the call's entries laid over it. An entry with an empty value
// removes the variable: it is skipped in the copy and not added afterwards.
std::vector<std::string> child_environment(const kivsh_call &call) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &[key, value] : call.env) {
            replaced = replaced || key == name;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto &[key, value] : call.env) {
        if (!value.empty()) {
            env.push_back(std::string(key).append("=").append(value));
        }
    }
    return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn is done. The
// null at the end is what posix_spawn needs to find the end of the list.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (std::string &t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// A terminal: `main` gets its controlling side, the result is the other one (-1 when
// there is none).
int open_terminal(int &main) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    main = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (main < 0 || grantpt(main) != 0 || unlockpt(main) != 0) {
        return -1;
    }
    return open(ptsname(main), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// The descriptor that the child gets as standard output, when it is not the pipe.
int other_output(const kivsh_call &call) {
    if (!call.out_file.empty()) {
        return open(call.out_file.c_str(), O_WRONLY | O_CLOEXEC);
    }
    int main = -1;
    int side = open_terminal(main);
    close(main); // from now on every write to `side` fails with EIO
    return side;
}

} // namespace

kivsh_result run_kivsh_call(const kivsh_call &call) {
    kivsh_result result;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes lose
    // the flag. If the child kept the writing end of its own input, it would never see end of
    // file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    const bool other_out = !call.out_file.empty() || call.out_hung_up;
    if (other_out) {
        close(out[1]);
        out[1] = other_output(call);
    }
    int typing = -1; // the terminal's controlling side, when the input is typed
    if (call.typed) {
        close(in[0]);
        in[0] = open_terminal(typing);
        close(in[1]);
        // A second descriptor for the same terminal, so that closing the input once all is sent
        // does not hang up the terminal, which `typing` still holds open.
        in[1] = fcntl(typing, F_DUPFD_CLOEXEC, 3);
    } else if (!call.in_file.empty()) {
        close(in[0]);
        in[0] = open(call.in_file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The index is the descriptor number in the child: 0 input, 1 output, 2 errors.
    const int ends[] = {in[0], out[1], err[1]};
    for (int fd = 0; fd < 3; ++fd) {
        if (std::find(call.closed.begin(), call.closed.end(), fd) != call.closed.end()) {
            posix_spawn_file_actions_addclose(&actions, fd);
        } else {
            posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
        }
    }
    std::vector<std::string> argv{KIVSH_PATH};
    argv.insert(argv.end(), call.args.begin(), call.args.end());
    std::vector<std::string> env = child_environment(call);
    std::vector<char *> argp = pointers(argv);
    std::vector<char *> envp = pointers(env);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (!call.interrupt_when.empty()) {
        // Puts the child in a process group of its own, numbered by its pid, so that the interrupt
        // below reaches kivsh and what it starts but not the test.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, KIVSH_PATH, &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    bool interrupted = false;
    // The parent must drop its copies of the child's ends, or reading the outputs would never come
    // to end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }
    // Feed standard input while reading both outputs, so that no pipe fills up.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t fed = 0;
    int to_child = in[1];
    if (call.input.empty()) {
        close(to_child);
        to_child = -1;
    }
    // With another output there is no pipe to read, so result.out stays empty and the loop ends
    // when the error pipe closes.
    bool out_open = !other_out, err_open = true;
    if (other_out) {
        close(out[0]);
        out[0] = -1;
    }
    if (typing >= 0) {
        // Without this the loop that drains the echo would block as soon as the echo runs out.
        fcntl(typing, F_SETFL, O_NONBLOCK);
    }
    bool killed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(call.timeout_ms);
    while (out_open || err_open) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        int wait_ms = -1;
        if (call.timeout_ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (!killed) {
                    kill(pid, SIGKILL);
                    killed = true;
                }
                // After the kill the loop goes on in steps of 100 ms to collect what is still in
                // the pipes.
                wait_ms = 100;
            } else {
                wait_ms = static_cast<int>(left.count());
            }
        }
        // A count of 2 leaves out the input entry once everything is fed; its revents then stay 0,
        // as initialised.
        int ready = poll(fds, to_child >= 0 ? 3 : 2, wait_ms);
        if (ready == 0 && killed) {
            break; // a program that it started still holds the pipes
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            bool &open = i == 0 ? out_open : err_open;
            // A hang-up can arrive without data; the read then returns 0 and marks the stream as
            // ended.
            if (open && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                } else {
                    (i == 0 ? result.out : result.err)
                        .append(buffer, static_cast<std::size_t>(got));
                    // Tested after the append, so the result can pass the limit by part of a read:
                    // with a limit of 5000, two full reads of 4096 give 8192 bytes.
                    if (i == 0 && call.out_limit > 0 && result.out.size() >= call.out_limit) {
                        close(out[0]);
                        out[0] = -1; // poll ignores it from now on
                        open = false;
                    }
                }
            }
        }
        // Searches all the output so far, so a text split over two reads is still found. The flag
        // makes sure the signal goes out once.
        if (!interrupted && !call.interrupt_when.empty() &&
            result.out.find(call.interrupt_when) != std::string::npos) {
            kill(-pid, SIGINT);
            interrupted = true;
        }
        // POLLERR counts as ready so that the write is tried and fails when the child no longer
        // reads, which closes the input instead of polling it for ever.
        if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t put = write(to_child, call.input.data() + fed, call.input.size() - fed);
            if (put > 0) {
                fed += static_cast<std::size_t>(put);
            }
            if (put < 0 || fed == call.input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
        // The terminal's echo is read and dropped, so that it never fills; the terminal
        // stays open until kivsh ends, as the operator's would.
        while (typing >= 0 && read(typing, buffer, sizeof buffer) > 0) {
        }
    }
    if (typing >= 0) {
        close(typing);
    }
    if (to_child >= 0) {
        close(to_child);
    }
    close(out[0]);
    close(err[0]);
    int wait_status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would add up all the children
    // waited for so far.
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.max_rss_kb = usage.ru_maxrss;
    // Microseconds are added before the division, so 600 us of user and 600 us of system time
    // count as 1 ms, not 0.
    result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    // A death by signal is reported as a shell would: 137 after the time limit's SIGKILL (128 +
    // 9), 130 after SIGINT.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

std::string describe(const kivsh_result &result) {
    return "exit status " + std::to_string(result.status) + "\n--- stdout ---\n" + result.out +
           "--- stderr ---\n" + result.err;
}

} // namespace kiv_test
