#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packages as a downstream user meets them, in a clean Debian root made with
# debootstrap (variant minbase): with only our amd64 packages and build-essential, cmake,
# pkg-config and man-db installed, a host project that is not in this repository is
# built once with find_package(libcli-kiv) and once with pkg-config, with no extra flag,
# and run on kivsh's default device; `man 3 kiv_cli_show_sap` prints its page; the
# powerpc libcli-kiv1 and libcli-kiv-dev install beside the amd64 ones (dpkg
# --add-architecture powerpc) and the amd64 host and kivsh still run; purging every
# package of ours leaves none of their files behind. Each step is logged.
# Run as root; it downloads Debian packages; takes some minutes, so CI does not run it.
# Usage: scripts/clean-root.sh [WORK_FOLDER]   (default /var/tmp/kiv-clean-root)
# It takes the packages from build/packages/ (scripts/package.sh makes them).
# Variables: KIV_CLEAN_SUITE (default bookworm), KIV_CLEAN_MIRROR (default
# http://deb.debian.org/debian).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/kiv-clean-root}
suite=${KIV_CLEAN_SUITE:-bookworm}
mirror=${KIV_CLEAN_MIRROR:-http://deb.debian.org/debian}

NAME=clean-root
# shellcheck source=scripts/debian-root.sh
. "$repo/scripts/debian-root.sh"
root_required
if ! ls "$repo"/build/packages/*.deb >/dev/null 2>&1; then
  echo "clean-root.sh: no packages in build/packages/: run scripts/package.sh first" >&2
  exit 1
fi
base=$work/base
debootstrap_base "$base" "$suite" "$mirror"

root=$work/root
step "a fresh copy of the base root: $root"
fresh_copy "$base" "$root"
mkdir -p "$root/root/debs"
cp "$repo"/build/packages/*.deb "$root/root/debs/"
mount_into "$root"

cat >"$root/root/check.sh" <<'CHECK'
#!/bin/bash
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
step() { echo "=== clean-root: $* ==="; }
fail() { echo "clean-root: FAILED: $*" >&2; exit 1; }
# The memory display's first two lines (the pool and its size) stay while the simulated
# device's traffic moves on between two reads.
steady() { printf '%s\n' "$1" | head -2; }

step "build-essential, cmake, pkg-config, man-db from Debian"
apt-get update -qq
apt-get install -y -qq build-essential cmake pkg-config man-db >/dev/null

step "our amd64 packages: $(cd /root/debs && echo *_amd64.deb)"
apt-get install -y -qq /root/debs/*_amd64.deb >/dev/null
dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' libcli-kiv1 libcli-kiv-dev kivsh libkiv1-sim

step "kivsh makes its default device"
shown=$(kivsh -c "show system internal kiv memory")
device=$HOME/.local/state/kivsh/device
[ -d "$device" ] || fail "kivsh made no default device"
echo "$shown" | head -3

step "a host project with find_package(libcli-kiv), no extra flag"
mkdir -p /root/host
cat >/root/host/main.c <<'C'
#include <kiv/handlers.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    uint8_t vnode = 0;
    int selector = get_lnode_id_from_node_name("sup-2", &vnode);
    if (selector != KIV_NODE_SUP || vnode != 2) {
        fprintf(stderr, "sup-2: selector %d, vnode %u\n", selector, vnode);
        return 1;
    }
    cli_cmd_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.kiv_handle = -1;
    return kiv_cli_show_memory(&ctx);
}
C
cat >/root/host/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(host C)
find_package(libcli-kiv 1.0 REQUIRED)
add_executable(host main.c)
target_link_libraries(host PRIVATE kiv::cli-kiv)
CMAKE
cmake -S /root/host -B /root/host/build >/dev/null
cmake --build /root/host/build >/dev/null
got=$(KIV_SYSROOT=$device /root/host/build/host) || fail "the find_package host failed"
[ "$(steady "$got")" = "$(steady "$shown")" ] || fail "the find_package host printed: $got"
echo "find_package host: as kivsh"

step "the same host with pkg-config, no extra flag"
echo "pkg-config --cflags --libs libcli-kiv: $(pkg-config --cflags --libs libcli-kiv)"
cc -o /root/host/host-pc /root/host/main.c $(pkg-config --cflags --libs libcli-kiv)
got=$(KIV_SYSROOT=$device /root/host/host-pc) || fail "the pkg-config host failed"
[ "$(steady "$got")" = "$(steady "$shown")" ] || fail "the pkg-config host printed: $got"
echo "pkg-config host: as kivsh"

step "man 3 kiv_cli_show_sap"
page=$(MANWIDTH=80 man 3 kiv_cli_show_sap 2>&1) || fail "man 3 kiv_cli_show_sap: $page"
echo "$page" | head -12
echo "$page" | grep -q 'kiv_cli_show_sap' || fail "the page does not name kiv_cli_show_sap"

step "the powerpc libcli-kiv1 and libcli-kiv-dev beside the amd64 ones"
dpkg --add-architecture powerpc
# Debian 12 has no powerpc C library (powerpc is a port of unstable only), so dpkg is
# told to go on without libc6:powerpc; everything else is checked as it is.
dpkg --force-depends -i /root/debs/libcli-kiv1_*_powerpc.deb /root/debs/libcli-kiv-dev_*_powerpc.deb \
  2>&1 | grep -v 'libc6:powerpc\|dependency problems\|^ \|^dpkg: warning: ignoring' || true
dpkg-query -W -f '${Package}:${Architecture} ${Status}\n' libcli-kiv1:amd64 libcli-kiv1:powerpc \
  libcli-kiv-dev:amd64 libcli-kiv-dev:powerpc
for arch in amd64 powerpc; do
  [ "$(dpkg-query -W -f '${Status}' "libcli-kiv1:$arch")" = "install ok installed" ] ||
    fail "libcli-kiv1:$arch is not installed"
done
ls -l /usr/lib/x86_64-linux-gnu/libcli-kiv.so.1 /usr/lib/powerpc-linux-gnu/libcli-kiv.so.1
[ "$(steady "$(kivsh -c "show system internal kiv memory")")" = "$(steady "$shown")" ] ||
  fail "kivsh no longer runs"
[ "$(steady "$(KIV_SYSROOT=$device /root/host/build/host)")" = "$(steady "$shown")" ] ||
  fail "the host no longer runs"
echo "both architectures installed; kivsh and the host still run"

step "purge every package of ours"
ours=$(for deb in /root/debs/*.deb; do dpkg-deb -f "$deb" Package; done | sort -u)
files=$(for deb in /root/debs/*.deb; do dpkg-deb -c "$deb" | awk '$6 != "./" {print substr($6, 2)}'; done |
  sort -u)
dpkg --purge --force-depends $(for p in $ours; do dpkg-query -W -f '${Package}:${Architecture}\n' "$p"; done) >/dev/null
left=$(dpkg-query -W -f '${Package}\n' $ours 2>/dev/null || true)
[ -z "$left" ] || fail "still known to dpkg: $left"
kept=""
for f in $files; do
  # Folders that other packages also own stay (usr/, usr/lib/<triplet>/, ...).
  if [ -e "$f" ] && ! { [ -d "$f" ] && dpkg -S "$f" >/dev/null 2>&1; }; then
    kept="$kept $f"
  fi
done
[ -z "$kept" ] || fail "left behind:$kept"
echo "nothing of ours left: $(echo "$files" | wc -l) paths checked"
step "all checks passed"
CHECK
chmod +x "$root/root/check.sh"

step "the checks in the root (log: $work/check.log)"
status=0
run_in_root "$root" /root/check.sh 2>&1 | tee "$work/check.log" || status=$?
unmount_all
step "exit status $status"
exit "$status"
