// The command table of the daemon and the commands that need no recording of their own (ping,
// stop, status, reload) plus the recording start, realtime or synthetic.
#include "daemon/dispatch_command.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/exit_status.h"
#include "common/utf8.h"
#include "ipc/ui_bus.h"
#include "hooks/hooks.h"
#include "config/config.h"
#include "recording/live_metrics.h"

namespace parly::daemon {

namespace {

DaemonResponse base_reply(std::uint32_t pid) {
  DaemonResponse reply;
  reply.ok = true;
  reply.running = true;
  reply.pid = pid;
  return reply;
}

DaemonResponse status_reply(std::uint32_t pid, const DaemonState& state, Instant now) {
  auto view = recording_runtime_state(state.active.get(), now);
  DaemonResponse reply = base_reply(pid);
  reply.recording = view.recording;
  reply.ui_visible = ui_visible_of(state.active.get());
  reply.duration_ms = view.duration_ms;
  reply.transcript_updated_at_ms = view.transcript_updated_at_ms;
  reply.transcript_preview = std::move(view.transcript_preview);
  reply.debug = std::move(view.debug);
  reply.mic_health = state.last_mic_health;
  if (!reply.recording && state.ended_by_lost_microphone) {
    reply.error = state.ended_by_lost_microphone->error;
    reply.error_kind = state.ended_by_lost_microphone->error_kind;
  }
  return reply;
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point since) {
  return recording::whole_ms(std::chrono::steady_clock::now() - since);
}

// The synthetic test recording: no server, no microphone.
std::expected<DaemonResponse, Error> start_synthetic(std::uint32_t pid, DaemonState& state,
                                                     const DaemonRequest& request, const toml::table& config,
                                                     const replacements::DictationPostProcessor& rules,
                                                     const std::string& value, bool hooks_enabled,
                                                     const DaemonServices& services) {
  state.active = std::make_unique<ActiveRecording>(SyntheticRecording{.transcript = rules.apply(value),
                                                                      .started_at = services.steady_now(),
                                                                      .min_duration_ms = 1,
                                                                      .ui_visible = hooks_enabled});
  if (hooks_enabled) {
    if (auto ran = hooks::run_transcribe_start_hooks_with_transcript(config, request.hook_mode, "", false); !ran) {
      return std::unexpected(std::move(ran.error()).as(parly::common::ErrorKind::action_failed));
    }
  }
  nlohmann::ordered_json payload;
  payload["synthetic"] = true;
  payload["ui_visible"] = hooks_enabled;
  ui_ipc::emit_event("transcribe.started", std::move(payload));
  DaemonResponse reply = base_reply(pid);
  reply.recording = true;
  reply.ui_visible = hooks_enabled;
  reply.message = "recording started (synthetic test mode)";
  return reply;
}

}  // namespace

std::expected<DaemonResponse, Error> dispatch_command(DaemonRequest request, std::uint32_t pid, bool& shutdown,
                                                      DaemonState& state, const DaemonServices& services) {
  const std::string& cmd = request.cmd;
  if (cmd == "ping") {
    DaemonResponse reply = base_reply(pid);
    reply.recording = state.active != nullptr;
    reply.ui_visible = ui_visible_of(state.active.get());
    return reply;
  }
  if (cmd == "stop") {
    cleanup_active_recording(std::move(state.active));
    state.active.reset();
    shutdown = true;
    DaemonResponse reply = base_reply(pid);
    reply.running = false;
    reply.message = "stopping";
    return reply;
  }
  if (cmd == "status") return status_reply(pid, state, services.steady_now());
  if (cmd == "transcribe_status") {
    DaemonResponse reply = status_reply(pid, state, services.steady_now());
    reply.message = reply.recording ? "recording active" : "recording idle";
    if (request.include_debug == false) reply.debug.reset();
    return reply;
  }
  if (cmd == "reload") {
    if (auto valid = validate_runtime_config(); !valid) return std::unexpected(std::move(valid.error()));
    DaemonResponse reply = base_reply(pid);
    reply.recording = state.active != nullptr;
    reply.ui_visible = ui_visible_of(state.active.get());
    reply.message = "runtime config reloaded";
    return reply;
  }
  if (cmd == "transcribe_start") return handle_transcribe_start(request, pid, state, services);
  if (cmd == "transcribe_stop") {
    return handle_transcribe_stop(pid, state, services, request.mode, request.stop_reason, request.recording_id);
  }
  if (cmd == "transcribe_pause") return handle_transcribe_pause(pid, state, services);
  if (cmd == "transcribe_resume") return handle_transcribe_resume(pid, state, services);
  return std::unexpected(Error(fmt::format("unknown command: {}", cmd)));
}

std::expected<DaemonResponse, Error> handle_transcribe_start(const DaemonRequest& request, std::uint32_t pid,
                                                             DaemonState& state, const DaemonServices& services) {
  const bool hooks_enabled = request.hooks_enabled.value_or(true);
  const bool live_metrics = recording::live_metrics_enabled();
  const auto startup_started = std::chrono::steady_clock::now();

  if (state.active != nullptr) {
    DaemonResponse reply = base_reply(pid);
    reply.recording = true;
    reply.ui_visible = ui_visible_of(state.active.get());
    reply.message = "recording already active";
    // Not a failure of the daemon's (the recording runs), but a start that did not happen: the
    // kind tells a caller that waited for its own recording.
    reply.error_kind = std::string(parly::common::error_kind_name(parly::common::ErrorKind::busy));
    return reply;
  }
  state.last_mic_health.reset();
  state.ended_by_lost_microphone.reset();

  const auto load_started = std::chrono::steady_clock::now();
  auto config = config::load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  std::optional<std::uint64_t> config_load_ms;
  if (live_metrics) config_load_ms = whole_ms_since(load_started);

  auto rules = replacements::DictationPostProcessor::from_config(*config);
  if (!rules) return std::unexpected(std::move(rules.error()));

  if (const char* value = std::getenv("PARLY_TEST_TRANSCRIPT");
      value != nullptr && parly::common::is_valid_utf8(value)) {
    return start_synthetic(pid, state, request, *config, *rules, value, hooks_enabled, services);
  }

  auto backend = server_client::OpenAiRealtimeBackend::from_config(*config);
  if (!backend) return std::unexpected(std::move(backend.error()));
  std::string mode = backend->mode();
  if (request.mode) {
    auto normalized = server_client::normalize_realtime_mode(*request.mode);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    mode = std::move(*normalized);
  }
  auto settings = recording_config_from_config(*config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto commit_interval = recording::realtime_commit_interval_from_config(*config);
  if (!commit_interval) return std::unexpected(std::move(commit_interval.error()));
  auto inactivity = transcription_inactivity_timeout_from_config(*config);
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));

  const std::uint64_t recording_id = state.next_recording_id;
  if (state.next_recording_id != std::numeric_limits<std::uint64_t>::max()) ++state.next_recording_id;

  auto [audio_tx, audio_rx] = recording::make_chunk_channel();
  auto barriers = recording::make_audio_barriers();
  auto progress = recording::make_shared_progress(recording::RealtimeProgressStart{
      .hook_mode = request.hook_mode,
      .live_metrics = live_metrics,
      .startup_started_at = startup_started,
      .daemon_config_load_ms = config_load_ms,
      .sample_rate_hz = settings->sample_rate,
  });
  settings->audio_tx = audio_tx;
  settings->progress = capture_progress_callback(progress);
  settings->on_stream_lost = microphone_lost_stopper(recording_id, request.hook_mode, services.timer_sinks);

  auto prepared = services.audio_host ? recording::Recorder::prepare(std::move(*settings), services.audio_host)
                                      : recording::Recorder::prepare(std::move(*settings));
  if (!prepared) {
    if (prepared.error().is_missing_input_device()) {
      state.last_mic_health = recording::missing_input_mic_health();
      return missing_input_daemon_response(pid, false, false, *state.last_mic_health);
    }
    return std::unexpected(prepared.error().error());
  }

  const replacements::DictationPostProcessor worker_rules = *rules;
  auto worker = recording::spawn_realtime_worker(recording::RealtimeWorkerStart{
      .backend = backend->clone(),
      .mode = mode,
      .audio_rx = std::move(audio_rx),
      .audio_barriers = barriers,
      .progress = progress,
      .post_processor = [worker_rules](std::string_view text) { return worker_rules.apply(text); },
      .commit_interval = *commit_interval,
      .recording_id = recording_id,
      .live_metrics = live_metrics,
  });
  if (!worker) return std::unexpected(std::move(worker.error()));

  const auto capture_started = std::chrono::steady_clock::now();
  auto recorder = std::move(*prepared).start();
  if (!recorder) {
    (void)recording::shutdown_realtime_worker(std::move(*worker));
    return std::unexpected(std::move(recorder.error()));
  }
  if (live_metrics) {
    recording::progress_note_startup_duration_ms(*progress, recording::StartupStep::RecorderStart,
                                                 std::chrono::steady_clock::now() - capture_started);
  }

  std::optional<TimerCancelSender> inactivity_timer;
  if (*inactivity) {
    auto timer =
        spawn_inactivity_timeout_monitor(progress, **inactivity, request.hook_mode, recording_id, services.timer_sinks);
    if (!timer) {
      (void)std::move(*recorder).stop();
      (void)recording::shutdown_realtime_worker(std::move(*worker));
      return std::unexpected(std::move(timer.error()));
    }
    inactivity_timer.emplace(std::move(*timer));
  }

  const std::string llm_api = backend->llm_api();
  auto active = std::make_unique<ActiveRecording>(std::in_place_type<RealtimeRecording>,
                                                  RealtimeRecording{
                                                      .worker = std::nullopt,
                                                      .audio_tx = std::move(audio_tx),
                                                      .input_pause_timer = std::nullopt,
                                                      .inactivity_timer = std::move(inactivity_timer),
                                                      .started_at = services.steady_now(),
                                                      .paused_at = std::nullopt,
                                                      .audio_barriers = barriers,
                                                      .progress = progress,
                                                      .backend = std::move(*backend),
                                                      .post_processor = std::move(*rules),
                                                      .recorder = std::move(*recorder),
                                                      .recording_id = recording_id,
                                                      .input_paused = false,
                                                      .ui_visible = hooks_enabled,
                                                  });
  std::get<RealtimeRecording>(*active).worker.emplace(std::move(*worker));
  state.active = std::move(active);

  if (hooks_enabled) {
    if (auto ran = hooks::run_transcribe_start_hooks_with_transcript(*config, request.hook_mode, "", false); !ran) {
      return std::unexpected(std::move(ran.error()).as(parly::common::ErrorKind::action_failed));
    }
  }
  nlohmann::ordered_json payload;
  payload["synthetic"] = false;
  payload["llm_api"] = llm_api;
  payload["ui_visible"] = hooks_enabled;
  payload["recording_id"] = recording_id;
  ui_ipc::emit_event("transcribe.started", std::move(payload));

  DaemonResponse reply = base_reply(pid);
  reply.recording = true;
  reply.ui_visible = hooks_enabled;
  reply.message =
      fmt::format("recording started (llmApi={}, mode={}, commitMs={})", llm_api, mode, commit_interval->count());
  return reply;
}

}  // namespace parly::daemon
