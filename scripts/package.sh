#!/usr/bin/env bash
# Builds the Debian packages into build/packages/: libcli-kiv1, libcli-kiv-dev and kivsh
# for the workstation (amd64), libcli-kiv1 and libcli-kiv-dev for the device (powerpc,
# cross-built, with KIV_SYSROOT_FROM_ENV off so that the library reads no environment;
# GNUInstallDirs gives a cross build no multiarch folder, so it is named here).
# Each package must pass lintian without errors; the packaged libraries must export
# exactly the 41 functions and need only libkiv.so.1 and the C library; the workstation's
# kivsh, unpacked with its library into an empty folder, must run a display on its
# default device.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh package

out=build/packages
rm -rf "$out"
mkdir -p "$out"

# build_packages DIR [CMAKE ARGUMENTS...]: configure, build and cpack one build.
build_packages() {
  local dir=$1
  shift
  echo "=== packages from $dir ===" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DKIV_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" >&2
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  cp "$dir"/*.deb "$out"/
}

build_packages build/package-amd64
build_packages build/package-powerpc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
  -DCMAKE_INSTALL_LIBDIR=lib/powerpc-linux-gnu -DKIV_BUILD_HOST=OFF -DKIV_SYSROOT_FROM_ENV=OFF

check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
for deb in "$out"/libcli-kiv1_*.deb; do
  dir=$check/$(basename "$deb" .deb)
  dpkg-deb -x "$deb" "$dir"
  lib=$(find "$dir" -name 'libcli-kiv.so.1.*' -type f)
  sh tests/exports/check_exports.sh readelf "$lib" src/libcli-kiv.map \
    tests/exports/expected_needed.txt
  case $deb in
  *_powerpc.deb)
    if readelf -W --dyn-syms "$lib" | grep -q getenv; then
      echo "$deb: the device library reads the environment" >&2
      exit 1
    fi
    ;;
  esac
done

echo "=== kivsh unpacked from the packages ===" >&2
unpacked=$check/unpacked
for deb in "$out"/kivsh_*_amd64.deb "$out"/libcli-kiv1_*_amd64.deb; do
  dpkg -x "$deb" "$unpacked"
done
shown=$(XDG_STATE_HOME=$check/state "$unpacked/usr/bin/kivsh" -c \
  "show system internal kiv sup state current")
if [ "$shown" != "$(cat "$check/state/kivsh/device/proc/orvo/sw/kiv/sup/state/current")" ]; then
  echo "the unpacked kivsh printed: $shown" >&2
  exit 1
fi
case $(readlink "$check/state/kivsh/device/orvo/bin/kshow") in
"$unpacked"/usr/libexec/kivsh/kshow) ;;
*) echo "the unpacked kivsh's device does not use its own programs" >&2; exit 1 ;;
esac
echo "$shown" | head -2

echo "=== lintian ===" >&2
lintian --fail-on error "$out"/*.deb
ls -1 "$out"
