// What the application reads from the client: one event line of `transcribe stream --jsonl`, the
// reply of a one-shot `--json` command (`records::DaemonResponse`) and the records both may carry
// (the telemetry record `records::RealtimeDebugInfo` and the microphone health
// `records::MicHealth`), each defined once in common/records. Keys arrive in
// snake_case and are matched to these fields after conversion ("recording_id" is `recordingId`);
// keys no field names are ignored; a member left out or null keeps its default; a text decodes
// completely or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/daemon_response.h"
#include "common/records/mic_health.h"
#include "common/records/realtime_debug.h"

namespace parly::app {

struct LiveInsertStreamEvent {
  std::string type;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> atMs;
  std::optional<std::uint64_t> recordingId;
  std::optional<std::int64_t> pid;
  std::optional<std::string> message;
  std::optional<std::string> name;
  std::optional<std::uint64_t> value;
  // The whole transcript so far ("partial") or the final one ("stopped").
  std::optional<std::string> text;
  std::optional<std::string> delta;
  std::optional<std::uint64_t> elapsedMs;
  std::optional<std::uint64_t> durationMs;
  std::optional<std::string> stopReason;
  // What went wrong with a recording that ended ("stopped"): a lost microphone, a failed stream.
  std::optional<std::string> error;
  std::optional<records::RealtimeDebugInfo> debug;
  std::optional<std::uint64_t> cliStatusMs;
  std::optional<std::uint64_t> uiSocketConnectMs;
  std::optional<std::uint64_t> startCommandRoundTripMs;
  std::optional<std::uint64_t> commitIndex;
  std::optional<std::uint64_t> pendingCommits;
  std::optional<records::MicHealth> micHealth;
  // The live metrics ("client_live_metrics", "stopped"): members of the telemetry record at the
  // line's top level; the others keep their defaults.
  records::RealtimeDebugInfo metrics;

  friend bool operator==(const LiveInsertStreamEvent&, const LiveInsertStreamEvent&) = default;
};

// One stream line; nothing when it is not a decodable event.
std::optional<LiveInsertStreamEvent> decodeStreamEvent(std::string_view line);
// A one-shot command's whole standard output (the daemon's reply record, shared in common/records);
// nothing when it is not a decodable reply or lacks "ok" or "recording".
std::optional<records::DaemonResponse> decodeDaemonResponse(std::string_view output);

// "recording_id" -> "recordingId": the words after the first get an upper-case first letter and
// the rest in lower case; a key without "_" is unchanged.
std::string convertFromSnakeCase(std::string_view key);

}  // namespace parly::app
