// The telemetry record's member tables and its three JSON forms.
#include "ipc/realtime_debug.h"

#include <concepts>
#include <type_traits>

namespace parly::daemon::codec {
template <>
struct RecordName<RealtimeDebugInfo> {
  static constexpr std::string_view name = "RealtimeDebugInfo";
  static constexpr bool short_positional_form = false;
};
template <>
struct RecordName<RealtimeDebugEvent> {
  static constexpr std::string_view name = "RealtimeDebugEvent";
  static constexpr bool short_positional_form = false;
};
template <>
struct RecordName<RealtimeAudioDebugInfo> {
  static constexpr std::string_view name = "RealtimeAudioDebugInfo";
  static constexpr bool short_positional_form = false;
};
}  // namespace parly::daemon::codec

namespace parly::daemon {

// Members in their wire order; the reader, the writer and the value tree all walk these.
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

codec::ReadResult read_value(const codec::Node& node, RealtimeDebugInfo& out) {
  return codec::read_record(node, out);
}
codec::ReadResult read_value(const codec::Node& node, RealtimeDebugEvent& out) {
  return codec::read_record(node, out);
}
codec::ReadResult read_value(const codec::Node& node, RealtimeAudioDebugInfo& out) {
  return codec::read_record(node, out);
}
void write_value(codec::JsonWriter& w, const RealtimeDebugInfo& record) {
  codec::write_record_value(w, record);
}
void write_value(codec::JsonWriter& w, const RealtimeDebugEvent& record) {
  codec::write_record_value(w, record);
}
void write_value(codec::JsonWriter& w, const RealtimeAudioDebugInfo& record) {
  codec::write_record_value(w, record);
}
codec::Tree tree_value(const RealtimeDebugInfo& record) {
  return codec::tree_record(record);
}
codec::Tree tree_value(const RealtimeDebugEvent& record) {
  return codec::tree_record(record);
}
codec::Tree tree_value(const RealtimeAudioDebugInfo& record) {
  return codec::tree_record(record);
}

std::string to_json_text(const RealtimeDebugInfo& record, bool pretty) {
  return codec::write_record(record, pretty);
}

codec::Tree to_value_tree(const RealtimeDebugInfo& record) {
  return tree_value(record);
}

std::expected<RealtimeDebugInfo, std::string> decode_realtime_debug_info(std::string_view text) {
  return codec::decode_record<RealtimeDebugInfo>(text);
}

}  // namespace parly::daemon
