#!/usr/bin/env bash
# Builds the tree with AddressSanitizer+UBSan into build-asan/ and with ThreadSanitizer into
# build-tsan/ (or $PARLY_ASAN_BUILD_DIR, $PARLY_TSAN_BUILD_DIR) and runs the tests there:
# every test but the package's under AddressSanitizer, the engine's, server's and client's under
# ThreadSanitizer.
# Any report fails the run. `sanitize.sh asan` or `sanitize.sh tsan` runs one of the two;
# `sanitize.sh asan parly_cli_tests ...` builds and runs only the test programs named (each with
# the programs its tests start). Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PARLY_JOBS:-$(nproc)}
# How many tests run at once (the builds use every job): the end-to-end speech tests need the
# instrumented engine to keep up with the audio, which it does not with a test on every core.
test_jobs=${PARLY_SANITIZE_TEST_JOBS:-$jobs}
which=${1:-all}
shift || true
chosen=("$@")
supp="$root/cmake/sanitizers"

# Warnings are not errors here even when CI asks for them: the instrumented code makes GCC warn
# falsely (std::regex's states "may be used uninitialized" in every test that includes GoogleTest),
# and GCC's manual advises against -Werror with sanitizers. The plain build is the warnings gate.
configure() {
  local dir=$1 sanitize=$2
  cmake -G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLY_BUILD_BENCHMARKS=OFF \
    "-DPARLY_SANITIZE=$sanitize" -DPARLY_WARNINGS_AS_ERRORS=OFF >/dev/null
}

# Runs a step and says how long it took.
timed() {
  local name=$1 started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  echo "sanitize: $name: $((SECONDS - started)) s$([ "$rc" = 0 ] || echo ", failed")"
  return "$rc"
}

# The ctest label expression of some test programs.
labels_of() {
  local IFS='|'
  echo "^($*)\$"
}

status=0
if [ "$which" = all ] || [ "$which" = asan ]; then
  dir=${PARLY_ASAN_BUILD_DIR:-$root/build-asan}
  configure "$dir" "address;undefined"
  if [ ${#chosen[@]} -gt 0 ]; then
    timed "asan build" cmake --build "$dir" --parallel "$jobs" --target "${chosen[@]}"
  else
    timed "asan build" cmake --build "$dir" --parallel "$jobs"
  fi
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  # All but the package test, which packs this tree's programs and installs them into /usr: it
  # checks the packaging (the plain suite runs it), and an instrumented package is not one to ship.
  if [ ${#chosen[@]} -gt 0 ]; then
    timed "asan tests" ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$test_jobs" \
      -L "$(labels_of "${chosen[@]}")" || status=1
  else
    timed "asan tests" ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$test_jobs" -LE '^package$' || status=1
  fi
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi
if [ "$which" = all ] || [ "$which" = tsan ]; then
  dir=${PARLY_TSAN_BUILD_DIR:-$root/build-tsan}
  configure "$dir" thread
  programs=(parly_common_tests parly_mlx_cpu_tests parly_mlx_tests voxparly_base_tests voxparly_tests
    parly_serve_tests parly_serve_engine_tests parly_cli_tests)
  [ ${#chosen[@]} -eq 0 ] || programs=("${chosen[@]}")
  timed "tsan build" cmake --build "$dir" --parallel "$jobs" --target "${programs[@]}" parly-serve parly-cli \
    make-test-model
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  timed "tsan tests" ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$test_jobs" \
    -L "$(labels_of "${programs[@]}")" || status=1
  unset TSAN_OPTIONS
fi
exit "$status"
