#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lints the sources (scripts/lint.sh), then builds and runs every test: the native build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and the device build
# (powerpc-linux-gnu) under qemu-ppc, then the Debian packages (scripts/package.sh: built,
# checked against the ABI baselines and with lintian, the workstation's kivsh unpacked
# and run; scripts/reproducible.sh: built again from another folder, byte for byte the
# same), the benchmark suite built in Release with each case and floor run once (no timing: scripts/bench.sh
# measures), and each fuzzer for a minute on its corpus (scripts/fuzz.sh;
# KIV_FUZZ_SECONDS changes the minute). Any finding or failing test fails the run.
# Arguments name a part of the run: presets, "packages", "bench" or "fuzz".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
scripts/lint.sh

presets=(default asan ppc packages bench fuzz)
[ $# -gt 0 ] && presets=("$@")
for preset in "${presets[@]}"; do
  if [ "$preset" = packages ]; then
    echo "=== packages: build, check, build again elsewhere and compare ==="
    scripts/package.sh
    scripts/reproducible.sh --against build/packages
    continue
  fi
  if [ "$preset" = bench ]; then
    echo "=== bench: build, each case once ==="
    scripts/ensure-packages.sh bench
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target kiv_bench_handlers kiv_bench_processes kiv_bench_sim \
      >/dev/null
    build-bench/bin/kiv_bench_handlers --instructions 1
    build-bench/bin/kiv_bench_processes --instructions 1
    continue
  fi
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz: build, run each fuzzer on its corpus ==="
    scripts/fuzz.sh "${KIV_FUZZ_SECONDS:-60}"
    continue
  fi
  echo "=== $preset: configure, build, test ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== all tests passed: ${presets[*]} ==="
