// Server event interpretation (first cut: the interfaces; the dialect tables follow).
#include "recording/realtime_events.h"

namespace parly::recording {
TranscriptUpdateKind transcript_update_kind(std::string_view) { return TranscriptUpdateKind::Merge; }
std::string_view realtime_event_type(const RealtimeEvent&) { return {}; }
bool is_final_transcript_type(std::string_view) { return false; }
std::optional<std::string> text_from_value(const RealtimeEvent&) { return std::nullopt; }
std::optional<std::string> event_text(const RealtimeEvent&) { return std::nullopt; }
const RealtimeEvent* event_session_debug(const RealtimeEvent&) { return nullptr; }
bool event_indicates_response_done(const RealtimeEvent&) { return false; }
std::optional<std::uint64_t> event_commit_index(const RealtimeEvent&) { return std::nullopt; }
void update_raw_transcript(std::string&, TranscriptUpdateKind, std::string_view) {}
RealtimeEventOutcome apply_realtime_event(const RealtimeEvent&, std::string&, SharedProgress&, const DictationRules&,
                                          std::uint64_t) {
  return {};
}
}  // namespace parly::recording
