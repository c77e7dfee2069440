// The bridge's down projection with the feed-forward's activation inside it, and the whole
// feed-forward in one call: each result equals the separate products, Array::silu_multiply (and
// the add), and a bad matrix or input comes back as a value, reported once.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "array_test_support.h"
#include "lib/quantized_matrix.h"

namespace parly_mlx::array_tests {
namespace {

template <typename T>
Array raw_typed(const std::vector<T>& values, const std::vector<int32_t>& shape, mlx_dtype dtype) {
  return Array::from_raw(mlx_array_new_data(values.data(), shape.data(), static_cast<int>(shape.size()), dtype));
}

TEST_F(ArrayTest, SiluProductEqualsSiluMultiplyThenTheProduct) {
  // 4-bit affine, 2 rows of 16 columns, stored values 3 (low nibbles) and 5.
  QuantizedMatrix q{raw_typed<uint32_t>({0x53535353u, 0x53535353u, 0x35353535u, 0x35353535u}, {2, 2}, MLX_UINT32),
                    f32({0.25f, 0.5f, 1.5f, -0.75f}, {2, 2}), f32({-1, 0.5f, 2, 0.25f}, {2, 2}), 8, 4};
  const Array gate = f32({1,  -2,   3, 4, -5, 6, 7, 8, 0, 10, -11, 12, 13, 14, 15, 0.5f,
                          -1, 0.5f, 2, 3, -4, 5, 6, 7, 8, 9,  1,   1,  1,  1,  1,  -30},
                         {2, 16});
  const Array up = f32({0.5f, 2, -1, 1, 1, 3, 0.25f, -2,   1,    1,    1, 1, 4,  4, -4, 4,
                        2,    2, 2,  2, 1, 0, -1,    0.5f, 0.5f, 0.5f, 3, 3, -3, 3, 1,  1},
                       {2, 16});
  const Array bias = f32({0.125f, -3.0f}, {2});
  auto activated = gate.silu_multiply(up, cpu);
  ASSERT_TRUE(activated.has_value());
  auto plain = activated->quantized_matmul_q4_affine(q, true, cpu);
  ASSERT_TRUE(plain.has_value());
  auto fused = quantized_matmul_silu_q4_affine(gate, up, q, cpu);
  ASSERT_TRUE(fused.has_value()) << fused.error();
  EXPECT_EQ(read(*fused), read(*plain));
  auto fused_bias = quantized_matmul_silu_q4_affine(gate, up, q, cpu, &bias);
  ASSERT_TRUE(fused_bias.has_value()) << fused_bias.error();
  EXPECT_EQ(read(*fused_bias), read(plain->add(bias, cpu)));

  // MXFP8, 32 columns of 1.0 with scale 1: each output is the sum of the activations.
  const Mxfp8Matrix m{raw_typed<uint32_t>(std::vector<uint32_t>(8, 0x38383838u), {1, 8}, MLX_UINT32),
                      raw_typed<uint8_t>(std::vector<uint8_t>{127}, {1, 1}, MLX_UINT8), 32, 8};
  const Array g32 = f32(std::vector<float>(32, 2.0f), {1, 32});
  const Array u32 = f32(std::vector<float>(32, 0.5f), {1, 32});
  auto a32 = g32.silu_multiply(u32, cpu);
  ASSERT_TRUE(a32.has_value());
  auto fused8 = quantized_matmul_silu_mxfp8(g32, u32, m, cpu);
  ASSERT_TRUE(fused8.has_value()) << fused8.error();
  EXPECT_EQ(read(*fused8), read(*a32->quantized_matmul_mxfp8(m, true, cpu)));
  EXPECT_TRUE(errors.messages.empty());

  // A matrix the bridge refuses is not passed on; an input MLX refuses is its status, once.
  QuantizedMatrix bad = std::move(q);
  bad.bits = 8;
  EXPECT_EQ(quantized_matmul_silu_q4_affine(gate, up, bad, cpu).error(),
            MlxError::check("quantized_matmul_silu_q4_affine params"));
  EXPECT_TRUE(errors.messages.empty());
  auto wrong = quantized_matmul_silu_mxfp8(gate, up, m, cpu);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().context, "mlx_parly_quantized_matmul_silu");
  EXPECT_EQ(errors.messages.size(), 1u);
}

TEST_F(ArrayTest, FeedForwardEqualsTheSeparateCalls) {
  // 4-bit affine with groups of 32 (the fused form): gate and up 64 x 32, down 32 x 64.
  auto matrix = [&](int rows, int cols, uint32_t salt) {
    std::vector<uint32_t> words(static_cast<size_t>(rows * cols / 8));
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint32_t>(i * 2654435761u) ^ salt;
    std::vector<float> scales, biases;
    for (int i = 0; i < rows * cols / 32; ++i) {
      scales.push_back(0.01f * static_cast<float>(i % 7 + 1) * (i % 3 == 0 ? -1.0f : 1.0f));
      biases.push_back(-0.05f * static_cast<float>(i % 5));
    }
    return QuantizedMatrix{raw_typed(words, {rows, cols / 8}, MLX_UINT32), f32(scales, {rows, cols / 32}),
                           f32(biases, {rows, cols / 32}), 32, 4};
  };
  const QuantizedMatrix gate = matrix(64, 32, 1), up = matrix(64, 32, 2), down = matrix(32, 64, 3);
  std::vector<float> xs;
  for (int i = 0; i < 3 * 32; ++i) xs.push_back(0.25f * static_cast<float>(i % 11) - 1.0f);
  const Array x = f32(xs, {3, 32});
  std::vector<float> bs;
  for (int i = 0; i < 32; ++i) bs.push_back(0.5f - 0.03f * static_cast<float>(i));
  const Array bias = f32(bs, {32});

  auto g = x.quantized_matmul_q4_affine(gate, true, cpu);
  auto u = x.quantized_matmul_q4_affine(up, true, cpu);
  ASSERT_TRUE(g.has_value() && u.has_value());
  auto activated = g->silu_multiply(*u, cpu);
  ASSERT_TRUE(activated.has_value());
  auto plain = activated->quantized_matmul_q4_affine(down, true, cpu);
  ASSERT_TRUE(plain.has_value());
  auto fused = quantized_feed_forward_q4_affine(x, gate, up, down, cpu, &bias);
  ASSERT_TRUE(fused.has_value()) << fused.error();
  EXPECT_EQ(read(*fused), read(plain->add(bias, cpu)));
  EXPECT_TRUE(errors.messages.empty());

  // Matrices of different group sizes are refused before any call; an input MLX refuses is its
  // status, once.
  QuantizedMatrix other = matrix(32, 64, 3);
  other.group_size = 64;
  EXPECT_EQ(quantized_feed_forward_q4_affine(x, gate, up, other, cpu).error(),
            MlxError::check("quantized_feed_forward_q4_affine params"));
  EXPECT_TRUE(errors.messages.empty());
  auto wrong = quantized_feed_forward_q4_affine(f32(std::vector<float>(3 * 16, 1.0f), {3, 16}), gate, up, down, cpu);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().context, "mlx_parly_quantized_feed_forward");
  EXPECT_EQ(errors.messages.size(), 1u);
}

}  // namespace
}  // namespace parly_mlx::array_tests
