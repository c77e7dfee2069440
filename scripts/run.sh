#!/usr/bin/env bash
# The main job: installs the dependencies, builds, starts parly-serve on loopback with the small
# trained model of tools/models/tiny-trained, transcribes a short spoken recording (espeak-ng) with
# `parly-cli transcribe file` (the server's upload route) and prints the JSON reply. The server is
# stopped on the way out, also when a step fails. The small model knows only its own vocabulary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PARLY_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
echo "built into $build"

work=$(mktemp -d "${TMPDIR:-/tmp}/parly-run.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

model="$root/tools/models/tiny-trained"
sentence=(we need more water today)
echo "speaking \"${sentence[*]}\" with espeak-ng, a word at a time as the small model was trained (16 kHz mono WAV)"
sox -n -r 16000 -c 1 -b 16 "$work/lead.wav" trim 0 0.2
sox -n -r 16000 -c 1 -b 16 "$work/gap.wav" trim 0 0.12
parts=("$work/lead.wav")
for i in "${!sentence[@]}"; do
  espeak-ng -v en-us+m3 -s 160 -p 50 -w "$work/word$i-22k.wav" "${sentence[$i]}"
  # Resampled, and the silence espeak-ng leaves around the word trimmed.
  sox "$work/word$i-22k.wav" -r 16000 -c 1 -b 16 "$work/word$i.wav" \
    silence 1 0.005 0.5% reverse silence 1 0.005 0.5% reverse
  [ "$i" -gt 0 ] && parts+=("$work/gap.wav")
  parts+=("$work/word$i.wav")
done
sox "${parts[@]}" "$work/speech.wav"

# The pid file goes to a folder of this run, and port 0 lets the system pick a free port, which
# the listening line then names.
mkdir -p "$work/run"
PARLY_RUNTIME_DIR="$work/run" "$build/server/parly-serve" start --host 127.0.0.1 --port 0 \
  --model-dir "$model" >"$work/serve.out" 2>"$work/serve.err" &
server_pid=$!

port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's|^parly-serve listening on http://127\.0\.0\.1:\([0-9]*\) .*|\1|p' "$work/serve.out")
  [ -n "$port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "parly-serve ended before listening:" >&2
    cat "$work/serve.out" "$work/serve.err" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "parly-serve did not start listening in time" >&2
  exit 1
fi
head -n 1 "$work/serve.out"
curl --silent --show-error --fail-with-body "http://127.0.0.1:$port/v1/health" >/dev/null

# The client reads the server's address from a configuration of this run; the copy just built
# answers itself instead of handing over to an installed application's copy.
printf '[server]\nbaseUrl = "http://127.0.0.1:%s/v1"\n' "$port" >"$work/config.toml"
echo "parly-cli --json transcribe file speech.wav ($(stat -c %s "$work/speech.wav") bytes of WAV):"
PARLY_CONFIG_FILE="$work/config.toml" PARLY_NO_FORWARD=1 \
  "$build/client/parly-cli" --json transcribe file "$work/speech.wav"
