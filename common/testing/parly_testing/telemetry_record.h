// A telemetry record with every member set to a value other than its default (the largest
// integers, escapes, floats with short forms, nested events and audio), for the tests of the
// record's codec and of its readers in the daemon and the desktop application.
#pragma once

#include <cstdint>
#include <limits>

#include "common/records/realtime_debug.h"

namespace parly_testing {

// Assigns the members of one record in turn from constants and returns it by value, so it takes no
// input, shares no state and gives an equal record on each call. The plain integer counters mostly
// run upwards and no two of them hold the same number, so a reader that swaps two members shows up
// as a wrong value. A few members hold values at the edge of a type or of a text format instead,
// to catch narrowing, rounding and escaping.
inline parly::records::RealtimeDebugInfo every_member_set() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  parly::records::RealtimeDebugInfo r;
  // 18446744073709551615 lies far above 2^53, so a reader that passes it through a double gets
  // 18446744073709551616 instead.
  r.chunks_captured = kMax;
  r.chunks_sent = 2;
  r.commits_sent = 3;
  r.pending_commits = 4;
  r.max_pending_commits = 5;
  r.samples_captured = 6;
  r.samples_sent = 7;
  // The top of the unsigned 32-bit range; squeezed into a signed 32-bit integer it would come back
  // as -1.
  r.audio_sample_rate_hz = 4294967295u;
  r.capture_elapsed_ms = 9;
  r.sent_audio_ms = 10;
  r.capture_audio_realtime_ratio = 0.1;
  r.websocket_send_ms = 12;
  r.max_websocket_send_ms = 13;
  r.audio_queue_depth = 14;
  r.max_audio_queue_depth = 15;
  r.daemon_config_load_ms = 16;
  r.ws_request_build_ms = 17;
  r.ws_connect_ms = 18;
  r.ws_session_update_ms = 19;
  r.realtime_worker_ready_ms = 20;
  r.recorder_start_ms = 21;
  r.first_audio_callback_ms = 22;
  r.first_audio_send_ms = 23;
  r.first_non_silent_audio_ms = 24;
  r.first_non_silent_audio_offset_ms = 25;
  r.input_pause_audio_barrier_ms = 26;
  r.input_pause_flush_ack_ms = 27;
  r.input_pause_total_ms = 28;
  r.input_pause_flush_seen = true;
  r.input_pause_flush_done_seq = 30;
  r.input_pause_flush_commit_index = 31;
  r.input_pause_requested_commit_index = 32;
  r.input_pause_tail_drained_samples = 33;
  r.input_pause_mirror_discarded_samples = 34;
  // The one flag here given false, so a reader that turns every flag it meets into true is caught.
  r.input_pause_boundary_reset_applied = false;
  r.input_pause_right_pad_samples = 36;
  r.input_pause_boundary_dropped_jobs = 37;
  r.input_pause_boundary_reset_reason = "pause_boundary";
  r.input_pause_held_tail_pending_count = 39;
  r.input_pause_held_tail_timed_release_count = 40;
  r.input_pause_held_tail_release_delay_ms = 41;
  r.input_pause_held_tail_metric_source = "worker";
  r.last_response_done_commit_index = 43;
  r.decode_queue_depth = 44;
  r.max_decode_queue_depth = 45;
  r.dropped_decode_jobs = 46;
  r.events_received = 47;
  r.errors_received = 48;
  r.last_event_type = "response.done";
  // Needs more than 32 bits, as 4294967295 is the largest value those hold.
  r.last_event_at_ms = 1700000000000;
  r.last_error_code = "code";
  // A newline and double quotes, which a JSON string can only carry escaped.
  r.last_error_message = "line one\nline \"two\"";
  r.last_error_event_id = "evt_1";
  parly::records::RealtimeDebugEvent event{47,  "error", 1700000000001, "fragment \u2026",
                                           "c", "m",     "id",          "{\"type\":\"error\"}"};
  // One full event and one whose last five members are empty, so both forms are covered; 47 before
  // 48 also shows whether the order is kept.
  r.recent_events = {event, parly::records::RealtimeDebugEvent{48, "<unknown>", 0, {}, {}, {}, {}, {}}};
  // 0.1f is a float: widened to double it reads 0.10000000149011612, unlike the double 0.1 given
  // to the ratio above.
  r.audio =
      parly::records::RealtimeAudioDebugInfo{9, 10, 0.1f, 0.25f, 1.0f, 0.5f, 3, parly::records::kSilenceThreshold};
  r.last_stop_reason = "stop";
  r.last_decode_budget = 57;
  r.last_n_decodable_tokens = 58;
  r.last_generated_tokens = 59;
  // Both ends of the unsigned 32-bit range in one list.
  r.last_generated_token_ids_tail = {0, 1, 4294967295u};
  r.last_filtered_token_ids_tail = {7};
  r.last_decoded_text_tail = "tail";
  r.last_adapter_token_hints_tail = {63};
  r.last_cache_last_token = 64;
  r.last_cache_steps = 65;
  r.last_lm_l0_kv_tokens = 66;
  r.last_decoder_cache_layers_with_kv = 67;
  r.last_prefix_tokens = 68;
  r.last_audio_embed_tokens = 69;
  r.last_streaming_audio_embed_tokens = 70;
  r.last_decode_reason = "reason";
  r.last_audio_ms = 80.5;
  // Small enough that the shortest form uses an exponent, while the 2.0 below is a whole number
  // that may be written without a fraction.
  r.last_engine_ms = 1e-7;
  r.last_live_rtf = 2.0;
  r.server_timing_seen = true;
  r.post_done_idle_ms = 76;
  r.stop_to_final_ms = 77;
  r.final_response_done_seen = true;
  r.final_waited_for_transcription_done = true;
  r.final_transcription_done_seen = true;
  r.final_event_order = "response_then_transcription";
  r.input_state = "paused";
  r.paused_duration_ms = 83;
  r.last_raw_candidate = "raw";
  r.last_previous_candidate = "previous";
  r.last_stable_snapshot = "stable";
  r.transcript_source = "realtime";
  r.transcript_fallback_attempted = true;
  r.transcript_fallback_used = true;
  r.transcript_fallback_error = "upload failed";
  return r;
}

}  // namespace parly_testing
