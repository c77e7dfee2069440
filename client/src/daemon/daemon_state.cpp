// The daemon state's helpers: the runtime view of a recording, the audio settings, the check that
// `reload` runs, the shared reply builders and the plain teardown of a recording.
#include "daemon/daemon_state.h"

#include <algorithm>
#include <limits>

#include "common/server_defaults.h"
#include "common/utf8.h"
#include "hooks/hooks.h"
#include "config/config.h"

namespace parly::daemon {

namespace {

std::uint64_t ms_since(Instant now, Instant earlier) {
  return recording::elapsed_ms(now, earlier);
}

template <typename T>
std::optional<T> integer_in_range(const toml::table& config, std::string_view key) {
  const toml::node* node = config::get_value_by_key(config, key);
  if (node == nullptr) return std::nullopt;
  const auto value = node->value_exact<std::int64_t>();
  if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

}  // namespace

bool ui_visible_of(const ActiveRecording* active) {
  if (active == nullptr) return false;
  return std::visit([](const auto& r) { return r.ui_visible; }, *active);
}

RecordingRuntimeState recording_runtime_state(const ActiveRecording* active, Instant now) {
  RecordingRuntimeState view;
  if (active == nullptr) {
    view.duration_ms = 0;
    return view;
  }
  if (const auto* synthetic = std::get_if<SyntheticRecording>(active)) {
    view.duration_ms = std::max(ms_since(now, synthetic->started_at), synthetic->min_duration_ms);
    if (!synthetic->transcript.empty()) view.transcript_preview = synthetic->transcript;
    view.transcript_updated_at_ms = now_ms();
    view.recording = true;
    view.debug = records::RealtimeDebugInfo{};
    return view;
  }
  const auto& realtime = std::get<RealtimeRecording>(*active);
  records::RealtimeDebugInfo record;
  if (auto snapshot = recording::progress_snapshot(*realtime.progress)) {
    view.transcript_preview = snapshot->latest_text;
    view.transcript_updated_at_ms = snapshot->transcript_updated_at_ms;
    record = std::move(snapshot->debug);
  }
  record.input_state = realtime.input_paused ? "paused" : "active";
  record.paused_duration_ms.reset();
  if (realtime.paused_at) record.paused_duration_ms = ms_since(now, *realtime.paused_at);
  view.debug = std::move(record);
  view.duration_ms = ms_since(now, realtime.started_at);
  view.recording = true;
  return view;
}

std::expected<recording::RecordingConfig, Error> recording_config_from_config(const toml::table& config) {
  recording::RecordingConfig settings;
  if (const toml::node* device = config::get_value_by_key(config, "audio.device")) {
    if (const auto text = device->value_exact<std::string>()) {
      const std::string trimmed(parly::common::trim_whitespace(*text));
      if (!trimmed.empty() && trimmed != "default") settings.device = trimmed;
    }
  }
  settings.sample_rate =
      integer_in_range<std::uint32_t>(config, "audio.sample_rate").value_or(parly::common::kSampleRateHz);
  settings.channels = integer_in_range<std::uint16_t>(config, "audio.channels").value_or(1);
  if (settings.sample_rate == 0) return std::unexpected(Error("audio.sample_rate must be > 0"));
  if (settings.channels == 0) return std::unexpected(Error("audio.channels must be > 0"));
  return settings;
}

std::expected<void, Error> validate_runtime_config() {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto backend = server_client::OpenAiRealtimeBackend::from_config(*config); !backend) {
    return std::unexpected(std::move(backend.error()));
  }
  if (auto settings = recording_config_from_config(*config); !settings) {
    return std::unexpected(std::move(settings.error()));
  }
  if (auto rules = replacements::DictationPostProcessor::from_config(*config); !rules) {
    return std::unexpected(std::move(rules.error()));
  }
  if (auto timeout = input_pause_timeout_from_config(*config); !timeout) {
    return std::unexpected(std::move(timeout.error()));
  }
  return hooks::validate_hook_config(*config);
}

DaemonResponse realtime_input_state_response(std::uint32_t pid, const ActiveRecording* active, std::string message,
                                             std::optional<recording::MicHealth> mic_health, Instant now) {
  auto view = recording_runtime_state(active, now);
  DaemonResponse reply;
  reply.ok = true;
  reply.running = true;
  reply.recording = view.recording;
  reply.ui_visible = ui_visible_of(active);
  reply.pid = pid;
  reply.message = std::move(message);
  reply.duration_ms = view.duration_ms;
  reply.transcript_updated_at_ms = view.transcript_updated_at_ms;
  reply.transcript_preview = std::move(view.transcript_preview);
  reply.debug = std::move(view.debug);
  reply.mic_health = mic_health;
  return reply;
}

DaemonResponse missing_input_daemon_response(std::uint32_t pid, bool recording, bool ui_visible,
                                             recording::MicHealth mic_health) {
  DaemonResponse reply;
  reply.ok = false;
  reply.running = true;
  reply.recording = recording;
  reply.ui_visible = ui_visible;
  reply.pid = pid;
  reply.message = "requested input device not found";
  reply.error = "requested input device not found";
  reply.mic_health = mic_health;
  return reply;
}

DaemonResponse paused_input_failure_response(std::uint32_t pid, std::optional<recording::MicHealth> mic_health) {
  DaemonResponse reply;
  reply.ok = false;
  reply.running = true;
  reply.pid = pid;
  reply.message = "input pause failed";
  reply.error = "input pause failed";
  reply.mic_health = mic_health;
  return reply;
}

void cleanup_active_recording(std::unique_ptr<ActiveRecording> active) {
  if (active == nullptr) return;
  auto* realtime = std::get_if<RealtimeRecording>(active.get());
  if (realtime == nullptr) return;
  if (realtime->inactivity_timer) {
    realtime->inactivity_timer->cancel();
    realtime->inactivity_timer.reset();
  }
  if (realtime->input_pause_timer) {
    realtime->input_pause_timer->cancel();
    realtime->input_pause_timer.reset();
  }
  if (realtime->recorder) {
    (void)std::move(*realtime->recorder).stop();
    realtime->recorder.reset();
  }
  realtime->audio_tx.reset();
  if (realtime->worker) {
    auto handle = std::move(*realtime->worker);
    realtime->worker.reset();
    (void)recording::join_realtime_worker(std::move(handle), *realtime->progress);
  }
}

recording::CaptureProgress capture_progress_callback(const recording::ProgressHandle& progress) {
  return [progress](std::size_t samples) { recording::progress_note_captured_chunk(*progress, samples); };
}

}  // namespace parly::daemon
