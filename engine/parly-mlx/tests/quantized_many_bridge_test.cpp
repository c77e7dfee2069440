// The bridge's call for several quantised products over one input: its results equal the
// one-matrix calls, and the checks it makes before calling MLX (an empty list, matrices that
// disagree on group size) come back as values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "array_test_support.h"
#include "lib/quantized_matrix.h"

namespace parly_mlx::array_tests {
namespace {

template <typename T>
Array raw_typed(const std::vector<T>& values, const std::vector<int32_t>& shape, mlx_dtype dtype) {
  return Array::from_raw(mlx_array_new_data(values.data(), shape.data(), static_cast<int>(shape.size()), dtype));
}

TEST_F(ArrayTest, ManyProductsEqualOneCallEach) {
  // 4-bit affine, 16 columns: every stored value 3; scales and biases set each matrix apart.
  auto q4 = [&](float scale, float bias, int32_t group) {
    const int32_t groups = 16 / group;
    return QuantizedMatrix{raw_typed<uint32_t>({0x33333333u, 0x33333333u}, {1, 2}, MLX_UINT32),
                           f32(std::vector<float>(groups, scale), {1, groups}),
                           f32(std::vector<float>(groups, bias), {1, groups}), group, 4};
  };
  const QuantizedMatrix a = q4(2, -1, 8), b = q4(1, 0.5f, 8), other_group = q4(1, 0, 16);
  const Array x = f32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 16});
  const std::vector<std::reference_wrapper<const QuantizedMatrix>> both = {a, b};
  auto many = quantized_matmul_many_q4_affine(x, both, cpu);
  ASSERT_TRUE(many.has_value()) << many.error();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(read((*many)[0]), read(x.quantized_matmul_q4_affine(a, true, cpu)));
  EXPECT_EQ(read((*many)[1]), read(x.quantized_matmul_q4_affine(b, true, cpu)));

  // MXFP8, 32 columns: byte 0x38 is 1.0, scale bytes 127 and 128 are 1 and 2.
  auto mx = [&](uint8_t scale) {
    return Mxfp8Matrix{raw_typed<uint32_t>(std::vector<uint32_t>(8, 0x38383838u), {1, 8}, MLX_UINT32),
                       raw_typed<uint8_t>(std::vector<uint8_t>{scale}, {1, 1}, MLX_UINT8), 32, 8};
  };
  const Mxfp8Matrix m1 = mx(127), m2 = mx(128);
  const Array ones32 = f32(std::vector<float>(32, 1.0f), {1, 32});
  const std::vector<std::reference_wrapper<const Mxfp8Matrix>> pair = {m1, m2};
  auto many8 = quantized_matmul_many_mxfp8(ones32, pair, cpu);
  ASSERT_TRUE(many8.has_value()) << many8.error();
  EXPECT_EQ(read((*many8)[0]), std::vector<float>{32.0f});
  EXPECT_EQ(read((*many8)[1]), std::vector<float>{64.0f});
  EXPECT_TRUE(errors.messages.empty());

  const std::vector<std::reference_wrapper<const QuantizedMatrix>> mixed = {a, other_group};
  EXPECT_EQ(quantized_matmul_many_q4_affine(x, mixed, cpu).error(),
            MlxError::check("quantized_matmul_many_q4_affine params"));
  EXPECT_EQ(quantized_matmul_many_q4_affine(x, {}, cpu).error(),
            MlxError::check("quantized_matmul_many_q4_affine weights"));
  EXPECT_EQ(quantized_matmul_many_mxfp8(ones32, {}, cpu).error(),
            MlxError::check("quantized_matmul_many_mxfp8 weights"));
  // A failure inside MLX (an input of the wrong width) is its status, reported once.
  const std::vector<std::reference_wrapper<const Mxfp8Matrix>> one = {m1};
  auto wrong = quantized_matmul_many_mxfp8(x, one, cpu);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().context, "mlx_parly_quantized_matmul_many");
  EXPECT_EQ(errors.messages.size(), 1u);
}

}  // namespace
}  // namespace parly_mlx::array_tests
