// SPDX-License-Identifier: Apache-2.0
// Runs a call with standard output and standard error captured apart, at the level
// of the file descriptors, so that programs the call starts are captured too and the
// order of lines is what a pipe or a file would see.
#pragma once

#include <functional>
#include <string>

namespace kiv_test {

struct run_result {
    int status = 0;
    std::string out;
    std::string err;
};

run_result run_captured(const std::function<int()> &call);

// The same in a child process, so that a crash fails one test and not the run.
struct child_result {
    bool exited = false; // false: killed by a signal
    int signal = 0;
    run_result run; // status is the call's status when it exited normally
};

child_result run_in_child(const std::function<int()> &call,
                          const std::function<void()> &child_setup = {});

// For tests run as root: gives up root in a child so that file modes apply.
void become_unprivileged();

// As a child's setup: drops root and forbids new processes, so that no program can
// be started at all.
void forbid_new_processes();

// The result formatted for a failure message.
std::string describe(const run_result &result);

} // namespace kiv_test
