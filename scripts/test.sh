#!/usr/bin/env bash
# Lints the sources (scripts/lint.sh), then builds and runs every test: the native build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and the device build
# (powerpc-linux-gnu) under qemu-ppc, then the Debian packages (scripts/package.sh: built,
# checked with lintian, the workstation's kivsh unpacked and run). Any finding or failing
# test fails the run. Arguments name a part of the run: presets, or "packages".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
scripts/lint.sh

presets=(default asan ppc packages)
[ $# -gt 0 ] && presets=("$@")
for preset in "${presets[@]}"; do
  if [ "$preset" = packages ]; then
    echo "=== packages: build, check ==="
    scripts/package.sh
    continue
  fi
  echo "=== $preset: configure, build, test ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== all tests passed: ${presets[*]} ==="
