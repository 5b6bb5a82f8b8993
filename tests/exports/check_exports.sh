#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless the library defines exactly the dynamic symbols that its version script
# exports (besides the version node, an absolute symbol of the linker) and needs exactly the expected
# libraries: the client library and the C library, no C++ runtime. Further arguments
# name libraries that this build may need besides (what a sanitizer's instrumentation
# brings).
# Usage: check_exports.sh readelf library version-script expected-needed [library...]
set -eu
readelf=$1 lib=$2 version_script=$3 expected_needed=$4
shift 4
exports="$(dirname "$0")/../../scripts/exports.sh"
. "$(dirname "$0")/differ.sh"

actual=$("$readelf" -W --dyn-syms "$lib" |
  awk '$7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' |
  sed 's/@.*//' | grep -v '^$' | sort -u)
want=$(sh "$exports" "$version_script")
[ "$actual" = "$want" ] || differ "defined dynamic symbols differ from the expected exports:" \
  "$want" "$actual"

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
want_needed=$({ cat "$expected_needed"; for extra in "$@"; do [ -z "$extra" ] || echo "$extra"; done; } | sort -u)
[ "$needed" = "$want_needed" ] || differ "needed libraries differ from the expected ones:" \
  "$want_needed" "$needed"
echo "exports ok: $(printf '%s\n' "$actual" | wc -l) symbols, NEEDED $(echo $needed)"
