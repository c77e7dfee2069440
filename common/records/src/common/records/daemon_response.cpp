// The daemon reply's JSON forms.
#include "common/records/daemon_response.h"

namespace parly::records::codec {
PARLY_RECORD_NAME(DaemonResponse);
}  // namespace parly::records::codec

namespace parly::records {

PARLY_RECORD_CODEC_DEFINITIONS(DaemonResponse)

codec::Tree DaemonResponse::serialize() const {
  return tree_value(*this);
}

std::string to_json_line(const DaemonResponse& response) {
  return codec::write_record(response, false);
}
std::expected<DaemonResponse, common::Error> decode_response(std::string_view line) {
  return codec::decode_record<DaemonResponse>(line);
}
std::string pretty_response(const DaemonResponse& response) {
  return codec::write_record(response, true);
}

}  // namespace parly::records
