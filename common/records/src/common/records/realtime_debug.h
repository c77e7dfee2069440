// The telemetry record of one recording: audio-path counters and timings, the realtime worker's
// start-up, input-pause bookkeeping, the server's latest decode figures, the final wait, the most
// recent server events and the energy of the audio sent. A plain value: the live progress holds
// one and hands out copies; the daemon's replies carry it as JSON, the client's stream lines carry
// its live members at their top level, and the desktop application reads both. Defined once here
// for every program; its wire keys and their order are fixed.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/records/record_codec.h"

namespace parly::records {

// One of the most recent server events.
struct RealtimeDebugEvent {
  std::uint64_t seq = 0;
  std::string event_type;
  std::uint64_t at_ms = 0;
  std::optional<std::string> text_fragment;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> error_event_id;
  std::optional<std::string> raw_excerpt;

  friend bool operator==(const RealtimeDebugEvent&, const RealtimeDebugEvent&) = default;
};

inline constexpr float kSilenceThreshold = 0.008f;

// Energy statistics of the audio sent; levels on the scale of a sample's magnitude / 32767.
struct RealtimeAudioDebugInfo {
  std::uint64_t chunks_observed = 0;
  std::uint64_t samples_observed = 0;
  float last_rms = 0;
  float avg_rms = 0;
  float last_peak = 0;
  float max_peak = 0;
  std::uint64_t silent_chunks = 0;
  float silence_threshold = kSilenceThreshold;

  friend bool operator==(const RealtimeAudioDebugInfo&, const RealtimeAudioDebugInfo&) = default;
};

// The default value is the record of a recording that has no snapshot yet.
struct RealtimeDebugInfo {
  std::uint64_t chunks_captured = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t commits_sent = 0;
  std::uint64_t pending_commits = 0;
  std::uint64_t max_pending_commits = 0;
  std::uint64_t samples_captured = 0;
  std::uint64_t samples_sent = 0;
  std::optional<std::uint32_t> audio_sample_rate_hz;
  std::optional<std::uint64_t> capture_elapsed_ms;
  std::uint64_t sent_audio_ms = 0;
  std::optional<double> capture_audio_realtime_ratio;
  std::optional<std::uint64_t> websocket_send_ms;
  std::uint64_t max_websocket_send_ms = 0;
  std::uint64_t audio_queue_depth = 0;
  std::uint64_t max_audio_queue_depth = 0;
  std::optional<std::uint64_t> daemon_config_load_ms;
  std::optional<std::uint64_t> ws_request_build_ms;
  std::optional<std::uint64_t> ws_connect_ms;
  std::optional<std::uint64_t> ws_session_update_ms;
  std::optional<std::uint64_t> realtime_worker_ready_ms;
  std::optional<std::uint64_t> recorder_start_ms;
  std::optional<std::uint64_t> first_audio_callback_ms;
  std::optional<std::uint64_t> first_audio_send_ms;
  std::optional<std::uint64_t> first_non_silent_audio_ms;
  std::optional<std::uint64_t> first_non_silent_audio_offset_ms;
  std::optional<std::uint64_t> input_pause_audio_barrier_ms;
  std::optional<std::uint64_t> input_pause_flush_ack_ms;
  std::optional<std::uint64_t> input_pause_total_ms;
  std::optional<bool> input_pause_flush_seen;
  std::optional<std::uint64_t> input_pause_flush_done_seq;
  std::optional<std::uint64_t> input_pause_flush_commit_index;
  std::optional<std::uint64_t> input_pause_requested_commit_index;
  std::optional<std::uint64_t> input_pause_tail_drained_samples;
  std::optional<std::uint64_t> input_pause_mirror_discarded_samples;
  std::optional<bool> input_pause_boundary_reset_applied;
  std::optional<std::uint64_t> input_pause_right_pad_samples;
  std::optional<std::uint64_t> input_pause_boundary_dropped_jobs;
  std::optional<std::string> input_pause_boundary_reset_reason;
  std::optional<std::uint64_t> input_pause_held_tail_pending_count;
  std::optional<std::uint64_t> input_pause_held_tail_timed_release_count;
  std::optional<std::uint64_t> input_pause_held_tail_release_delay_ms;
  std::optional<std::string> input_pause_held_tail_metric_source;
  std::optional<std::uint64_t> last_response_done_commit_index;
  std::optional<std::uint64_t> decode_queue_depth;
  std::optional<std::uint64_t> max_decode_queue_depth;
  std::optional<std::uint64_t> dropped_decode_jobs;
  std::uint64_t events_received = 0;
  std::uint64_t errors_received = 0;
  std::optional<std::string> last_event_type;
  std::optional<std::uint64_t> last_event_at_ms;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::optional<std::string> last_error_event_id;
  std::vector<RealtimeDebugEvent> recent_events;
  RealtimeAudioDebugInfo audio;
  std::optional<std::string> last_stop_reason;
  std::optional<std::uint64_t> last_decode_budget;
  std::optional<std::uint64_t> last_n_decodable_tokens;
  std::optional<std::uint64_t> last_generated_tokens;
  std::vector<std::uint32_t> last_generated_token_ids_tail;
  std::vector<std::uint32_t> last_filtered_token_ids_tail;
  std::optional<std::string> last_decoded_text_tail;
  std::vector<std::uint32_t> last_adapter_token_hints_tail;
  std::optional<std::uint64_t> last_cache_last_token;
  std::optional<std::uint64_t> last_cache_steps;
  std::optional<std::uint64_t> last_lm_l0_kv_tokens;
  std::optional<std::uint64_t> last_decoder_cache_layers_with_kv;
  std::optional<std::uint64_t> last_prefix_tokens;
  std::optional<std::uint64_t> last_audio_embed_tokens;
  std::optional<std::uint64_t> last_streaming_audio_embed_tokens;
  std::optional<std::string> last_decode_reason;
  std::optional<double> last_audio_ms;
  std::optional<double> last_engine_ms;
  std::optional<double> last_live_rtf;
  bool server_timing_seen = false;
  std::optional<std::uint64_t> post_done_idle_ms;
  std::optional<std::uint64_t> stop_to_final_ms;
  bool final_response_done_seen = false;
  bool final_waited_for_transcription_done = false;
  bool final_transcription_done_seen = false;
  std::optional<std::string> final_event_order;
  std::optional<std::string> input_state;
  std::optional<std::uint64_t> paused_duration_ms;
  std::optional<std::string> last_raw_candidate;
  std::optional<std::string> last_previous_candidate;
  std::optional<std::string> last_stable_snapshot;
  std::optional<std::string> transcript_source;
  bool transcript_fallback_attempted = false;
  bool transcript_fallback_used = false;
  std::optional<std::string> transcript_fallback_error;

  friend bool operator==(const RealtimeDebugInfo&, const RealtimeDebugInfo&) = default;
};

// Members in their wire order; the daemon's reader, writer and value tree walk these, and so does
// the desktop application's reader.
template <class R, class V>
requires std::same_as<std::remove_const_t<R>, RealtimeDebugEvent>
void visit_fields(R& r, V&& v) {
  v("seq", r.seq);
  v("event_type", r.event_type);
  v("at_ms", r.at_ms);
  v("text_fragment", r.text_fragment);
  v("error_code", r.error_code);
  v("error_message", r.error_message);
  v("error_event_id", r.error_event_id);
  v("raw_excerpt", r.raw_excerpt);
}

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, RealtimeAudioDebugInfo>
void visit_fields(R& r, V&& v) {
  v("chunks_observed", r.chunks_observed);
  v("samples_observed", r.samples_observed);
  v("last_rms", r.last_rms);
  v("avg_rms", r.avg_rms);
  v("last_peak", r.last_peak);
  v("max_peak", r.max_peak);
  v("silent_chunks", r.silent_chunks);
  v("silence_threshold", r.silence_threshold);
}

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, RealtimeDebugInfo>
void visit_fields(R& r, V&& v) {
  v("chunks_captured", r.chunks_captured);
  v("chunks_sent", r.chunks_sent);
  v("commits_sent", r.commits_sent);
  v("pending_commits", r.pending_commits);
  v("max_pending_commits", r.max_pending_commits);
  v("samples_captured", r.samples_captured);
  v("samples_sent", r.samples_sent);
  v("audio_sample_rate_hz", r.audio_sample_rate_hz);
  v("capture_elapsed_ms", r.capture_elapsed_ms);
  v("sent_audio_ms", r.sent_audio_ms);
  v("capture_audio_realtime_ratio", r.capture_audio_realtime_ratio);
  v("websocket_send_ms", r.websocket_send_ms);
  v("max_websocket_send_ms", r.max_websocket_send_ms);
  v("audio_queue_depth", r.audio_queue_depth);
  v("max_audio_queue_depth", r.max_audio_queue_depth);
  v("daemon_config_load_ms", r.daemon_config_load_ms);
  v("ws_request_build_ms", r.ws_request_build_ms);
  v("ws_connect_ms", r.ws_connect_ms);
  v("ws_session_update_ms", r.ws_session_update_ms);
  v("realtime_worker_ready_ms", r.realtime_worker_ready_ms);
  v("recorder_start_ms", r.recorder_start_ms);
  v("first_audio_callback_ms", r.first_audio_callback_ms);
  v("first_audio_send_ms", r.first_audio_send_ms);
  v("first_non_silent_audio_ms", r.first_non_silent_audio_ms);
  v("first_non_silent_audio_offset_ms", r.first_non_silent_audio_offset_ms);
  v("input_pause_audio_barrier_ms", r.input_pause_audio_barrier_ms);
  v("input_pause_flush_ack_ms", r.input_pause_flush_ack_ms);
  v("input_pause_total_ms", r.input_pause_total_ms);
  v("input_pause_flush_seen", r.input_pause_flush_seen);
  v("input_pause_flush_done_seq", r.input_pause_flush_done_seq);
  v("input_pause_flush_commit_index", r.input_pause_flush_commit_index);
  v("input_pause_requested_commit_index", r.input_pause_requested_commit_index);
  v("input_pause_tail_drained_samples", r.input_pause_tail_drained_samples);
  v("input_pause_mirror_discarded_samples", r.input_pause_mirror_discarded_samples);
  v("input_pause_boundary_reset_applied", r.input_pause_boundary_reset_applied);
  v("input_pause_right_pad_samples", r.input_pause_right_pad_samples);
  v("input_pause_boundary_dropped_jobs", r.input_pause_boundary_dropped_jobs);
  v("input_pause_boundary_reset_reason", r.input_pause_boundary_reset_reason);
  v("input_pause_held_tail_pending_count", r.input_pause_held_tail_pending_count);
  v("input_pause_held_tail_timed_release_count", r.input_pause_held_tail_timed_release_count);
  v("input_pause_held_tail_release_delay_ms", r.input_pause_held_tail_release_delay_ms);
  v("input_pause_held_tail_metric_source", r.input_pause_held_tail_metric_source);
  v("last_response_done_commit_index", r.last_response_done_commit_index);
  v("decode_queue_depth", r.decode_queue_depth);
  v("max_decode_queue_depth", r.max_decode_queue_depth);
  v("dropped_decode_jobs", r.dropped_decode_jobs);
  v("events_received", r.events_received);
  v("errors_received", r.errors_received);
  v("last_event_type", r.last_event_type);
  v("last_event_at_ms", r.last_event_at_ms);
  v("last_error_code", r.last_error_code);
  v("last_error_message", r.last_error_message);
  v("last_error_event_id", r.last_error_event_id);
  v("recent_events", r.recent_events);
  v("audio", r.audio);
  v("last_stop_reason", r.last_stop_reason);
  v("last_decode_budget", r.last_decode_budget);
  v("last_n_decodable_tokens", r.last_n_decodable_tokens);
  v("last_generated_tokens", r.last_generated_tokens);
  v("last_generated_token_ids_tail", r.last_generated_token_ids_tail);
  v("last_filtered_token_ids_tail", r.last_filtered_token_ids_tail);
  v("last_decoded_text_tail", r.last_decoded_text_tail);
  v("last_adapter_token_hints_tail", r.last_adapter_token_hints_tail);
  v("last_cache_last_token", r.last_cache_last_token);
  v("last_cache_steps", r.last_cache_steps);
  v("last_lm_l0_kv_tokens", r.last_lm_l0_kv_tokens);
  v("last_decoder_cache_layers_with_kv", r.last_decoder_cache_layers_with_kv);
  v("last_prefix_tokens", r.last_prefix_tokens);
  v("last_audio_embed_tokens", r.last_audio_embed_tokens);
  v("last_streaming_audio_embed_tokens", r.last_streaming_audio_embed_tokens);
  v("last_decode_reason", r.last_decode_reason);
  v("last_audio_ms", r.last_audio_ms);
  v("last_engine_ms", r.last_engine_ms);
  v("last_live_rtf", r.last_live_rtf);
  v("server_timing_seen", r.server_timing_seen);
  v("post_done_idle_ms", r.post_done_idle_ms);
  v("stop_to_final_ms", r.stop_to_final_ms);
  v("final_response_done_seen", r.final_response_done_seen);
  v("final_waited_for_transcription_done", r.final_waited_for_transcription_done);
  v("final_transcription_done_seen", r.final_transcription_done_seen);
  v("final_event_order", r.final_event_order);
  v("input_state", r.input_state);
  v("paused_duration_ms", r.paused_duration_ms);
  v("last_raw_candidate", r.last_raw_candidate);
  v("last_previous_candidate", r.last_previous_candidate);
  v("last_stable_snapshot", r.last_stable_snapshot);
  v("transcript_source", r.transcript_source);
  v("transcript_fallback_attempted", r.transcript_fallback_attempted);
  v("transcript_fallback_used", r.transcript_fallback_used);
  v("transcript_fallback_error", r.transcript_fallback_error);
}

// Compact JSON (inside reply lines) or the pretty form printed by the verbs' --json.
std::string to_json_text(const RealtimeDebugInfo& record, bool pretty = false);
// A value tree, the audio levels widened to 64-bit floats.
codec::Tree to_value_tree(const RealtimeDebugInfo& record);
// Reads a record from JSON text by the protocol's decoding rules.
std::expected<RealtimeDebugInfo, std::string> decode_realtime_debug_info(std::string_view text);

// Codec hooks, so the record nests in a reply.
codec::ReadResult read_value(const codec::Node& node, RealtimeDebugInfo& out);
codec::ReadResult read_value(const codec::Node& node, RealtimeDebugEvent& out);
codec::ReadResult read_value(const codec::Node& node, RealtimeAudioDebugInfo& out);
void write_value(codec::JsonWriter& w, const RealtimeDebugInfo& record);
void write_value(codec::JsonWriter& w, const RealtimeDebugEvent& record);
void write_value(codec::JsonWriter& w, const RealtimeAudioDebugInfo& record);
codec::Tree tree_value(const RealtimeDebugInfo& record);
codec::Tree tree_value(const RealtimeDebugEvent& record);
codec::Tree tree_value(const RealtimeAudioDebugInfo& record);

}  // namespace parly::records
