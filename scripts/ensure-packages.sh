#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes sure the Debian packages that the build and the tests use are present. As root
# it installs what is missing with apt-get; otherwise it says exactly what to install.
# Usage: ensure-packages.sh build|lint|test|bench|package|abi
set -euo pipefail

need=build
[ $# -gt 0 ] && need=$1

# The sanitizer and libFuzzer runtimes of the installed clang, where that clang keeps
# them (the folder names its version); the unversioned package brings the ones of
# Debian's default clang. Without clang yet, a folder that cannot exist: clang comes
# with the same install.
arch=$(uname -m)
clang_runtime=$(clang++ -print-runtime-dir 2>/dev/null || echo /nonexistent)

# package:path-that-proves-it-is-installed
build_packages=(
  cmake:/usr/bin/cmake
  ninja-build:/usr/bin/ninja
  g++:/usr/bin/g++
  libedit-dev:/usr/include/editline/readline.h
  libsqlite3-dev:/usr/include/sqlite3.h
  pkg-config:/usr/bin/pkg-config
  libre2-dev:/usr/include/re2/re2.h
)
test_packages=(
  googletest:/usr/src/googletest/CMakeLists.txt
  libgtest-dev:/usr/include/gtest/gtest.h
  libgmock-dev:/usr/include/gmock/gmock.h
  clang:/usr/bin/clang++
  "libclang-rt-dev:$clang_runtime/libclang_rt.asan-$arch.a"
  "libclang-rt-dev:$clang_runtime/libclang_rt.fuzzer-$arch.a"
  binutils:/usr/bin/readelf
  g++-powerpc-linux-gnu:/usr/bin/powerpc-linux-gnu-g++
  qemu-user:/usr/bin/qemu-ppc
  man-db:/usr/bin/man
  tmux:/usr/bin/tmux
  valgrind:/usr/bin/valgrind
)
lint_packages=(
  clang-format-14:/usr/bin/clang-format-14
  clang-tidy-14:/usr/bin/clang-tidy-14
  python3:/usr/bin/python3
)
package_packages=(
  dpkg-dev:/usr/bin/dpkg-shlibdeps
  file:/usr/bin/file
  lintian:/usr/bin/lintian
  binutils:/usr/bin/readelf
  g++-powerpc-linux-gnu:/usr/bin/powerpc-linux-gnu-g++
  abigail-tools:/usr/bin/abidiff
)
abi_packages=(
  abigail-tools:/usr/bin/abidiff
)
bench_packages=(
  libbenchmark-dev:/usr/include/benchmark/benchmark.h
  valgrind:/usr/bin/valgrind
  python3:/usr/bin/python3
)

wanted=("${build_packages[@]}")
case $need in
lint) wanted+=("${lint_packages[@]}") ;;
test) wanted+=("${test_packages[@]}" "${lint_packages[@]}") ;;
bench) wanted+=("${test_packages[@]}" "${lint_packages[@]}" "${bench_packages[@]}") ;;
package) wanted+=("${package_packages[@]}") ;;
abi) wanted+=("${abi_packages[@]}") ;;
esac

missing=()
for entry in "${wanted[@]}"; do
  package=${entry%%:*} proof=${entry#*:}
  # A package that several lists name, or that several files prove, is named once.
  [ -e "$proof" ] || [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
