// Input pause and resume of a realtime recording: the pause stops capture, waits until the writer
// has taken every chunk captured before it, has the writer send the pause flush and starts the
// input-pause timer; the resume starts a new capture into the same audio channel.
#include <chrono>

#include "daemon/dispatch_command.h"
#include "ipc/ui_bus.h"
#include "config/config.h"

namespace parly::daemon {

namespace {

bool input_pause_enabled(const toml::table& config) {
  const toml::node* node = config::get_value_by_key(config, "realtime.input_pause.enabled");
  if (node == nullptr) return false;
  const auto value = node->value_exact<bool>();
  return value && *value;
}

DaemonResponse refusal(std::uint32_t pid, bool recording, bool ui_visible, std::string text,
                       std::optional<recording::MicHealth> mic_health) {
  DaemonResponse reply;
  reply.ok = false;
  reply.running = true;
  reply.recording = recording;
  reply.ui_visible = ui_visible;
  reply.pid = pid;
  reply.message = text;
  reply.error = std::move(text);
  reply.mic_health = mic_health;
  return reply;
}

DaemonResponse disabled_reply(std::uint32_t pid, const DaemonState& state) {
  return refusal(pid, state.active != nullptr, ui_visible_of(state.active.get()), "input pause is disabled",
                 state.last_mic_health);
}

DaemonResponse not_active_reply(std::uint32_t pid, const DaemonState& state) {
  DaemonResponse reply = refusal(pid, false, false, "recording not active", state.last_mic_health);
  reply.duration_ms = 0;
  return reply;
}

void publish_input_state(const char* type, bool paused, std::uint64_t recording_id) {
  nlohmann::ordered_json payload;
  payload["input_state"] = paused ? "paused" : "active";
  payload["recording_id"] = recording_id;
  ui_ipc::emit_event(type, std::move(payload));
}

}  // namespace

std::expected<DaemonResponse, Error> handle_transcribe_pause(std::uint32_t pid, DaemonState& state,
                                                             const DaemonServices& services) {
  const auto t0 = std::chrono::steady_clock::now();
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (!input_pause_enabled(*config)) return disabled_reply(pid, state);
  auto timeout = input_pause_timeout_from_config(*config);
  if (!timeout) return std::unexpected(std::move(timeout.error()));

  if (state.active == nullptr) return not_active_reply(pid, state);
  if (std::holds_alternative<SyntheticRecording>(*state.active)) {
    return refusal(pid, true, ui_visible_of(state.active.get()), "recording is not realtime", state.last_mic_health);
  }
  if (std::get<RealtimeRecording>(*state.active).input_paused) {
    return realtime_input_state_response(pid, state.active.get(), "input already paused", state.last_mic_health,
                                         services.steady_now());
  }

  std::unique_ptr<ActiveRecording> active = std::move(state.active);
  state.active.reset();
  auto& realtime = std::get<RealtimeRecording>(*active);
  recording::progress_note_input_state(*realtime.progress, true);

  std::optional<std::uint64_t> barrier_ms;
  if (realtime.recorder) {
    auto stopped = std::move(*realtime.recorder).stop_discarding_samples();
    if (!stopped) {
      realtime.recorder.reset();
      cleanup_active_recording(std::move(active));
      return std::unexpected(std::move(stopped.error()));
    }
    const auto barrier_started = std::chrono::steady_clock::now();
    auto barrier = recording::wait_for_realtime_audio_barrier(*realtime.audio_tx, *realtime.audio_barriers);
    if (!barrier) {
      realtime.recorder.reset();
      cleanup_active_recording(std::move(active));
      return paused_input_failure_response(pid, state.last_mic_health);
    }
    barrier_ms = recording::whole_ms(std::chrono::steady_clock::now() - barrier_started);
    realtime.recorder.reset();
  }

  recording::progress_reset_input_pause_sample_metrics(*realtime.progress);
  const auto flush_started = std::chrono::steady_clock::now();
  auto commit_index = recording::wait_for_realtime_input_pause_flush(realtime.worker->control_tx.pause_flush_poster());
  if (!commit_index) {
    cleanup_active_recording(std::move(active));
    return paused_input_failure_response(pid, state.last_mic_health);
  }
  const std::uint64_t flush_ms = recording::whole_ms(std::chrono::steady_clock::now() - flush_started);

  const Instant paused_at = services.steady_now();
  realtime.paused_at = paused_at;
  cancel_input_pause_timeout_monitor(std::move(realtime.input_pause_timer));
  realtime.input_pause_timer.reset();
  auto timer = spawn_input_pause_timeout_monitor(*timeout, realtime.recording_id, paused_at, services.timer_sinks);
  if (timer) realtime.input_pause_timer.emplace(std::move(*timer));
  recording::progress_note_input_state(*realtime.progress, true);
  recording::progress_note_input_pause_metrics(*realtime.progress, barrier_ms, flush_ms,
                                               recording::whole_ms(std::chrono::steady_clock::now() - t0),
                                               *commit_index);
  publish_input_state("transcribe.input_paused", true, realtime.recording_id);
  realtime.input_paused = true;
  state.active = std::move(active);
  return realtime_input_state_response(pid, state.active.get(), "input paused", state.last_mic_health,
                                       services.steady_now());
}

std::expected<DaemonResponse, Error> handle_transcribe_resume(std::uint32_t pid, DaemonState& state,
                                                              const DaemonServices& services) {
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (!input_pause_enabled(*config)) return disabled_reply(pid, state);
  if (auto timeout = input_pause_timeout_from_config(*config); !timeout) {
    return std::unexpected(std::move(timeout.error()));
  }
  if (state.active == nullptr || std::holds_alternative<SyntheticRecording>(*state.active)) {
    return not_active_reply(pid, state);
  }
  auto& realtime = std::get<RealtimeRecording>(*state.active);
  if (!realtime.input_paused) {
    return realtime_input_state_response(pid, state.active.get(), "input already active", state.last_mic_health,
                                         services.steady_now());
  }
  auto inactivity = transcription_inactivity_timeout_from_config(*config);
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  auto settings = recording_config_from_config(*config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  settings->audio_tx = *realtime.audio_tx;
  settings->progress = capture_progress_callback(realtime.progress);
  settings->on_stream_lost = microphone_lost_stopper(
      realtime.recording_id, recording::progress_inactivity_stop_mode(*realtime.progress), services.timer_sinks);

  auto prepared = services.audio_host ? recording::Recorder::prepare(std::move(*settings), services.audio_host)
                                      : recording::Recorder::prepare(std::move(*settings));
  if (!prepared) {
    if (prepared.error().is_missing_input_device()) {
      state.last_mic_health = recording::missing_input_mic_health();
      return missing_input_daemon_response(pid, true, realtime.ui_visible, *state.last_mic_health);
    }
    return std::unexpected(prepared.error().error());
  }
  auto recorder = std::move(*prepared).start();
  if (!recorder) return std::unexpected(std::move(recorder.error()));

  realtime.recorder.emplace(std::move(*recorder));
  realtime.input_paused = false;
  realtime.paused_at.reset();
  cancel_input_pause_timeout_monitor(std::move(realtime.input_pause_timer));
  realtime.input_pause_timer.reset();
  recording::progress_note_input_state(*realtime.progress, false);
  (void)restart_inactivity_timeout_monitor(realtime.inactivity_timer, realtime.progress, *inactivity,
                                           recording::progress_inactivity_stop_mode(*realtime.progress),
                                           realtime.recording_id, services.timer_sinks);
  publish_input_state("transcribe.input_resumed", false, realtime.recording_id);
  return realtime_input_state_response(pid, state.active.get(), "input resumed", state.last_mic_health,
                                       services.steady_now());
}

}  // namespace parly::daemon
