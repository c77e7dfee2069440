// The daemon's session state between requests: the one recording in progress (realtime or the
// synthetic test recording), the last microphone health and the next recording id, plus the
// services the handlers are given, the runtime view status replies show and the reply builders
// shared by the start, pause and stop commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <toml++/toml.h>

#include "common/error.h"
#include "daemon/protocol.h"
#include "common/records/realtime_debug.h"
#include "ipc/runtime.h"
#include "daemon/timers.h"
#include "server_client/server_client.h"
#include "recording/audio_host.h"
#include "recording/chunk_channel.h"
#include "recording/mic_health.h"
#include "recording/realtime_progress.h"
#include "recording/realtime_worker.h"
#include "recording/recorder.h"
#include "replacements/post_processor.h"

namespace parly::daemon {

using parly::common::Error;
using recording::Instant;

struct RealtimeRecording {
  std::optional<recording::RealtimeWorkerHandle> worker;
  // The daemon's own sender; the running capture holds a clone. Dropping both ends the worker's
  // audio input.
  std::optional<recording::ChunkSender> audio_tx;
  std::optional<TimerCancelSender> input_pause_timer;
  std::optional<TimerCancelSender> inactivity_timer;
  Instant started_at{};
  std::optional<Instant> paused_at;
  recording::AudioBarriersHandle audio_barriers;
  recording::ProgressHandle progress;
  server_client::OpenAiRealtimeBackend backend;
  replacements::DictationPostProcessor post_processor;
  std::optional<recording::Recorder> recorder;
  std::uint64_t recording_id = 0;
  bool input_paused = false;
  bool ui_visible = false;
};

struct SyntheticRecording {
  std::string transcript;
  Instant started_at{};
  std::uint64_t min_duration_ms = 1;
  bool ui_visible = false;
};

using ActiveRecording = std::variant<RealtimeRecording, SyntheticRecording>;

struct DaemonState {
  // Held through a pointer so a recording can be taken out and put back without moving its
  // threads' handles around.
  std::unique_ptr<ActiveRecording> active;
  std::optional<recording::MicHealth> last_mic_health;
  std::uint64_t next_recording_id = 0;
  // The reply of a recording the daemon ended itself because its microphone went away, kept until
  // the next start: the user's own stop, which finds no recording left, gets its words and its
  // error, and status replies name the error.
  std::optional<DaemonResponse> ended_by_lost_microphone;
};

// What the handlers use of the outside world. `__daemon` runs with the defaults; in-process tests
// give a fake audio host, timer sinks of their own and a clock for the pause-timeout check.
struct DaemonServices {
  std::shared_ptr<recording::AudioHost> audio_host;  // null: the machine's sound server
  TimerSinks timer_sinks = daemon_timer_sinks();
  std::function<Instant()> steady_now = [] { return std::chrono::steady_clock::now(); };
  // Runs work that needs no daemon state (a stop's worker join and fallback upload) with the
  // state lock released, so other requests are served meanwhile; the daemon's loop sets it, and
  // without a loop the work simply runs.
  std::function<void(const std::function<void()>&)> without_state_lock = [](const std::function<void()>& work) {
    work();
  };
};

bool ui_visible_of(const ActiveRecording* active);

struct RecordingRuntimeState {
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> transcript_updated_at_ms;
  std::optional<std::string> transcript_preview;
  bool recording = false;
  std::optional<records::RealtimeDebugInfo> debug;
};

RecordingRuntimeState recording_runtime_state(const ActiveRecording* active, Instant now);

// The audio settings of the configuration, without sink or capture callback.
std::expected<recording::RecordingConfig, Error> recording_config_from_config(const toml::table& config);

// Loads the configuration and checks what a recording start would build from it.
std::expected<void, Error> validate_runtime_config();

DaemonResponse realtime_input_state_response(std::uint32_t pid, const ActiveRecording* active, std::string message,
                                             std::optional<recording::MicHealth> mic_health, Instant now);
DaemonResponse missing_input_daemon_response(std::uint32_t pid, bool recording, bool ui_visible,
                                             recording::MicHealth mic_health);
DaemonResponse paused_input_failure_response(std::uint32_t pid, std::optional<recording::MicHealth> mic_health);

// Ends a recording without a transcript: timers cancelled, capture stopped and discarded, worker
// joined. Nothing here fails, runs hooks or publishes.
void cleanup_active_recording(std::unique_ptr<ActiveRecording> active);

// The capture callback of a recording: every captured chunk's sample count goes to the progress.
recording::CaptureProgress capture_progress_callback(const recording::ProgressHandle& progress);

}  // namespace parly::daemon
