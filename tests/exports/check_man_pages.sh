#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless every export of the version script has a manual page of section 3 in the
# folder (its own name, a page or a link to its family's page) that names it in its NAME
# line and describes it in a section of its own, and every page renders without a
# warning from man.
# Usage: check_man_pages.sh man3-folder version-script
set -eu
man3=$1 version_script=$2
exports="$(dirname "$0")/../../scripts/exports.sh"
missing=
for name in $(sh "$exports" "$version_script"); do
  page=$man3/$name.3.gz
  if [ ! -e "$page" ]; then
    missing="$missing $name(no page)"
  elif ! gzip -dc "$page" | sed -n '/^\.SH NAME/{n;p;}' | grep -qw "$name"; then
    missing="$missing $name(not in the NAME line)"
  elif ! gzip -dc "$page" | grep -qx "\.SS $name"; then
    missing="$missing $name(no section)"
  fi
done
if [ -n "$missing" ]; then
  echo "exports without a manual page:$missing" >&2
  exit 1
fi
for page in "$man3"/*.3.gz; do
  [ -L "$page" ] && continue
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    exit 1
  fi
done
echo "manual pages ok: $(sh "$exports" "$version_script" | wc -l) exports"
