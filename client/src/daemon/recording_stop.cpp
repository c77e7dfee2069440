// The stop of a recording: the checks that let a late timer request change nothing, the teardown
// of capture and worker, the choice of the final transcript, the stop hooks and the events.
#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/env.h"
#include "common/exit_status.h"
#include "common/utf8.h"
#include "daemon/dispatch_command.h"
#include "ipc/ui_bus.h"
#include "hooks/hooks.h"
#include "config/config.h"
#include "recording/live_metrics.h"

namespace parly::daemon {

namespace {

constexpr const char* kStaleInactivity = "recording stop ignored (stale inactivity timeout)";
constexpr const char* kStaleInputPause = "recording stop ignored (stale input pause timeout)";
constexpr const char* kStaleMicrophoneLost = "recording stop ignored (stale microphone loss)";
constexpr const char* kFallbackEmptyText = "batch transcription returned empty text";

DaemonResponse plain_reply(std::uint32_t pid, bool recording, bool ui_visible, std::string message) {
  DaemonResponse reply;
  reply.ok = true;
  reply.running = true;
  reply.recording = recording;
  reply.ui_visible = ui_visible;
  reply.pid = pid;
  reply.message = std::move(message);
  return reply;
}

std::string trimmed(std::string_view text) {
  return std::string(parly::common::trim_whitespace(text));
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string microphone_lost_text(std::string_view sound_server_text) {
  return fmt::format(
      "microphone lost during the recording (the audio input stream failed: {}); the words heard before it are kept",
      sound_server_text);
}

std::optional<std::string> stop_failure_text(const std::optional<Error>& worker_error,
                                             const StopTranscriptResolution& resolution,
                                             const records::RealtimeDebugInfo& record) {
  const bool fallback_failed = resolution.fallback_failure.has_value();
  if (worker_error) {
    std::string text = worker_error->context("live transcription failed").chain();
    if (fallback_failed) text += "; the upload of the recording failed too: " + *resolution.fallback_failure;
    return text;
  }
  if (!resolution.text.empty()) return std::nullopt;
  // Nothing came of the recording: the server's own error, when it sent one, says why.
  if (record.errors_received > 0) {
    std::string text = "parly-serve could not transcribe the recording";
    if (record.last_error_message && !record.last_error_message->empty()) {
      text += ": " + *record.last_error_message;
    } else if (record.last_error_code && !record.last_error_code->empty()) {
      text += ": " + *record.last_error_code;
    }
    if (fallback_failed) text += "; the upload of the recording failed too: " + *resolution.fallback_failure;
    return text;
  }
  if (fallback_failed) return "the upload of the recording failed: " + *resolution.fallback_failure;
  return std::nullopt;
}

parly::common::ErrorKind stop_failure_kind(const std::optional<Error>& worker_error) {
  using parly::common::ErrorKind;
  if (worker_error) {
    switch (worker_error->kind()) {
      case ErrorKind::unreachable:
      case ErrorKind::timed_out:
      case ErrorKind::model_unusable:
        return worker_error->kind();
      default:
        break;
    }
  }
  return ErrorKind::transcription_failed;
}

std::string_view transcript_source_name(TranscriptSource source) {
  switch (source) {
    case TranscriptSource::Realtime:
      return "realtime";
    case TranscriptSource::Progress:
      return "progress";
    case TranscriptSource::Batch:
      return "batch";
    case TranscriptSource::EmptyNoAudio:
      return "empty_no_audio";
    case TranscriptSource::Empty:
      return "empty";
    case TranscriptSource::Synthetic:
      return "synthetic";
  }
  return "empty";
}

StopTranscriptResolution resolve_stop_transcript(const StopTranscriptFacts& facts,
                                                 const std::function<std::string(std::string_view)>& rules,
                                                 const std::function<std::expected<std::string, Error>()>& upload) {
  StopTranscriptResolution out;
  // Only a recording that captured nothing at all is empty for want of audio: a capture started
  // by a resume may not have delivered anything yet while the words before the pause are known.
  if (facts.capture_running && facts.captured_samples.value_or(0) == 0 && facts.recording_samples_captured == 0) {
    out.source = TranscriptSource::EmptyNoAudio;
    return out;
  }
  if (facts.worker_failed) {
    const std::string raw = facts.progress_raw ? trimmed(*facts.progress_raw) : std::string();
    const auto live_text = [&] {
      out.text = raw.empty() ? std::string() : rules(raw);
      out.source = raw.empty() ? TranscriptSource::Empty : TranscriptSource::Progress;
    };
    if (facts.captured_samples.value_or(0) == 0) {
      live_text();
      return out;
    }
    out.fallback_attempted = true;
    auto text = upload();
    if (text) {
      if (auto batch = trimmed(*text); !batch.empty()) {
        out.text = rules(batch);
        out.source = TranscriptSource::Batch;
        out.fallback_used = true;
        return out;
      }
    }
    out.fallback_error = text ? std::string(kFallbackEmptyText) : text.error().message();
    if (!text) out.fallback_failure = text.error().chain();
    live_text();
    return out;
  }
  if (auto final_text = trimmed(facts.worker_final); !final_text.empty()) {
    out.text = rules(final_text);
    // A final that missed the join's bound is the live transcript of the progress.
    out.source = facts.worker_final_missed_join ? TranscriptSource::Progress : TranscriptSource::Realtime;
    return out;
  }
  if (facts.progress_raw) {
    if (auto raw = trimmed(*facts.progress_raw); !raw.empty()) {
      out.text = rules(raw);
      out.source = TranscriptSource::Progress;
      return out;
    }
  }
  // Nothing to upload: paused at the stop, or a fresh capture that has no samples yet.
  if (facts.captured_samples.value_or(0) == 0) {
    out.source = TranscriptSource::Empty;
    return out;
  }
  out.fallback_attempted = true;
  auto text = upload();
  if (!text && text.error().kind() == parly::common::ErrorKind::timed_out) {
    // Out of its bound: the words streamed so far are the answer.
    const std::string raw = facts.progress_raw ? trimmed(*facts.progress_raw) : std::string();
    out.text = raw.empty() ? std::string() : rules(raw);
    out.source = TranscriptSource::Progress;
    out.fallback_error = text.error().message();
    out.fallback_failure = text.error().chain();
    return out;
  }
  if (!text) {
    out.source = TranscriptSource::Empty;
    out.fallback_error = text.error().message();
    out.fallback_failure = text.error().chain();
    return out;
  }
  if (auto batch = trimmed(*text); !batch.empty()) {
    out.text = rules(batch);
    out.source = TranscriptSource::Batch;
    out.fallback_used = true;
    return out;
  }
  out.source = TranscriptSource::Empty;
  out.fallback_error = kFallbackEmptyText;
  return out;
}

std::chrono::milliseconds stop_fallback_bound(std::uint64_t audio_ms, std::optional<std::string_view> override_ms) {
  const auto by_length = std::min<std::uint64_t>(audio_ms, kStopFallbackMaximum.count()) + kStopFallbackMargin.count();
  auto bound = std::min(std::chrono::milliseconds(by_length), kStopFallbackMaximum);
  if (override_ms) {
    std::string_view text = parly::common::trim_whitespace(*override_ms);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0) {
      bound = std::min(bound, std::chrono::milliseconds(value));
    }
  }
  return bound;
}

std::string stop_reply_message(const std::optional<std::string>& mode, const std::optional<std::string>& stop_reason,
                               TranscriptSource source, bool fallback_used) {
  std::string inner;
  if (mode) inner += fmt::format("mode={}, ", *mode);
  inner += fmt::format("source={}, fallback_used={}", transcript_source_name(source), fallback_used ? "true" : "false");
  if (stop_reason) inner += fmt::format(", stop_reason={}", *stop_reason);
  return fmt::format("recording stopped ({})", inner);
}

std::expected<DaemonResponse, Error> handle_transcribe_stop(std::uint32_t pid, DaemonState& state,
                                                            const DaemonServices& services,
                                                            const std::optional<std::string>& mode,
                                                            const std::optional<std::string>& stop_reason,
                                                            std::optional<std::uint64_t> recording_id) {
  // A timer's request names its recording; one that has ended or been replaced is left alone.
  if (recording_id) {
    const char* stale = stop_reason == "microphone_lost" ? kStaleMicrophoneLost : kStaleInactivity;
    if (state.active == nullptr) return plain_reply(pid, false, false, stale);
    const auto* realtime = std::get_if<RealtimeRecording>(state.active.get());
    if (realtime == nullptr || realtime->recording_id != *recording_id) {
      return plain_reply(pid, true, ui_visible_of(state.active.get()), stale);
    }
  }
  if (stop_reason == "inactivity_timeout") {
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));
    auto timeout = transcription_inactivity_timeout_from_config(*config);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    if (recording_id) {
      auto& realtime = std::get<RealtimeRecording>(*state.active);
      auto& progress = *realtime.progress;
      const auto inactive = recording::progress_inactivity_elapsed(progress, progress.steady_now());
      if (!(*timeout && inactive && *inactive >= **timeout)) {
        if (!realtime.input_paused) {
          (void)restart_inactivity_timeout_monitor(realtime.inactivity_timer, realtime.progress, *timeout,
                                                   recording::progress_inactivity_stop_mode(progress),
                                                   realtime.recording_id, services.timer_sinks);
        }
        return realtime_input_state_response(pid, state.active.get(), kStaleInactivity, state.last_mic_health,
                                             services.steady_now());
      }
    }
  }
  // The input-pause timer's request may have queued behind a resume (or a resume and a new
  // pause): it ends the recording only while the pause it timed is really that old.
  if (stop_reason == "input_pause_timeout" && recording_id) {
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));
    auto timeout = input_pause_timeout_from_config(*config);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    const auto& realtime = std::get<RealtimeRecording>(*state.active);
    const auto now = services.steady_now();
    if (!realtime.input_paused || !realtime.paused_at || now - *realtime.paused_at < *timeout) {
      return realtime_input_state_response(pid, state.active.get(), kStaleInputPause, state.last_mic_health, now);
    }
  }

  std::unique_ptr<ActiveRecording> active = std::move(state.active);
  state.active.reset();
  if (active == nullptr && state.ended_by_lost_microphone && !recording_id) {
    // The daemon ended the recording when its microphone went away: the user's stop gets what
    // that stop gave, once.
    DaemonResponse reply = std::move(*state.ended_by_lost_microphone);
    state.ended_by_lost_microphone.reset();
    reply.pid = pid;
    return reply;
  }
  if (active == nullptr) {
    DaemonResponse reply = plain_reply(pid, false, false, "recording not active");
    reply.transcript = "";
    reply.duration_ms = 0;
    return reply;
  }
  {
    nlohmann::ordered_json payload;
    payload["mode"] = optional_text(mode);
    ui_ipc::emit_event("ui.hide", std::move(payload));
  }

  StopTranscriptResolution resolution;
  std::uint64_t duration_ms = 0;
  std::optional<recording::MicHealth> mic_health;
  std::optional<records::RealtimeDebugInfo> record;
  std::optional<std::uint64_t> event_recording_id;
  std::optional<std::string> transcription_failure;
  // What a caller decides by: the kind of the failure the words name first.
  parly::common::ErrorKind failure_kind = parly::common::ErrorKind::general;
  const bool ui_visible = ui_visible_of(active.get());
  std::optional<Error> worker_error;
  std::optional<std::string> microphone_lost;

  if (auto* synthetic = std::get_if<SyntheticRecording>(active.get())) {
    resolution.text = synthetic->transcript;
    resolution.source = TranscriptSource::Synthetic;
    duration_ms =
        std::max(recording::elapsed_ms(services.steady_now(), synthetic->started_at), synthetic->min_duration_ms);
  } else {
    auto& realtime = std::get<RealtimeRecording>(*active);
    event_recording_id = realtime.recording_id;
    if (realtime.inactivity_timer) {
      realtime.inactivity_timer->cancel();
      realtime.inactivity_timer.reset();
    }
    cancel_input_pause_timeout_monitor(std::move(realtime.input_pause_timer));
    realtime.input_pause_timer.reset();

    const bool capture_running = realtime.recorder.has_value();
    std::optional<recording::RecordedAudio> captured;
    if (capture_running) {
      microphone_lost = realtime.recorder->stream_lost();
      auto audio = std::move(*realtime.recorder).stop();
      realtime.recorder.reset();
      if (!audio) return std::unexpected(std::move(audio.error()));  // the worker handle goes with `active`
      captured = std::move(*audio);
    }
    realtime.audio_tx.reset();
    const std::uint64_t elapsed = recording::elapsed_ms(services.steady_now(), realtime.started_at);
    if (captured) mic_health = recording::analyze_mic_health_if_ready(*captured, captured->duration_ms);

    // The recording is out of the daemon's state now: joining its worker and the fallback upload
    // run without the state lock, so status, ping and other requests are answered meanwhile.
    std::expected<recording::RealtimeJoined, Error> final_text = recording::RealtimeJoined{};
    std::optional<recording::ProgressSnapshot> snapshot;
    services.without_state_lock([&] {
      auto handle = std::move(*realtime.worker);
      realtime.worker.reset();
      final_text = recording::join_realtime_worker(std::move(handle), *realtime.progress);
      // A failed live stream never loses the recording: its audio goes to the fallback upload
      // below and the error is named after the words.
      if (!final_text) {
        worker_error = std::move(final_text.error());
        final_text = recording::RealtimeJoined{};
      }
      snapshot = recording::progress_snapshot(*realtime.progress);
      StopTranscriptFacts facts{
          .capture_running = capture_running,
          .captured_samples = captured ? std::optional<std::size_t>(captured->samples.size()) : std::nullopt,
          .recording_samples_captured = snapshot ? snapshot->debug.samples_captured : 0,
          .worker_final = final_text->transcript,
          .worker_final_missed_join = final_text->final_missed_join,
          .progress_raw = recording::best_raw_progress_transcript(*realtime.progress),
          .worker_failed = worker_error.has_value(),
      };
      const auto& rules = realtime.post_processor;
      resolution = resolve_stop_transcript(
          facts, [&rules](std::string_view text) { return rules.apply(text); },
          [&]() -> std::expected<std::string, Error> {
            auto wav = recording::wav_bytes(*captured);
            if (!wav) return std::unexpected(std::move(wav.error()));
            const auto override_ms = parly::common::env_text("PARLY_STOP_FALLBACK_TIMEOUT_MS");
            const auto bound = stop_fallback_bound(
                captured->duration_ms, override_ms ? std::optional<std::string_view>(*override_ms) : std::nullopt);
            return realtime.backend.transcribe_wav_bytes(std::move(*wav), bound);
          });
    });
    records::RealtimeDebugInfo info = snapshot ? std::move(snapshot->debug) : records::RealtimeDebugInfo{};
    info.transcript_source = std::string(transcript_source_name(resolution.source));
    info.transcript_fallback_attempted = resolution.fallback_attempted;
    info.transcript_fallback_used = resolution.fallback_used;
    if (resolution.fallback_error) info.transcript_fallback_error = resolution.fallback_error;
    if (stop_reason) info.last_stop_reason = stop_reason;
    transcription_failure = stop_failure_text(worker_error, resolution, info);
    if (transcription_failure) failure_kind = stop_failure_kind(worker_error);
    // A lost microphone is what the user must hear of first; what else failed follows it.
    if (microphone_lost) {
      failure_kind = parly::common::ErrorKind::input_lost;
      transcription_failure = microphone_lost_text(*microphone_lost) +
                              (transcription_failure ? "; " + *transcription_failure : std::string());
    }
    record = std::move(info);

    duration_ms = captured ? std::max(elapsed, captured->duration_ms) : elapsed;
  }
  active.reset();

  state.last_mic_health = mic_health;
  // A failing hook action never loses the words: the transcript is still published and returned,
  // and the reply reports the failure next to it.
  std::optional<std::string> hook_failure;
  if (ui_visible) {
    auto config = config::load_config();
    if (!config) {
      hook_failure = config.error().context("stop hooks not run").chain();
    } else if (auto ran = hooks::run_stop_hooks_with_transcript(*config, mode, resolution.text, false); !ran) {
      hook_failure = ran.error().context("stop hook action failed").chain();
    }
  }

  const std::string message = stop_reply_message(mode, stop_reason, resolution.source, resolution.fallback_used);
  {
    nlohmann::ordered_json payload;
    payload["mode"] = optional_text(mode);
    payload["duration_ms"] = duration_ms;
    payload["source"] = std::string(transcript_source_name(resolution.source));
    payload["fallback_used"] = resolution.fallback_used;
    payload["stop_reason"] = optional_text(stop_reason);
    payload["transcript"] = resolution.text;
    payload["debug"] = record ? recording::client_live_metrics_payload(*record) : nlohmann::ordered_json(nullptr);
    payload["mic_health"] = mic_health ? nlohmann::ordered_json::parse(records::to_json_text(*mic_health))
                                       : nlohmann::ordered_json(nullptr);
    payload["recording_id"] =
        event_recording_id ? nlohmann::ordered_json(*event_recording_id) : nlohmann::ordered_json(nullptr);
    if (transcription_failure) {
      payload["error"] = *transcription_failure;
      payload["error_kind"] = std::string(parly::common::error_kind_name(failure_kind));
    }
    ui_ipc::emit_event("transcribe.stopped", std::move(payload));
  }

  DaemonResponse reply = plain_reply(pid, false, false, message);
  reply.transcript = resolution.text;
  reply.duration_ms = duration_ms;
  reply.debug = std::move(record);
  reply.mic_health = mic_health;
  // The words come first, then what went wrong: the transcription's failure, then the hooks'.
  if (transcription_failure || hook_failure) {
    reply.ok = false;
    reply.error_kind = std::string(
        parly::common::error_kind_name(transcription_failure ? failure_kind : parly::common::ErrorKind::action_failed));
    if (transcription_failure && hook_failure) {
      reply.error = *transcription_failure + "; " + *hook_failure;
    } else {
      reply.error = transcription_failure ? std::move(transcription_failure) : std::move(hook_failure);
    }
  }
  if (microphone_lost && stop_reason == "microphone_lost" && state.active == nullptr) {
    state.ended_by_lost_microphone = reply;
  }
  return reply;
}

}  // namespace parly::daemon
