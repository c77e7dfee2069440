// The notes of server events and sent chunks. Values read from the server replace earlier ones
// only when present with the right type, so each field keeps the last value reported. Payloads
// for the UI bus are built under the progress lock and published after it is released.
#include "recording/telemetry_notes.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "common/server_defaults.h"
#include "common/utf8.h"
#include "ipc/runtime.h"
#include "ipc/ui_bus.h"
#include "recording/live_metrics.h"
#include "recording/realtime_events.h"

namespace parly::recording {

namespace {

using Json = nlohmann::ordered_json;
using records::RealtimeDebugInfo;

constexpr std::array<std::string_view, 3> kCompletionTypes{
    "conversation.item.input_audio_transcription.completed",
    "conversation.item.input_audio_transcription.done",
    "transcription.done",
};

std::optional<std::string> string_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_of(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<double> number_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// The integer elements of an array, each cut to its low 32 bits; none when it is no array.
std::optional<std::vector<std::uint32_t>> token_ids_of(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (const auto& element : *value) {
    if (auto id = json_whole_number(&element)) ids.push_back(static_cast<std::uint32_t>(*id));
  }
  return ids;
}

// The value at `path` inside `base`.
const Json* at_path(const Json* base, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (base == nullptr) return nullptr;
    base = json_member(*base, key);
  }
  return base;
}

// Compact JSON in the order received; bytes that are not UTF-8 are replaced rather than failing.
std::string compact_text(const Json& event) {
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string normalised(const std::string& text, std::string_view kept_a, std::string_view kept_b) {
  return text == kept_a || text == kept_b ? text : std::string("other");
}

// The engine statistics of a response's backend_debug object.
void note_engine_values(RealtimeDebugInfo& d, const Json& backend) {
  const Json* summary = json_member(backend, "runtimeSummary");
  const Json* runtime = json_member(backend, "runtime");
  const Json* runtime_summary = runtime != nullptr ? json_member(*runtime, "summary") : nullptr;

  // A summary key is taken from runtimeSummary, else from runtime.summary, with the right type.
  auto from_summary = [&](std::initializer_list<std::string_view> path, auto convert) {
    auto value = convert(at_path(summary, path));
    if (!value) value = convert(at_path(runtime_summary, path));
    return value;
  };
  auto from_runtime = [&](std::string_view key, auto convert) { return convert(at_path(runtime, {key})); };
  auto whole = [](const Json* v) { return json_whole_number(v); };

  auto store = [](auto& field, auto value) {
    if (value) field = std::move(*value);
  };
  store(d.last_stop_reason, from_summary({"lastForwardStopReason"}, string_of));
  store(d.last_decode_budget, from_summary({"lastForwardDecodeBudget"}, whole));
  store(d.last_generated_tokens, from_summary({"lastForwardGeneratedTokens"}, whole));
  store(d.last_decode_reason, from_summary({"lastStep", "decodeReason"}, string_of));
  store(d.last_cache_last_token, from_runtime("lastForwardCacheLastToken", whole));
  store(d.last_cache_steps, from_runtime("lastForwardCacheSteps", whole));
  store(d.last_lm_l0_kv_tokens, from_summary({"lastForwardLmLayer0KvTokens"}, whole));
  store(d.last_decoder_cache_layers_with_kv, from_summary({"lastForwardDecoderCacheLayersWithKv"}, whole));
  store(d.last_prefix_tokens, from_runtime("lastForwardPrefixTokens", whole));
  store(d.last_audio_embed_tokens, from_runtime("lastForwardAudioEmbedTokens", whole));
  store(d.last_streaming_audio_embed_tokens, from_runtime("lastStreamingAudioEmbedTokens", whole));
  store(d.last_generated_token_ids_tail, from_summary({"lastForwardGeneratedTokenIdsTail"}, token_ids_of));
  store(d.last_filtered_token_ids_tail, from_summary({"lastForwardFilteredTokenIdsTail"}, token_ids_of));
  if (auto hints = from_runtime("lastForwardAdapterTokenHints", token_ids_of)) {
    if (hints->size() > kAdapterHintsKept) hints->erase(hints->begin(), hints->end() - kAdapterHintsKept);
    d.last_adapter_token_hints_tail = std::move(*hints);
  }
  store(d.last_decoded_text_tail, from_summary({"lastForwardDecodedTextTail"}, string_of));
}

// The first of the two spellings present with the right type.
template <typename Convert>
auto either_key(const Json& debug, std::string_view camel, std::string_view snake, Convert convert) {
  auto value = convert(json_member(debug, camel));
  if (!value) value = convert(json_member(debug, snake));
  return value;
}

// Queue, timing, pause and candidate figures of the session debug object.
void note_session_debug(RealtimeDebugInfo& d, const Json& debug) {
  auto whole = [](const Json* v) { return json_whole_number(v); };
  auto store = [](auto& field, auto value) {
    if (value) field = std::move(*value);
  };
  store(d.decode_queue_depth, either_key(debug, "decodeQueueDepth", "decode_queue_depth", whole));
  store(d.max_decode_queue_depth, either_key(debug, "maxDecodeQueueDepth", "max_decode_queue_depth", whole));
  store(d.dropped_decode_jobs, either_key(debug, "droppedDecodeJobs", "dropped_decode_jobs", whole));
  bool timing = false;
  auto store_timing = [&](std::optional<double>& field, std::optional<double> value) {
    if (!value) return;
    field = *value;
    timing = true;
  };
  store_timing(d.last_audio_ms, either_key(debug, "audioMs", "audio_ms", number_of));
  store_timing(d.last_engine_ms, either_key(debug, "engineMs", "engine_ms", number_of));
  store_timing(d.last_live_rtf, either_key(debug, "liveRtf", "live_rtf", number_of));
  if (timing) d.server_timing_seen = true;

  // The camelCase key decides whenever it is present, even with a value of another type.
  if (const Json* flush = json_member(debug, "pauseFlush")) {
    store(d.input_pause_flush_seen, bool_of(flush));
  } else {
    store(d.input_pause_flush_seen, bool_of(json_member(debug, "pause_flush")));
  }
  store(d.input_pause_flush_commit_index,
        either_key(debug, "pauseFlushCommitIndex", "pause_flush_commit_index", whole));
  store(d.input_pause_tail_drained_samples,
        either_key(debug, "pauseTailDrainedSamples", "pause_tail_drained_samples", whole));
  store(d.input_pause_mirror_discarded_samples,
        either_key(debug, "pauseMirrorDiscardedSamples", "pause_mirror_discarded_samples", whole));
  store(d.input_pause_boundary_reset_applied,
        either_key(debug, "pauseBoundaryResetApplied", "pause_boundary_reset_applied", bool_of));
  store(d.input_pause_right_pad_samples, either_key(debug, "pauseRightPadSamples", "pause_right_pad_samples", whole));
  store(d.input_pause_boundary_dropped_jobs,
        either_key(debug, "pauseBoundaryDroppedJobs", "pause_boundary_dropped_jobs", whole));
  if (auto reason = either_key(debug, "pauseBoundaryResetReason", "pause_boundary_reset_reason", string_of)) {
    d.input_pause_boundary_reset_reason = normalised(*reason, "unavailable", "pause_boundary");
  }
  store(d.input_pause_held_tail_pending_count,
        either_key(debug, "pauseHeldTailPendingCount", "pause_held_tail_pending_count", whole));
  store(d.input_pause_held_tail_timed_release_count,
        either_key(debug, "pauseHeldTailTimedReleaseCount", "pause_held_tail_timed_release_count", whole));
  store(d.input_pause_held_tail_release_delay_ms,
        either_key(debug, "pauseHeldTailReleaseDelayMs", "pause_held_tail_release_delay_ms", whole));
  if (auto source = either_key(debug, "pauseHeldTailMetricSource", "pause_held_tail_metric_source", string_of)) {
    d.input_pause_held_tail_metric_source = normalised(*source, "unavailable", "worker");
  }

  auto candidate = [&](std::optional<std::string>& field, std::string_view key) {
    auto text = string_of(json_member(debug, key));
    if (text && !parly::common::trim_whitespace(*text).empty()) field = std::move(*text);
  };
  candidate(d.last_raw_candidate, "rawCandidate");
  candidate(d.last_previous_candidate, "previousCandidate");
  candidate(d.last_stable_snapshot, "stableSnapshot");
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

Json pause_flush_done_payload(const RealtimeDebugInfo& d) {
  Json p = Json::object();
  p["commit_index"] = or_null(d.input_pause_flush_commit_index);
  p["input_pause_requested_commit_index"] = or_null(d.input_pause_requested_commit_index);
  p["events_received"] = d.events_received;
  p["pending_commits"] = d.pending_commits;
  p["input_pause_tail_drained_samples"] = or_null(d.input_pause_tail_drained_samples);
  p["input_pause_mirror_discarded_samples"] = or_null(d.input_pause_mirror_discarded_samples);
  p["input_pause_boundary_reset_applied"] = or_null(d.input_pause_boundary_reset_applied);
  p["input_pause_right_pad_samples"] = or_null(d.input_pause_right_pad_samples);
  p["input_pause_boundary_dropped_jobs"] = or_null(d.input_pause_boundary_dropped_jobs);
  p["input_pause_boundary_reset_reason"] = d.input_pause_boundary_reset_reason.value_or("unavailable");
  p["input_pause_held_tail_pending_count"] = or_null(d.input_pause_held_tail_pending_count);
  p["input_pause_held_tail_timed_release_count"] = or_null(d.input_pause_held_tail_timed_release_count);
  p["input_pause_held_tail_release_delay_ms"] = or_null(d.input_pause_held_tail_release_delay_ms);
  p["held_tail_metric_source"] = d.input_pause_held_tail_metric_source.value_or("unavailable");
  p["decode_queue_depth"] = or_null(d.decode_queue_depth);
  p["max_decode_queue_depth"] = or_null(d.max_decode_queue_depth);
  p["dropped_decode_jobs"] = or_null(d.dropped_decode_jobs);
  return p;
}

// A 32-bit level widened for the payload; null when not finite.
Json level(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

float dbfs(float value) {
  return 20.0f * std::log10(std::max(value, 0.000001f));
}

// Whether the session debug object reports a finished pause flush.
bool pause_flush_confirmed(const Json& debug) {
  auto flag = bool_of(json_member(debug, "pauseFlush"));
  if (!flag) flag = bool_of(json_member(debug, "pause_flush"));
  return flag.value_or(false);
}

}  // namespace

bool event_confirms_pause_flush(const nlohmann::ordered_json& event) {
  const Json* debug = event_session_debug(event);
  return debug != nullptr && event_indicates_response_done(event) && pause_flush_confirmed(*debug);
}

void progress_note_event(SharedProgress& progress, const nlohmann::ordered_json& event, std::uint64_t recording_id) {
  std::optional<Json> pause_flush_done;
  progress.update([&](RealtimeProgress& p) {
    RealtimeDebugInfo& d = p.debug;
    d.events_received = saturating_add(d.events_received, 1);
    const std::uint64_t seq = d.events_received;

    const Json* type_value = json_member(event, "type");
    const std::string type =
        type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : std::string("<unknown>");
    const std::uint64_t at_ms = progress.wall_ms();

    std::optional<std::string> fragment;
    if (auto text = event_member_text(event)) fragment = daemon::shorten(*text, kTextFragmentChars);

    const Json* error = json_member(event, "error");
    std::optional<std::string> code = string_of(at_path(error, {"code"}));
    if (!code) code = string_of(json_member(event, "code"));
    std::optional<std::string> message = string_of(at_path(error, {"message"}));
    if (!message) message = string_of(error);
    if (!message) message = string_of(json_member(event, "message"));
    std::optional<std::string> event_id = string_of(at_path(error, {"event_id"}));
    if (!event_id) event_id = string_of(json_member(event, "event_id"));

    std::optional<std::string> excerpt;
    if ((type.size() >= 13 && type.starts_with("transcription")) || type == "error" || type == "response.done") {
      excerpt = daemon::shorten(compact_text(event), kRawExcerptChars);
    }

    d.last_event_type = type;
    d.last_event_at_ms = at_ms;
    if (code || message || type == "error") {
      d.errors_received = saturating_add(d.errors_received, 1);
      d.last_error_code = code;
      d.last_error_message = message;
      d.last_error_event_id = event_id;
    }

    const Json* response = json_member(event, "response");
    const Json* decodable = json_member(event, "n_decodable_tokens");
    if (const Json* inner = response != nullptr ? json_member(*response, "n_decodable_tokens") : nullptr) {
      decodable = inner;
    }
    if (auto tokens = json_whole_number(decodable)) d.last_n_decodable_tokens = *tokens;

    if (const Json* backend = at_path(response, {"backend_debug"})) note_engine_values(d, *backend);

    const Json* debug = event_session_debug(event);
    if (debug != nullptr) note_session_debug(d, *debug);

    const bool response_done = event_indicates_response_done(event);
    if (response_done) {
      if (auto index = json_whole_number(at_path(response, {"commit_index"}))) {
        d.last_response_done_commit_index = *index;
      } else if (debug != nullptr) {
        for (std::string_view key :
             {"commitsSeen", "commits_seen", "pauseFlushCommitIndex", "pause_flush_commit_index"}) {
          if (auto seen = json_whole_number(json_member(*debug, key))) {
            d.last_response_done_commit_index = *seen;
            break;
          }
        }
      }
    }

    if (response_done || std::ranges::find(kCompletionTypes, std::string_view(type)) != kCompletionTypes.end()) {
      d.pending_commits = saturating_sub(d.pending_commits, 1);
    }

    if (response_done && debug != nullptr && pause_flush_confirmed(*debug)) {
      d.input_pause_flush_done_seq = seq;
      pause_flush_done = pause_flush_done_payload(d);
    }

    d.recent_events.push_back(records::RealtimeDebugEvent{
        .seq = seq,
        .event_type = type,
        .at_ms = at_ms,
        .text_fragment = std::move(fragment),
        .error_code = std::move(code),
        .error_message = std::move(message),
        .error_event_id = std::move(event_id),
        .raw_excerpt = std::move(excerpt),
    });
    if (d.recent_events.size() > kRecentEventsLimit) {
      d.recent_events.erase(d.recent_events.begin(),
                            d.recent_events.end() - static_cast<std::ptrdiff_t>(kRecentEventsLimit));
    }
  });
  if (pause_flush_done) {
    (*pause_flush_done)["recording_id"] = recording_id;
    ui_ipc::emit_event("transcribe.input_pause_flush_done", std::move(*pause_flush_done));
  }
}

ChunkLevels chunk_levels(std::span<const std::int16_t> samples) {
  ChunkLevels levels;
  if (samples.empty()) return levels;
  double squares = 0.0;
  for (std::int16_t sample : samples) {
    const float level = std::min(std::fabs(static_cast<float>(sample) / 32767.0f), 1.0f);
    levels.peak = std::max(levels.peak, level);
    squares += static_cast<double>(level) * static_cast<double>(level);
  }
  levels.rms = static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
  levels.silent = !(levels.rms > records::kSilenceThreshold);
  return levels;
}

void progress_note_chunk(SharedProgress& progress, std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  const ChunkLevels levels = chunk_levels(samples);
  const Instant now = progress.steady_now();
  const std::uint64_t n = samples.size();
  std::optional<Json> energy;
  std::optional<Json> client_metrics;
  progress.update([&](RealtimeProgress& p) {
    RealtimeDebugInfo& d = p.debug;
    d.chunks_sent = saturating_add(d.chunks_sent, 1);
    d.samples_sent = saturating_add(d.samples_sent, n);
    const std::uint64_t rate =
        d.audio_sample_rate_hz.value_or(0) != 0 ? *d.audio_sample_rate_hz : parly::common::kSampleRateHz;
    d.sent_audio_ms = saturating_mul(d.samples_sent, 1000) / rate;

    if (p.live_metrics) {
      if (!d.first_audio_send_ms && p.startup_started_at) {
        d.first_audio_send_ms = elapsed_ms(now, *p.startup_started_at);
      }
      if (!levels.silent && !d.first_non_silent_audio_ms) {
        if (p.startup_started_at) d.first_non_silent_audio_ms = elapsed_ms(now, *p.startup_started_at);
        if (p.capture_started_at) d.first_non_silent_audio_offset_ms = elapsed_ms(now, *p.capture_started_at);
      }
    }

    d.audio_queue_depth = saturating_sub(d.chunks_captured, d.chunks_sent);
    if (d.capture_elapsed_ms.value_or(0) != 0) {
      d.capture_audio_realtime_ratio =
          static_cast<double>(d.sent_audio_ms) / static_cast<double>(*d.capture_elapsed_ms);
    } else {
      d.capture_audio_realtime_ratio.reset();
    }

    auto& a = d.audio;
    a.chunks_observed = saturating_add(a.chunks_observed, 1);
    a.samples_observed = saturating_add(a.samples_observed, n);
    a.last_rms = levels.rms;
    a.last_peak = levels.peak;
    a.max_peak = std::max(a.max_peak, levels.peak);
    a.silence_threshold = records::kSilenceThreshold;
    if (a.chunks_observed < 2) {
      a.avg_rms = levels.rms;
    } else {
      a.avg_rms = a.avg_rms + (levels.rms - a.avg_rms) / static_cast<float>(a.chunks_observed);
    }
    if (levels.silent) a.silent_chunks = saturating_add(a.silent_chunks, 1);

    Json payload = Json::object();
    payload["rms"] = level(levels.rms);
    payload["peak"] = level(levels.peak);
    payload["rms_dbfs"] = level(dbfs(levels.rms));
    payload["peak_dbfs"] = level(dbfs(levels.peak));
    payload["silent"] = levels.silent;
    payload["silence_threshold"] = level(records::kSilenceThreshold);
    payload["chunks"] = a.chunks_observed;
    payload["samples"] = a.samples_observed;
    energy = std::move(payload);

    if (p.live_metrics && (!p.last_client_metrics_at || now - *p.last_client_metrics_at >= kClientMetricsInterval)) {
      p.last_client_metrics_at = now;
      client_metrics = client_live_metrics_payload(d);
    }
  });
  if (energy) ui_ipc::emit_event("audio.energy", std::move(*energy));
  if (client_metrics) ui_ipc::emit_event("realtime.client_metrics", std::move(*client_metrics));
}

}  // namespace parly::recording
