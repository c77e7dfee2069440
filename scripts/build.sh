#!/usr/bin/env bash
# Configures and builds the whole project into build/ (or $PARLY_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_BUILD_DIR:-$root/build}
# PARLY_RELEASE_CHANNEL: "development" (the default: the Settings window's Debug tab and the
# onboarding's tuning panels) or "production" (what users get; scripts/run.sh builds it).
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${PARLY_BUILD_TYPE:-Release} \
  -DPARLY_RELEASE_CHANNEL="${PARLY_RELEASE_CHANNEL:-development}" \
  -DPARLY_WARNINGS_AS_ERRORS=${PARLY_WARNINGS_AS_ERRORS:-OFF} >/dev/null
cmake --build "$build" --parallel "${PARLY_JOBS:-$(nproc)}"
