#!/usr/bin/env bash
# The main job: installs the dependencies, builds, and runs a live dictation headless. A private
# PulseAudio server gets a virtual microphone fed with espeak-ng speech; the parly-cli daemon
# starts and supervises parly-serve on the small trained model of tools/models/tiny-trained;
# `parly-cli transcribe stream --jsonl` prints the recording's events while the speech plays, and
# `parly-cli transcribe stop` ends it and prints the transcript. Everything is stopped on the way
# out, also when a step fails. The small model knows only its own vocabulary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_BUILD_DIR:-$root/build}

# PARLY_RUN_SKIP_BUILD=1 runs the job on the build that is there (the README's own test does).
if [ -z "${PARLY_RUN_SKIP_BUILD:-}" ]; then
  bash "$root/scripts/install-deps.sh"
  # The build users get: no Debug tab, no tuning panels.
  PARLY_RELEASE_CHANNEL=${PARLY_RELEASE_CHANNEL:-production} bash "$root/scripts/build.sh"
  echo "built into $build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/parly-run.XXXXXX")
cli=(env HOME="$work/home" PARLY_RUNTIME_DIR="$work/run" PARLY_CONFIG_FILE="$work/config.toml"
  PARLY_NO_FORWARD=1 PARLY_SERVE_BIN="$build/server/parly-serve" PARLY_MODEL_DIR="$root/tools/models/tiny-trained"
  PULSE_SERVER="unix:$work/pulse/pulse.sock" "$build/client/parly-cli")
pulse_pid=""
stream_pid=""
daemon_started=""
cleanup() {
  if [ -n "$stream_pid" ] && kill -0 "$stream_pid" 2>/dev/null; then
    kill "$stream_pid" 2>/dev/null || true
    wait "$stream_pid" 2>/dev/null || true
  fi
  # Stops the recording, the daemon and the parly-serve it supervises.
  if [ -n "$daemon_started" ]; then
    "${cli[@]}" stop >/dev/null 2>&1 || true
  fi
  if [ -n "$pulse_pid" ] && kill -0 "$pulse_pid" 2>/dev/null; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for, start_private_pulse
source "$root/scripts/lib/run_helpers.sh"

sentence=(we need more water today)
echo "speaking \"${sentence[*]}\" with espeak-ng, as one sentence"
sox -n -r 16000 -c 1 -b 16 "$work/lead.wav" trim 0 0.3
espeak-ng -v en-us+m3 -s 160 -p 50 -w "$work/sentence-22k.wav" "${sentence[*]}"
# Resampled, and the silence espeak-ng leaves around the sentence trimmed.
sox "$work/sentence-22k.wav" -r 16000 -c 1 -b 16 "$work/sentence.wav" \
  silence 1 0.005 0.5% reverse silence 1 0.005 0.5% reverse
sox "$work/lead.wav" "$work/sentence.wav" "$work/speech.wav"

# A PulseAudio server of this run only: a null sink, and a virtual microphone that hears what the
# sink plays, set as the default source.
mkdir -p "$work/home"
start_private_pulse "$work/pulse" parly_run_sink parly_run_mic ParlyRunMic || exit 1
echo "private PulseAudio server with the virtual microphone ParlyRunMic"

# A loopback port nothing listens on yet; the daemon starts parly-serve there.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if port_free "$candidate"; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "found no free loopback port" >&2; exit 1; }
printf '[server]\nbaseUrl = "http://127.0.0.1:%s/v1"\n' "$port" >"$work/config.toml"

daemon_started=1
echo "parly-cli start (the daemon starts parly-serve on the trained model at 127.0.0.1:$port):"
"${cli[@]}" start
"${cli[@]}" status

"${cli[@]}" transcribe stream --jsonl >"$work/stream.jsonl" 2>"$work/stream.err" &
stream_pid=$!
if ! wait_for 100 grep -q '"type":"started"' "$work/stream.jsonl"; then
  echo "the stream verb did not start a recording:" >&2
  cat "$work/stream.jsonl" "$work/stream.err" >&2
  exit 1
fi
echo "playing the speech into the virtual microphone ($(soxi -D "$work/speech.wav") s)"
paplay --device=parly_run_sink "$work/speech.wav"
# The recording is stopped the moment the speech ends, as a user stops: the final still holds
# every word.
echo "parly-cli transcribe stop:"
"${cli[@]}" transcribe stop
stream_status=0
wait "$stream_pid" || stream_status=$?
stream_pid=""
echo "parly-cli transcribe stream --jsonl printed:"
cat "$work/stream.jsonl"
if [ "$stream_status" -ne 0 ]; then
  echo "the stream verb failed ($stream_status):" >&2
  cat "$work/stream.err" >&2
  exit 1
fi

"${cli[@]}" stop
daemon_started=""
