// SPDX-License-Identifier: Apache-2.0
// The platform as the handler fuzzer plays it. The fuzzer executable defines the client
// library's functions and the C library functions through which the library starts
// programs and touches files; the dynamic linker binds libcli-kiv's calls to these
// definitions. While a call is armed, each answer comes from the fuzz input, no process
// starts, and every misuse is recorded as a violation. Calls from anywhere but the
// library pass straight to the C library.
#pragma once

#include "fuzz_input.h"

#include <string>
#include <vector>

namespace kiv_fuzz {

struct call_rules {
    std::string root;                   // the system root as set, without trailing slashes
    std::string sandbox;                // nothing may be written outside this folder
    int lent_handle = -1;               // the context's handle
    bool may_bind = true;               // false: a lent handle, or bind mode 1 without one
    std::vector<std::string> vanishing; // exist for stat, gone when opened
};

// Finds the library's code in memory, once, before the first call; false when absent.
bool find_library();
// The library's imports that the fake neither answers nor knows to be harmless, space
// separated; empty when every one is known. The checks after a call rely on it.
std::string unwatched_imports();

// Arms the fake for one call; `answers` and `rules` must outlive end_call.
void begin_call(reader &answers, const call_rules &rules);

struct call_outcome {
    std::string violations;           // one line each; empty when clean
    std::vector<std::string> created; // files the call created, for the fuzzer to remove
    bool signals_changed = false;     // a disposition or the mask was set (even back again)
};

// Disarms it, releases what the call left (messages, the pool) and returns the
// violations found during the call and after it.
call_outcome end_call();

} // namespace kiv_fuzz
