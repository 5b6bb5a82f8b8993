#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages into build/packages/ (KIV_PACKAGE_OUT names another folder):
#   workstation (amd64): libcli-kiv1, libcli-kiv-dev, kivsh and libkiv1-sim (the simulated
#     client library, which the device packages never carry);
#   device (powerpc, cross-built with KIV_SYSROOT_FROM_ENV off, so that the library reads
#     no environment): libcli-kiv1 and libcli-kiv-dev.
# Both builds take Debian's default flags from dpkg-buildflags (hardening=+all: stack
# protector, fortify, format security, relro and now) and map the source folder away, so
# that no build path reaches a binary. Every timestamp comes from the last commit
# (SOURCE_DATE_EPOCH, unless set), so that two runs from two folders give the same bytes
# (scripts/reproducible.sh checks it). The packages are put together here rather than by
# CPack, which cannot write a Multi-Arch field.
# Then, unless KIV_PACKAGE_CHECKS=none: the packaged libraries export exactly the 41
# functions and need only libkiv.so.1 and the C library; their ABI matches the baselines
# (scripts/abi-check.sh); the workstation's kivsh, unpacked with its libraries into an
# empty folder, runs a display on its default device; lintian (pedantic, info tags
# included) finds nothing that is not overridden with a reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
umask 022
scripts/ensure-packages.sh package

out=${KIV_PACKAGE_OUT:-build/packages}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
    echo "package.sh: not a git checkout; set SOURCE_DATE_EPOCH to the sources' time" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
upstream=$(sed -n 's/^project(libcli-kiv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=$upstream-1
maintainer="libcli-kiv packaging team <packaging@libcli-kiv.invalid>"

rm -rf "$out"
mkdir -p "$out"

# build_tree DIR ARCH [CMAKE ARGUMENTS...]: configures and builds one tree with the
# architecture's default flags.
build_tree() {
  local dir=$1 arch=$2
  shift 2
  local CPPFLAGS CFLAGS CXXFLAGS LDFLAGS
  eval "$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    dpkg-buildflags --export=sh)"
  local map="-ffile-prefix-map=$root=."
  echo "=== $arch: build in $dir ===" >&2
  # Linked with the installed run paths from the start: rewriting a build path out at
  # install time would leave its length in the binary.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON -DKIV_BUILD_TESTS=OFF -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS $map" \
    -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS $map" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" "$@" >/dev/null
  cmake --build "$dir" >&2
}

# The package tree of each package: debian/PACKAGE under this folder, where dpkg-shlibdeps
# looks for the shlibs of the packages being built.
work=build/package-trees
rm -rf "$work"
mkdir -p "$work/debian"
printf 'Source: libcli-kiv\n\nPackage: libcli-kiv1\nArchitecture: any\n' >"$work/debian/control"

# stage BUILD ARCH PACKAGE COMPONENT: installs a component into its package tree, stripped
# as Debian strips (debug sections, comments, notes), with Debian's permissions and the
# package's copyright, changelog and lintian overrides.
stage() {
  local build=$1 arch=$2 package=$3 component=$4
  local tree=$work/debian/$package strip=strip
  [ "$arch" = powerpc ] && strip=powerpc-linux-gnu-strip
  rm -rf "$tree"
  DESTDIR=$root/$tree cmake --install "$build" --component "$component" >/dev/null
  local file
  while IFS= read -r -d '' file; do
    case $(file -b "$file") in
    *ELF*shared\ object*)
      "$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
      # Executables that are shared objects (PIE) keep their execute bit below.
      case $file in */bin/* | */libexec/*) ;; *) chmod 644 "$file" ;; esac
      ;;
    *ELF*) "$strip" --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  done < <(find "$tree" -type f -print0)
  local doc=$tree/usr/share/doc/$package
  mkdir -p "$doc"
  install -m 644 packaging/copyright "$doc/copyright"
  gzip -9n <"$work/changelog" >"$doc/changelog.Debian.gz"
  chmod 644 "$doc/changelog.Debian.gz"
  local overrides=$tree/usr/share/lintian/overrides
  mkdir -p "$overrides"
  cat packaging/lintian/common >"$overrides/$package"
  [ -f "packaging/lintian/$package" ] && cat "packaging/lintian/$package" >>"$overrides/$package"
  sed -i "s/^\([a-z]\)/$package: \1/" "$overrides/$package"
  mkdir -p "$tree/DEBIAN"
}

# control PACKAGE ARCH DEPENDS: writes the control file from packaging/control/PACKAGE.
control() {
  local package=$1 arch=$2 depends=$3 tree=$work/debian/$1
  local size
  # Counted as dpkg-gencontrol counts it (each file in whole KiB, one for anything else), so
  # the figure does not depend on the file system the tree was built on.
  size=$(find "$tree" -mindepth 1 -path "$tree/DEBIAN" -prune -o \
    \( -type f -printf 'f %s\n' -o -printf 'o 0\n' \) |
    awk '{ n += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print n + 0 }')
  {
    echo "Package: $package"
    echo "Source: libcli-kiv"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Priority: optional"
    cat "packaging/control/$package"
  } >"$tree/DEBIAN/control"
}

# library_control PACKAGE ARCH LIBRARY DEV: the shlibs, symbols and ldconfig trigger of a
# library package (symbols from the library itself, by dpkg-gensymbols).
library_control() {
  local package=$1 arch=$2 library=$3 dev=$4 tree=$work/debian/$1
  local soname name
  soname=$(readelf -d "$tree/$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  name=${soname%%.so.*}
  echo "$name ${soname##*.so.} $package (>= $upstream)" >"$tree/DEBIAN/shlibs"
  (cd "$work" && dpkg-gensymbols -q -p"$package" -Pdebian/"$package" -a"$arch" -v"$upstream" \
    -edebian/"$package/$library" -Odebian/"$package"/DEBIAN/symbols >/dev/null)
  if [ -n "$dev" ]; then
    sed -i "1a * Build-Depends-Package: $dev" "$tree/DEBIAN/symbols"
  fi
  echo "activate-noawait ldconfig" >"$tree/DEBIAN/triggers"
  chmod 644 "$tree/DEBIAN/shlibs" "$tree/DEBIAN/symbols" "$tree/DEBIAN/triggers"
}

# The C library version that a cross-built file needs: the newest GLIBC symbol version
# it names (there is no dpkg database of the device to ask).
needed_libc() {
  powerpc-linux-gnu-readelf -V "$1" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
    sort -V | tail -1
}

# shlib_depends PACKAGE: the dependencies of the package's ELF files, by dpkg-shlibdeps.
shlib_depends() {
  local tree=debian/$1 files
  mapfile -t files < <(cd "$work" && find "$tree" -type f -exec sh -c \
    'file -b "$1" | grep -q ELF' sh {} \; -print)
  (cd "$work" && dpkg-shlibdeps -O -e"${files[@]}" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
}

# assemble PACKAGE ARCH: the .deb, every file dated by the last commit.
assemble() {
  local tree=$work/debian/$1
  (cd "$tree" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 644 "$tree/DEBIAN/md5sums"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/${1}_${version}_$2.deb" >/dev/null
}

date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
sed -e "s/@VERSION@/$version/" -e "s/@UPSTREAM@/$upstream/" -e "s/@MAINTAINER@/$maintainer/" \
  -e "s/@DATE@/$date/" packaging/changelog.in >"$work/changelog"

amd64_build=build/package-amd64
powerpc_build=build/package-powerpc
build_tree "$amd64_build" amd64
triplet=$(dpkg-architecture -aamd64 -qDEB_HOST_MULTIARCH 2>/dev/null)
stage "$amd64_build" amd64 libkiv1-sim sim
library_control libkiv1-sim amd64 "usr/lib/$triplet/libkiv.so.1" ""
stage "$amd64_build" amd64 libcli-kiv1 runtime
library_control libcli-kiv1 amd64 "usr/lib/$triplet/libcli-kiv.so.1" libcli-kiv-dev
stage "$amd64_build" amd64 libcli-kiv-dev dev
stage "$amd64_build" amd64 kivsh shell
control libkiv1-sim amd64 "$(shlib_depends libkiv1-sim)"
control libcli-kiv1 amd64 "$(shlib_depends libcli-kiv1)"
control libcli-kiv-dev amd64 "libcli-kiv1 (= $version)"
# kivsh opens libcli-kiv itself (dlopen), so its need of the library is named here.
control kivsh amd64 "$(shlib_depends kivsh), libcli-kiv1 (= $version)"
for package in libkiv1-sim libcli-kiv1 libcli-kiv-dev kivsh; do
  assemble "$package" amd64
done

build_tree "$powerpc_build" powerpc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake \
  -DCMAKE_INSTALL_LIBDIR=lib/powerpc-linux-gnu -DKIV_BUILD_HOST=OFF -DKIV_SYSROOT_FROM_ENV=OFF
stage "$powerpc_build" powerpc libcli-kiv1 runtime
library_control libcli-kiv1 powerpc usr/lib/powerpc-linux-gnu/libcli-kiv.so.1 libcli-kiv-dev
stage "$powerpc_build" powerpc libcli-kiv-dev dev
control libcli-kiv1 powerpc \
  "libc6 (>= $(needed_libc "$work/debian/libcli-kiv1/usr/lib/powerpc-linux-gnu/libcli-kiv.so.1"))"
control libcli-kiv-dev powerpc "libcli-kiv1 (= $version)"
for package in libcli-kiv1 libcli-kiv-dev; do
  assemble "$package" powerpc
done

if [ "${KIV_PACKAGE_CHECKS:-all}" = none ]; then
  ls -1 "$out"
  exit 0
fi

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

scripts/abi-check.sh "$amd64_build" "$powerpc_build"

everything=$check/everything
mkdir -p "$everything"
for deb in "$out"/*.deb; do
  dpkg -x "$deb" "$everything/$(basename "$deb" .deb)"
done
if grep -rl -F "$root" "$everything" >&2; then
  echo "package.sh: the files above hold the build folder $root" >&2
  exit 1
fi

echo "=== kivsh unpacked from the packages ===" >&2
unpacked=$check/unpacked
for deb in "$out"/kivsh_*_amd64.deb "$out"/libcli-kiv1_*_amd64.deb "$out"/libkiv1-sim_*_amd64.deb; do
  dpkg -x "$deb" "$unpacked"
done
shown=$(XDG_STATE_HOME=$check/state "$unpacked/usr/bin/kivsh" -c \
  "show system internal kiv sup state current")
# The first two lines (node and role) stay while the simulated device's clock moves on.
if [ "$(echo "$shown" | head -2)" != \
  "$(head -2 "$check/state/kivsh/device/proc/orvo/sw/kiv/sup/state/current")" ]; then
  echo "the unpacked kivsh printed: $shown" >&2
  exit 1
fi
case $(readlink "$check/state/kivsh/device/orvo/bin/kshow") in
"$unpacked"/usr/libexec/kivsh/kshow) ;;
*) echo "the unpacked kivsh's device does not use its own programs" >&2; exit 1 ;;
esac
echo "$shown" | head -2

echo "=== lintian (pedantic, info tags included) ===" >&2
lintian -i -I --pedantic --fail-on error,warning,info,pedantic "$out"/*.deb
ls -1 "$out"
