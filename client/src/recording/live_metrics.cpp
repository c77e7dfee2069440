// The live-metrics switch and payload; the payload only copies fields of the record.
#include "recording/live_metrics.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/utf8.h"

namespace parly::recording {

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

bool live_metrics_enabled() {
  const std::optional<std::string> value = parly::common::env_text("PARLY_LIVE_METRICS");
  if (!value) return false;
  std::string word(parly::common::trim_whitespace(*value));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

nlohmann::ordered_json client_live_metrics_payload(const records::RealtimeDebugInfo& r) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["capture_elapsed_ms"] = or_null(r.capture_elapsed_ms);
  p["sent_audio_ms"] = r.sent_audio_ms;
  p["audio_sample_rate_hz"] = or_null(r.audio_sample_rate_hz);
  if (r.capture_audio_realtime_ratio && std::isfinite(*r.capture_audio_realtime_ratio)) {
    p["capture_audio_realtime_ratio"] = *r.capture_audio_realtime_ratio;
  } else {
    p["capture_audio_realtime_ratio"] = nullptr;
  }
  p["websocket_send_ms"] = or_null(r.websocket_send_ms);
  p["max_websocket_send_ms"] = r.max_websocket_send_ms;
  p["audio_queue_depth"] = r.audio_queue_depth;
  p["max_audio_queue_depth"] = r.max_audio_queue_depth;
  p["daemon_config_load_ms"] = or_null(r.daemon_config_load_ms);
  p["ws_request_build_ms"] = or_null(r.ws_request_build_ms);
  p["ws_connect_ms"] = or_null(r.ws_connect_ms);
  p["ws_session_update_ms"] = or_null(r.ws_session_update_ms);
  p["realtime_worker_ready_ms"] = or_null(r.realtime_worker_ready_ms);
  p["recorder_start_ms"] = or_null(r.recorder_start_ms);
  p["first_audio_callback_ms"] = or_null(r.first_audio_callback_ms);
  p["first_audio_send_ms"] = or_null(r.first_audio_send_ms);
  p["first_non_silent_audio_ms"] = or_null(r.first_non_silent_audio_ms);
  p["first_non_silent_audio_offset_ms"] = or_null(r.first_non_silent_audio_offset_ms);
  p["input_pause_audio_barrier_ms"] = or_null(r.input_pause_audio_barrier_ms);
  p["input_pause_flush_ack_ms"] = or_null(r.input_pause_flush_ack_ms);
  p["input_pause_total_ms"] = or_null(r.input_pause_total_ms);
  p["input_pause_flush_seen"] = or_null(r.input_pause_flush_seen);
  p["input_pause_flush_done_seq"] = or_null(r.input_pause_flush_done_seq);
  p["input_pause_flush_commit_index"] = or_null(r.input_pause_flush_commit_index);
  p["input_pause_requested_commit_index"] = or_null(r.input_pause_requested_commit_index);
  p["input_pause_tail_drained_samples"] = or_null(r.input_pause_tail_drained_samples);
  p["input_pause_mirror_discarded_samples"] = or_null(r.input_pause_mirror_discarded_samples);
  p["input_pause_held_tail_pending_count"] = or_null(r.input_pause_held_tail_pending_count);
  p["input_pause_held_tail_timed_release_count"] = or_null(r.input_pause_held_tail_timed_release_count);
  p["input_pause_held_tail_release_delay_ms"] = or_null(r.input_pause_held_tail_release_delay_ms);
  p["input_pause_held_tail_metric_source"] = or_null(r.input_pause_held_tail_metric_source);
  p["last_response_done_commit_index"] = or_null(r.last_response_done_commit_index);
  p["decode_queue_depth"] = or_null(r.decode_queue_depth);
  p["max_decode_queue_depth"] = or_null(r.max_decode_queue_depth);
  p["dropped_decode_jobs"] = or_null(r.dropped_decode_jobs);
  p["chunks_captured"] = r.chunks_captured;
  p["chunks_sent"] = r.chunks_sent;
  p["commits_sent"] = r.commits_sent;
  p["events_received"] = r.events_received;
  p["input_state"] = or_null(r.input_state);
  p["paused_duration_ms"] = or_null(r.paused_duration_ms);
  p["input_pause_boundary_reset_applied"] = or_null(r.input_pause_boundary_reset_applied);
  p["input_pause_right_pad_samples"] = or_null(r.input_pause_right_pad_samples);
  p["input_pause_boundary_dropped_jobs"] = or_null(r.input_pause_boundary_dropped_jobs);
  p["input_pause_boundary_reset_reason"] = or_null(r.input_pause_boundary_reset_reason);
  return p;
}

}  // namespace parly::recording
