// Turns the server's realtime events into the recording's running transcript. Besides the
// server's own events it understands the response-stream and conversation dialects of other
// realtime servers; each event is noted in the telemetry, its text extends, replaces or merges
// with the raw transcript, and the transcript after the dictation rules goes onto the UI bus.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recording/realtime_progress.h"

namespace parly::recording {

// Server events keep their members in the order received.
using RealtimeEvent = nlohmann::ordered_json;

// The dictation rules applied to a transcript; an empty function leaves the text as it is.
using DictationRules = std::function<std::string(std::string_view)>;

struct RealtimeEventOutcome {
  bool text_applied = false;      // the event carried text and it went through the update
  bool response_done = false;     // the event ends a response
  bool final_transcript = false;  // the event carries the final transcript
};

enum class TranscriptUpdateKind { Append, Replace, Merge };

// By the exact event type; an empty or unknown type merges.
TranscriptUpdateKind transcript_update_kind(std::string_view type);

// The event's "type" when it is a string; empty otherwise.
std::string_view realtime_event_type(const RealtimeEvent& event);

// Whether the type is one of the three that carry the final transcript.
bool is_final_transcript_type(std::string_view type);

// The text a JSON value carries: strings, arrays concatenated, objects by their text members.
std::optional<std::string> text_from_value(const RealtimeEvent& value);

// The text of the event's first text member ("delta", "text", "transcript", "transcription",
// "part", "item", "response") that carries any.
std::optional<std::string> event_member_text(const RealtimeEvent& event);
// The event's text: its text members in order, then the whole event.
std::optional<std::string> event_text(const RealtimeEvent& event);

// The member `key` of an object; none for a missing key or a value that is not an object.
const RealtimeEvent* json_member(const RealtimeEvent& value, std::string_view key);
// The value as a non-negative whole number written without fraction or exponent.
std::optional<std::uint64_t> json_whole_number(const RealtimeEvent* value);

// The session debug object of an event (whatever its type); none when it has none.
const RealtimeEvent* event_session_debug(const RealtimeEvent& event);

bool event_indicates_response_done(const RealtimeEvent& event);

// The commit index of an event: the first non-negative integer of its four places.
std::optional<std::uint64_t> event_commit_index(const RealtimeEvent& event);

// The raw transcript after one update of the given kind with `text`.
void update_raw_transcript(std::string& raw, TranscriptUpdateKind kind, std::string_view text);

// The raw transcript of a whole recording. An input pause ends a segment: the server starts the
// next one afresh, so its final transcript holds only the last segment's words, and the text of
// the segments before stays in front of it.
struct RealtimeTranscript {
  std::string raw;
  std::string earlier_segments;  // trimmed; empty until the first pause flush is confirmed
};

// One update of the recording's transcript: the text of a new segment is set off from the earlier
// segments by one blank, and a replacement replaces only the last segment (a replacement that
// already begins with the earlier segments replaces the whole).
void update_realtime_transcript(RealtimeTranscript& transcript, TranscriptUpdateKind kind, std::string_view text);

// The segment ends here: everything in the transcript so far belongs to earlier segments.
void end_transcript_segment(RealtimeTranscript& transcript);

// Notes the event, updates the transcript (owned by the caller across the recording), stores
// both raw and processed transcripts in the progress and publishes transcript.delta or
// transcript.snapshot. The server's confirmation of a pause flush ends the segment.
RealtimeEventOutcome apply_realtime_event(const RealtimeEvent& event, RealtimeTranscript& transcript,
                                          SharedProgress& progress, const DictationRules& rules,
                                          std::uint64_t recording_id);

}  // namespace parly::recording
