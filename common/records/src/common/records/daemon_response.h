// The daemon's reply: one compact JSON line over daemon.sock for every request, and the pretty
// form the client's verbs print for --json, which the desktop application reads. It carries the
// recording's state, its transcript, the telemetry record and the microphone health. Defined once
// here; its thirteen wire keys and their order are fixed.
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

struct DaemonResponse {
  bool ok = false;
  bool running = false;
  bool recording = false;
  bool ui_visible = false;
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> message{};
  // The final transcript, in the stop command's reply.
  std::optional<std::string> transcript{};
  std::optional<std::string> transcript_preview{};
  std::optional<std::uint64_t> transcript_updated_at_ms{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<RealtimeDebugInfo> debug{};
  std::optional<MicHealth> mic_health{};
  std::optional<std::string> error{};

  // The thirteen keys in order, as a value tree a caller can add keys to; 32-bit floats widened.
  codec::Tree serialize() const;

  friend bool operator==(const DaemonResponse&, const DaemonResponse&) = default;
};

// Members in their wire order; the daemon's reader, writer and value tree walk these, and so does
// the desktop application's reader.
template <class R, class V>
requires std::same_as<std::remove_const_t<R>, DaemonResponse>
void visit_fields(R& r, V&& v) {
  v("ok", r.ok);
  v("running", r.running);
  v("recording", r.recording);
  v("ui_visible", r.ui_visible);
  v("pid", r.pid);
  v("message", r.message);
  v("transcript", r.transcript);
  v("transcript_preview", r.transcript_preview);
  v("transcript_updated_at_ms", r.transcript_updated_at_ms);
  v("duration_ms", r.duration_ms);
  v("debug", r.debug);
  v("mic_health", r.mic_health);
  v("error", r.error);
}

// The compact line (no line feed), its reader (the four flags required), and the pretty form the
// verbs print for --json (32-bit floats in their own shortest form).
std::string to_json_line(const DaemonResponse& response);
std::expected<DaemonResponse, std::string> decode_response(std::string_view line);
std::string pretty_response(const DaemonResponse& response);

// Codec hooks.
PARLY_RECORD_CODEC_DECLARATIONS(DaemonResponse);

}  // namespace parly::records
