#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What a user of an installed tree gets, from the build in $1 (source tree $2):
#  1. the installed kivsh makes its default device on first use and runs a display there;
#  2. a host project built out of tree, once with find_package(libcli-kiv) and once with
#     pkg-config, calls the same handler on that device and prints the same;
#  3. with the tree moved elsewhere, kivsh still starts, and its default device (the old
#     one, and a new one) uses the moved tree's programs.
set -eu
build=$1 source=$2
command="show system internal kiv sup state current"
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-installed-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "installed tree: $*" >&2
  exit 1
}

# same WHAT EXPECTED ACTUAL: the displays' first two lines (the node and its role), which
# stay while the simulated device's clock and traffic move on between two reads.
steady() { printf '%s\n' "$1" | head -2; }
same() {
  [ "$(steady "$2")" = "$(steady "$3")" ] || fail "$1 printed
--- expected ---
$2
--- got ---
$3"
}

# programs_of DEVICE PREFIX: fails unless the device's kshow is the one under PREFIX.
programs_of() {
  target=$(readlink "$1/orvo/bin/kshow")
  case $target in
  "$2"/*) ;;
  *) fail "the device's kshow links to $target, not into $2" ;;
  esac
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
client_dir=$(dirname "$(find "$prefix" -name libkiv.so.1)")
pc_dir=$(dirname "$(find "$prefix" -name libcli-kiv.pc)")

state=$work/state
# The device's clock stands still from here on, so that every later look sees this moment.
XDG_STATE_HOME=$state "$prefix/bin/kivsh" -c "simulate clock freeze" >/dev/null ||
  fail "kivsh cannot make its default device"
shown=$(XDG_STATE_HOME=$state "$prefix/bin/kivsh" -c "$command") || fail "kivsh failed: $shown"
device=$state/kivsh/device
[ -n "$shown" ] || fail "kivsh printed nothing"
same "kivsh" "$(cat "$device/proc/orvo/sw/kiv/sup/state/current")" "$shown"
programs_of "$device" "$prefix"

for find in cmake pkg-config; do
  dir=$work/consumer-$find
  PKG_CONFIG_LIBDIR=$pc_dir cmake -S "$source/tests/consumer" -B "$dir" -DKIV_FIND=$find \
    -DCMAKE_PREFIX_PATH="$prefix" -DKIV_CLIENT_LIBRARY_DIR="$client_dir" >"$work/log" 2>&1 ||
    fail "the consumer does not configure with $find: $(cat "$work/log")"
  cmake --build "$dir" >"$work/log" 2>&1 ||
    fail "the consumer does not build with $find: $(cat "$work/log")"
  got=$(KIV_SYSROOT=$device LD_LIBRARY_PATH=$client_dir "$dir/kiv_consumer")
  same "the consumer found with $find" "$shown" "$got"
  [ "$(printf '%s\n' "$got" | tail -1)" = "status 0" ] ||
    fail "the consumer found with $find did not end with status 0: $got"
done

moved=$work/moved
mv "$prefix" "$moved"
same "kivsh moved, its old device" "$shown" \
  "$(XDG_STATE_HOME=$state "$moved/bin/kivsh" -c "$command")"
programs_of "$device" "$moved"
fresh=$work/fresh
XDG_STATE_HOME=$fresh "$moved/bin/kivsh" -c "$command" >/dev/null || fail "moved kivsh failed"
programs_of "$fresh/kivsh/device" "$moved"
echo "installed tree ok: kivsh, find_package, pkg-config, moved"
