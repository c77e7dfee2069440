// The telemetry record's member tables and its three JSON forms.
#include "common/records/realtime_debug.h"

namespace parly::records::codec {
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
}  // namespace parly::records::codec

namespace parly::records {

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

}  // namespace parly::records
