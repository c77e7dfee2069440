# shellcheck shell=bash
# Shell functions the run job and the script tests share; sourced, never run. A bounded wait for a
# condition, and a PulseAudio server of one run only whose virtual microphone hears what its sink
# plays.

# Polls a condition (the command after the count) for at most $1 tenths of a second.
wait_for() {
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# start_private_pulse <folder> <sink> <microphone> <microphone's description>
# Starts a PulseAudio server in <folder> (its socket, runtime folder, configuration and log there)
# with a null sink and a virtual microphone on the sink's monitor, set as the default source. Sets
# pulse_pid to the server's process (also when a later step fails, for the caller's clean-up) and
# exports PULSE_SERVER. When the server does not answer, it says so with the server's log on
# standard error and returns 1.
start_private_pulse() {
  local dir=$1 sink=$2 mic=$3 description=$4
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1
load-module module-null-sink sink_name=$sink rate=48000 channels=2
PA
  HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$dir/server.pa" >"$dir/log" 2>&1 &
  # shellcheck disable=SC2034 # the caller's
  pulse_pid=$!
  export PULSE_SERVER="unix:$dir/pulse.sock"
  if ! wait_for 100 pactl info >/dev/null 2>&1; then
    echo "pulseaudio did not start:" >&2
    cat "$dir/log" >&2
    return 1
  fi
  pactl load-module module-remap-source source_name="$mic" master="$sink.monitor" \
    source_properties=device.description="$description" >/dev/null || return 1
  pactl set-default-source "$mic" || return 1
}
