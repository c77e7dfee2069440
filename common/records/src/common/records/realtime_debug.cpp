// The telemetry record's member tables and its three JSON forms.
#include "common/records/realtime_debug.h"

namespace parly::records::codec {
// Instantiates the shared codec for the telemetry record and the two records nested in it. The
// names come first because the generated readers use them in their shapes and error texts, and a
// specialization must be declared before its first use.
PARLY_RECORD_NAME(RealtimeDebugInfo);
PARLY_RECORD_NAME(RealtimeDebugEvent);
PARLY_RECORD_NAME(RealtimeAudioDebugInfo);
}  // namespace parly::records::codec

namespace parly::records {

PARLY_RECORD_CODEC_DEFINITIONS(RealtimeDebugInfo)
PARLY_RECORD_CODEC_DEFINITIONS(RealtimeDebugEvent)
PARLY_RECORD_CODEC_DEFINITIONS(RealtimeAudioDebugInfo)

std::string to_json_text(const RealtimeDebugInfo& record, bool pretty) {
  return codec::write_record(record, pretty);
}

codec::Tree to_value_tree(const RealtimeDebugInfo& record) {
  return tree_value(record);
}

std::expected<RealtimeDebugInfo, common::Error> decode_realtime_debug_info(std::string_view text) {
  return codec::decode_record<RealtimeDebugInfo>(text);
}

}  // namespace parly::records
