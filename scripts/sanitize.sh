#!/usr/bin/env bash
# Builds the tree with AddressSanitizer+UBSan into build-asan/ and with ThreadSanitizer into
# build-tsan/ (or $PARLY_ASAN_BUILD_DIR, $PARLY_TSAN_BUILD_DIR) and runs the tests there:
# every test but the package's under AddressSanitizer, the engine's, server's and client's under
# ThreadSanitizer; then the fuzzers (scripts/fuzz.sh). Any report fails the run.
# `sanitize.sh asan`, `sanitize.sh tsan` or `sanitize.sh fuzz` runs one of the three;
# `sanitize.sh asan parly_cli_tests ...` builds and runs only the test programs named (each with
# the programs its tests start). Each stage prints how long it took.
#
# Nothing runs beside the tests that speak to the real engine in real time, though they leave most
# of the machine idle: with the next build beside them at idle priority, an application test of
# speech begun just after the press saw the microphone open 337 ms after the press and lost its
# first word.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Build jobs: the cores, but no more than memory allows. One instrumented compile of a test that
# includes Boost.Beast peaks at 1.6 GB (server/tests/session_socket_test.cpp under
# AddressSanitizer at the flags below; 2.1 GB at -O2 -g, where 16 at once on this 23 GB machine
# had the compiler killed); 2 GB a job leaves room for the rest.
if [ -n "${PARLY_JOBS:-}" ]; then
  jobs=$PARLY_JOBS
else
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  jobs=$((available_kib / (2000 * 1024)))
  [ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
  [ "$jobs" -ge 1 ] || jobs=1
fi
# How many tests run at once: the cores, but the programs whose tests speak to the real engine in
# real time (a recording played into the microphone, words expected from the press on) run fewer
# at a time: the instrumented engine and programs keep up with the audio only with cores to spare
# (16 at once: three of the client's tests ended with words missing; the application's tests of
# speech begun just after the press saw the microphone open 0.67 s after the press at 8 at once).
test_jobs=${PARLY_SANITIZE_TEST_JOBS:-$(nproc)}
paced_jobs=${PARLY_SANITIZE_PACED_JOBS:-4}
paced=(parly_cli_tests parly_serve_engine_tests parly_app_ui_tests)
which=${1:-all}
shift || true
chosen=("$@")
supp="$root/cmake/sanitizers"

# Warnings are not errors here even when CI asks for them: the instrumented code makes GCC warn
# falsely (std::regex's states "may be used uninitialized" in every test that includes GoogleTest),
# and GCC's manual advises against -Werror with sanitizers. The plain build is the warnings gate.
# -O1 and line tables only (-g1), as the sanitizers' manuals suggest: reports still name every
# function, file and line, and the heaviest instrumented compile takes half the time and three
# quarters of the memory it takes at -O2 -g (server/tests/session_socket_test.cpp, measured).
configure() {
  local dir=$1 sanitize=$2
  cmake -G Ninja -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLY_BUILD_BENCHMARKS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DPARLY_SANITIZE=$sanitize" -DPARLY_WARNINGS_AS_ERRORS=OFF >/dev/null
}

# The failed tests of each stage, said again at the end: CI shows the run's last lines, and the
# fuzzers and the other stages come after a failed test's output.
failures=()
# Notes the tests CTest's last run in a build directory saw fail, under the stage's name.
note_failures() {
  local name=$1 log="$2/Testing/Temporary/LastTestsFailed.log" line
  [ -f "$log" ] || return 0
  while IFS= read -r line; do
    failures+=("$name: ${line#*:}")
  done <"$log"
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

# Runs the tests of the programs named (all but the package's when none are) with the environment
# in `run_env`, the paced ones apart and fewer at a time. Tests whose names match `skip` are left
# out.
run_env=()
skip=
run_tests() {
  local name=$1 dir=$2 program rc=0
  shift 2
  local common=(--test-dir "$dir" --output-on-failure --timeout 900)
  [ -z "$skip" ] || common+=(-E "$skip")
  local fast_select=() slow_select=()
  if [ $# -eq 0 ]; then
    # The package test packs this tree's programs and installs them into /usr: it checks the
    # packaging (the plain suite runs it), and an instrumented package is not one to ship.
    fast_select=(-LE "$(labels_of package "${paced[@]}")")
    slow_select=(-L "$(labels_of "${paced[@]}")")
  else
    local fast=() slow=()
    for program in "$@"; do
      if [[ " ${paced[*]} " == *" $program "* ]]; then slow+=("$program"); else fast+=("$program"); fi
    done
    [ ${#fast[@]} -eq 0 ] || fast_select=(-L "$(labels_of "${fast[@]}")")
    [ ${#slow[@]} -eq 0 ] || slow_select=(-L "$(labels_of "${slow[@]}")")
  fi
  if [ ${#fast_select[@]} -gt 0 ]; then
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
    timed "$name tests" env "${run_env[@]}" ctest "${common[@]}" -j "$test_jobs" "${fast_select[@]}" ||
      { rc=1; note_failures "$name tests" "$dir"; }
  fi
  if [ ${#slow_select[@]} -gt 0 ]; then
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
    timed "$name paced tests" env "${run_env[@]}" ctest "${common[@]}" -j "$paced_jobs" "${slow_select[@]}" ||
      { rc=1; note_failures "$name paced tests" "$dir"; }
  fi
  return "$rc"
}

asan_dir=${PARLY_ASAN_BUILD_DIR:-$root/build-asan}
tsan_dir=${PARLY_TSAN_BUILD_DIR:-$root/build-tsan}
tsan_programs=(parly_common_tests parly_records_tests parly_mlx_cpu_tests parly_mlx_tests voxparly_base_tests
  voxparly_tests parly_serve_tests parly_serve_engine_tests parly_cli_tests)
[ ${#chosen[@]} -eq 0 ] || tsan_programs=("${chosen[@]}")

status=0
if [ "$which" = all ] || [ "$which" = asan ]; then
  configure "$asan_dir" "address;undefined"
  if [ ${#chosen[@]} -gt 0 ]; then
    timed "asan build" cmake --build "$asan_dir" --parallel "$jobs" --target "${chosen[@]}"
  else
    timed "asan build" cmake --build "$asan_dir" --parallel "$jobs"
  fi
  run_env=("ASAN_OPTIONS=suppressions=$supp/asan.supp:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
    "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp")
  run_tests asan "$asan_dir" "${chosen[@]}" || status=1
fi
if [ "$which" = all ] || [ "$which" = tsan ]; then
  configure "$tsan_dir" thread
  # The client's tests speak to a server in real time, which the engine under ThreadSanitizer does
  # not keep up with (words missing at the stop, the upload taken instead): they speak to the
  # plain build's server where there is one.
  peer=${PARLY_TSAN_PEER_SERVE:-$root/build/server/parly-serve}
  [ -x "$peer" ] || peer=
  cmake -S "$root" -B "$tsan_dir" "-DPARLY_TEST_PEER_SERVE=$peer" >/dev/null
  timed "tsan build" cmake --build "$tsan_dir" --parallel "$jobs" \
    --target "${tsan_programs[@]}" parly-serve parly-cli make-test-model
  run_env=("TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp")
  # Left out under ThreadSanitizer: the server's tests of the words of long recordings over the
  # engine (minutes of speech each, 100-450 s apiece there, half the stage's time). They take the
  # threads the shorter tests over the engine take, and run in the plain build and under
  # AddressSanitizer.
  skip='^TrainedModel\.(RealtimeRouteAtRealTimePace|UploadRouteTranscribes|RealtimeStreamEndsWithTheWholeRecordingsWords$|SpeculativePadDecodingGivesTheSameWords$)|^TrainedModelServer\.TheFinalHoldsEveryWordWhateverTheStopDelay$'
  run_tests tsan "$tsan_dir" "${tsan_programs[@]}" || status=1
fi
if [ "$which" = all ] || [ "$which" = fuzz ]; then
  timed "fuzzers" env "PARLY_JOBS=$jobs" bash "$root/scripts/fuzz.sh" || { status=1; failures+=("fuzzers"); }
fi
for failure in "${failures[@]}"; do
  echo "sanitize: failed: $failure"
done
exit "$status"
