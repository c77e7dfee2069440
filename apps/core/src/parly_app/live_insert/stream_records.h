// What the application reads from the client: one event line of `transcribe stream --jsonl`, the
// reply of a one-shot `--json` command and the debug block both may carry (the client's own
// telemetry record, `records::RealtimeDebugInfo`, defined once in common/records). Keys arrive in
// snake_case and are matched to these fields after conversion ("recording_id" is `recordingId`);
// keys no field names are ignored; a member left out or null keeps its default; a text decodes
// completely or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/realtime_debug.h"
#include "parly_app/mic_health/mic_health.h"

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
  std::optional<MicHealthStatus> micHealth;
  // The live metrics ("client_live_metrics", "stopped"): members of the telemetry record at the
  // line's top level; the others keep their defaults.
  records::RealtimeDebugInfo metrics;

  friend bool operator==(const LiveInsertStreamEvent&, const LiveInsertStreamEvent&) = default;
};

struct LiveInsertDaemonResponse {
  bool ok = false;
  bool recording = false;
  std::optional<std::string> message;
  // The final transcript, in the stop command's reply.
  std::optional<std::string> transcript;
  std::optional<std::string> transcriptPreview;
  std::optional<std::uint64_t> transcriptUpdatedAtMs;
  std::optional<std::uint64_t> durationMs;
  std::optional<records::RealtimeDebugInfo> debug;
  std::optional<MicHealthStatus> micHealth;
  std::optional<std::string> error;

  friend bool operator==(const LiveInsertDaemonResponse&, const LiveInsertDaemonResponse&) = default;
};

// One stream line; nothing when it is not a decodable event.
std::optional<LiveInsertStreamEvent> decodeStreamEvent(std::string_view line);
// A one-shot command's whole standard output; nothing when it is not a decodable reply.
std::optional<LiveInsertDaemonResponse> decodeDaemonResponse(std::string_view output);

// "recording_id" -> "recordingId": the words after the first get an upper-case first letter and
// the rest in lower case; a key without "_" is unchanged.
std::string convertFromSnakeCase(std::string_view key);

}  // namespace parly::app
