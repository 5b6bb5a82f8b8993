#!/usr/bin/env bash
# Builds the library and the host, then opens kivsh on the simulated device (created
# on first use in the user's state folder). Arguments go to kivsh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh build
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec build/bin/kivsh "$@"
