#!/usr/bin/env bash
# Lints the sources (scripts/lint.sh), then builds and runs every test: the native build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and the device build
# (powerpc-linux-gnu) under qemu-ppc, then the Debian packages (scripts/package.sh: built,
# checked with lintian, the workstation's kivsh unpacked and run), and the benchmark suite
# built in Release with each case and floor run once (no timing: scripts/bench.sh
# measures). Any finding or failing test fails the run. Arguments name a part of the
# run: presets, "packages", or "bench".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
scripts/lint.sh

presets=(default asan ppc packages bench)
[ $# -gt 0 ] && presets=("$@")
for preset in "${presets[@]}"; do
  if [ "$preset" = packages ]; then
    echo "=== packages: build, check ==="
    scripts/package.sh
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
  echo "=== $preset: configure, build, test ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== all tests passed: ${presets[*]} ==="
