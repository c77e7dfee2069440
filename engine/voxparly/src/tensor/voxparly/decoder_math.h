// The host-side rules of the text decoder, kept apart from the array work so they can be tested on
// their own: attention head dimensions, the multi-row attention mask, ring-cache slot bookkeeping,
// the sinusoidal time embedding and the memo keys of the time conditioning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/voxparly/config/model_config.h"
#include "lib/dtype.h"
#include "tensor/voxparly/counters.h"

namespace voxparly::decoder_math {

inline constexpr float kNormEps = 1e-5F;
inline constexpr float kDefaultRopeBase = 1000000.0F;
inline constexpr std::int32_t kDefaultHeadDim = 128;
inline constexpr std::int32_t kProbeColumns = 16;

// Head layout of one attention call. Values may be below 1; the caller rejects them.
struct AttentionDims {
  std::int32_t head_dim = 0;
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;

  bool operator==(const AttentionDims&) const = default;
};

// Configured values win; missing ones follow from the projected widths. Configured counts are
// read as signed 32-bit, the way the model files' readers have always treated them.
AttentionDims attention_dims(const std::optional<config::ModelConfigSummary>& summary, std::int32_t q_dim,
                             std::int32_t k_dim);

float rope_base(const std::optional<config::ModelConfigSummary>& summary);

// head_dim^-0.5 in float32.
float attention_scale(std::int32_t head_dim);

// Keys [lo, hi) that query row `row` of `rows` new rows may see when the attention reads `keys`
// rows whose last `rows` are the new ones. A window of 0 is treated as no window: a row always
// sees at least itself.
struct KeyRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  bool operator==(const KeyRange&) const = default;
};
KeyRange visible_keys(std::uint64_t rows, std::uint64_t keys, std::uint64_t row, std::optional<std::uint64_t> window);

// The additive float32 mask [rows, keys]: 0 where visible, negative infinity elsewhere.
std::vector<float> multi_row_mask(std::uint64_t rows, std::uint64_t keys, std::optional<std::uint64_t> window);

// What one single-token write into a ring does. When the ring changes size it is re-laid: the
// newest `kept` tokens of the old cache, oldest first, are copied from the old slot ranges into
// slots 0 .. kept-1 of the new ring.
struct SlotRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool operator==(const SlotRange&) const = default;
};
struct RingStep {
  std::uint64_t capacity = 0;  // W
  bool relay = false;
  std::uint64_t kept = 0;           // tokens kept before the write
  std::vector<SlotRange> sources;   // relay only: old slots, in time order
  std::uint64_t slot = 0;           // where the new token goes
  std::uint64_t cached_tokens = 0;  // after the write
  std::uint64_t cursor = 0;         // after the write
  std::uint64_t attended = 0;       // slots 0 .. attended-1 feed the attention

  bool operator==(const RingStep&) const = default;
};
// The old cache is described by its token count, ring capacity (0 for a concatenation cache),
// cursor and number of stored rows; `window` is at least 1.
RingStep plan_ring_step(std::uint64_t cached_tokens, std::uint64_t ring_capacity, std::uint64_t ring_cursor,
                        std::uint64_t stored_rows, std::uint64_t window);

// The time condition as `dim` float32 values: cosines of t times the frequencies, then sines; an
// odd width leaves the last value 0.
std::vector<float> sinusoidal_embedding(std::int32_t dim, std::uint64_t t);

// Memo keys of the time-conditioning multiplier and of the folded feed-forward norm weight.
std::string ada_multiplier_key(std::uint64_t layer, std::int32_t dim, std::uint64_t t, parly_mlx::DType dtype);
std::string folded_ffn_norm_key(std::uint64_t layer, std::int32_t dim, std::uint64_t t, parly_mlx::DType dtype);

using voxparly::saturating_add;

}  // namespace voxparly::decoder_math
