// The microphone-health record of one recording: the verdict (good, missing input, no audio, too
// quiet, silent, clipping) and the measurements it rests on. The daemon computes it once per
// recording and sends it in its replies and stream lines as "mic_health"; the desktop application
// reads it there. Defined once here; its wire keys, their order and the six state names are fixed.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/records/record_codec.h"

namespace parly::records {

enum class MicHealthState { good, missing_input, no_audio, too_quiet, silent, clipping };

std::string_view mic_health_state_name(MicHealthState state);
// Exactly one of the six names; anything else is refused with "unknown variant `...`, expected one
// of ...".
std::expected<MicHealthState, common::Error> parse_mic_health_state(std::string_view name);

struct MicHealth {
  MicHealthState state = MicHealthState::good;
  std::uint64_t duration_ms = 0;
  float active_rms_dbfs = 0;  // RMS of the loudest 30 % of the 100 ms windows, floored at -120
  float peak_dbfs = 0;        // floored at -120
  float silence_ratio = 0;    // share of windows at or below -50 dBFS
  float clipping_ratio = 0;   // share of samples whose magnitude exceeds 32699

  friend bool operator==(const MicHealth&, const MicHealth&) = default;
};

// Members in their wire order; the daemon's reader, writer and value tree walk these, and so does
// the desktop application's reader.
template <class R, class V>
requires std::same_as<std::remove_const_t<R>, MicHealth>
void visit_fields(R& r, V&& v) {
  v("state", r.state);
  v("duration_ms", r.duration_ms);
  v("active_rms_dbfs", r.active_rms_dbfs);
  v("peak_dbfs", r.peak_dbfs);
  v("silence_ratio", r.silence_ratio);
  v("clipping_ratio", r.clipping_ratio);
}

// JSON text, compact or pretty: measurements in their shortest 32-bit form ("-120.0", "0.3").
std::string to_json_text(const MicHealth& health, bool pretty = false);
// A value tree, measurements widened to 64-bit floats (0.3 prints as 0.30000001192092896).
codec::Tree to_value_tree(const MicHealth& health);
// Every member required (keys in any order, or the positional array form).
std::expected<MicHealth, common::Error> decode_mic_health(std::string_view text);

// Codec hooks, so the record nests in a reply.
PARLY_RECORD_CODEC_DECLARATIONS(MicHealth);
codec::ReadResult read_value(const codec::Node& node, MicHealthState& out);
void write_value(codec::JsonWriter& w, MicHealthState state);
codec::Tree tree_value(MicHealthState state);

}  // namespace parly::records
