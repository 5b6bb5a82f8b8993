#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzzers (preset fuzz: clang, libFuzzer, ASan + UBSan) and runs each one for
# a bounded time on its corpus in fuzz/corpus. Any crash, hang, leak, sanitizer report
# or broken invariant fails the run; the input that shows it is kept in
# build-fuzz/findings/. New inputs go to build-fuzz/corpus/, not into the repository.
# Usage: fuzz.sh [SECONDS_PER_FUZZER [WORKERS [FUZZER]]]
#   (default 60 seconds, 1 worker, both fuzzers; FUZZER is handler or line)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test

seconds=${1:-60}
workers=${2:-1}
read -ra fuzzers <<<"${3:-handler line}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target handler_fuzzer line_fuzzer

findings=build-fuzz/findings
mkdir -p "$findings"
status=0
for fuzzer in "${fuzzers[@]}"; do
  work=build-fuzz/corpus/$fuzzer
  mkdir -p "$work"
  echo "=== ${fuzzer}_fuzzer: ${seconds}s, $workers worker(s) ==="
  log=build-fuzz/${fuzzer}_fuzzer.log
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/${fuzzer}-")
  if [ "$workers" -gt 1 ]; then
    # Fork mode ignores timeouts and running out of memory unless told otherwise.
    args+=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  start=$(date +%s)
  if ! "build-fuzz/bin/${fuzzer}_fuzzer" "${args[@]}" "$work" "fuzz/corpus/$fuzzer" >"$log" 2>&1; then
    status=1
    grep -E "ERROR|invariant broken|runtime error|SUMMARY" "$log" | head -20 >&2 || true
    echo "${fuzzer}_fuzzer failed; the log is $log, the input in $findings" >&2
  fi
  # One process prints its totals; in fork mode the last progress line holds them.
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec)|^#[0-9]+.*DONE" "$log" ||
    grep -E "^#[0-9]+: cov:" "$log" | tail -1 || true
  echo "wall time: $(($(date +%s) - start))s"
done
exit $status
