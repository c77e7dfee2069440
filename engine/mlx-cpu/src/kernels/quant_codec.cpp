// Scalar side of the quantised formats: element codecs, row dequantisation and the quantisers.
// None of this is on a per-token path (dequantisation serves embedding lookups of a few rows).
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/quant.h"
#include "kernels/quant_internal.h"

namespace parly::mlxrt::kernels {

float e4m3_to_f32(uint8_t code) {
  const bool negative = (code & 0x80u) != 0;
  const int exp = (code >> 3) & 0xF;
  const int mant = code & 0x7;
  float magnitude;
  if (exp == 0xF && mant == 0x7) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (exp == 0) {
    magnitude = std::ldexp(static_cast<float>(mant), -9);  // mant/8 * 2^-6
  } else {
    magnitude = std::ldexp(1.0f + static_cast<float>(mant) / 8.0f, exp - 7);
  }
  return negative ? -magnitude : magnitude;
}

uint8_t f32_to_e4m3(float value) {
  const uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  if (std::isnan(value)) return static_cast<uint8_t>(sign | 0x7F);
  const double a = std::fabs(static_cast<double>(value));
  if (a >= 448.0) return static_cast<uint8_t>(sign | 0x7E);
  if (a < 0x1p-6) {
    // Subnormal range, steps of 2^-9; 8 steps round up into the smallest normal (code 0x08).
    const int steps = static_cast<int>(std::nearbyint(a * 512.0));
    return static_cast<uint8_t>(sign | steps);
  }
  int exp2 = 0;
  const double frac = std::frexp(a, &exp2);  // a = frac * 2^exp2, frac in [0.5, 1)
  int e = exp2 - 1;                          // a = m * 2^e, m in [1, 2)
  int q = static_cast<int>(std::nearbyint((frac * 2.0 - 1.0) * 8.0));
  if (q == 8) {
    q = 0;
    ++e;
  }
  return static_cast<uint8_t>(sign | ((e + 7) << 3) | q);
}

float e8m0_to_f32(uint8_t code) {
  return detail::kE8m0.value[code];
}

void q4_dequantize_rows(const Q4Matrix& w, int64_t row_begin, int64_t row_end, float* out) {
  const int64_t groups = w.k / w.group_size;
  for (int64_t n = row_begin; n < row_end; ++n) {
    const uint32_t* words = w.packed + n * (w.k / 8);
    float* dst = out + (n - row_begin) * w.k;
    for (int64_t g = 0; g < groups; ++g) {
      const float scale = detail::scale_at(w.scales, w.scale_type, n * groups + g);
      const float bias = detail::scale_at(w.biases, w.scale_type, n * groups + g);
      for (int64_t j = g * w.group_size; j < (g + 1) * w.group_size; ++j) {
        const uint32_t q = (words[j / 8] >> (4 * (j % 8))) & 0xFu;
        const float scaled = scale * static_cast<float>(q);
        dst[j] = scaled + bias;
      }
    }
  }
}

void fp8_dequantize_rows(const Fp8Matrix& w, int64_t row_begin, int64_t row_end, float* out) {
  const int64_t groups = w.k / kFp8GroupSize;
  for (int64_t n = row_begin; n < row_end; ++n) {
    const uint8_t* row = w.elements + n * w.k;
    float* dst = out + (n - row_begin) * w.k;
    for (int64_t g = 0; g < groups; ++g) {
      const float scale = detail::kE8m0.value[w.scales[n * groups + g]];
      for (int64_t j = g * kFp8GroupSize; j < (g + 1) * kFp8GroupSize; ++j) {
        dst[j] = e4m3_to_f32(row[j]) * scale;
      }
    }
  }
}

Q4GroupParams q4_group_params(const float* group, int64_t group_size) {
  float lo = group[0];
  float hi = group[0];
  for (int64_t i = 1; i < group_size; ++i) {
    lo = std::min(lo, group[i]);
    hi = std::max(hi, group[i]);
  }
  constexpr float kSteps = 15.0f;
  constexpr float kMinStep = 1e-7f;  // a constant group still needs a usable step
  float scale = std::max((hi - lo) / kSteps, kMinStep);
  // Anchor the grid at the extreme of larger magnitude and stretch the step so that zero lands
  // exactly on a code: zeros (padding, pruned weights) then survive the round trip.
  float edge = lo;
  if (!(std::fabs(lo) > std::fabs(hi))) {
    scale = -scale;
    edge = hi;
  }
  const float q0 = std::nearbyint(edge / scale);
  if (q0 != 0.0f) return {edge / q0, edge};
  return {scale, 0.0f};
}

void q4_encode_group(const float* group, int64_t group_size, Q4GroupParams p, uint8_t* codes) {
  for (int64_t i = 0; i < group_size; ++i) {
    float q = std::nearbyint((group[i] - p.bias) / p.scale);
    if (!(q >= 0.0f)) q = 0.0f;  // also NaN
    if (q > 15.0f) q = 15.0f;
    codes[i] = static_cast<uint8_t>(q);
  }
}

void q4_pack_row(const uint8_t* codes, int64_t k, uint32_t* words) {
  for (int64_t w = 0; w < k / 8; ++w) {
    uint32_t word = 0;
    for (int s = 0; s < 8; ++s) word |= static_cast<uint32_t>(codes[w * 8 + s] & 0xF) << (4 * s);
    words[w] = word;
  }
}

uint8_t fp8_quantize_group(const float* group, uint8_t* codes) {
  double amax = 0.0;
  for (int64_t i = 0; i < kFp8GroupSize; ++i) {
    const double a = std::fabs(static_cast<double>(group[i]));
    if (std::isfinite(a)) amax = std::max(amax, a);
  }
  int code = 0;
  if (amax > 0.0) {
    // Smallest e with amax / 2^e <= 448, as an E8M0 code.
    int exp2 = 0;
    std::frexp(amax, &exp2);
    int e = exp2 - 9;
    while (std::ldexp(amax, -e) > 448.0) ++e;
    while (std::ldexp(amax, -(e - 1)) <= 448.0) --e;
    code = std::clamp(e + 127, 0, 254);
  }
  const int e = code - 127;
  for (int64_t i = 0; i < kFp8GroupSize; ++i) {
    codes[i] = f32_to_e4m3(static_cast<float>(std::ldexp(static_cast<double>(group[i]), -e)));
  }
  return static_cast<uint8_t>(code);
}

}  // namespace parly::mlxrt::kernels
