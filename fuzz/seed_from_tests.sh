#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Seeds the handler fuzzer from the library tests: runs the native test executables
# with the recorder (fuzz/test_contexts.cpp) preloaded, which writes every context and
# helper call that the tests make as a fuzz input, and adds to fuzz/corpus/handler
# those of them that reach something the corpus does not (libFuzzer's -merge=1), as
# test-<sha1> files. Usage: fuzz/seed_from_tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target kiv_tests kiv_interpose_tests kiv_fault_tests
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target handler_fuzzer test_context_recorder

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/recorded" "$work/corpus"
for tests in kiv_tests kiv_interpose_tests kiv_fault_tests; do
  KIV_FUZZ_RECORD="$work/recorded" LD_PRELOAD="$PWD/build-fuzz/lib/libtest_context_recorder.so" \
    "build/bin/$tests" >"$work/$tests.log" 2>&1 ||
    { cat "$work/$tests.log" >&2; echo "$tests failed under the recorder" >&2; exit 1; }
done
echo "recorded $(find "$work/recorded" -type f | wc -l) calls"

cp fuzz/corpus/handler/* "$work/corpus/"
build-fuzz/bin/handler_fuzzer -merge=1 "$work/corpus" "$work/recorded" 2>&1 | grep "MERGE-OUTER"
added=0
for input in "$work/corpus"/*; do
  name=$(basename "$input")
  if [ ! -e "fuzz/corpus/handler/$name" ] && [ ! -e "fuzz/corpus/handler/test-$name" ]; then
    cp "$input" "fuzz/corpus/handler/test-$name"
    added=$((added + 1))
  fi
done
echo "added $added inputs to fuzz/corpus/handler"
