#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tries the README's two commands on a fresh machine: makes a minimal Debian root with
# debootstrap (variant minbase, plus git), clones this repository's committed HEAD into
# two copies of it, and runs in each one command as the very first thing:
#   scripts/kivsh.sh -c "show system internal kiv sup state current"
#   scripts/test.sh
# then reports both results. Run as root; it downloads Debian packages (debootstrap, then
# the commands' own apt-get). Not part of CI.
# Usage: scripts/fresh-machine.sh [WORK_FOLDER] (default /var/tmp/kiv-fresh-machine)
# Variables:
#   KIV_FRESH_SUITE   the Debian release of the root (default bookworm)
#   KIV_FRESH_MIRROR  the Debian mirror that debootstrap uses (default
#                     http://deb.debian.org/debian)
# Each step is logged on standard output; each command's whole output goes to
# WORK_FOLDER/NAME.log, debootstrap's to WORK_FOLDER/debootstrap.log.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/kiv-fresh-machine}
suite=${KIV_FRESH_SUITE:-bookworm}
mirror=${KIV_FRESH_MIRROR:-http://deb.debian.org/debian}
command_kivsh='scripts/kivsh.sh -c "show system internal kiv sup state current"'
command_test='scripts/test.sh'

NAME=fresh-machine
# shellcheck source=scripts/debian-root.sh
. "$repo/scripts/debian-root.sh"
root_required
base=$work/base
debootstrap_base "$base" "$suite" "$mirror" git,ca-certificates

# try NAME COMMAND: a fresh copy of the base root, the repository cloned into it, COMMAND
# run there first. Prints the result; the status is the command's.
try() {
  local name=$1 command=$2 root=$work/$1 status=0 start end
  step "$name: $command"
  step "$name: a fresh copy of the base root in $root"
  fresh_copy "$base" "$root" || return 1
  step "$name: the committed HEAD $(git -C "$repo" rev-parse --short HEAD) cloned into /root/libcli-kiv"
  git clone -q --no-hardlinks "$repo" "$root/root/libcli-kiv"
  git -C "$root/root/libcli-kiv" checkout -q "$(git -C "$repo" rev-parse HEAD)"
  step "$name: /proc, /dev, /dev/pts and /tmp mounted; running (log: $work/$name.log)"
  mount_into "$root"
  start=$(date +%s)
  run_in_root "$root" "cd /root/libcli-kiv && $command" >"$work/$name.log" 2>&1 || status=$?
  end=$(date +%s)
  unmount_all
  step "$name: unmounted; the log's last lines"
  tail -15 "$work/$name.log"
  echo "=== $name: exit status $status after $((end - start)) s (log: $work/$name.log) ==="
  return "$status"
}

kivsh_status=0 test_status=0
try kivsh-first "$command_kivsh" || kivsh_status=$?
try test-first "$command_test" || test_status=$?
echo "fresh machine ($suite): '$command_kivsh' -> $kivsh_status, '$command_test' -> $test_status"
[ "$kivsh_status" -eq 0 ] && [ "$test_status" -eq 0 ]
