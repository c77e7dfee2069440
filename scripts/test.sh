#!/usr/bin/env bash
# Installs the dependencies, checks the code format, builds everything and runs every test; CTest's
# summary comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/check-format.sh"
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --timeout 600 -j "${PARLY_JOBS:-$(nproc)}"
