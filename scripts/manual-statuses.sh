#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The status list of kivsh's manual comes from the one table of the exports: this checks
# that docs/kivsh.1 holds what docs/exports.table gives (between the list's first and last
# comment lines), and with --update writes it there.
# Usage: manual-statuses.sh [--update] [MANUAL]
set -eu
cd "$(dirname "$0")/.."
update=false
if [ "${1:-}" = --update ]; then
  update=true
  shift
fi
manual=${1:-docs/kivsh.1}
list=$(mktemp)
trap 'rm -f "$list" "$list.new"' EXIT
awk -v mode=statuses -f docs/exports.awk include/kiv/handlers.h docs/exports.table >"$list"
first=$(head -1 "$list")
last=$(tail -1 "$list")
if ! grep -qxF "$first" "$manual" || ! grep -qxF "$last" "$manual"; then
  echo "manual-statuses: $manual has no status list written from docs/exports.table" >&2
  exit 1
fi
# The marks reach awk through the environment: -v would read their backslashes as escapes.
FIRST=$first LAST=$last LIST=$list awk '
  $0 == ENVIRON["FIRST"] { while ((getline line < ENVIRON["LIST"]) > 0) print line; skipping = 1; next }
  skipping && $0 == ENVIRON["LAST"] { skipping = 0; next }
  !skipping { print }
' "$manual" >"$list.new"
if $update; then
  cat "$list.new" >"$manual"
  exit 0
fi
if ! cmp -s "$manual" "$list.new"; then
  echo "manual-statuses: the status list of $manual differs from docs/exports.table" \
    "(scripts/manual-statuses.sh --update writes it):" >&2
  diff "$manual" "$list.new" >&2 || true
  exit 1
fi
echo "manual-statuses: $manual lists the statuses of docs/exports.table"
