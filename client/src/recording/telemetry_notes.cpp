// Telemetry notes (first cut: the interfaces).
#include "recording/telemetry_notes.h"

namespace parly::recording {
ChunkLevels chunk_levels(std::span<const std::int16_t>) { return {}; }
void progress_note_event(SharedProgress&, const nlohmann::ordered_json&, std::uint64_t) {}
void progress_note_chunk(SharedProgress&, std::span<const std::int16_t>) {}
}  // namespace parly::recording
