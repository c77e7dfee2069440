// One line of the client's realtime stream (`parly-cli transcribe stream --jsonl`): the event record
// the client prints while a recording runs and the desktop application reads to type the words as
// they come. Defined once here with both sides of its codec: the writers give each line type its
// keys in their fixed order (the client relays some values as the daemon's bus carried them), and
// the reader is the application's, which also reads a one-shot command's reply
// (`records::DaemonResponse`) by the same rules.
//
// The reader's rules: keys arrive in snake_case and are matched after conversion ("recording_id"
// and "recordingId" both reach `recording_id`); a member reached by two keys of one object is
// refused like a repeated key; keys no member names are skipped; a member left out or null keeps
// its default; a text decodes completely or not at all.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/records/daemon_response.h"
#include "common/records/mic_health.h"
#include "common/records/realtime_debug.h"
#include "common/records/record_codec.h"

namespace parly::records {

// The members in wire order (the struct's declarations and its member table come from this list).
#define PARLY_STREAM_EVENT_MEMBERS(M)                                                                \
  M(std::string, type)                                                                               \
  M(std::optional<std::uint64_t>, seq)                                                               \
  M(std::optional<std::uint64_t>, at_ms)                                                             \
  M(std::optional<std::uint64_t>, recording_id)                                                      \
  M(std::optional<std::int64_t>, pid)                                                                \
  M(std::optional<std::string>, message)                                                             \
  M(std::optional<std::string>, name)                                                                \
  M(std::optional<std::uint64_t>, value)                                                             \
  /* The whole transcript so far ("partial") or the final one ("stopped"). */                        \
  M(std::optional<std::string>, text)                                                                \
  M(std::optional<std::string>, delta)                                                               \
  M(std::optional<std::uint64_t>, elapsed_ms)                                                        \
  M(std::optional<std::uint64_t>, duration_ms)                                                       \
  M(std::optional<std::string>, stop_reason)                                                         \
  /* What went wrong with a recording that ended ("stopped"): a lost microphone, a failed stream. */ \
  M(std::optional<std::string>, error)                                                               \
  /* The kind of that failure by name ("input_lost", "transcription_failed"). */                     \
  M(std::optional<std::string>, error_kind)                                                          \
  M(std::optional<RealtimeDebugInfo>, debug)                                                         \
  M(std::optional<std::uint64_t>, cli_status_ms)                                                     \
  M(std::optional<std::uint64_t>, ui_socket_connect_ms)                                              \
  M(std::optional<std::uint64_t>, start_command_round_trip_ms)                                       \
  M(std::optional<std::uint64_t>, commit_index)                                                      \
  M(std::optional<std::uint64_t>, pending_commits)                                                   \
  M(std::optional<MicHealth>, mic_health)

struct StreamEvent {
  PARLY_STREAM_EVENT_MEMBERS(PARLY_RECORD_DECLARE_MEMBER)
  // The live metrics ("client_live_metrics", "stopped"): members of the telemetry record at the
  // line's top level; the others keep their defaults. Not in the member table below: the reader
  // reads the same object a second time through the telemetry record's own table.
  RealtimeDebugInfo metrics;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The member table, from the same list (all but `metrics`); the desktop application's reader walks
// it.
PARLY_RECORD_VISIT_FIELDS(StreamEvent, PARLY_STREAM_EVENT_MEMBERS)

// ---- writing: one layout per line type ------------------------------------------------------

// A value as the daemon's bus carried it (JSON null when it did not); relayed, never re-typed.
using Relayed = codec::Tree;

// The three start-up timings a "started" line carries when live metrics are on.
struct StreamStartTimings {
  std::uint64_t cli_status_ms = 0;
  std::uint64_t ui_socket_connect_ms = 0;
  std::uint64_t start_command_round_trip_ms = 0;
};

codec::Tree started_stream_event(std::optional<std::uint64_t> at_ms, const Relayed& recording_id,
                                 const std::optional<StreamStartTimings>& timings);
codec::Tree first_partial_metric_event(std::uint64_t value, std::uint64_t started_at_ms, std::uint64_t partial_at_ms);
codec::Tree partial_stream_event(std::uint64_t seq, std::uint64_t at_ms, const std::string& text,
                                 const std::string& delta, std::uint64_t elapsed_ms,
                                 std::optional<std::uint64_t> commit_index, std::optional<std::uint64_t> recording_id);
// "input_paused" or "input_resumed".
codec::Tree input_state_stream_event(std::string_view type, std::optional<std::uint64_t> at_ms,
                                     const Relayed& recording_id, const Relayed& input_state);
// "client_live_metrics": every member of the bus payload after the line's own.
codec::Tree client_metrics_stream_event(std::optional<std::uint64_t> at_ms, const Relayed& payload);
// The flush's counters relayed from the bus payload; the two sources "unavailable" when it has none.
codec::Tree input_pause_flush_done_stream_event(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                                const Relayed& payload);
// A "mic_health" line: its `at_ms` and `recording_id` keys only where given (the bus's verdict has
// both, the verb's failed start only its time, the verb's own stop neither).
codec::Tree mic_health_stream_event(const Relayed& mic_health, const std::optional<Relayed>& at_ms = std::nullopt,
                                    const std::optional<Relayed>& recording_id = std::nullopt);

// The last line of a recording. The bus's form carries its time, identity, stop reason and
// telemetry; the verb's own stop only the words, the length and the verdict. `error` and its
// `error_kind` are added after them when the recording failed.
struct StoppedFromBus {
  std::optional<std::uint64_t> at_ms;
  Relayed recording_id;
  Relayed stop_reason;
  Relayed debug;
};
codec::Tree stopped_stream_event(const std::string& text, std::optional<std::uint64_t> duration_ms,
                                 const std::optional<StoppedFromBus>& bus, const Relayed& mic_health,
                                 const std::string& error, const std::string& error_kind);

// ---- reading ---------------------------------------------------------------------------------

// One stream line; nothing when it is not a decodable event (no "type" text, a member of the
// wrong kind, two keys on one member).
std::optional<StreamEvent> decode_stream_event(std::string_view line);
// A one-shot command's whole standard output; nothing when it is not a decodable reply or lacks
// "ok" or "recording".
std::optional<DaemonResponse> decode_command_reply(std::string_view output);

// "recording_id" -> "recordingId": the words after the first get an upper-case first letter and
// the rest in lower case; a key without "_" is unchanged.
std::string convert_from_snake_case(std::string_view key);

}  // namespace parly::records
