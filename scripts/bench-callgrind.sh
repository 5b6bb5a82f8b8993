#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Counts instructions for the benchmark suite's cases with valgrind --tool=callgrind:
# figures that do not drift with the machine's load. In-process cases are counted per
# call (the same cases and floors as scripts/bench.sh); the host cases as whole
# processes, dynamic loading included. Writes bench/INSTRUCTIONS.md and prints it.
# Usage: scripts/bench-callgrind.sh [CALLS]     (default 20 calls per case)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh bench

calls=${1:-20}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset bench >/dev/null
cmake --build --preset bench --target kiv_bench_handlers kiv_bench_processes kiv_bench_sim \
  >/dev/null

bin=build-bench/bin
lib=build-bench/lib/libcli-kiv.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
callgrind() { # out-file command...
  local out=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log"
}

callgrind "$work/handlers" "$bin/kiv_bench_handlers" --instructions "$calls"
callgrind "$work/starts" "$bin/kiv_bench_processes" --instructions "$calls"
callgrind "$work/sim" "$bin/kiv_bench_sim" --instructions "$calls"

# The host cases: kivsh and the least host on one simulated device, whole processes.
export XDG_STATE_HOME=$work KIV_SYSROOT=$work/device
kivsh=("$bin/kivsh" --lib "$lib" --root "$work/device")
"${kivsh[@]}" -c "show system internal kiv state current" >/dev/null
commands=("show system internal kiv state current|kiv_cli_show_state 8"
          "show system internal kiv memory|kiv_cli_show_memory"
          "show system internal kiv buffers|kiv_cli_show_buffers"
          "show system internal kiv trace|kiv_cli_show_trace"
          "show system internal kiv debug|kiv_cli_show_debug")
for ((i = 0; i < 1000; i++)); do
  entry=${commands[i % ${#commands[@]}]}
  echo "${entry%%|*}" >>"$work/script"
  echo "${entry#*|}" >>"$work/calls"
done
callgrind "$work/kivsh-c" "${kivsh[@]}" -c "show system internal kiv state current"
callgrind "$work/least-c" "$bin/kiv_bench_min_host" "$lib" kiv_cli_show_state 8
callgrind "$work/kivsh-script" "${kivsh[@]}" <"$work/script"
callgrind "$work/least-script" "$bin/kiv_bench_min_host" "$lib" -f "$work/calls"

{
  echo "# Instruction counts"
  echo
  echo "Written by \`scripts/bench-callgrind.sh\`; do not edit. Instructions per call of"
  echo "each case and its floor ($calls calls each, after one warm-up call), counted by"
  echo "callgrind in user space: system calls count as the instructions that make them."
  echo "Program starts count the starting process only. The host cases are whole"
  echo "processes, from the dynamic loader to exit."
  echo
  python3 bench/instructions.py "$calls" "$work/handlers" "$work/starts" "$work/sim" \
    "kivsh -c, whole process=$work/kivsh-c" "kivsh -c, whole process/floor=$work/least-c" \
    "kivsh script of 1,000 commands=$work/kivsh-script" \
    "kivsh script of 1,000 commands/floor=$work/least-script"
} >bench/INSTRUCTIONS.md
cat bench/INSTRUCTIONS.md
