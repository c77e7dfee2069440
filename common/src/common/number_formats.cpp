// Bit-exact encoders for the element types of generated weights files. Rounding follows the
// formats' usual round-to-nearest-even so that files written here match what a real converter
// would store for the same float values.
#include "common/number_formats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace parly::common {

std::uint16_t bf16_from_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if (std::isnan(value)) {
    return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
  }
  const std::uint32_t lsb = (bits >> 16) & 1u;
  return static_cast<std::uint16_t>((bits + 0x7FFFu + lsb) >> 16);
}

float f32_from_bf16(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

float f32_from_e4m3fn(std::uint8_t byte) {
  const bool negative = (byte & 0x80u) != 0;
  const unsigned exponent = (byte >> 3) & 0x0Fu;
  const unsigned mantissa = byte & 0x07u;
  if (exponent == 0x0F && mantissa == 0x07) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
  } else {
    magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, static_cast<int>(exponent) - 7);
  }
  return negative ? -magnitude : magnitude;
}

namespace {

// The 127 non-negative finite E4M3FN values, indexed by their code (ascending in value).
const std::array<float, 127>& e4m3_magnitudes() {
  static const std::array<float, 127> table = [] {
    std::array<float, 127> t{};
    for (unsigned code = 0; code < t.size(); ++code) {
      t[code] = f32_from_e4m3fn(static_cast<std::uint8_t>(code));
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint8_t e4m3fn_from_f32(float value) {
  if (std::isnan(value)) {
    return 0x7F;
  }
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  const float magnitude = std::fabs(value);
  const auto& table = e4m3_magnitudes();
  if (magnitude >= table.back()) {
    return static_cast<std::uint8_t>(sign | 126u);
  }
  // First code whose value is >= magnitude; the neighbour below may be nearer.
  const auto upper = std::lower_bound(table.begin(), table.end(), magnitude);
  unsigned code = static_cast<unsigned>(upper - table.begin());
  if (code > 0) {
    const float above = table[code] - magnitude;
    const float below = magnitude - table[code - 1];
    if (below < above || (below == above && (code & 1u) != 0)) {
      code -= 1;
    }
  }
  return static_cast<std::uint8_t>(sign | code);
}

float f32_from_e8m0(std::uint8_t byte) {
  if (byte == 0xFF) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return std::ldexp(1.0f, static_cast<int>(byte) - 127);
}

namespace {

// Round to nearest, ties to even, for |x| < 2^22 (as nearbyint in the default rounding mode): adding
// and taking away 1.5 x 2^23 leaves no fraction bits. Plain float arithmetic, so loops over it
// vectorise on any x86-64.
inline float round_to_even(float x) {
  constexpr float kMagic = 12582912.0f;
  return (x + kMagic) - kMagic;
}

// The level 0-15 of a value for a positive scale: clamped before rounding (the rounding needs a
// small value), which gives the same level as rounding first.
inline float q4_level(float v, float scale, float bias) {
  const float level = round_to_even(std::min(std::max((v - bias) / scale, -1.0f), 16.0f));
  return std::min(std::max(level, 0.0f), 15.0f);
}

// The levels 0-15 of a group for a scale and bias, and the group's squared error with them. Eight
// partial sums in a fixed order, so the loop vectorises and the result never depends on it.
float q4_levels(std::span<const float> group, float scale, float bias, std::uint8_t* levels) {
  constexpr std::size_t kLanes = 8;
  const std::size_t n = group.size();
  float parts[kLanes] = {};
  std::size_t k = 0;
  if (scale > 0.0f) {
    for (; k + kLanes <= n; k += kLanes) {
      float lv[kLanes];
      for (std::size_t j = 0; j < kLanes; ++j) {
        lv[j] = q4_level(group[k + j], scale, bias);
        const float d = lv[j] * scale + bias - group[k + j];
        parts[j] += d * d;
      }
      for (std::size_t j = 0; j < kLanes; ++j) levels[k + j] = static_cast<std::uint8_t>(static_cast<int>(lv[j]));
    }
  }
  for (; k < n; ++k) {
    const float level = scale > 0.0f ? q4_level(group[k], scale, bias) : 0.0f;
    levels[k] = static_cast<std::uint8_t>(static_cast<int>(level));
    const float d = level * scale + bias - group[k];
    parts[k % kLanes] += d * d;
  }
  float err = 0.0f;
  for (const float p : parts) err += p;
  return err;
}

constexpr int kLeastSquaresRounds = 2;

}  // namespace

void quantize_q4_affine_row(std::span<const float> row, std::size_t group_size, bool bf16_params,
                            std::span<std::uint32_t> packed, std::span<float> scales, std::span<float> biases,
                            Q4Fit fit) {
  auto store_param = [bf16_params](float v) { return bf16_params ? f32_from_bf16(bf16_from_f32(v)) : v; };
  std::fill(packed.begin(), packed.end(), 0u);
  std::vector<std::uint8_t> best_levels(group_size), trial_levels(group_size);
  std::uint8_t* best = best_levels.data();
  std::uint8_t* trial = trial_levels.data();
  const std::size_t groups = row.size() / group_size;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto group = row.subspan(g * group_size, group_size);
    const auto [lo_it, hi_it] = std::minmax_element(group.begin(), group.end());
    float scale = store_param((*hi_it - *lo_it) / 15.0f);
    float bias = store_param(*lo_it);
    float err = q4_levels(group, scale, bias, best);
    for (int round = 0; fit == Q4Fit::LeastSquares && err > 0.0 && round < kLeastSquaresRounds; ++round) {
      // Scale and bias minimising the squared error for the levels as they are.
      double sq = 0, sqq = 0, sv = 0, sqv = 0;
      for (std::size_t k = 0; k < group_size; ++k) {
        const double q = best[k];
        const double v = group[k];
        sq += q;
        sqq += q * q;
        sv += v;
        sqv += q * v;
      }
      const double n = static_cast<double>(group_size);
      const double det = n * sqq - sq * sq;
      if (det <= 0.0) break;
      const double s = (n * sqv - sq * sv) / det;
      if (!(s > 0.0)) break;
      const float next_scale = store_param(static_cast<float>(s));
      const float next_bias = store_param(static_cast<float>((sv - s * sq) / n));
      const float next_err = q4_levels(group, next_scale, next_bias, trial);
      if (!(next_err < err)) break;
      err = next_err;
      scale = next_scale;
      bias = next_bias;
      std::swap(best, trial);
    }
    scales[g] = scale;
    biases[g] = bias;
    for (std::size_t k = 0; k < group_size; ++k) {
      const std::size_t index = g * group_size + k;
      packed[index / 8] |= static_cast<std::uint32_t>(best[k]) << (4 * (index % 8));
    }
  }
}

float dequantize_q4_affine(std::span<const std::uint32_t> packed, std::span<const float> scales,
                           std::span<const float> biases, std::size_t group_size, std::size_t k) {
  const std::uint32_t q = (packed[k / 8] >> (4 * (k % 8))) & 0x0Fu;
  const std::size_t g = k / group_size;
  return static_cast<float>(q) * scales[g] + biases[g];
}

void quantize_mxfp8_row(std::span<const float> row, std::span<std::uint32_t> packed, std::span<std::uint8_t> scales) {
  constexpr float kE4m3Max = 448.0f;
  std::fill(packed.begin(), packed.end(), 0u);
  const std::size_t groups = row.size() / 32;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto group = row.subspan(g * 32, 32);
    float amax = 0.0f;
    for (float v : group) {
      amax = std::max(amax, std::fabs(v));
    }
    int exponent = 0;
    if (amax > 0.0f && std::isfinite(amax)) {
      exponent = static_cast<int>(std::ceil(std::log2(amax / kE4m3Max)));
      // log2 may land a hair below the true power; make sure the largest value fits.
      while (std::ldexp(kE4m3Max, exponent) < amax) {
        ++exponent;
      }
    }
    exponent = std::clamp(exponent, -127, 127);
    scales[g] = static_cast<std::uint8_t>(exponent + 127);
    for (std::size_t k = 0; k < 32; ++k) {
      const std::uint8_t byte = e4m3fn_from_f32(std::ldexp(group[k], -exponent));
      const std::size_t index = g * 32 + k;
      packed[index / 4] |= static_cast<std::uint32_t>(byte) << (8 * (index % 4));
    }
  }
}

float dequantize_mxfp8(std::span<const std::uint32_t> packed, std::span<const std::uint8_t> scales, std::size_t k) {
  const auto byte = static_cast<std::uint8_t>((packed[k / 4] >> (8 * (k % 4))) & 0xFFu);
  return f32_from_e4m3fn(byte) * f32_from_e8m0(scales[k / 32]);
}

}  // namespace parly::common
