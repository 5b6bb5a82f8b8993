// SPDX-License-Identifier: Apache-2.0
// Program starts recorded instead of run. The handler benchmarks define system(),
// posix_spawn() and waitpid() in the executable and export them, so the dynamic linker
// binds the library's calls here: a case measures the handler, not the program.
#pragma once

#include <cstddef>

namespace kiv_bench {

struct recorded_starts {
    long shell_lines = 0;   // system() calls
    long direct_starts = 0; // posix_spawn() calls
    char last_line[4096];   // the last shell line, cut to fit
    char last_program[512]; // the last program started directly, cut to fit
};

recorded_starts &starts();

} // namespace kiv_bench
