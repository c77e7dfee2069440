// Element encodings the test-model generator writes: bfloat16, E4M3FN and E8M0 bytes, and the two
// quantised row layouts the engine reads (4-bit affine and MXFP8). Plain C++ on purpose: the
// generator must not depend on the tensor runtime whose kernels its models are used to test.
#pragma once

#include <cstdint>
#include <span>

namespace parly::common {

// float32 -> bfloat16 bits, rounding to nearest even; NaN stays a quiet NaN.
std::uint16_t bf16_from_f32(float value);
float f32_from_bf16(std::uint16_t bits);

// float -> E4M3FN byte (1 sign, 4 exponent bits with bias 7, 3 mantissa bits, no infinity),
// rounding to nearest even and saturating at +-448; NaN gives 0x7F.
std::uint8_t e4m3fn_from_f32(float value);
float f32_from_e4m3fn(std::uint8_t byte);

// E8M0 scale byte e stands for 2^(e - 127); 255 is NaN and never produced.
float f32_from_e8m0(std::uint8_t byte);

// One row of a 4-bit affine matrix (value = q x scale + bias). `row` has `packed.size() * 8`
// values and `scales`/`biases` one entry per group of `group_size` values (the caller sizes them).
// Packed word j holds the values 8j..8j+7, value 8j+k in bits 4k..4k+3. With `bf16_params` the
// scales and biases are rounded to bfloat16 before the nibbles are chosen, so the stored triple
// reproduces the row as closely as the file allows; the values returned are the ones to store.
//
// How each group's scale and bias are chosen: `MinMax` spans the group's least to greatest value;
// `LeastSquares` starts there and then refits scale and bias to the chosen levels by least squares
// (levels chosen again after each refit), keeping a refit only while it lowers the group's squared
// error, so it is never worse than `MinMax` and a group already on a 4-bit grid comes back as it was.
enum class Q4Fit { MinMax, LeastSquares };
void quantize_q4_affine_row(std::span<const float> row, std::size_t group_size, bool bf16_params,
                            std::span<std::uint32_t> packed, std::span<float> scales, std::span<float> biases,
                            Q4Fit fit = Q4Fit::MinMax);

// Dequantised value of element `k` of a 4-bit affine row.
float dequantize_q4_affine(std::span<const std::uint32_t> packed, std::span<const float> scales,
                           std::span<const float> biases, std::size_t group_size, std::size_t k);

// One row of an MXFP8 matrix: 32 values per E8M0 scale, byte k of the row (word k / 4, byte k % 4
// in little-endian order) is element k. The scale is the smallest power of two that keeps the
// group's largest magnitude within E4M3FN's range, so nothing saturates.
void quantize_mxfp8_row(std::span<const float> row, std::span<std::uint32_t> packed, std::span<std::uint8_t> scales);

float dequantize_mxfp8(std::span<const std::uint32_t> packed, std::span<const std::uint8_t> scales, std::size_t k);

}  // namespace parly::common
