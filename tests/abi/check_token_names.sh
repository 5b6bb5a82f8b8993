#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless every token number of the public token header has exactly one name: a
# number named twice would give one grammar word two meanings in the handlers' tables.
# Usage: check_token_names.sh tokens-header
set -eu
header=$1
pairs=$(sed -n 's/^[[:space:]]*\(KIV_TOK_[A-Z0-9_]*\)[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\2 \1/p' "$header")
[ -n "$pairs" ] || { echo "no token names read from $header"; exit 1; }
twice=$(printf '%s\n' "$pairs" | awk '{print $1}' | sort -n | uniq -d)
if [ -n "$twice" ]; then
  echo "token numbers with more than one name in $header:"
  for number in $twice; do
    printf '%s\n' "$pairs" | awk -v n="$number" '$1 == n {print "  " $1 " " $2}'
  done
  exit 1
fi
echo "token names ok: $(printf '%s\n' "$pairs" | wc -l) numbers, one name each"
