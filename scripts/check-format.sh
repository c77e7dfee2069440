#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as .clang-format says; with --fix,
# formats them in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=(--dry-run -Werror)
if [ "${1:-}" = "--fix" ]; then mode=(-i); fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout, nothing to check" >&2
  exit 0
fi
git ls-files -z -- '*.cpp' '*.h' '*.c' '*.hpp' '*.cc' | xargs -0 -r -n 50 -P "$(nproc)" clang-format "${mode[@]}"
echo "check-format: sources are formatted"
