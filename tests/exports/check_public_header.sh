#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless the public header of the exports declares exactly the functions that the
# version script exports: one prototype each, no more, no fewer.
# Usage: check_public_header.sh header version-script
set -eu
header=$1 version_script=$2
exports="$(dirname "$0")/../../scripts/exports.sh"
. "$(dirname "$0")/differ.sh"

# A prototype starts at the beginning of a line with its return type: "int name(".
declared=$(sed -n 's/^[A-Za-z_][A-Za-z0-9_ ]*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p' "$header" | sort)
want=$(sh "$exports" "$version_script")
[ "$declared" = "$want" ] ||
  differ "the prototypes of $header differ from the exports of $version_script:" "$want" "$declared"
echo "public header ok: $(printf '%s\n' "$declared" | wc -l) prototypes"
