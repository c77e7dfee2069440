// Element encodings of the generator, bit for bit: rounding ties, saturation, subnormals, and the
// packing order of the two quantised row layouts (the engine's kernels read exactly this order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/number_formats.h"

namespace parly::common {
namespace {

TEST(NumberFormatsTest, Bf16Rounding) {
  struct Case {
    float in;
    std::uint16_t bits;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3F80},
      {-2.0f, 0xC000},
      {1.00390625f, 0x3F80},  // exactly half an ulp above 1: ties to the even mantissa
      {1.01171875f, 0x3F82},  // half an ulp above an odd mantissa rounds up
      {1.0078125f, 0x3F81},   // representable
      {std::numeric_limits<float>::infinity(), 0x7F80},
      {3.4028235e38f, 0x7F80},  // rounds past the largest bf16 to infinity
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bf16_from_f32(c.in), c.bits) << c.in;
  }
  EXPECT_TRUE(std::isnan(f32_from_bf16(bf16_from_f32(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_EQ(f32_from_bf16(0x3F81), 1.0078125f);
}

TEST(NumberFormatsTest, E4m3fnEncoding) {
  struct Case {
    float in;
    std::uint8_t byte;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x00},          {-0.0f, 0x80},        {1.0f, 0x38},
      {-1.0f, 0xB8},         {448.0f, 0x7E},       {500.0f, 0x7E},  // saturates, never NaN
      {-1.0e9f, 0xFE},       {0.001953125f, 0x01},                  // smallest subnormal, 2^-9
      {0.0009765625f, 0x00},                                        // half of it: tie to even (zero)
      {0.0029296875f, 0x02},                                        // 1.5 x 2^-9: tie to even (2 x 2^-9)
      {1.0625f, 0x38},                                              // halfway between 1 and 1.125: even mantissa
      {1.1875f, 0x3A},                                              // halfway between 1.125 and 1.25: even mantissa
      {256.0f, 0x78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e4m3fn_from_f32(c.in), c.byte) << c.in;
  }
  EXPECT_EQ(e4m3fn_from_f32(std::numeric_limits<float>::quiet_NaN()), 0x7F);
  EXPECT_TRUE(std::isnan(f32_from_e4m3fn(0x7F)));
  EXPECT_TRUE(std::isnan(f32_from_e4m3fn(0xFF)));
  // Every finite code decodes and encodes back to itself.
  for (unsigned code = 0; code < 256; ++code) {
    if ((code & 0x7F) == 0x7F) continue;
    EXPECT_EQ(e4m3fn_from_f32(f32_from_e4m3fn(static_cast<std::uint8_t>(code))), code) << code;
  }
  EXPECT_EQ(f32_from_e8m0(127), 1.0f);
  EXPECT_EQ(f32_from_e8m0(120), 1.0f / 128.0f);
  EXPECT_TRUE(std::isnan(f32_from_e8m0(255)));
}

TEST(NumberFormatsTest, Q4PackingOrderAndRoundTrip) {
  // One group of 16 holding the levels 0..15 exactly: scale 1, bias -3.
  std::vector<float> row(16);
  for (int k = 0; k < 16; ++k) row[k] = static_cast<float>(k) - 3.0f;
  std::vector<std::uint32_t> packed(2);
  std::vector<float> scales(1), biases(1);
  quantize_q4_affine_row(row, 16, true, packed, scales, biases);
  EXPECT_EQ(scales[0], 1.0f);
  EXPECT_EQ(biases[0], -3.0f);
  EXPECT_EQ(packed[0], 0x76543210u);  // element 0 in the low nibble
  EXPECT_EQ(packed[1], 0xFEDCBA98u);
  for (std::size_t k = 0; k < row.size(); ++k) {
    EXPECT_EQ(dequantize_q4_affine(packed, scales, biases, 16, k), row[k]);
  }

  // A constant group keeps its value; a random row stays within half a step of each group.
  std::vector<float> wide(128);
  for (std::size_t k = 0; k < wide.size(); ++k) {
    wide[k] = k < 64 ? 0.25f : std::sin(static_cast<float>(k) * 0.7f);
  }
  packed.assign(16, 0);
  scales.assign(2, 0);
  biases.assign(2, 0);
  quantize_q4_affine_row(wide, 64, true, packed, scales, biases);
  EXPECT_EQ(scales[0], 0.0f);
  for (std::size_t k = 0; k < wide.size(); ++k) {
    const float step = scales[k / 64];
    EXPECT_NEAR(dequantize_q4_affine(packed, scales, biases, 64, k), wide[k], step * 0.5f + 1e-2f) << k;
  }
  for (float s : scales) EXPECT_EQ(f32_from_bf16(bf16_from_f32(s)), s);  // stored exactly
}

TEST(NumberFormatsTest, Q4LeastSquaresFitNeverWorseAndKeepsAGrid) {
  const auto squared_error = [](const std::vector<float>& row, const std::vector<std::uint32_t>& packed,
                                const std::vector<float>& scales, const std::vector<float>& biases) {
    double err = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const double d = dequantize_q4_affine(packed, scales, biases, 64, k) - row[k];
      err += d * d;
    }
    return err;
  };
  // Rows with an outlier, smooth rows and noise: the refit lowers the error of most groups, never raises one.
  std::vector<float> row(64 * 32);
  std::uint32_t state = 7;
  for (std::size_t k = 0; k < row.size(); ++k) {
    state = state * 1664525u + 1013904223u;
    row[k] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) + (k % 64 == 5 ? 3.0f : 0.0f);
  }
  std::vector<std::uint32_t> packed(row.size() / 8), lsq_packed(row.size() / 8);
  std::vector<float> scales(32), biases(32), lsq_scales(32), lsq_biases(32);
  quantize_q4_affine_row(row, 64, true, packed, scales, biases, Q4Fit::MinMax);
  quantize_q4_affine_row(row, 64, true, lsq_packed, lsq_scales, lsq_biases, Q4Fit::LeastSquares);
  EXPECT_LT(squared_error(row, lsq_packed, lsq_scales, lsq_biases), squared_error(row, packed, scales, biases));
  for (std::size_t g = 0; g < 32; ++g) {
    const std::vector<float> one(row.begin() + static_cast<std::ptrdiff_t>(g * 64),
                                 row.begin() + static_cast<std::ptrdiff_t>(g * 64 + 64));
    std::vector<std::uint32_t> p(8), q(8);
    std::vector<float> s(1), b(1), s2(1), b2(1);
    quantize_q4_affine_row(one, 64, true, p, s, b, Q4Fit::MinMax);
    quantize_q4_affine_row(one, 64, true, q, s2, b2, Q4Fit::LeastSquares);
    EXPECT_LE(squared_error(one, q, s2, b2), squared_error(one, p, s, b)) << g;
  }
  // Values already on a 4-bit grid (a dequantised model) come back as they were.
  std::vector<float> grid(row.size());
  for (std::size_t k = 0; k < row.size(); ++k)
    grid[k] = dequantize_q4_affine(lsq_packed, lsq_scales, lsq_biases, 64, k);
  std::vector<std::uint32_t> again(row.size() / 8);
  std::vector<float> again_scales(32), again_biases(32);
  quantize_q4_affine_row(grid, 64, true, again, again_scales, again_biases, Q4Fit::LeastSquares);
  for (std::size_t k = 0; k < grid.size(); ++k) {
    ASSERT_EQ(dequantize_q4_affine(again, again_scales, again_biases, 64, k), grid[k]) << k;
  }
}

TEST(NumberFormatsTest, Mxfp8PackingAndScale) {
  std::vector<float> row(64);
  for (std::size_t k = 0; k < 32; ++k) row[k] = static_cast<float>(k);  // largest 31
  for (std::size_t k = 32; k < 64; ++k) row[k] = k == 40 ? -0.5f : 0.0f;
  std::vector<std::uint32_t> packed(16);
  std::vector<std::uint8_t> scales(2);
  quantize_mxfp8_row(row, packed, scales);
  // The smallest power of two that keeps 31 within 448 after division: 2^-3 (31 x 8 = 248).
  EXPECT_EQ(f32_from_e8m0(scales[0]), 0.125f);
  EXPECT_EQ(f32_from_e8m0(scales[1]), 1.0f / 512.0f);
  EXPECT_EQ(packed[0] & 0xFFu, e4m3fn_from_f32(0.0f));  // byte 0 is element 0
  EXPECT_EQ((packed[0] >> 8) & 0xFFu, e4m3fn_from_f32(8.0f));
  EXPECT_EQ((packed[0] >> 24) & 0xFFu, e4m3fn_from_f32(24.0f));
  for (std::size_t k = 0; k < 64; ++k) {
    // Three mantissa bits: within half a step, 1/16 of the value.
    EXPECT_NEAR(dequantize_mxfp8(packed, scales, k), row[k], std::fabs(row[k]) / 16.0f) << k;
  }
  EXPECT_EQ(dequantize_mxfp8(packed, scales, 40), -0.5f);

  // Large magnitudes get a scale that keeps them below 448 instead of saturating.
  std::vector<float> big(32, 0.0f);
  big[3] = 3000.0f;
  big[4] = -1.0f;
  packed.assign(8, 0);
  scales.assign(1, 0);
  quantize_mxfp8_row(big, packed, scales);
  EXPECT_EQ(f32_from_e8m0(scales[0]), 8.0f);
  EXPECT_NEAR(dequantize_mxfp8(packed, scales, 3), 3000.0f, 3000.0f / 16.0f);
  EXPECT_EQ(dequantize_mxfp8(packed, scales, 4), -1.0f);
}

}  // namespace
}  // namespace parly::common
