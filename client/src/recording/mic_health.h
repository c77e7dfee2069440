// The microphone health of a recording: whether it delivered usable speech (good), nothing
// (missing input, no audio), too little (too quiet, silent) or too much (clipping). Computed once
// per recording from its samples; the record and its JSON forms are the shared one of
// common/records, which travels in the daemon's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/records/mic_health.h"

namespace parly::recording {

using records::MicHealth;
using records::MicHealthState;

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

}  // namespace parly::recording
