// SPDX-License-Identifier: Apache-2.0
// Runs the built kivsh as a child process with arguments, standard input and extra
// environment, and collects its output and exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kiv_test {

struct kivsh_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kb = 0; // the child's peak resident memory
    long cpu_ms = 0;     // the child's user and system time
};

struct kivsh_call {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env; // set (or, with "", unset)
    // When not empty: kivsh runs in a process group of its own, and once its standard
    // output holds this text the group gets SIGINT, as from Ctrl-C at a terminal.
    std::string interrupt_when = {};
    std::vector<int> closed = {}; // descriptors (0 to 2) that kivsh starts without
    int timeout_ms = 0;           // > 0: kivsh is killed after this long (128 + SIGKILL)
    std::size_t out_limit = 0;    // > 0: its output is closed once this much has come, as
                                  // "| head -c N" does
    // Where standard output goes instead of the pipe that `out` collects: a file opened
    // for writing (as /dev/full), or a terminal whose other side has closed, on which
    // every write fails with EIO.
    std::string out_file = {};
    bool out_hung_up = false;
    // Standard input is a terminal, into which `input` is typed: an interactive session.
    bool typed = false;
    // Standard input is this file instead of `input` (a script that kivsh reads from a file).
    std::string in_file = {};
};

kivsh_result run_kivsh_call(const kivsh_call &call);

using env_list = std::vector<std::pair<std::string, std::string>>;
inline kivsh_result run_kivsh(std::vector<std::string> args, std::string input = "",
                              env_list env = {}) {
    return run_kivsh_call(kivsh_call{std::move(args), std::move(input), std::move(env)});
}

// For failure messages.
std::string describe(const kivsh_result &result);

} // namespace kiv_test
