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

// Declares the telemetry record, its server events and its audio statistics, each from one member
// list. A list is expanded twice: into the struct's members, and into the visit_fields function
// that the codec walks to read, write or build a tree. Struct and wire form therefore hold the
// same members in the same order, and a member's name is its JSON key, so renaming or moving one
// changes the protocol. The outer record holds the other two by value, which is why they are
// defined before it.
#define PARLY_REALTIME_DEBUG_EVENT_MEMBERS(M)   \
  M(std::uint64_t, seq, 0)                      \
  M(std::string, event_type)                    \
  M(std::uint64_t, at_ms, 0)                    \
  M(std::optional<std::string>, text_fragment)  \
  M(std::optional<std::string>, error_code)     \
  M(std::optional<std::string>, error_message)  \
  M(std::optional<std::string>, error_event_id) \
  M(std::optional<std::string>, raw_excerpt)

// One of the most recent server events.
struct RealtimeDebugEvent {
  // Each entry becomes a braced member: M(std::uint64_t, seq, 0) gives seq{0}, and an entry
  // without a third argument gets empty braces, which leave an optional without a value. The
  // preprocessor splits entries at bare commas, so a type such as std::map<K, V> needs an alias
  // before it can be listed. On reading, seq, event_type and at_ms must be present, while the five
  // optional members may be missing or null.
  PARLY_REALTIME_DEBUG_EVENT_MEMBERS(PARLY_RECORD_DECLARE_MEMBER)

  friend bool operator==(const RealtimeDebugEvent&, const RealtimeDebugEvent&) = default;
};

// On the scale used by the levels below, 0.008 is a sample magnitude of about 262 (0.008 * 32767).
// It is a float so that the record's text shows the short form 0.008; the value tree widens it and
// shows more digits.
inline constexpr float kSilenceThreshold = 0.008f;

// None of these members is optional, so a reader demands all eight, silence_threshold included:
// its initial value fills a record built in code but does not stand in for a key missing from the
// text. The threshold travels with the counters, so whoever reads silent_chunks also gets a
// threshold value beside it.
#define PARLY_REALTIME_AUDIO_DEBUG_INFO_MEMBERS(M) \
  M(std::uint64_t, chunks_observed, 0)             \
  M(std::uint64_t, samples_observed, 0)            \
  M(float, last_rms, 0)                            \
  M(float, avg_rms, 0)                             \
  M(float, last_peak, 0)                           \
  M(float, max_peak, 0)                            \
  M(std::uint64_t, silent_chunks, 0)               \
  M(float, silence_threshold, kSilenceThreshold)

// Energy statistics of the audio sent; levels on the scale of a sample's magnitude / 32767.
struct RealtimeAudioDebugInfo {
  // The levels have to stay finite for a record to survive a round trip. The writer prints a NaN
  // or an infinity as null, and the float reader refuses null. A NaN level would also make a
  // record compare unequal to its own copy, since the defaulted comparison goes member by member.
  PARLY_REALTIME_AUDIO_DEBUG_INFO_MEMBERS(PARLY_RECORD_DECLARE_MEMBER)

  friend bool operator==(const RealtimeAudioDebugInfo&, const RealtimeAudioDebugInfo&) = default;
};

// The type of an entry decides what a reader accepts. A std::optional member may be missing or
// null; any other must be present, even with an initial value here, so an object without
// chunks_captured fails with "missing field `chunks_captured`". The vectors are required too, and
// null does not stand for an empty list: recent_events has to be an array. The writer leaves
// nothing out and prints an empty optional as null. The positional array form needs exactly one
// element per entry, so inserting an entry shifts the positions after it and changes the accepted
// length.
#define PARLY_REALTIME_DEBUG_INFO_MEMBERS(M)                                 \
  M(std::uint64_t, chunks_captured, 0)                                       \
  M(std::uint64_t, chunks_sent, 0)                                           \
  M(std::uint64_t, commits_sent, 0)                                          \
  M(std::uint64_t, pending_commits, 0)                                       \
  M(std::uint64_t, max_pending_commits, 0)                                   \
  M(std::uint64_t, samples_captured, 0)                                      \
  M(std::uint64_t, samples_sent, 0)                                          \
  M(std::optional<std::uint32_t>, audio_sample_rate_hz)                      \
  M(std::optional<std::uint64_t>, capture_elapsed_ms)                        \
  M(std::uint64_t, sent_audio_ms, 0)                                         \
  M(std::optional<double>, capture_audio_realtime_ratio)                     \
  M(std::optional<std::uint64_t>, websocket_send_ms)                         \
  M(std::uint64_t, max_websocket_send_ms, 0)                                 \
  M(std::uint64_t, audio_queue_depth, 0)                                     \
  M(std::uint64_t, max_audio_queue_depth, 0)                                 \
  M(std::optional<std::uint64_t>, daemon_config_load_ms)                     \
  M(std::optional<std::uint64_t>, ws_request_build_ms)                       \
  M(std::optional<std::uint64_t>, ws_connect_ms)                             \
  M(std::optional<std::uint64_t>, ws_session_update_ms)                      \
  M(std::optional<std::uint64_t>, realtime_worker_ready_ms)                  \
  M(std::optional<std::uint64_t>, recorder_start_ms)                         \
  M(std::optional<std::uint64_t>, first_audio_callback_ms)                   \
  M(std::optional<std::uint64_t>, first_audio_send_ms)                       \
  M(std::optional<std::uint64_t>, first_non_silent_audio_ms)                 \
  M(std::optional<std::uint64_t>, first_non_silent_audio_offset_ms)          \
  M(std::optional<std::uint64_t>, input_pause_audio_barrier_ms)              \
  M(std::optional<std::uint64_t>, input_pause_flush_ack_ms)                  \
  M(std::optional<std::uint64_t>, input_pause_total_ms)                      \
  M(std::optional<bool>, input_pause_flush_seen)                             \
  M(std::optional<std::uint64_t>, input_pause_flush_done_seq)                \
  M(std::optional<std::uint64_t>, input_pause_flush_commit_index)            \
  M(std::optional<std::uint64_t>, input_pause_requested_commit_index)        \
  M(std::optional<std::uint64_t>, input_pause_tail_drained_samples)          \
  M(std::optional<std::uint64_t>, input_pause_mirror_discarded_samples)      \
  M(std::optional<bool>, input_pause_boundary_reset_applied)                 \
  M(std::optional<std::uint64_t>, input_pause_right_pad_samples)             \
  M(std::optional<std::uint64_t>, input_pause_boundary_dropped_jobs)         \
  M(std::optional<std::string>, input_pause_boundary_reset_reason)           \
  M(std::optional<std::uint64_t>, input_pause_held_tail_pending_count)       \
  M(std::optional<std::uint64_t>, input_pause_held_tail_timed_release_count) \
  M(std::optional<std::uint64_t>, input_pause_held_tail_release_delay_ms)    \
  M(std::optional<std::string>, input_pause_held_tail_metric_source)         \
  M(std::optional<std::uint64_t>, last_response_done_commit_index)           \
  M(std::optional<std::uint64_t>, decode_queue_depth)                        \
  M(std::optional<std::uint64_t>, max_decode_queue_depth)                    \
  M(std::optional<std::uint64_t>, dropped_decode_jobs)                       \
  M(std::uint64_t, events_received, 0)                                       \
  M(std::uint64_t, errors_received, 0)                                       \
  M(std::optional<std::string>, last_event_type)                             \
  M(std::optional<std::uint64_t>, last_event_at_ms)                          \
  M(std::optional<std::string>, last_error_code)                             \
  M(std::optional<std::string>, last_error_message)                          \
  M(std::optional<std::string>, last_error_event_id)                         \
  M(std::vector<RealtimeDebugEvent>, recent_events)                          \
  M(RealtimeAudioDebugInfo, audio)                                           \
  M(std::optional<std::string>, last_stop_reason)                            \
  M(std::optional<std::uint64_t>, last_decode_budget)                        \
  M(std::optional<std::uint64_t>, last_n_decodable_tokens)                   \
  M(std::optional<std::uint64_t>, last_generated_tokens)                     \
  M(std::vector<std::uint32_t>, last_generated_token_ids_tail)               \
  M(std::vector<std::uint32_t>, last_filtered_token_ids_tail)                \
  M(std::optional<std::string>, last_decoded_text_tail)                      \
  M(std::vector<std::uint32_t>, last_adapter_token_hints_tail)               \
  M(std::optional<std::uint64_t>, last_cache_last_token)                     \
  M(std::optional<std::uint64_t>, last_cache_steps)                          \
  M(std::optional<std::uint64_t>, last_lm_l0_kv_tokens)                      \
  M(std::optional<std::uint64_t>, last_decoder_cache_layers_with_kv)         \
  M(std::optional<std::uint64_t>, last_prefix_tokens)                        \
  M(std::optional<std::uint64_t>, last_audio_embed_tokens)                   \
  M(std::optional<std::uint64_t>, last_streaming_audio_embed_tokens)         \
  M(std::optional<std::string>, last_decode_reason)                          \
  M(std::optional<double>, last_audio_ms)                                    \
  M(std::optional<double>, last_engine_ms)                                   \
  M(std::optional<double>, last_live_rtf)                                    \
  M(bool, server_timing_seen, false)                                         \
  M(std::optional<std::uint64_t>, post_done_idle_ms)                         \
  M(std::optional<std::uint64_t>, stop_to_final_ms)                          \
  M(bool, final_response_done_seen, false)                                   \
  M(bool, final_waited_for_transcription_done, false)                        \
  M(bool, final_transcription_done_seen, false)                              \
  M(std::optional<std::string>, final_event_order)                           \
  M(std::optional<std::string>, input_state)                                 \
  M(std::optional<std::uint64_t>, paused_duration_ms)                        \
  M(std::optional<std::string>, last_raw_candidate)                          \
  M(std::optional<std::string>, last_previous_candidate)                     \
  M(std::optional<std::string>, last_stable_snapshot)                        \
  M(std::optional<std::string>, transcript_source)                           \
  M(bool, transcript_fallback_attempted, false)                              \
  M(bool, transcript_fallback_used, false)                                   \
  M(std::optional<std::string>, transcript_fallback_error)

// The default value is the record of a recording that has no snapshot yet.
struct RealtimeDebugInfo {
  // A default record has zero counters, false flags, empty vectors and optionals without a value,
  // yet it is not all zero: audio.silence_threshold starts at kSilenceThreshold. An empty optional
  // keeps "not measured" apart from a measured 0, for example in ws_connect_ms. The braces also
  // make the compiler reject a constant that does not fit its member, such as -1 for a
  // std::uint64_t counter.
  PARLY_REALTIME_DEBUG_INFO_MEMBERS(PARLY_RECORD_DECLARE_MEMBER)

  friend bool operator==(const RealtimeDebugInfo&, const RealtimeDebugInfo&) = default;
};

// Members in their wire order; the daemon's reader, writer and value tree walk these, and so does
// the desktop application's reader.
PARLY_RECORD_VISIT_FIELDS(RealtimeDebugEvent, PARLY_REALTIME_DEBUG_EVENT_MEMBERS)

PARLY_RECORD_VISIT_FIELDS(RealtimeAudioDebugInfo, PARLY_REALTIME_AUDIO_DEBUG_INFO_MEMBERS)

PARLY_RECORD_VISIT_FIELDS(RealtimeDebugInfo, PARLY_REALTIME_DEBUG_INFO_MEMBERS)

// Compact JSON (inside reply lines) or the pretty form printed by the verbs' --json.
std::string to_json_text(const RealtimeDebugInfo& record, bool pretty = false);
// A value tree, the audio levels widened to 64-bit floats.
codec::Tree to_value_tree(const RealtimeDebugInfo& record);
// Reads a record from JSON text by the protocol's decoding rules.
std::expected<RealtimeDebugInfo, common::Error> decode_realtime_debug_info(std::string_view text);

// Codec hooks, so the record nests in a reply.
PARLY_RECORD_CODEC_DECLARATIONS(RealtimeDebugInfo);
// Needed for recent_events: the codec's vector templates call read_value, write_value and
// tree_value on each element without naming a namespace, and argument-dependent lookup finds these
// overloads because they stand in the event's own namespace. Moved elsewhere, they would no longer
// be found that way.
PARLY_RECORD_CODEC_DECLARATIONS(RealtimeDebugEvent);
// Serves the audio member in the same way, as a nested object. The macro leaves its last
// declaration open, so the semicolon here completes it.
PARLY_RECORD_CODEC_DECLARATIONS(RealtimeAudioDebugInfo);

}  // namespace parly::records
