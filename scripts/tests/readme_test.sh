#!/usr/bin/env bash
# Runs the commands of README.md's code blocks as a user would, on a scratch HOME whose model cache
# holds the small trained model, and checks that each ends as the README says. Commands that need a
# desktop, root or minutes of benchmarking are named and left out, with the reason; a command this
# test does not know fails it, so a new README command gets its check here.
# Commands that use the fixed port 4077 run in a private network namespace (unshare), so they
# never meet another server of this machine.
# Usage: readme_test.sh <source dir> <build dir>
set -euo pipefail
root=$1
build=$2
if [ ! "$build" -ef "$root/build" ]; then
  echo "SKIP: README's commands name build/, and this build tree is $build"
  exit 77
fi
if [ -z "${PARLY_README_TEST_IN_NAMESPACE:-}" ]; then
  if unshare -rn true 2>/dev/null; then
    exec unshare -rn env PARLY_README_TEST_IN_NAMESPACE=1 bash "$0" "$@"
  fi
  echo "SKIP: no private network namespace (unshare -rn) for the commands on 127.0.0.1:4077"
  exit 77
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/parly-readme-test.XXXXXX")
pids=()
user_env=()
cleanup() {
  local status=$?
  if [ ${#user_env[@]} -gt 0 ]; then "${user_env[@]}" "$root/build/client/parly-cli" stop >/dev/null 2>&1 || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# wait_for, start_private_pulse
source "$root/scripts/lib/run_helpers.sh"
healthy() { curl -sf --noproxy '*' -o /dev/null http://127.0.0.1:4077/v1/health; }

# The user: a scratch home whose model cache holds the trained model as the active one, a folder
# shaped like the checkout (build/, tools/) to run the commands from, and a private PulseAudio
# server whose virtual microphone hears what its sink plays.
home="$work/home"
cwd="$work/checkout"
mkdir -p "$home/.cache/parly/models" "$work/run" "$cwd"
chmod 700 "$work/run"
ln -s "$build" "$cwd/build"
ln -s "$root/tools" "$cwd/tools"
cp -r "$root/tools/models/tiny-trained" "$home/.cache/parly/models/"
user_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8
  PULSE_SERVER="unix:$work/pulse/pulse.sock")
"${user_env[@]}" "$build/server/parly-serve" model set tiny-trained >/dev/null

pulse_ok=""
start_private_pulse "$work/pulse" readme_sink readme_mic ReadmeMic && pulse_ok=1
pids+=("$pulse_pid")
[ -n "$pulse_ok" ] || fail "the test's PulseAudio server did not start"

# The recordings the commands name: one sentence of the model's words, as WAV and as M4A.
espeak-ng -v en-us -s 150 -w "$work/speech-22k.wav" "we need more water today"
sox "$work/speech-22k.wav" -r 16000 -c 1 -b 16 "$cwd/recording.wav"
ffmpeg -loglevel error -i "$cwd/recording.wav" -c:a aac "$cwd/recording.m4a"

# Runs a command line as the user from the checkout folder; its output in $out, status in $status.
out=""
status=0
run() {
  set +e
  out=$(cd "$cwd" && "${user_env[@]}" bash -c "$1" 2>"$work/stderr")
  status=$?
  set -e
}
expect_status() {
  [ "$status" -eq "$1" ] || fail "\`$cmd\` ended with status $status, not $1: $out $(cat "$work/stderr")"
}
expect_out() {
  grep -q -- "$1" <<<"$out" || fail "\`$cmd\` printed no \"$1\": $out $(cat "$work/stderr")"
}
skip() { echo "left out: \`$cmd\` ($1)"; }
# A long-running command, started in the background; its output goes to $work/<name>.out.
background() {
  (cd "$cwd" && exec "${user_env[@]}" bash -c "exec $1") >"$work/$2.out" 2>"$work/$2.err" &
  pids+=($!)
  eval "$2_pid=$!"
}
play_speech() { paplay -d readme_sink "$cwd/recording.wav" || fail "paplay failed"; }
stop_serve() {
  if [ -n "${serve_pid:-}" ]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=""
  fi
}

check() {
  case "$cmd" in
    "bash scripts/run.sh")
      # The main job, from the checkout itself, with its own sound server and port. Its install
      # and build steps are left out: they would rebuild the tree the other tests are running from.
      set +e
      out=$(cd "$root" && env -u PULSE_SERVER PARLY_RUN_SKIP_BUILD=1 PARLY_BUILD_DIR="$build" bash scripts/run.sh 2>&1)
      status=$?
      set -e
      expect_status 0
      expect_out "recording stopped (source=realtime, fallback_used=false)"
      expect_out '"type":"stopped"'
      ;;
    "bash scripts/test.sh") skip "it runs this test" ;;
    "bash scripts/package.sh" | "sudo apt install ./build/parly_*.deb")
      skip "the package test package_deb builds, installs and removes the package" ;;
    "build/server/parly-serve model download")
      skip "fetches the 8.9 GB release from the hub; the server's hub tests run it against a hub on loopback" ;;
    "build/server/parly-serve start")
      # The active model of the scratch cache (the small model).
      background "$cmd" serve
      wait_for 600 healthy || fail "parly-serve did not answer on 127.0.0.1:4077: $(cat "$work/serve.err")"
      stop_serve
      ;;
    "build/server/parly-serve start --model-dir /path/to/model-folder")
      background "${cmd//\/path\/to\/model-folder/$root/tools/models/tiny-trained}" serve
      wait_for 600 healthy || fail "parly-serve did not answer on 127.0.0.1:4077: $(cat "$work/serve.err")"
      ;;
    "build/client/parly-cli transcribe file recording.m4a")
      run "$cmd"
      expect_status 0
      [ -n "$(tr -d '[:space:]' <<<"$out")" ] || fail "\`$cmd\` printed no transcript"
      ;;
    "build/client/parly-cli --json transcribe file recording.wav --language en --output out.json")
      run "$cmd"
      expect_status 0
      grep -q '"text"' "$cwd/out.json" || fail "out.json holds no text: $(cat "$cwd/out.json")"
      ;;
    "curl -F file=@recording.m4a http://127.0.0.1:4077/v1/audio/transcriptions")
      run "$cmd"
      expect_status 0
      expect_out '^{"text":'
      ;;
    "curl -F file=@recording.wav -F response_format=text http://127.0.0.1:4077/v1/audio/transcriptions")
      run "$cmd"
      expect_status 0
      [ -n "$out" ] && [ "${out:0:1}" != "{" ] || fail "\`$cmd\` gave no plain text: $out"
      stop_serve
      ;;
    "build/client/parly-cli start")
      stop_serve
      run "$cmd"
      expect_status 0
      expect_out "daemon started (pid="
      run "build/client/parly-cli status"
      expect_out "health=healthy"
      ;;
    "build/client/parly-cli transcribe start")
      background "$cmd" dictation
      wait_for 300 grep -q "live preview attached" "$work/dictation.out" ||
        fail "\`$cmd\` did not start: $(cat "$work/dictation.out" "$work/dictation.err")"
      play_speech
      ;;
    "build/client/parly-cli transcribe stop")
      run "$cmd"
      expect_status 0
      expect_out "^recording stopped (source="
      wait "$dictation_pid" || fail "\`transcribe start\` ended with status $?: $(cat "$work/dictation.err")"
      ;;
    "build/client/parly-cli transcribe stream --jsonl")
      background "$cmd" stream
      wait_for 300 grep -q '"type":"started"' "$work/stream.out" ||
        fail "\`$cmd\` did not start: $(cat "$work/stream.out" "$work/stream.err")"
      play_speech
      run "build/client/parly-cli transcribe stop"
      expect_status 0
      wait "$stream_pid" || fail "\`$cmd\` ended with status $?: $(cat "$work/stream.err")"
      grep -q '"type":"stopped"' "$work/stream.out" || fail "\`$cmd\` printed no stopped line: $(cat "$work/stream.out")"
      ;;
    "build/client/parly-cli doctor")
      run "$cmd"
      expect_status 0
      expect_out "^doctor: "
      expect_out "server.reachability"
      ;;
    "build/client/parly-cli stop")
      run "$cmd"
      expect_status 0
      expect_out "daemon stopped"
      ;;
    "build/tools/bench-live-latency --serve-bin build/server/parly-serve --model-dir tools/models/tiny-trained")
      # Its figures are measured, not tested: the run ends well and prints its table.
      run "$cmd"
      expect_status 0
      expect_out "^| words lost"
      ;;
    "build/tools/bench-realtime "*)
      skip "writes real-dimension models of gigabytes and measures for minutes; run by hand" ;;
    *) fail "README.md has a command this test does not know; add its check: $cmd" ;;
  esac
}

# Every command line of the README's sh blocks, without its trailing comment.
mapfile -t commands < <(awk '/^```/{inb = !inb; next} inb' "$root/README.md" | sed -e 's/[[:space:]]\{2,\}#.*$//' -e 's/[[:space:]]*$//' | grep -v '^$')
[ ${#commands[@]} -gt 0 ] || fail "found no commands in README.md"
for cmd in "${commands[@]}"; do
  echo "== $cmd"
  check
done
echo "README test passed"
