#!/usr/bin/env bash
# The native suite (library, simulator, kivsh) under valgrind memcheck: builds the
# valgrind preset (build-valgrind/) and runs every test through scripts/valgrind-run.sh.
# A memory error or a definite leak in any test, or in a program it starts, fails it.
# Usage: valgrind.sh [CTEST_ARGS...]   (for instance -R KivshPatterns)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh test
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind
ctest --preset valgrind "$@"
