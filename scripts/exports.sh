#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Prints the library's exports, one name a line, sorted, as the linker version script
# (the one list of them) names them. Usage: exports.sh [version script]
set -eu
map=${1:-$(dirname "$0")/../src/libcli-kiv.map}
sed -n '/global:/,/local:/s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$map" | sort -u
