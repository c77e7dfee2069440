#!/usr/bin/env bash
# Builds the fuzz targets (AddressSanitizer and UBSan, GCC's comparison tracing, clang's libFuzzer
# runtime) into build-fuzz/ (or $PARLY_FUZZ_BUILD_DIR), writes their seeds and runs each for
# PARLY_FUZZ_SECONDS (60 by default). Fails when a target finds a crash, a leak or an
# out-of-bounds access; the input that did it is left in the build folder's artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${PARLY_FUZZ_SECONDS:-60}
# -O1 with line tables, as the sanitizers' builds (scripts/sanitize.sh says why).
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLY_BUILD_TESTS=OFF \
  -DPARLY_BUILD_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DPARLY_BUILD_FUZZERS=ON \
  "-DPARLY_SANITIZE=address;undefined" >/dev/null
cmake --build "$build" --parallel "${PARLY_JOBS:-$(nproc)}" --target audio_decode_fuzz safetensors_header_fuzz

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work/audio" "$work/safetensors" "$work/artifacts"
bash "$root/server/fuzz/make_audio_seeds.sh" "$work/audio"
bash "$root/engine/voxparly/fuzz/make_safetensors_seeds.sh" "$work/safetensors"

# Both run at once, each on one core; libFuzzer's own output goes to a log, its verdict here.
run() {
  local name=$1 program=$2 corpus=$3 max_len=$4
  if "$program" -use_value_profile=1 -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds} s, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
      grep -o '[0-9]*$') inputs, no finding"
  else
    echo "fuzz: $name failed; the end of its log ($work/$name.log):" >&2
    tail -n 40 "$work/$name.log" >&2
    return 1
  fi
}
status=0
run audio_decode "$build/server/fuzz/audio_decode_fuzz" "$work/audio" 65536 &
audio=$!
run safetensors_header "$build/engine/voxparly/fuzz/safetensors_header_fuzz" "$work/safetensors" 4096 &
header=$!
wait "$audio" || status=1
wait "$header" || status=1
exit "$status"
