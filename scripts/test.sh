#!/usr/bin/env bash
# Lints the sources (scripts/lint.sh), then builds and runs every test: the native build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and the device build
# (powerpc-linux-gnu) under qemu-ppc. Any finding or failing test fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
scripts/lint.sh

presets=(default asan ppc)
[ $# -gt 0 ] && presets=("$@")
for preset in "${presets[@]}"; do
  echo "=== $preset: configure, build, test ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== all tests passed: ${presets[*]} ==="
