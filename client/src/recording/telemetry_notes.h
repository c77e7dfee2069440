// The telemetry of a recording's realtime traffic: every server event and every sent audio chunk
// is noted in the progress's record, and the notes publish audio.energy, realtime.client_metrics
// and transcribe.input_pause_flush_done on the UI bus once the progress lock is released.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "recording/realtime_progress.h"

namespace parly::recording {

inline constexpr std::size_t kRecentEventsLimit = 256;
inline constexpr std::size_t kTextFragmentChars = 160;
inline constexpr std::size_t kRawExcerptChars = 380;
inline constexpr std::size_t kAdapterHintsKept = 24;
inline constexpr std::chrono::seconds kClientMetricsInterval{5};

// Levels of one chunk on the scale |sample / 32767|, at most 1.0.
struct ChunkLevels {
  float peak = 0;
  float rms = 0;
  bool silent = true;  // RMS at or below the silence threshold
};
ChunkLevels chunk_levels(std::span<const std::int16_t> samples);

// Whether the event ends a response whose session debug reports a finished pause flush.
bool event_confirms_pause_flush(const nlohmann::ordered_json& event);

// Records one server event (`events_received`, the recent-events ring, errors, engine and
// session-debug figures, pending commits) and publishes the pause-flush confirmation.
void progress_note_event(SharedProgress& progress, const nlohmann::ordered_json& event, std::uint64_t recording_id);

// Records one chunk the writer has sent and publishes its energy (and, with live metrics, the
// client metrics at most every 5 s).
void progress_note_chunk(SharedProgress& progress, std::span<const std::int16_t> samples);

}  // namespace parly::recording
