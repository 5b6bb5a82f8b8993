#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The memory figures of bench/RESULTS.md: each exported function's stack high-water
# mark on the device build (GCC's stack usage and call graphs), the heap blocks that one
# call of each benchmark case takes, and the library's size and dynamic relocations,
# native and powerpc. Called by scripts/bench.sh after the bench preset is built.
# Usage: scripts/bench-memory.sh OUT.md
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1

cmake --preset stack-ppc >/dev/null
cmake --build --preset stack-ppc --target cli-kiv >/dev/null

native=build-bench/lib/libcli-kiv.so.1
device=build-stack-ppc/lib/libcli-kiv.so.1

# bytes of code (text), of data, and dynamic relocations (every entry of .rela.dyn/.rela.plt)
figures() { # prefix library
  local sizes relocations
  sizes=$("${1}size" -B "$2" | awk 'NR == 2 { print $1, $2 + $3 }')
  relocations=$("${1}readelf" -rW "$2" | grep -cE '^[0-9a-f]{8,16} ')
  echo "$(stat -L -c %s "$2") ${sizes% *} ${sizes#* } $relocations"
}
read -r n_file n_text n_data n_rel < <(figures "" "$native")
read -r d_file d_text d_data d_rel < <(figures powerpc-linux-gnu- "$device")

{
  echo "## Memory"
  echo
  echo "### The library"
  echo
  echo "| build | file | code | data | dynamic relocations |"
  echo "|---|---:|---:|---:|---:|"
  echo "| native x86-64, Release | $n_file B | $n_text B | $n_data B | $n_rel |"
  echo "| device powerpc, RelWithDebInfo | $d_file B | $d_text B | $d_data B | $d_rel |"
  echo
  echo "### Heap blocks per call"
  echo
  echo "Blocks that the library's own code allocates during one call (after a warm-up"
  echo "call), and those still held when it returns. The design names two: the registry"
  echo "listing's text buffer and the kping server command's copy of its SAP list."
  echo
  build-bench/bin/kiv_bench_handlers --heap
  echo
  echo "### Stack high-water marks on the device build"
  echo
  echo "Each exported function's own frame plus the deepest chain of library functions"
  echo "below it (powerpc, from \`-fstack-usage -fcallgraph-info=su\`); the C library's"
  echo "frames come on top. The goal: no handler above 12 KiB (12,288 B)."
  echo
  python3 bench/stack_usage.py <(scripts/exports.sh) \
    $(find build-stack-ppc/src -name '*.ci' | sort)
} >"$out"
