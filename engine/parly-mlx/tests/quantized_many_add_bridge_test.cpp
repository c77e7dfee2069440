// The bridge's products with a bias added inside them: each result equals the product followed
// by Array::add, a null entry means no bias, and a list of the wrong length or an addend MLX
// refuses comes back as a value.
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

TEST_F(ArrayTest, AddendsEqualTheProductFollowedByAnAdd) {
  // 4-bit affine, 2 rows of 16 columns, every stored value 3.
  auto q4 = [&](float scale, float bias) {
    return QuantizedMatrix{
        raw_typed<uint32_t>({0x33333333u, 0x33333333u, 0x33333333u, 0x33333333u}, {2, 2}, MLX_UINT32),
        f32({scale, scale, scale, -scale}, {2, 2}), f32({bias, bias, bias, bias}, {2, 2}), 8, 4};
  };
  const QuantizedMatrix a = q4(0.25f, -1), b = q4(1.5f, 0.5f);
  const Array x =
      f32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -1, 0.5f, 2, 3, -4, 5, 6, 7, 8, 9, 1, 1, 1, 1, 1, 1},
          {2, 16});
  const Array bias_a = f32({0.125f, -3.0f}, {2});
  const std::vector<std::reference_wrapper<const QuantizedMatrix>> both = {a, b};
  const Array* addends[] = {&bias_a, nullptr};
  auto many = quantized_matmul_many_q4_affine(x, both, cpu, addends);
  ASSERT_TRUE(many.has_value()) << many.error();
  auto plain_a = x.quantized_matmul_q4_affine(a, true, cpu);
  ASSERT_TRUE(plain_a.has_value());
  EXPECT_EQ(read((*many)[0]), read(plain_a->add(bias_a, cpu)));
  EXPECT_EQ(read((*many)[1]), read(x.quantized_matmul_q4_affine(b, true, cpu)));

  // MXFP8, 32 columns of 1.0 with scale 1: each output is 32, plus its bias.
  const Mxfp8Matrix m{raw_typed<uint32_t>(std::vector<uint32_t>(8, 0x38383838u), {1, 8}, MLX_UINT32),
                      raw_typed<uint8_t>(std::vector<uint8_t>{127}, {1, 1}, MLX_UINT8), 32, 8};
  const Array ones32 = f32(std::vector<float>(64, 1.0f), {2, 32});
  const Array bias_m = f32({0.5f}, {1});
  const std::vector<std::reference_wrapper<const Mxfp8Matrix>> one = {m};
  const Array* one_addend[] = {&bias_m};
  auto many8 = quantized_matmul_many_mxfp8(ones32, one, cpu, one_addend);
  ASSERT_TRUE(many8.has_value()) << many8.error();
  EXPECT_EQ(read((*many8)[0]), (std::vector<float>{32.5f, 32.5f}));
  EXPECT_TRUE(errors.messages.empty());

  // One addend for two matrices: refused before MLX is called.
  const Array* too_few[] = {&bias_a};
  EXPECT_EQ(quantized_matmul_many_q4_affine(x, both, cpu, too_few).error(),
            MlxError::check("quantized_matmul_many addends"));
  EXPECT_TRUE(errors.messages.empty());
  // An addend of the wrong width: MLX's status, reported once.
  const Array* wrong_width[] = {&bias_m, nullptr};
  auto wrong = quantized_matmul_many_q4_affine(x, both, cpu, wrong_width);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().context, "mlx_parly_quantized_matmul_many_add");
  EXPECT_EQ(errors.messages.size(), 1u);
}

}  // namespace
}  // namespace parly_mlx::array_tests
