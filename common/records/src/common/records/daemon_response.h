// The daemon's reply: one compact JSON line over daemon.sock for every request, and the pretty
// form the client's verbs print for --json, which the desktop application reads. It carries the
// recording's state, its transcript, the telemetry record and the microphone health. Defined once
// here; its fourteen wire keys and their order are fixed.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/records/mic_health.h"
#include "common/records/realtime_debug.h"
#include "common/records/record_codec.h"

namespace parly::records {

// The members in wire order (the struct's declarations and its member table come from this list).
#define PARLY_DAEMON_RESPONSE_MEMBERS(M)                    \
  M(bool, ok, false)                                        \
  M(bool, running, false)                                   \
  M(bool, recording, false)                                 \
  M(bool, ui_visible, false)                                \
  M(std::optional<std::uint32_t>, pid)                      \
  M(std::optional<std::string>, message)                    \
  /* The final transcript, in the stop command's reply. */  \
  M(std::optional<std::string>, transcript)                 \
  M(std::optional<std::string>, transcript_preview)         \
  M(std::optional<std::uint64_t>, transcript_updated_at_ms) \
  M(std::optional<std::uint64_t>, duration_ms)              \
  M(std::optional<RealtimeDebugInfo>, debug)                \
  M(std::optional<MicHealth>, mic_health)                   \
  M(std::optional<std::string>, error)                      \
  /* The failure's kind by name ("busy", "input_lost"): */  \
  /* what a caller decides by; `error` keeps the words. */  \
  M(std::optional<std::string>, error_kind)

struct DaemonResponse {
  PARLY_DAEMON_RESPONSE_MEMBERS(PARLY_RECORD_DECLARE_MEMBER)

  // The fourteen keys in order, as a value tree a caller can add keys to; 32-bit floats widened.
  codec::Tree serialize() const;

  friend bool operator==(const DaemonResponse&, const DaemonResponse&) = default;
};

// The member table, from the same list; the reader, writer and value tree walk it, and so does
// the desktop application's reader.
PARLY_RECORD_VISIT_FIELDS(DaemonResponse, PARLY_DAEMON_RESPONSE_MEMBERS)

// The compact line (no line feed), its reader (the four flags required), and the pretty form the
// verbs print for --json (32-bit floats in their own shortest form).
std::string to_json_line(const DaemonResponse& response);
std::expected<DaemonResponse, common::Error> decode_response(std::string_view line);
std::string pretty_response(const DaemonResponse& response);

// Codec hooks.
PARLY_RECORD_CODEC_DECLARATIONS(DaemonResponse);

}  // namespace parly::records
