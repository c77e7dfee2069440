// The microphone health of a recording: whether it delivered usable speech (good), nothing
// (missing input, no audio), too little (too quiet, silent) or too much (clipping). Computed once
// per recording from its samples; travels as a small JSON record in the daemon's replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/records/record_codec.h"

namespace parly::recording {

enum class MicHealthState { good, missing_input, no_audio, too_quiet, silent, clipping };

std::string_view mic_health_state_name(MicHealthState state);
// Exactly one of the six names; anything else is an unknown variant.
std::expected<MicHealthState, parly::common::Error> parse_mic_health_state(std::string_view name);

struct MicHealth {
  MicHealthState state = MicHealthState::good;
  std::uint64_t duration_ms = 0;
  float active_rms_dbfs = 0;  // RMS of the loudest 30 % of the 100 ms windows, floored at -120
  float peak_dbfs = 0;        // floored at -120
  float silence_ratio = 0;    // share of windows at or below -50 dBFS
  float clipping_ratio = 0;   // share of samples whose magnitude exceeds 32699

  friend bool operator==(const MicHealth&, const MicHealth&) = default;
};

// Shorter recordings are not judged.
inline constexpr std::uint64_t kMinAnalysedDurationMs = 750;

// The record kept and sent when the configured input device is missing.
MicHealth missing_input_mic_health();

// The verdict on interleaved 16-bit samples; `audio_duration_ms` is copied into the record.
MicHealth analyze_mic_health(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                             std::uint64_t audio_duration_ms);

// Nothing when `duration_ms` is below 750 ms, else the verdict on the recording. `Audio` is the
// recorder's captured recording (its samples, sample_rate, channels and duration_ms).
template <class Audio>
std::optional<MicHealth> analyze_mic_health_if_ready(const Audio& audio, std::uint64_t duration_ms) {
  if (duration_ms < kMinAnalysedDurationMs) return std::nullopt;
  return analyze_mic_health(std::span<const std::int16_t>(audio.samples), audio.sample_rate, audio.channels,
                            audio.duration_ms);
}

// The number of loudest windows that make the active level: ceil(N x 0.3) in 32-bit float, at
// least one.
std::size_t active_window_count(std::size_t windows);

// JSON text, compact or pretty: measurements in their shortest 32-bit form ("-120.0", "0.3").
std::string to_json_text(const MicHealth& health, bool pretty = false);
// A value tree, measurements widened to 64-bit floats (0.3 prints as 0.30000001192092896).
parly::records::codec::Tree to_value_tree(const MicHealth& health);
std::expected<MicHealth, std::string> decode_mic_health(std::string_view text);

// Codec hooks, so the record nests in a reply.
parly::records::codec::ReadResult read_value(const parly::records::codec::Node& node, MicHealth& out);
parly::records::codec::ReadResult read_value(const parly::records::codec::Node& node, MicHealthState& out);
void write_value(parly::records::codec::JsonWriter& w, const MicHealth& health);
void write_value(parly::records::codec::JsonWriter& w, MicHealthState state);
parly::records::codec::Tree tree_value(const MicHealth& health);
parly::records::codec::Tree tree_value(MicHealthState state);

}  // namespace parly::recording
