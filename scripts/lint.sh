#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lint, the first step of scripts/test.sh: every tracked C and C++ source is formatted as
# .clang-format says (clang-format 14), every tracked source file (C, C++, CMake, scripts,
# version scripts) carries its SPDX licence line, and clang-tidy finds nothing in src/, host/ and
# sim/ (include/ through the sources that include it) with the checks of .clang-tidy,
# every finding an error. Any difference or finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh lint

echo "=== lint: clang-format ==="
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp')
clang-format-14 --dry-run --Werror "${sources[@]}"

echo "=== lint: licence lines ==="
# Every tracked source file names its licence in its first lines (after a shebang).
mapfile -t licensed < <(git ls-files '*.c' '*.h' '*.cpp' '*.h.in' '*.cmake' '*.cmake.in' \
  'CMakeLists.txt' '*.sh' '*.py' '*.awk' '*.map' .ci/run)
unlicensed=()
for file in "${licensed[@]}"; do
  head -3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' || unlicensed+=("$file")
done
if [ ${#unlicensed[@]} -gt 0 ]; then
  printf '%s: no "SPDX-License-Identifier: Apache-2.0" line at the top\n' "${unlicensed[@]}" >&2
  exit 1
fi

echo "=== lint: clang-tidy ==="
# The native build's compile commands; a file built into several targets is checked once.
cmake --preset default >/dev/null
mapfile -t checked < <(python3 - "$PWD" <<'PY'
import json, re, sys
root = re.escape(sys.argv[1])
commands = json.load(open("build/compile_commands.json"))
files = {c["file"] for c in commands if re.match(root + r"/(src|host|sim)/", c["file"])}
print("\n".join(sorted(files)))
PY
)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${checked[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy-14 -p build --quiet >"$log" 2>&1 || status=$?
# clang counts the warnings that it suppressed in system headers; only findings are shown.
grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "=== lint: clang-tidy found problems (above) ===" >&2
  exit 1
fi
echo "=== lint passed: ${#sources[@]} files formatted, ${#checked[@]} checked by clang-tidy ==="
