#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The ABI guard: compares the library of each build with the baseline of its architecture
# in packaging/abi/ (libabigail: abidw wrote the baseline, abidiff compares): the exported
# functions and every type that they reach. A changed prototype, a changed struct of
# include/kiv/ or an added or removed export fails the run with abidiff's report. (No
# header filter: it hides a parameter's changed type on one architecture and not the
# other.)
# Usage: abi-check.sh [--update] AMD64_BUILD POWERPC_BUILD
#   --update writes the baselines anew from the builds (a deliberate ABI change: see the
#   README's "ABI" section for the SONAME).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh abi
update=false
if [ "${1:-}" = --update ]; then
  update=true
  shift
fi
[ $# -eq 2 ] || { echo "usage: abi-check.sh [--update] AMD64_BUILD POWERPC_BUILD" >&2; exit 2; }

status=0
for arch_build in "amd64 $1 x86_64-linux-gnu" "powerpc $2 powerpc-linux-gnu"; do
  read -r arch build triplet <<<"$arch_build"
  library=$build/lib/$triplet/libcli-kiv.so.1
  baseline=packaging/abi/libcli-kiv.so.1.$arch.abi
  if $update; then
    abidw --no-corpus-path --no-comp-dir-path --out-file "$baseline" "$library"
    echo "abi: $baseline written from $library"
    continue
  fi
  report=$(abidiff "$baseline" "$library") || {
    echo "abi: $arch: the library's ABI differs from $baseline:" >&2
    echo "$report" >&2
    status=1
    continue
  }
  echo "abi ok: $arch matches $baseline"
done
exit "$status"
