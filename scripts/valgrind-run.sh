#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one test command under valgrind memcheck (the valgrind preset puts this in front
# of every test). Programs that the tests start are checked too, except the system's
# own (/bin, /usr/bin). Any memory error or definite leak makes the test fail.
here="$(cd "$(dirname "$0")" && pwd)"
export KIV_UNDER_VALGRIND=1 # tests that measure time or memory skip those checks
exec valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --trace-children=yes --trace-children-skip='/bin/*,/usr/bin/*,/usr/sbin/*,/sbin/*' \
  --child-silent-after-fork=yes --vgdb=no --suppressions="$here/valgrind.supp" --quiet "$@"
