#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library, the simulator and kivsh (not the tests) in build/, then opens
# kivsh on the simulated device (created on first use in the user's state folder).
# Arguments go to kivsh. The build's progress and errors are shown; a failed build
# stops here with its exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh build
echo "kivsh.sh: configuring build/ (library, simulator, kivsh)" >&2
cmake --preset shell >/dev/null
cmake --build --preset shell >&2
exec build/bin/kivsh "$@"
