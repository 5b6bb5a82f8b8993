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

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
step() { echo "=== $* ==="; }
if ! command -v debootstrap >/dev/null; then
  step "installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

base=$work/base
if [ ! -x "$base/usr/bin/git" ]; then
  step "debootstrap $suite (minbase, git) into $base"
  rm -rf "$base"
  mkdir -p "$work"
  debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$base" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT

mount_into() {
  local root=$1
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  mount -t devpts -o newinstance devpts "$root/dev/pts" && mounted+=("$root/dev/pts")
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# try NAME COMMAND: a fresh copy of the base root, the repository cloned into it, COMMAND
# run there first. Prints the result; the status is the command's.
try() {
  local name=$1 command=$2 root=$work/$1 status=0 start end
  step "$name: $command"
  if grep -q " $root/" /proc/mounts; then
    echo "$root still has mounts; not replacing it" >&2
    return 1
  fi
  step "$name: a fresh copy of the base root in $root"
  rm -rf "$root"
  cp -a "$base" "$root"
  step "$name: the committed HEAD $(git -C "$repo" rev-parse --short HEAD) cloned into /root/libcli-kiv"
  git clone -q --no-hardlinks "$repo" "$root/root/libcli-kiv"
  git -C "$root/root/libcli-kiv" checkout -q "$(git -C "$repo" rev-parse HEAD)"
  step "$name: /proc, /dev, /dev/pts and /tmp mounted; running (log: $work/$name.log)"
  mount_into "$root"
  start=$(date +%s)
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash -c "cd /root/libcli-kiv && $command" >"$work/$name.log" 2>&1 || status=$?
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
