#!/usr/bin/env bash
# Builds the Debian package build/parly_<version>_<arch>.deb: the three programs in /usr/lib/parly
# with links in /usr/bin, the menu entry, icons, AppStream metainfo, manual pages and copyright.
# Installs the build dependencies first (scripts/install-deps.sh), then builds into build/ (or
# $PARLY_BUILD_DIR) only what the package needs and lets CPack make the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_BUILD_DIR:-$root/build}
[ -n "${PARLY_SKIP_DEPS:-}" ] || bash "$root/scripts/install-deps.sh"
# The package is built in a tree of its own, as users get it: the user channel (no Debug tab, no
# tuning panels) and no tests. build/ itself keeps the development channel the tests need.
tree=${PARLY_PACKAGE_BUILD_DIR:-$build/package-tree}
cmake -G Ninja -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=${PARLY_BUILD_TYPE:-Release} -DPARLY_RELEASE_CHANNEL=production \
  -DPARLY_BUILD_TESTS=OFF -DPARLY_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tree" --parallel "${PARLY_JOBS:-$(nproc)}" --target parly_package_files
# The listing's screenshot, taken by the onboarding screenshot test where the tests are built, for
# publishing beside the metainfo's URL (packaging/README.md).
if [ -x "$build/apps/ui/parly_app_ui_tests" ]; then
  rm -rf "$build/packaging/screenshots"
  PARLY_ONBOARDING_SCREENSHOTS="$build/packaging/screenshots" QT_QPA_PLATFORM=offscreen \
    "$build/apps/ui/parly_app_ui_tests" --gtest_filter='OnboardingScreenshots.ThePractice*' >/dev/null
fi
rm -rf "$tree/packaging/cpack"
(cd "$tree/packaging" && cpack --config CPackConfig.cmake >/dev/null)
debs=("$tree"/packaging/cpack/parly_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: CPack made no single package in $tree/packaging/cpack" >&2
  exit 1
fi
rm -f "$build"/parly_*.deb
mv "${debs[0]}" "$build/"
echo "$build/$(basename "${debs[0]}")"
