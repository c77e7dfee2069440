// From generated token ids to text, and the ids that steer decoding: the tokenizer the runtime
// loads on first need, the end-of-sequence id, the speculative pad id, and the optional token
// histogram diagnostic. Host-side only: the runtime hands in ids already copied off the device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/tekken_tokenizer.h"

namespace voxparly {

// The runtime's tokenizer state: the path fixed at creation and the tokenizer once loaded. A
// failed load stores nothing, so the next call tries again; a loaded tokenizer stays for the
// slot's life.
class TokenizerSlot {
 public:
  TokenizerSlot() = default;
  explicit TokenizerSlot(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool loaded() const { return tokenizer_.has_value(); }

  // Fails with "voxparly backend requires a Tekken tokenizer path" when there is no path; read
  // and parse errors of the file come back as the tokenizer gives them.
  std::expected<const TekkenTokenizer*, Error> ensure_tokenizer_loaded();

  // The id of "</s>": none without a path or when the file has no such token.
  std::expected<std::optional<std::int32_t>, Error> tokenizer_eos_id();

  // The text of the ids, control tokens left out. A negative id fails with "generated token id
  // out of range: {id}" before the tokenizer is touched; a rejected id with "voxparly tokenizer
  // decode failed: {reason}".
  std::expected<std::string, Error> decode_generated_token_ids(std::span<const std::int32_t> ids);

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<TekkenTokenizer> tokenizer_;
};

// The pad id the speculative step drafts: the switch's id when it holds one, else 32 for a 4-bit
// affine model with a group size, else none.
std::optional<std::int32_t> spec_pad_token_id(std::optional<std::int32_t> switch_id,
                                              const std::optional<config::ModelConfigSummary>& summary);

// Speculation counters of the runtime, reported with the histogram.
struct SpeculationCounters {
  std::uint64_t verifies = 0;
  std::uint64_t drafted = 0;
  std::uint64_t accepted = 0;
};

struct GeneratedTokenHistogram {
  std::uint64_t total = 0;
  std::uint64_t unique = 0;
  std::string top;   // "5x3(75.0%) 7x1(25.0%)": up to 8 ids, most frequent first
  std::string runs;  // run lengths of the most frequent id: "id=5 runs=2 mean=1.5 p50=2 ..."
  std::string ids;   // every id, comma-separated
};

// Counts of one call's ids; equal counts are ordered by ascending id so the result is stable.
GeneratedTokenHistogram generated_token_histogram(std::span<const std::int32_t> ids);

// The JSON line appended to the histogram file (without the newline).
std::string token_histogram_line(const GeneratedTokenHistogram& histogram, const SpeculationCounters& counters);

// Appends `line` (newline included by the caller) to a diagnostic file, creating it when missing.
// Diagnostics must never disturb decoding, so every failure is dropped.
void append_diagnostic_line(const std::filesystem::path& path, std::string_view line);

// When `enabled`: appends the line to `histogram_file` (when given and not blank; file errors are
// dropped) and logs "generated token histogram" at INFO with the counts.
void maybe_log_generated_token_histogram(std::span<const std::int32_t> ids, const SpeculationCounters& counters,
                                         bool enabled, const std::optional<std::string>& histogram_file);

// The same with the file named by PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE, read on every call.
void maybe_log_generated_token_histogram(std::span<const std::int32_t> ids, const SpeculationCounters& counters,
                                         bool enabled);

}  // namespace voxparly
