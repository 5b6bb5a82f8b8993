// SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with its standard output on a pipe, reads that pipe to its end, then waits for
// the program and reports the times and the wait status. Both public functions go through run_with
// and differ in the sink they pass: one drops each chunk, the other appends it to a string.
extern char **environ;

namespace kiv_bench {
namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Runs the process; `on_output` sees each chunk of its standard output.
template <typename Sink>
process_times run_with(const std::vector<std::string> &argv, const std::string &input,
                       Sink &&on_output) {
    int out[2];
    // With O_CLOEXEC the child loses both pipe ends at exec and keeps just the copy that adddup2
    // puts on its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    process_times times;
    pid_t pid = 0;
    clock_type::time_point start = clock_type::now();
    // posix_spawn returns its error instead of setting errno, and it does not search PATH, so
    // argv[0] has to be a path.
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in);
    if (error != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    char chunk[65536];
    bool first = true;
    ssize_t n = 0;
    // The end of the pipe is seen because the parent closed its own write end above; with that
    // copy open, this loop would wait forever. A program that prints nothing leaves first_byte at
    // 0.
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) {
        if (first) {
            times.first_byte = seconds_between(start, clock_type::now());
            first = false;
        }
        on_output(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::waitpid(pid, &times.status, 0);
    times.total = seconds_between(start, clock_type::now());
    return times;
}

} // namespace

process_times run_process(const std::vector<std::string> &argv, const std::string &input) {
    return run_with(argv, input, [](const char *, std::size_t) {});
}

std::string output_of_process(const std::vector<std::string> &argv, const std::string &input) {
    std::string text;
    run_with(argv, input, [&text](const char *chunk, std::size_t n) { text.append(chunk, n); });
    return text;
}

} // namespace kiv_bench
