// SPDX-License-Identifier: Apache-2.0
// Starting a measured process: its standard output is a pipe, so that the first byte
// it writes can be timed; everything it writes is read and thrown away.
#pragma once

#include <string>
#include <vector>

namespace kiv_bench {

struct process_times {
    double first_byte = 0; // seconds from the start to the first byte on standard output
    double total = 0;      // seconds from the start to its end
    int status = -1;       // wait status
};

// `input` names the file that becomes standard input (empty: /dev/null).
process_times run_process(const std::vector<std::string> &argv, const std::string &input = {});

// The whole text a process writes on standard output, for checks while preparing.
std::string output_of_process(const std::vector<std::string> &argv, const std::string &input = {});

} // namespace kiv_bench
