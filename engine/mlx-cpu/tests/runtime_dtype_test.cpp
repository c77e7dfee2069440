// Half-precision rounding, value conversion and the type promotion table of the runtime.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "runtime/dtype.h"

namespace parly::mlxrt {
namespace {

// Pins down the scalar rules that the runtime's kernels can build on: float32 to and from both
// half formats, conversion between element types, promotion of a pair of types, and the size and
// validity of type codes. The half formats are checked by bit pattern in both directions, first
// with chosen boundary values and then over all 16-bit patterns. The other tests compare tables or
// single calls with written-out results. The tests share no state and can run in any order.
struct HalfCase {
  float value;
  uint16_t f16;
  uint16_t bf16;
};

TEST(RuntimeDtype, HalvesRoundToNearestEven) {
  const float inf = std::numeric_limits<float>::infinity();
  // The bf16 column follows from the upper 16 bits of the float32 pattern. For 1 + 3 * 2^-8 that
  // pattern is 0x3F818000: the low half 0x8000 is a tie and 0x3F81 is odd, so the result is
  // 0x3F82. For 1 + 2^-8 it is 0x3F808000, and the even 0x3F80 stays.
  const HalfCase cases[] = {
      {0.0f, 0x0000, 0x0000},
      {-0.0f, 0x8000, 0x8000},
      {1.0f, 0x3C00, 0x3F80},
      {-2.0f, 0xC000, 0xC000},
      {65504.0f, 0x7BFF, 0x4780},  // bf16 rounds the low half 0xE000 up
      {65519.0f, 0x7BFF, 0x4780},  // below the half-way point to 65536 stays finite
      {65520.0f, 0x7C00, 0x4780},  // the tie goes to the even neighbour: infinity
      {inf, 0x7C00, 0x7F80},
      {-inf, 0xFC00, 0xFF80},
      {std::ldexp(1.0f, -24), 0x0001, 0x3380},                             // smallest half subnormal
      {std::ldexp(1.0f, -25), 0x0000, 0x3300},                             // exactly half of it: tie to even, zero
      {std::ldexp(3.0f, -25), 0x0002, 0x33C0},                             // 1.5 subnormal steps round up to 2
      {std::ldexp(1.0f, -14), 0x0400, 0x3880},                             // smallest half normal
      {std::ldexp(1023.0f, -24) + std::ldexp(1.0f, -25), 0x0400, 0x3880},  // carries into the normals
      {1.0f + std::ldexp(1.0f, -11), 0x3C00, 0x3F80},                      // f16 tie, even below
      {1.0f + std::ldexp(3.0f, -11), 0x3C02, 0x3F80},                      // f16 tie, even above
      {1.0f + std::ldexp(1.0f, -8), 0x3C04, 0x3F80},                       // bf16 tie, even below
      {1.0f + std::ldexp(3.0f, -8), 0x3C0C, 0x3F82},                       // bf16 tie, even above
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Comparing bits rather than floats keeps -0 apart from +0.
    EXPECT_EQ(f32_to_f16(c.value), c.f16);
    EXPECT_EQ(f32_to_bf16(c.value), c.bf16);
  }
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::numeric_limits<float>::quiet_NaN()))));
  // A NaN whose payload sits only in the low bits must not turn into infinity.
  const float low_nan = std::bit_cast<float>(0x7F800001u);
  // f16 keeps the top 10 of the 23 mantissa bits and bf16 the top 7, so cutting off the rest would
  // leave an empty mantissa, which means infinity.
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(low_nan))));
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(low_nan))));
}

TEST(RuntimeDtype, EveryHalfSurvivesTheRoundTrip) {
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 before reaching the limit
  // and the loop would not end.
  for (uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto h = static_cast<uint16_t>(bits);
    const float f = f16_to_f32(h);
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(f)))) << bits;
      continue;
    }
    // Every finite half is exact in float32, so the way back has nothing to round and must return
    // the same pattern, subnormals and both zeros included.
    EXPECT_EQ(f32_to_f16(f), h) << bits;
    const float b = bf16_to_f32(h);
    if (!std::isnan(b)) {
      EXPECT_EQ(f32_to_bf16(b), h) << bits;
    }
  }
}

TEST(RuntimeDtype, SubnormalHalvesDecodeExactly) {
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_to_f32(0x03FF), std::ldexp(1023.0f, -24));
  // A subnormal half is its mantissa times 2^-24; 0x8200 is the sign bit plus mantissa 0x200, or
  // 512.
  EXPECT_EQ(f16_to_f32(0x8200), -std::ldexp(512.0f, -24));
}

TEST(RuntimeDtype, ConversionsAreDefinedForEveryValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(convert<int32_t>(2.9f), 2);
  EXPECT_EQ(convert<int32_t>(-2.9f), -2);
  // A plain C++ cast of NaN or of an out-of-range float to an integer is undefined, so convert
  // gives 0 for NaN and the nearest limit for the rest.
  EXPECT_EQ(convert<int32_t>(nan), 0);
  EXPECT_EQ(convert<int32_t>(1e20f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(convert<int8_t>(-1e20f), std::numeric_limits<int8_t>::min());
  EXPECT_EQ(convert<uint8_t>(-3.0f), 0);
  // Conversion to bool tests for non-zero; going through an integer would truncate 0.5 to false.
  EXPECT_EQ(convert<bool>(0.5f), true);
  EXPECT_EQ(convert<bool>(0.0f), false);
  EXPECT_EQ(convert<float>(true), 1.0f);
  EXPECT_EQ(convert<float>(Complex64(2.0f, 3.0f)), 2.0f);
  EXPECT_EQ(convert<Complex64>(int32_t{4}), Complex64(4.0f, 0.0f));
  EXPECT_EQ(convert<Float16>(1.0f).bits, 0x3C00);
  EXPECT_EQ(convert<BFloat16>(Float16::from_bits(0x3C00)).bits, 0x3F80);
  // 0xC040 has the sign set, an exponent of 2^1 and a mantissa of 1.5, hence -3.
  EXPECT_EQ(convert<int32_t>(BFloat16::from_bits(0xC040)), -3);
}

struct PromotionCase {
  mlx_dtype a;
  mlx_dtype b;
  mlx_dtype expected;
};

TEST(RuntimeDtype, PromotionFollowsTheTypeLattice) {
  // Where neither type can hold the other, the result is a wider one: uint8 with int8 needs int16,
  // and f16 with bf16 needs float32. An integer paired with a half type keeps the half type,
  // however wide the integer.
  const PromotionCase cases[] = {
      {MLX_FLOAT16, MLX_BFLOAT16, MLX_FLOAT32}, {MLX_FLOAT16, MLX_FLOAT32, MLX_FLOAT32},
      {MLX_BFLOAT16, MLX_FLOAT32, MLX_FLOAT32}, {MLX_FLOAT32, MLX_FLOAT64, MLX_FLOAT64},
      {MLX_INT32, MLX_FLOAT16, MLX_FLOAT16},    {MLX_INT64, MLX_BFLOAT16, MLX_BFLOAT16},
      {MLX_UINT8, MLX_INT8, MLX_INT16},         {MLX_UINT16, MLX_INT16, MLX_INT32},
      {MLX_UINT32, MLX_INT32, MLX_INT64},       {MLX_UINT8, MLX_INT32, MLX_INT32},
      {MLX_UINT64, MLX_INT64, MLX_FLOAT32},     {MLX_UINT8, MLX_UINT32, MLX_UINT32},
      {MLX_INT8, MLX_INT64, MLX_INT64},         {MLX_BOOL, MLX_INT8, MLX_INT8},
      {MLX_BOOL, MLX_BOOL, MLX_BOOL},           {MLX_COMPLEX64, MLX_FLOAT64, MLX_COMPLEX64},
      {MLX_INT32, MLX_INT32, MLX_INT32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promote_types(c.a, c.b), c.expected) << dtype_name(c.a) << " with " << dtype_name(c.b);
    // The swapped call requires promotion to be symmetric, so operand order cannot change a result
    // type.
    EXPECT_EQ(promote_types(c.b, c.a), c.expected) << dtype_name(c.b) << " with " << dtype_name(c.a);
  }
  EXPECT_EQ(at_least_float(MLX_INT32), MLX_FLOAT32);
  EXPECT_EQ(at_least_float(MLX_FLOAT16), MLX_FLOAT16);
}

TEST(RuntimeDtype, SizesAndCodes) {
  const std::pair<mlx_dtype, size_t> sizes[] = {
      {MLX_BOOL, 1},    {MLX_UINT16, 2},  {MLX_UINT32, 4},   {MLX_INT64, 8},
      {MLX_FLOAT16, 2}, {MLX_FLOAT64, 8}, {MLX_BFLOAT16, 2}, {MLX_COMPLEX64, 8},
  };
  for (auto [d, n] : sizes) EXPECT_EQ(dtype_size(d), n) << dtype_name(d);
  // 13 is the highest valid code, so 14 is the first one past the end; it has size 0.
  EXPECT_EQ(dtype_size(static_cast<mlx_dtype>(14)), 0u);
  EXPECT_FALSE(is_valid_dtype(-1));
  EXPECT_FALSE(is_valid_dtype(14));
  EXPECT_TRUE(is_valid_dtype(13));
}

}  // namespace
}  // namespace parly::mlxrt
