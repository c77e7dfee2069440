#!/usr/bin/env bash
# The main job: installs the dependencies and builds the programs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
echo "built into ${PARLY_BUILD_DIR:-$root/build}"
