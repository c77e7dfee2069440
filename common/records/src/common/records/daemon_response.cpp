// The daemon reply's JSON forms.
#include "common/records/daemon_response.h"

namespace parly::records::codec {
template <>
struct RecordName<DaemonResponse> {
  static constexpr std::string_view name = "DaemonResponse";
  static constexpr bool short_positional_form = false;
};
}  // namespace parly::records::codec

namespace parly::records {

codec::ReadResult read_value(const codec::Node& node, DaemonResponse& out) {
  return codec::read_record(node, out);
}
void write_value(codec::JsonWriter& w, const DaemonResponse& response) {
  codec::write_record_value(w, response);
}
codec::Tree tree_value(const DaemonResponse& response) {
  return codec::tree_record(response);
}

codec::Tree DaemonResponse::serialize() const {
  return tree_value(*this);
}

std::string to_json_line(const DaemonResponse& response) {
  return codec::write_record(response, false);
}
std::expected<DaemonResponse, std::string> decode_response(std::string_view line) {
  return codec::decode_record<DaemonResponse>(line);
}
std::string pretty_response(const DaemonResponse& response) {
  return codec::write_record(response, true);
}

}  // namespace parly::records
