#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The native suite (library, simulator, kivsh) under valgrind memcheck: builds the
# valgrind preset (build-valgrind/) and runs every test through scripts/valgrind-run.sh.
# A memory error or a definite leak in any test, or in a program it starts, fails it.
# Usage: valgrind.sh [CTEST_ARGS...]   (for instance -R KivshPatterns)
#
# Left out: tests whose subject is timing, which valgrind (20 to 50 times slower in
# every process) breaks by itself. Their code runs under valgrind in other tests.
#   kivsh_interactive_session  a typed tmux session that reads the screen at set times
#   Kping.StopsCleanlyOnSigint  sends SIGINT a fixed 300 ms after kping starts
#   ClientLibrary.Processes...  processes racing for one root within the database's 10 s busy wait
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind
timing='^(kivsh_interactive_session|Kping\.StopsCleanlyOnSigint|ClientLibrary\.Processes.*)$'
ctest --preset valgrind -E "$timing" "$@"
