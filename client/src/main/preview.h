// The terminal live preview of an attached recording: polls the daemon's status, prints the
// growing transcript preview on standard output and, when asked, realtime diagnostics on standard
// error. It only observes; it never starts, pauses or stops a recording.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/error.h"
#include "daemon/protocol.h"

namespace parly::daemon {

// What one status reply makes the preview print.
struct PreviewOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  bool flush_out = false;
  bool ended = false;  // the recording is over; `out` holds the closing line
};

// The state kept between polls, and the decision of what each reply prints.
class LivePreviewPrinter {
 public:
  LivePreviewPrinter(bool debug, bool debug_json) : debug_(debug), debug_json_(debug_json) {}
  PreviewOutput update(const DaemonResponse& reply);

 private:
  bool debug_;
  bool debug_json_;
  std::string printed_;
  std::string last_summary_;
  std::uint64_t last_seq_ = 0;
  std::string last_meter_key_;
};

// A level in dBFS: 20 × log10 of the value raised to at least 0.000001.
double level_db(double value);
// The `--debug` summary of a debug record.
std::string live_debug_summary(const records::RealtimeDebugInfo& debug);

// Prints "live preview attached ..." and follows the recording until the daemon says none is
// active any more.
std::expected<void, parly::common::Error> stream_live_recording_preview(bool debug, bool debug_json);

}  // namespace parly::daemon
