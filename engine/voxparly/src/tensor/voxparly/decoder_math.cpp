// Host-side rules of the text decoder (head layout, masks, ring slots, time embedding, memo keys).
// Everything here is pure, so the array code in decoder.cpp and decoder_attention.cpp only
// carries out decisions made and tested here.
#include "tensor/voxparly/decoder_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace voxparly::decoder_math {

AttentionDims attention_dims(const std::optional<config::ModelConfigSummary>& summary, std::int32_t q_dim,
                             std::int32_t k_dim) {
  std::optional<std::int32_t> cfg_head_dim;
  std::optional<std::int32_t> cfg_heads;
  std::optional<std::int32_t> cfg_kv_heads;
  if (summary) {
    // Wrapping conversions: an absurd configured count becomes a value below 1 and is
    // rejected by the caller instead of silently clamped.
    if (summary->head_dim) cfg_head_dim = static_cast<std::int32_t>(*summary->head_dim);
    if (summary->n_heads) cfg_heads = static_cast<std::int32_t>(*summary->n_heads);
    if (summary->n_kv_heads) cfg_kv_heads = static_cast<std::int32_t>(*summary->n_kv_heads);
  }
  // Integer division that cannot trap: a divisor below 1 yields 0 heads here.
  const auto divide = [](std::int32_t a, std::int32_t b) -> std::int32_t {
    if (b == 0) return 0;
    if (b == -1) return a == std::numeric_limits<std::int32_t>::min() ? 0 : -a;
    return a / b;
  };

  AttentionDims dims;
  if (!summary) {
    dims.head_dim = kDefaultHeadDim;
  } else if (cfg_head_dim) {
    dims.head_dim = *cfg_head_dim;
  } else if (cfg_heads && *cfg_heads != 0) {
    dims.head_dim = divide(q_dim, *cfg_heads);
  } else {
    dims.head_dim = kDefaultHeadDim;
  }
  const auto heads_from = [&](std::int32_t width) { return dims.head_dim < 1 ? 0 : divide(width, dims.head_dim); };
  dims.n_heads = cfg_heads ? *cfg_heads : heads_from(q_dim);
  dims.n_kv_heads = cfg_kv_heads ? *cfg_kv_heads : heads_from(k_dim);
  return dims;
}

float rope_base(const std::optional<config::ModelConfigSummary>& summary) {
  if (summary && summary->rope_theta) return *summary->rope_theta;
  return kDefaultRopeBase;
}

float attention_scale(std::int32_t head_dim) {
  return std::pow(static_cast<float>(head_dim), -0.5F);
}

KeyRange visible_keys(std::uint64_t rows, std::uint64_t keys, std::uint64_t row, std::optional<std::uint64_t> window) {
  const std::uint64_t start = keys > rows ? keys - rows : 0;
  const std::uint64_t hi = std::min(saturating_add(saturating_add(start, row), 1), keys);
  std::uint64_t lo = 0;
  if (window && *window > 0 && hi > *window) lo = hi - *window;
  return KeyRange{lo, hi};
}

std::vector<float> multi_row_mask(std::uint64_t rows, std::uint64_t keys, std::optional<std::uint64_t> window) {
  std::vector<float> mask(rows * keys, 0.0F);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const KeyRange range = visible_keys(rows, keys, r, window);
    float* row = mask.data() + r * keys;
    for (std::uint64_t k = 0; k < keys; ++k) {
      if (k < range.lo || k >= range.hi) row[k] = -std::numeric_limits<float>::infinity();
    }
  }
  return mask;
}

RingStep plan_ring_step(std::uint64_t cached_tokens, std::uint64_t ring_capacity, std::uint64_t ring_cursor,
                        std::uint64_t stored_rows, std::uint64_t window) {
  RingStep step;
  const std::uint64_t w = std::max<std::uint64_t>(window, 1);
  step.capacity = w;
  std::uint64_t n = std::min(w, cached_tokens);
  if (w != ring_capacity) {
    step.relay = true;
    n = std::min(n, stored_rows);
    // The old tokens in time order: a full ring starts at its cursor (the oldest token), a
    // filling ring and a concatenation cache start at row 0. The newest n of them move.
    const std::uint64_t held = std::min(cached_tokens, stored_rows);
    const bool full_ring = ring_capacity != 0 && cached_tokens >= ring_capacity && stored_rows >= ring_capacity;
    if (n > 0) {
      if (full_ring) {
        const std::uint64_t c = ring_capacity;
        const std::uint64_t oldest = ring_cursor % c;
        // Time index i lives in slot (oldest + i) mod c; the newest n are i = c-n .. c-1.
        const std::uint64_t first = (oldest + (c - n)) % c;
        if (first + n <= c) {
          step.sources.push_back({first, first + n});
        } else {
          step.sources.push_back({first, c});
          step.sources.push_back({0, first + n - c});
        }
      } else {
        step.sources.push_back({held - n, held});
      }
    }
    step.kept = n;
    // After a re-lay the oldest kept token sits in slot 0.
    step.slot = n < w ? n : 0;
  } else {
    step.kept = n;
    step.slot = n < w ? n : ring_cursor % w;
  }
  step.cached_tokens = n < w ? n + 1 : w;
  if (step.cached_tokens == w) {
    step.cursor = step.slot == w - 1 ? 0 : step.slot + 1;
    step.attended = w;
  } else {
    step.cursor = step.cached_tokens;
    step.attended = step.cached_tokens;
  }
  return step;
}

std::vector<float> sinusoidal_embedding(std::int32_t dim, std::uint64_t t) {
  if (dim <= 0) return {};
  std::vector<float> e(static_cast<std::size_t>(dim), 0.0F);
  const std::int32_t half = dim / 2;
  const float s = static_cast<float>(std::max(half, 1));
  const float tf = static_cast<float>(t);
  for (std::int32_t j = 0; j < half; ++j) {
    const float frequency = std::pow(10000.0F, -static_cast<float>(j) / s);
    const float angle = frequency * tf;
    e[static_cast<std::size_t>(j)] = std::cos(angle);
    if (half + j < dim) e[static_cast<std::size_t>(half + j)] = std::sin(angle);
  }
  return e;
}

std::string ada_multiplier_key(std::uint64_t layer, std::int32_t dim, std::uint64_t t, parly_mlx::DType dtype) {
  return fmt::format("{}:{}:{}:{}", layer, dim, t, parly_mlx::dtype_name(dtype));
}

std::string folded_ffn_norm_key(std::uint64_t layer, std::int32_t dim, std::uint64_t t, parly_mlx::DType dtype) {
  return "folded_ffn_norm:" + ada_multiplier_key(layer, dim, t, dtype);
}

}  // namespace voxparly::decoder_math
