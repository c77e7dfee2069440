// The interpretation of realtime events. The event type alone decides how the text changes the
// transcript; the text itself is looked for under the members the dialects use for it.
#include "recording/realtime_events.h"

#include <array>
#include <utility>

#include "common/utf8.h"
#include "ipc/ui_bus.h"
#include "recording/telemetry_notes.h"

namespace parly::recording {

namespace {

using parly::common::trim_whitespace;

constexpr std::array<std::string_view, 7> kAppendTypes{
    "transcription.delta",
    "response.text.delta",
    "response.output_text.delta",
    "response.content_part.added",
    "response.audio_transcript.delta",
    "conversation.item.input_audio_transcription.delta",
    "conversation.item.input_audio_transcription.partial",
};

constexpr std::array<std::string_view, 3> kFinalTypes{
    "transcription.done",
    "conversation.item.input_audio_transcription.done",
    "conversation.item.input_audio_transcription.completed",
};

constexpr std::array<std::string_view, 5> kResponseEndTypes{
    "response.done", "response.error", "response.failed", "response.completed", "response.output_item.done",
};

constexpr std::array<std::string_view, 3> kEndStatuses{"failed", "completed", "cancelled"};

// Members of an object that may hold its text, in the order they are tried.
constexpr std::array<std::string_view, 12> kValueTextMembers{
    "text",  "transcript", "delta",    "value",  "partial",     "content",
    "parts", "item",       "response", "output", "output_text", "message",
};

// Members of an event that may hold its text, before the whole event is tried.
constexpr std::array<std::string_view, 7> kEventTextMembers{
    "delta", "text", "transcript", "transcription", "part", "item", "response",
};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  for (std::string_view item : set) {
    if (item == value) return true;
  }
  return false;
}

bool is_end_status(const RealtimeEvent* status) {
  return status != nullptr && status->is_string() && one_of(status->get_ref<const std::string&>(), kEndStatuses);
}

// Whether the text's first character is Unicode white space.
bool starts_with_whitespace(std::string_view text) {
  return !text.empty() && trim_whitespace(text).data() != text.data();
}

// Whether the text's last character is Unicode white space.
bool ends_with_whitespace(std::string_view text) {
  const std::string_view trimmed = trim_whitespace(text);
  return trimmed.data() + trimmed.size() != text.data() + text.size();
}

std::string rules_applied(const DictationRules& rules, std::string_view text) {
  return rules ? rules(text) : std::string(text);
}

nlohmann::ordered_json index_or_null(const std::optional<std::uint64_t>& index) {
  if (!index) return nullptr;
  return *index;
}

}  // namespace

const RealtimeEvent* json_member(const RealtimeEvent& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_whole_number(const RealtimeEvent* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

TranscriptUpdateKind transcript_update_kind(std::string_view type) {
  if (one_of(type, kAppendTypes)) return TranscriptUpdateKind::Append;
  if (type == "transcription.done") return TranscriptUpdateKind::Replace;
  return TranscriptUpdateKind::Merge;
}

std::string_view realtime_event_type(const RealtimeEvent& event) {
  const RealtimeEvent* type = json_member(event, "type");
  if (type == nullptr || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

bool is_final_transcript_type(std::string_view type) {
  return one_of(type, kFinalTypes);
}

std::optional<std::string> text_from_value(const RealtimeEvent& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value.is_array()) {
    std::string joined;
    for (const auto& element : value) {
      if (auto text = text_from_value(element)) joined += *text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    for (std::string_view key : kValueTextMembers) {
      const RealtimeEvent* member = json_member(value, key);
      if (member == nullptr) continue;
      if (auto text = text_from_value(*member)) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> event_member_text(const RealtimeEvent& event) {
  for (std::string_view key : kEventTextMembers) {
    const RealtimeEvent* member = json_member(event, key);
    if (member == nullptr) continue;
    if (auto text = text_from_value(*member)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> event_text(const RealtimeEvent& event) {
  if (auto text = event_member_text(event)) return text;
  return text_from_value(event);
}

const RealtimeEvent* event_session_debug(const RealtimeEvent& event) {
  if (const RealtimeEvent* response = json_member(event, "response")) {
    if (const RealtimeEvent* debug = json_member(*response, "session_debug")) return debug;
  }
  if (const RealtimeEvent* debug = json_member(event, "session_debug")) return debug;
  if (const RealtimeEvent* payload = json_member(event, "payload")) {
    if (const RealtimeEvent* response = json_member(*payload, "response")) {
      if (const RealtimeEvent* debug = json_member(*response, "session_debug")) return debug;
    }
    if (const RealtimeEvent* debug = json_member(*payload, "session_debug")) return debug;
  }
  return nullptr;
}

bool event_indicates_response_done(const RealtimeEvent& event) {
  const RealtimeEvent* type_value = json_member(event, "type");
  if (type_value == nullptr || !type_value->is_string()) return false;
  const std::string_view type = type_value->get_ref<const std::string&>();
  if (one_of(type, kResponseEndTypes)) return true;
  if (type.starts_with("response.") && is_end_status(json_member(event, "status"))) return true;
  if (const RealtimeEvent* response = json_member(event, "response")) {
    return is_end_status(json_member(*response, "status"));
  }
  return false;
}

std::optional<std::uint64_t> event_commit_index(const RealtimeEvent& event) {
  if (auto index = json_whole_number(json_member(event, "commit_index"))) return index;
  if (const RealtimeEvent* response = json_member(event, "response")) {
    if (auto index = json_whole_number(json_member(*response, "commit_index"))) return index;
  }
  if (const RealtimeEvent* debug = event_session_debug(event)) {
    if (auto index = json_whole_number(json_member(*debug, "commitIndex"))) return index;
    if (auto index = json_whole_number(json_member(*debug, "commit_index"))) return index;
  }
  return std::nullopt;
}

void update_raw_transcript(std::string& raw, TranscriptUpdateKind kind, std::string_view text) {
  switch (kind) {
    case TranscriptUpdateKind::Append:
      raw += text;
      return;
    case TranscriptUpdateKind::Replace: {
      const std::string_view trimmed = trim_whitespace(text);
      if (!trimmed.empty()) raw = std::string(trimmed);
      return;
    }
    case TranscriptUpdateKind::Merge: {
      const std::string_view segment = trim_whitespace(text);
      const std::string_view current = trim_whitespace(raw);
      if (segment.empty() || segment == current) return;
      if (current.empty() || segment.starts_with(current)) {
        raw = std::string(segment);
        return;
      }
      if (current.ends_with(segment)) return;
      std::string joined = raw;
      if (!ends_with_whitespace(raw)) joined += ' ';
      joined += segment;
      raw = std::move(joined);
      return;
    }
  }
}

void update_realtime_transcript(RealtimeTranscript& transcript, TranscriptUpdateKind kind, std::string_view text) {
  const std::string& earlier = transcript.earlier_segments;
  if (earlier.empty()) {
    update_raw_transcript(transcript.raw, kind, text);
    return;
  }
  switch (kind) {
    case TranscriptUpdateKind::Append: {
      // The first text of a new segment: one blank between it and the segments before.
      const bool segment_empty = trim_whitespace(transcript.raw) == earlier;
      if (segment_empty && !text.empty() && !ends_with_whitespace(transcript.raw) && !starts_with_whitespace(text)) {
        transcript.raw += ' ';
      }
      transcript.raw += text;
      return;
    }
    case TranscriptUpdateKind::Replace: {
      const std::string_view last = trim_whitespace(text);
      if (last.empty()) return;
      if (last.starts_with(earlier)) {
        transcript.raw = std::string(last);
      } else {
        transcript.raw = earlier + " " + std::string(last);
      }
      return;
    }
    case TranscriptUpdateKind::Merge:
      update_raw_transcript(transcript.raw, kind, text);
      return;
  }
}

void end_transcript_segment(RealtimeTranscript& transcript) {
  transcript.earlier_segments = std::string(trim_whitespace(transcript.raw));
}

namespace {

// The text of one event applied to the transcript, stored and published.
void apply_event_text(const RealtimeEvent& event, RealtimeEventOutcome& outcome, TranscriptUpdateKind kind,
                      RealtimeTranscript& transcript, SharedProgress& progress, const DictationRules& rules,
                      std::uint64_t recording_id) {
  const std::optional<std::string> text = event_text(event);
  if (!text) return;
  outcome.text_applied = true;

  const std::string& raw_transcript = transcript.raw;
  const std::string previous = rules_applied(rules, raw_transcript);
  const std::optional<std::uint64_t> commit_index = event_commit_index(event);
  update_realtime_transcript(transcript, kind, *text);
  const std::string processed = rules_applied(rules, raw_transcript);
  set_progress_snapshot_with_raw(progress, raw_transcript, processed);

  const std::string_view before = trim_whitespace(previous);
  const std::string_view now = trim_whitespace(processed);
  if (now.empty() || now == before) return;

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  if (kind != TranscriptUpdateKind::Append || !now.starts_with(before)) {
    payload["text"] = std::string(now);
    payload["commit_index"] = index_or_null(commit_index);
    payload["recording_id"] = recording_id;
    ui_ipc::emit_event("transcript.snapshot", std::move(payload));
  } else {
    // Only the new text travels: a reader rebuilds the transcript from the length it extends, so
    // a long dictation costs the bus what was said, not the whole transcript again per delta.
    payload["delta"] = std::string(now.substr(before.size()));
    payload["delta_offset"] = before.size();
    payload["commit_index"] = index_or_null(commit_index);
    payload["recording_id"] = recording_id;
    ui_ipc::emit_event("transcript.delta", std::move(payload));
  }
}

}  // namespace

RealtimeEventOutcome apply_realtime_event(const RealtimeEvent& event, RealtimeTranscript& transcript,
                                          SharedProgress& progress, const DictationRules& rules,
                                          std::uint64_t recording_id) {
  progress_note_event(progress, event, recording_id);

  const std::string_view type = realtime_event_type(event);
  const TranscriptUpdateKind kind = transcript_update_kind(type);
  RealtimeEventOutcome outcome;
  outcome.final_transcript = is_final_transcript_type(type);
  outcome.response_done = event_indicates_response_done(event);

  apply_event_text(event, outcome, kind, transcript, progress, rules, recording_id);
  // Whatever the confirmation itself carries still belongs to the segment it ends.
  if (event_confirms_pause_flush(event)) end_transcript_segment(transcript);
  return outcome;
}

}  // namespace parly::recording
