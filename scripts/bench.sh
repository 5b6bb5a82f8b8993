#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark suite in Release, runs every case beside its floor with the
# repetitions interleaved, and writes bench/RESULTS.md (the table: case, this project,
# its floor, the ratio; then the memory figures). Prints the table at the end.
# Usage: scripts/bench.sh [REPETITIONS]     (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh bench

repetitions=${1:-20}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset bench >/dev/null
cmake --build --preset bench --target kiv_bench_handlers kiv_bench_processes kiv_bench_sim >/dev/null

out=build-bench/results
mkdir -p "$out"
# Handler cases are quick and many; process cases slow and few.
run_suite() { # suite min-time
  echo "=== $1 ($repetitions repetitions) ==="
  "build-bench/bin/kiv_bench_$1" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_min_time="$2" --benchmark_out="$out/$1.json" --benchmark_out_format=json \
    >/dev/null
}
run_suite handlers 0.05
run_suite processes 0.2
run_suite sim 0.1

memory=-
if [ -x scripts/bench-memory.sh ]; then
  scripts/bench-memory.sh "$out/memory.md"
  memory=$out/memory.md
fi
python3 bench/report.py bench/RESULTS.md "$memory" "$out/handlers.json" "$out/processes.json" "$out/sim.json"
cat bench/RESULTS.md
