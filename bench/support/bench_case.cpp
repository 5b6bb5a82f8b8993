// SPDX-License-Identifier: Apache-2.0
#include "support/bench_case.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kiv_bench {
namespace {

// While a case runs, what it prints goes to /dev/null: the console report keeps
// standard output, and every case pays the same write into the same file.
class quiet_stdout {
  public:
    quiet_stdout() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;
    ~quiet_stdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

// A case as the instruction counter runs it.
struct counted_case {
    std::string name;
    std::function<prepared_case()> prepare;
};

std::vector<counted_case> &counted_cases() {
    static std::vector<counted_case> cases;
    return cases;
}

// The goal rides along as a counter, so that the report finds it beside the times.
void register_run(const std::string &name, std::function<void(benchmark::State &)> run, bool manual,
                  double goal) {
    benchmark::internal::Benchmark *b =
        benchmark::RegisterBenchmark(name.c_str(), [run, goal](benchmark::State &state) {
            run(state);
            state.counters["goal"] = goal;
        });
    b->Unit(benchmark::kMicrosecond);
    if (manual) {
        b->UseManualTime();
    } else {
        b->UseRealTime(); // programs that a case starts run in other processes
    }
}

void run_steps(benchmark::State &state, const step &body) {
    quiet_stdout quiet;
    for (auto _ : state) {
        body();
    }
}

void run_timed_steps(benchmark::State &state, const timed_step &body) {
    quiet_stdout quiet;
    for (auto _ : state) {
        state.SetIterationTime(body());
    }
}

// Counts each case and each floor `repeat` times after one warm-up call, so that
// lazy binding and first touches stay out of the counts. Each dump is named by its run.
int count_instructions(long repeat) {
    quiet_stdout quiet;
    for (const counted_case &c : counted_cases()) {
        prepared_case p = c.prepare();
        const std::pair<const step *, std::string> runs[] = {{&p.measured, c.name},
                                                             {&p.floor, c.name + "/floor"}};
        for (const auto &[body, name] : runs) {
            (*body)();
            CALLGRIND_ZERO_STATS;
            for (long i = 0; i < repeat; ++i) {
                (*body)();
            }
            CALLGRIND_DUMP_STATS_AT(name.c_str());
        }
    }
    return 0;
}

// One call of each case with the library's allocations counted, after a warm-up call.
int count_heap_blocks(const heap_probe &heap) {
    std::vector<std::pair<std::string, heap_counts>> rows;
    {
        quiet_stdout quiet;
        for (const counted_case &c : counted_cases()) {
            prepared_case p = c.prepare();
            p.measured();
            heap.start();
            p.measured();
            rows.emplace_back(c.name, heap.stop());
        }
    }
    std::puts("| case | heap blocks per call | left after the call |");
    std::puts("|---|---:|---:|");
    for (const auto &[name, counts] : rows) {
        std::printf("| %s | %ld | %ld |\n", name.c_str(), counts.taken,
                    counts.taken - counts.freed);
    }
    return 0;
}

} // namespace

void add_case(const std::string &name, std::function<prepared_case()> prepare, double goal) {
    register_run(
        name,
        [prepare](benchmark::State &state) {
            prepared_case p = prepare();
            run_steps(state, p.measured);
        },
        false, goal);
    register_run(
        name + "/floor",
        [prepare](benchmark::State &state) {
            prepared_case p = prepare();
            run_steps(state, p.floor);
        },
        false, goal);
    counted_cases().push_back({name, prepare});
}

void add_timed_case(const std::string &name, std::function<prepared_timed_case()> prepare,
                    double goal) {
    register_run(
        name,
        [prepare](benchmark::State &state) {
            prepared_timed_case p = prepare();
            run_timed_steps(state, p.measured);
        },
        true, goal);
    register_run(
        name + "/floor",
        [prepare](benchmark::State &state) {
            prepared_timed_case p = prepare();
            run_timed_steps(state, p.floor);
        },
        true, goal);
}

int bench_main(int argc, char **argv, const heap_probe *heap) {
    if (argc == 3 && std::strcmp(argv[1], "--instructions") == 0) {
        return count_instructions(std::strtol(argv[2], nullptr, 10));
    }
    if (argc == 2 && std::strcmp(argv[1], "--heap") == 0 && heap != nullptr) {
        return count_heap_blocks(*heap);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace kiv_bench
