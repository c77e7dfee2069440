// The gated feed-forward in one call (mlx_parly_quantized_feed_forward): every result must be bit
// for bit the gate and up products, silu_multiply and the down projection (and the addend's add)
// as separate calls, whether the call takes the fused form or runs as those calls, and a bad call
// must write nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx/c/parly/quantized_many.h"
#include "mlx/c/parly/silu_multiply.h"
#include "quantized_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using rt_test::f32;
using rt_test::f32_bits;
using rt_test::is_affine;
using rt_test::normal_values;
using rt_test::opt_int;
using rt_test::typed;
using rt_test::values;
constexpr mlx_optional_int kNone = rt_test::kNoInt;

class QuantizedFeedForward : public rt_test::RuntimeTest {
 protected:
  // Each matrix as weight, scales, biases (an empty handle for mxfp8).
  struct Matrices {
    // These are references, so the three vectors must outlive the struct; passing temporaries
    // would leave them dangling.
    const std::vector<Arr>& gate;
    const std::vector<Arr>& up;
    const std::vector<Arr>& down;
  };

  // Pads the result to three entries so that q[2] can be read in either mode. The helpers below
  // index it without looking at the mode and depend on this.
  std::vector<Arr> quantized(int rows, int k, mlx_dtype dtype, const char* mode, int group, uint32_t seed) {
    std::vector<Arr> arrays = rt_test::quantized_random(rows, k, dtype, mode, group, seed, stream_);
    if (arrays.size() < 3) arrays.emplace_back();
    return arrays;
  }

  // Only affine calls state a group size. For mxfp8 it stays unset, and the 32 in the case table
  // serves just to make the matrices.
  mlx_optional_int group_of(const char* mode, int group) { return is_affine(mode) ? opt_int(group) : kNone; }

  // The separate calls the fused one stands for.
  Arr separately(const Arr& x, const Matrices& w, const Arr* addend, int group, const char* mode) {
    Arr gate, up, activated, down;
    // Multiplies by the transposed matrix, so a [rows, k] weight takes inputs of width k to
    // outputs of width rows. The checks are EXPECT ones because the enclosing function returns a
    // value, and gtest's ASSERT macros work only in functions returning void.
    auto product = [&](Arr& out, const Arr& in, const std::vector<Arr>& q) {
      EXPECT_EQ(mlx_quantized_matmul(out.out(), in.get(), q[0].get(), q[1].get(), q[2].get(), true,
                                     group_of(mode, group), kNone, mode, stream_.get()),
                0)
          << last_error();
    };
    product(gate, x, w.gate);
    product(up, x, w.up);
    // Gate and up are not interchangeable: the SiLU is applied to the first argument alone, and
    // the second multiplies the outcome.
    EXPECT_EQ(mlx_parly_silu_multiply(activated.out(), gate.get(), up.get(), stream_.get()), 0) << last_error();
    product(down, activated, w.down);
    if (!addend) return down;
    Arr sum;
    EXPECT_EQ(mlx_add(sum.out(), down.get(), addend->get(), stream_.get()), 0) << last_error();
    return sum;
  }

  // Returns the status instead of checking it, so the same helper serves calls meant to succeed
  // and calls meant to fail. The three handle lists run in parallel, in the order gate, up, down.
  int fused(mlx_array* res, const Arr& x, const Matrices& w, mlx_array addend, int group, const char* mode) {
    const mlx_array ws[] = {w.gate[0].get(), w.up[0].get(), w.down[0].get()};
    const mlx_array ss[] = {w.gate[1].get(), w.up[1].get(), w.down[1].get()};
    const mlx_array bs[] = {w.gate[2].get(), w.up[2].get(), w.down[2].get()};
    return mlx_parly_quantized_feed_forward(res, x.get(), ws, ss, bs, addend, group_of(mode, group), kNone, mode,
                                            stream_.get());
  }
};

TEST_F(QuantizedFeedForward, EqualsTheSeparateCalls) {
  // Here k is the input width, hidden the height of gate and up and therefore the input width of
  // down, and out the width of the result. In the three-row case x is [3, 128], gate and up give
  // [3, 256], and down gives [3, 64].
  struct Case {
    const char* name;
    const char* mode;
    int group;
    mlx_dtype scale_type;
    mlx_dtype input_type;
    int rows_of_x, k, hidden, out;
    bool addend;
  };
  const Case cases[] = {
      {"q4 streaming chunk, addend", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 8, 256, 512, 128, true},
      {"q4 few rows, float32 scales", "affine", 64, MLX_FLOAT32, MLX_FLOAT32, 3, 128, 256, 64, false},
      {"q4 one row", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 1, 256, 256, 64, true},
      {"q4 many rows", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 80, 1280, 256, 64, true},
      {"q4 float16 scales", "affine", 64, MLX_FLOAT16, MLX_FLOAT32, 4, 128, 256, 64, true},
      {"q4 general path", "affine", 16, MLX_FLOAT32, MLX_FLOAT32, 4, 128, 128, 64, true},
      // not fused: the separate calls as they are
      {"q4 bfloat16 input", "affine", 64, MLX_BFLOAT16, MLX_BFLOAT16, 3, 128, 256, 64, true},
      {"mxfp8 rows, addend", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 5, 256, 256, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Different seeds give gate and up different contents, so swapping them inside the fused call
    // would change the result.
    const std::vector<Arr> gate = quantized(c.hidden, c.k, c.scale_type, c.mode, c.group, 21);
    const std::vector<Arr> up = quantized(c.hidden, c.k, c.scale_type, c.mode, c.group, 22);
    const std::vector<Arr> down = quantized(c.out, c.hidden, c.scale_type, c.mode, c.group, 23);
    const Matrices w{gate, up, down};
    Arr x = typed(normal_values(static_cast<size_t>(c.rows_of_x) * c.k, 3, 2.0f), {c.rows_of_x, c.k}, c.input_type);
    // The addend has one value per output column and is added to every row. An empty Arr supplies
    // the handle that means no addend.
    Arr addend = c.addend ? f32(normal_values(c.out, 5, 4.0f), {c.out}) : Arr();
    Arr got;
    ASSERT_EQ(fused(got.out(), x, w, addend.get(), c.group, c.mode), 0) << last_error();
    Arr want = separately(x, w, c.addend ? &addend : nullptr, c.group, c.mode);
    EXPECT_EQ(got.shape(), want.shape());
    // This stops the test on a mismatch, because the type decides which comparison follows.
    ASSERT_EQ(got.dtype(), want.dtype());
    // For float32 the bit patterns are compared, which is stricter than comparing numbers: 0.0 and
    // -0.0 are equal as numbers but differ in their sign bit.
    if (got.dtype() == MLX_FLOAT32)
      EXPECT_EQ(f32_bits(got), f32_bits(want));
    else
      EXPECT_EQ(values(got), values(want));
  }
}

TEST_F(QuantizedFeedForward, BadCallsWriteNothing) {
  // The valid set takes width 128 to hidden width 64 and then to 32 outputs. The two variants each
  // break one link: wide_down expects 128 hidden values instead of 64, and short_up yields 32
  // columns beside the gate's 64.
  const std::vector<Arr> gate = quantized(64, 128, MLX_FLOAT32, "affine", 64, 1);
  const std::vector<Arr> up = quantized(64, 128, MLX_FLOAT32, "affine", 64, 2);
  const std::vector<Arr> down = quantized(32, 64, MLX_FLOAT32, "affine", 64, 3);
  const std::vector<Arr> wide_down = quantized(32, 128, MLX_FLOAT32, "affine", 64, 4);
  const std::vector<Arr> short_up = quantized(32, 128, MLX_FLOAT32, "affine", 64, 5);
  const Matrices w{gate, up, down};
  const Matrices narrow_down{gate, up, wide_down};
  const Matrices uneven{gate, short_up, down};
  Arr x = f32(normal_values(2 * 128, 2), {2, 128});
  Arr narrow_x = f32(normal_values(2 * 64, 2), {2, 64});
  // 16 values cannot match the 32 outputs of the down projection.
  Arr short_addend = f32(normal_values(16, 5), {16});
  struct Case {
    const char* name;
    const Arr* x;
    const Matrices* w;
    mlx_array addend;
    const char* mode;
    const char* message_part;
  };
  const Case cases[] = {
      {"input width against the gate", &narrow_x, &w, mlx_array{nullptr}, "affine",
       "does not match the expanded quantized weight"},
      {"down projection against the hidden width", &x, &narrow_down, mlx_array{nullptr}, "affine",
       "does not match the expanded quantized weight"},
      {"gate and up of different heights", &x, &uneven, mlx_array{nullptr}, "affine", ""},
      {"addend length", &x, &w, short_addend.get(), "affine", "1-dimensional with 32 values"},
      {"unknown mode", &x, &w, mlx_array{nullptr}, "nf4", "Invalid quantization mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // The result handle starts out pointing at a live array, so an early write by the failing call
    // can be seen.
    Arr held = f32({1.0f}, {1});
    mlx_array res = held.get();
    EXPECT_NE(fused(&res, *c.x, *c.w, c.addend, 64, c.mode), 0);
    EXPECT_FALSE(last_error().empty());
    EXPECT_NE(last_error().find(c.message_part), std::string::npos) << last_error();
    // Two separate checks: the handle still points at the same array, and that array still holds
    // its value.
    EXPECT_EQ(res.ctx, held.get().ctx);
    EXPECT_EQ(values(held), (std::vector<double>{1.0}));
  }
}

}  // namespace
