// SPDX-License-Identifier: Apache-2.0
// A benchmark case and its floor: the least work that gives the same result, measured
// in the same run. Each case registers as two Google Benchmark runs, "NAME" and
// "NAME/floor", that the report pairs into a ratio. With --instructions the in-process
// cases run under callgrind's client requests instead, one dump of counts each; timed
// (whole-process) cases are counted by scripts/bench-callgrind.sh as processes.
#pragma once

#include "support/heap_count.h"

#include <functional>
#include <memory>
#include <string>

namespace kiv_bench {

// One iteration of a case or of its floor.
using step = std::function<void()>;
// One iteration that measures itself: the seconds that count.
using timed_step = std::function<double()>;

// What a case sets up before it is measured. `fixture` keeps the files, contexts and
// fake answers that the steps use alive while they run.
struct prepared_case {
    step measured;
    step floor;
    std::shared_ptr<void> fixture;
};

struct prepared_timed_case {
    timed_step measured;
    timed_step floor;
    std::shared_ptr<void> fixture;
};

// The ratio to its floor that a case is held to, reported beside it.
inline constexpr double library_goal = 1.3;

// Registers a case; `prepare` runs before every measured run, untimed.
void add_case(const std::string &name, std::function<prepared_case()> prepare,
              double goal = library_goal);
// For process cases whose own clock decides what counts (process start to first byte).
void add_timed_case(const std::string &name, std::function<prepared_timed_case()> prepare,
                    double goal);

// Owns a value for a fixture.
template <typename T, typename... Args> std::shared_ptr<T> keep(Args &&...args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

// Counting the library's heap blocks, where the executable can (heap_count.h).
struct heap_probe {
    void (*start)();
    heap_counts (*stop)();
};

// Runs the registered cases: Google Benchmark's options; --instructions N to run each
// case and floor N times between callgrind's counter resets and dumps; --heap to
// print the heap blocks that one call of each case takes, as a table.
int bench_main(int argc, char **argv, const heap_probe *heap = nullptr);

} // namespace kiv_bench
