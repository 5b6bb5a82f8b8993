#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the Debian packages are reproducible: scripts/package.sh run from two
# folders of different names and lengths (copies of the tracked files as they are now,
# uncommitted changes included, dated by the last commit) must give byte-identical .deb
# files. On a difference it names the packages, the members and the files that differ.
# Usage: reproducible.sh [--against FOLDER]
#   --against FOLDER: compare one new build with the packages already in FOLDER (what
#   scripts/test.sh does after its own package.sh run, to build once less).
set -euo pipefail
cd "$(dirname "$0")/.."
against=
if [ "${1:-}" = --against ]; then
  against=$(cd "$2" && pwd)
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-repro-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tracked files as they are now: a stash commit when there are changes, else HEAD.
snapshot=$(git stash create)
snapshot=${snapshot:-HEAD}

# build_in FOLDER: the packages built from a copy of the sources in FOLDER.
build_in() {
  mkdir -p "$1"
  git archive "$snapshot" | tar -x -C "$1"
  echo "=== reproducible: packages built in $1 ===" >&2
  KIV_PACKAGE_CHECKS=none "$1/scripts/package.sh" >"$1.log" 2>&1 ||
    { tail -30 "$1.log" >&2; exit 1; }
}

first=$against
if [ -z "$first" ]; then
  build_in "$work/a"
  first=$work/a/build/packages
fi
build_in "$work/second-folder-of-another-length"
second=$work/second-folder-of-another-length/build/packages

status=0
names() { (cd "$1" && ls -1 ./*.deb | sort); }
if [ "$(names "$first")" != "$(names "$second")" ]; then
  echo "reproducible: the two builds made different packages:" >&2
  diff <(names "$first") <(names "$second") >&2 || true
  exit 1
fi
for deb in $(names "$first"); do
  deb=${deb#./}
  if cmp -s "$first/$deb" "$second/$deb"; then
    continue
  fi
  status=1
  echo "reproducible: $deb differs between the two builds" >&2
  for side in 1 2; do
    dir=$work/unpacked-$side/$deb
    mkdir -p "$dir"
    src=$first
    [ $side = 2 ] && src=$second
    dpkg-deb -R "$src/$deb" "$dir"
    dpkg-deb -c "$src/$deb" >"$dir.listing"
  done
  diff "$work/unpacked-1/$deb.listing" "$work/unpacked-2/$deb.listing" >&2 || true
  (cd "$work/unpacked-1/$deb" && find . -type f | sort) | while read -r file; do
    cmp -s "$work/unpacked-1/$deb/$file" "$work/unpacked-2/$deb/$file" ||
      echo "  differs: $file" >&2
  done
done
[ $status -eq 0 ] && echo "reproducible: $(names "$first" | wc -l) packages byte for byte the same"
exit $status
