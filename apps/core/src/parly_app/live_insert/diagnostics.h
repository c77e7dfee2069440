// The pieces of "live-insert.log" that every live-insert line shares: how much is written, the
// one-line summaries of records, the log form of free text and reasons, and the redaction of the
// client's output. A dictation types private text, so the log carries timings, sizes and decisions,
// never what the user said. All of it is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "parly_app/live_insert/delta_application_stats.h"
#include "common/records/stream_event.h"

namespace parly::app {

// How much a dictation writes. `liveMetricsLoggingEnabled` follows the setting `liveMetricsEnabled`
// when a session starts; the verbose switch is `shouldLogVerboseLiveInsert()`.
struct LiveInsertLogSwitches {
  bool liveMetricsLoggingEnabled = false;
  bool verboseLiveInsert = false;
};

// Never in production builds; otherwise exactly when PARLY_VERBOSE_LIVE_INSERT_LOG is "1" (read on
// every call).
bool shouldLogVerboseLiveInsert();

// White-space runs become single blanks, outer ones go, at most 300 user-perceived characters.
std::string trimmedForLog(std::string_view text);
// Safe in a key=value line: trimmed, every scalar outside [A-Za-z0-9_-] one "_", "unknown" when
// nothing is left.
std::string logReasonToken(std::string_view reason);
// "" or " stopReason=<token>".
std::string stopReasonSuffix(const std::optional<std::string>& reason);
std::string finalDeltaSummary(const std::optional<DeltaApplicationStats>& stats);
std::string debugSummary(const records::DaemonResponse& response);
std::string clientMetricsSummary(const records::StreamEvent& event);

// The log form of a client's output or error text: its length only, "<N bytes>". Whatever the
// client prints may quote what was dictated.
std::string lengthForLog(std::string_view text);

// A JSON object output with its transcript keys redacted (compact, keys sorted); anything else
// unchanged, or "<suppressed-command-output>" with `suppressPlainFallback`.
std::string redactedCommandOutput(std::string_view output, bool suppressPlainFallback);
// Replaces the value of every transcript key with "<redacted>", in nested objects and in objects
// that are elements of arrays.
void redactTranscriptFields(nlohmann::json& object);
// Without "_" and "-" and in lower case, one of the 17 transcript keys ("pid" among them).
bool shouldRedactCommandOutputKey(std::string_view key);

// The input-pause event line, written only with metrics logging. `eventInputState` is "active",
// "pausing", "paused" or "resuming"; `traceFields` the controller's input-pause trace fields.
struct InputPauseEventLine {
  std::string sessionID;
  std::string event;
  std::string decision;
  std::string reason;
  std::optional<std::uint64_t> eventSeq;
  std::string eventInputState;
  std::string traceFields;
  std::optional<std::size_t> incomingLen;
  std::optional<std::size_t> previousStreamLen;
  std::optional<std::size_t> segmentLen;
};
std::string inputPauseEventLine(const InputPauseEventLine& line);

}  // namespace parly::app
