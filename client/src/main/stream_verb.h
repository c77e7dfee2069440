// `transcribe stream --jsonl`: starts a recording without hooks and turns the UI bus envelopes
// into flat one-line JSON events on standard output until the recording ends. It stops the
// recording itself on an interrupt, at the end of the bus and when nobody reads its output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/records/stream_event.h"
#include "daemon/protocol.h"

namespace parly::daemon {

using StreamEvent = nlohmann::ordered_json;

// Each line's layout is the shared stream record's (common/records/stream_event.h); these relay
// the bus envelope's values into it.
using StartMetrics = parly::records::StreamStartTimings;

StreamEvent transcribe_started_stream_event(std::optional<std::uint64_t> at_ms, const nlohmann::ordered_json& payload,
                                            const std::optional<StartMetrics>& metrics);
StreamEvent transcript_partial_stream_event(std::uint64_t seq, std::uint64_t at_ms, const std::string& text,
                                            const std::string& delta, std::uint64_t elapsed_ms,
                                            std::optional<std::uint64_t> commit_index,
                                            std::optional<std::uint64_t> recording_id);
StreamEvent input_state_stream_event(std::string_view type, std::optional<std::uint64_t> at_ms,
                                     const nlohmann::ordered_json& payload, std::string_view default_state);
StreamEvent input_pause_flush_done_stream_event(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                                const nlohmann::ordered_json& payload);
std::vector<StreamEvent> stream_events_from_start_failure_response(const DaemonResponse& reply,
                                                                   std::uint64_t reference_ms);
std::vector<StreamEvent> stream_events_from_transcribe_stopped_payload(const nlohmann::ordered_json& payload,
                                                                       std::optional<std::uint64_t> at_ms);
// The "mic_health" (when the reply has one) and "stopped" lines of the verb's own stop.
std::vector<StreamEvent> stream_events_from_stop_response(const DaemonResponse& reply);

// The envelope loop's decisions: the lines each bus line makes, and whether the stream is over.
class StreamEventTranslator {
 public:
  StreamEventTranslator(std::uint64_t reference_ms, std::optional<StartMetrics> metrics)
      : reference_ms_(reference_ms), metrics_(metrics) {}
  // `now_ms` stands in for missing envelope times.
  std::vector<StreamEvent> on_line(std::string_view line, std::uint64_t now_ms);
  // A "transcribe.stopped" envelope arrived: its lines were the last.
  bool finished() const { return finished_; }
  // The error the recording ended with, of the kind the envelope names, from that envelope; none
  // when it went well.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::vector<StreamEvent> on_partial(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                      const nlohmann::ordered_json& payload, std::uint64_t now_ms);

  std::uint64_t reference_ms_;
  std::optional<StartMetrics> metrics_;
  bool first_partial_written_ = false;
  std::string last_partial_;
  bool finished_ = false;
  std::optional<Error> failure_;
};

// Accumulates bytes into lines; bytes of a line cut by a read time-out stay for the next read.
class StreamLineBuffer {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next whole line without its line feed, when one is complete.
  std::optional<std::string> next_line();

 private:
  std::string pending_;
};

std::expected<void, parly::common::Error> transcribe_stream(bool jsonl);

}  // namespace parly::daemon
