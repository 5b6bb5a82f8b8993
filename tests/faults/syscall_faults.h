// SPDX-License-Identifier: Apache-2.0
// Failures of the C library that only a starved or racing system shows, on request.
// This executable defines open, write and close itself; the library's calls bind to
// these definitions, which fail as the current test asks and otherwise pass through.
#pragma once

#include <cstddef>
#include <string>

namespace kiv_test {

struct syscall_faults {
    std::string vanishing_suffix; // open of a path ending so fails with ENOENT
    long write_budget = -1;       // bytes that writes may still put; then ENOSPC (-1: no limit)
    bool close_fails = false;     // close after a write reports EIO (the descriptor is closed)
};

// Sets the faults for what follows; cleared by the next test.
void inject(const syscall_faults &faults);

} // namespace kiv_test
