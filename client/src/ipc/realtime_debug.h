// The telemetry record of one recording: audio-path counters and timings, the realtime worker's
// start-up, input-pause bookkeeping, the server's latest decode figures, the final wait, the most
// recent server events and the energy of the audio sent. A plain value: the live progress holds
// one and hands out copies; the daemon's replies carry it as JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/record_codec.h"

namespace parly::daemon {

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

}  // namespace parly::daemon
