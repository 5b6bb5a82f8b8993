# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by scripts/fresh-machine.sh and scripts/clean-root.sh: what both do to try the
# project in a clean Debian root. The caller sets NAME (its name in messages) first.
#   root_required              fails unless run as root
#   step TEXT                  logs a step
#   debootstrap_base BASE SUITE MIRROR [INCLUDE]
#                              a minbase root in BASE (made once, kept for the next run),
#                              with the packages INCLUDE names (comma separated)
#   fresh_copy BASE ROOT       ROOT replaced by a copy of BASE (refused while mounted)
#   mount_into ROOT            /proc, /dev, /dev/pts and /tmp of ROOT mounted, resolv.conf;
#                              unmount_all (also run at exit) takes them away
#   run_in_root ROOT COMMAND   COMMAND run by bash in ROOT with a clean environment

step() { echo "=== $NAME: $* ==="; }

root_required() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$NAME: run as root (debootstrap and chroot need it)" >&2
    exit 1
  fi
}

debootstrap_base() {
  local base=$1 suite=$2 mirror=$3 include=${4:-}
  if ! command -v debootstrap >/dev/null; then
    step "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  # The mark of a finished base: the last program debootstrap's packages bring.
  local mark=$base/usr/bin/apt-get
  [ -n "$include" ] && mark=$base/usr/bin/${include%%,*}
  [ -x "$mark" ] && return 0
  step "debootstrap $suite (minbase${include:+, $include}) into $base"
  rm -rf "$base"
  mkdir -p "$(dirname "$base")"
  debootstrap --variant=minbase ${include:+--include=$include} "$suite" "$base" "$mirror" \
    >"$(dirname "$base")/debootstrap.log" 2>&1 ||
    { tail -20 "$(dirname "$base")/debootstrap.log"; exit 1; }
}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT

fresh_copy() {
  local base=$1 root=$2
  if grep -q " $root/" /proc/mounts; then
    echo "$NAME: $root still has mounts; not replacing it" >&2
    return 1
  fi
  rm -rf "$root"
  cp -a "$base" "$root"
}

mount_into() {
  local root=$1
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  mount -t devpts -o newinstance devpts "$root/dev/pts" && mounted+=("$root/dev/pts")
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

run_in_root() {
  local root=$1 command=$2
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash -c "$command"
}
