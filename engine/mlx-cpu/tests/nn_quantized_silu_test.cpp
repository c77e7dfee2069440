// The down projection of a gated feed-forward with its activation taken inside the product
// (mlx_parly_quantized_matmul_silu): every result must be bit for bit silu_multiply followed by
// the product (and the addend's add), on every kernel path, and a bad call must write nothing.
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

class QuantizedSilu : public rt_test::RuntimeTest {
 protected:
  // mlx_quantize of a random [rows, k] matrix stored in `dtype`: weight, scales (, biases).
  std::vector<Arr> quantized(int rows, int k, mlx_dtype dtype, const char* mode, int group, uint32_t seed) {
    std::vector<Arr> arrays = rt_test::quantized_random(rows, k, dtype, mode, group, seed, stream_);
    if (arrays.size() < 3) arrays.emplace_back();  // mxfp8: an empty biases handle
    return arrays;
  }

  // silu_multiply, the product, then mlx_add of the addend: what the fused call must reproduce.
  Arr separately(const Arr& gate, const Arr& up, const std::vector<Arr>& q, const Arr* addend, bool transpose,
                 int group, const char* mode) {
    Arr activated, product;
    EXPECT_EQ(mlx_parly_silu_multiply(activated.out(), gate.get(), up.get(), stream_.get()), 0) << last_error();
    EXPECT_EQ(mlx_quantized_matmul(product.out(), activated.get(), q[0].get(), q[1].get(), q[2].get(), transpose,
                                   is_affine(mode) ? opt_int(group) : kNone, kNone, mode, stream_.get()),
              0)
        << last_error();
    if (!addend) return product;
    Arr sum;
    EXPECT_EQ(mlx_add(sum.out(), product.get(), addend->get(), stream_.get()), 0) << last_error();
    return sum;
  }

  int fused(mlx_array* res, const Arr& gate, const Arr& up, const std::vector<Arr>& q, mlx_array addend, bool transpose,
            int group, const char* mode) {
    return mlx_parly_quantized_matmul_silu(res, gate.get(), up.get(), q[0].get(), q[1].get(), q[2].get(), addend,
                                           transpose, is_affine(mode) ? opt_int(group) : kNone, kNone, mode,
                                           stream_.get());
  }
};

struct SiluCase {
  const char* name;
  const char* mode;
  int group;             // affine group size (16 takes the general, dequantising path)
  mlx_dtype scale_type;  // affine: the scales' type
  mlx_dtype input_type;  // of gate and up; not float32 goes the two-call way
  int rows_of_x;         // 1 (matrix-vector), a few, many
  int k;                 // > 1536 with >= 16 rows takes the chunked 4-bit path
  int rows;              // of the matrix
  bool addend;
  bool broadcast_up = false;  // up is [1, k]: not fusable, broadcast by silu_multiply
  bool transpose = true;
};

TEST_F(QuantizedSilu, EqualsSiluMultiplyThenTheProduct) {
  const SiluCase cases[] = {
      {"q4 one row", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 1, 256, 72, false},
      {"q4 one row, addend", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 1, 256, 72, true},
      {"q4 one row, float32 scales, wide", "affine", 64, MLX_FLOAT32, MLX_FLOAT32, 1, 3072, 40, false},
      {"q4 few rows", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 5, 256, 40, false},
      {"q4 few rows, addend", "affine", 64, MLX_FLOAT32, MLX_FLOAT32, 5, 256, 40, true},
      {"q4 chunked", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 20, 2048, 36, false},
      {"q4 chunked, addend", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 20, 2048, 36, true},
      {"q4 general path, one row", "affine", 16, MLX_FLOAT32, MLX_FLOAT32, 1, 256, 40, true},
      {"q4 general path, rows", "affine", 16, MLX_FLOAT32, MLX_FLOAT32, 6, 256, 40, false},
      {"mxfp8 one row", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 1, 256, 72, false},
      {"mxfp8 one row, addend", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 1, 256, 72, true},
      {"mxfp8 few rows, addend", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 5, 256, 40, true},
      {"mxfp8 many rows", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 20, 2048, 36, false},
      // not fusable: the two calls as they are
      {"q4 bfloat16 operands", "affine", 64, MLX_BFLOAT16, MLX_BFLOAT16, 3, 256, 40, true},
      {"mxfp8 bfloat16 operands", "mxfp8", 32, MLX_FLOAT32, MLX_BFLOAT16, 1, 256, 40, false},
      {"q4 broadcast up", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 4, 256, 40, true, true},
      {"mxfp8 broadcast up", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 4, 256, 40, false, true},
      {"q4 untransposed", "affine", 64, MLX_FLOAT32, MLX_FLOAT32, 3, 128, 128, true, false, false},
  };
  for (const SiluCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Arr> q = quantized(c.rows, c.k, c.scale_type, c.mode, c.group, 11);
    const int width = c.transpose ? c.k : c.rows;
    const int out_width = c.transpose ? c.rows : c.k;
    // Gates wide enough that the sigmoid saturates somewhere, and an exact zero or two.
    std::vector<float> g = normal_values(static_cast<size_t>(c.rows_of_x) * width, 3, 6.0f);
    g[0] = 0.0f;
    if (g.size() > 5) g[5] = -0.0f;
    Arr gate = typed(g, {c.rows_of_x, width}, c.input_type);
    const int up_rows = c.broadcast_up ? 1 : c.rows_of_x;
    Arr up = typed(normal_values(static_cast<size_t>(up_rows) * width, 4), {up_rows, width}, c.input_type);
    Arr addend = c.addend ? f32(normal_values(out_width, 5, 4.0f), {out_width}) : Arr();
    Arr got;
    ASSERT_EQ(fused(got.out(), gate, up, q, addend.get(), c.transpose, c.group, c.mode), 0) << last_error();
    Arr want = separately(gate, up, q, c.addend ? &addend : nullptr, c.transpose, c.group, c.mode);
    EXPECT_EQ(got.shape(), want.shape());
    ASSERT_EQ(got.dtype(), want.dtype());
    if (got.dtype() == MLX_FLOAT32)
      EXPECT_EQ(f32_bits(got), f32_bits(want));
    else
      EXPECT_EQ(values(got), values(want));
  }
}

// A product of one row stays bit for bit the same row of a product of many, with the activation
// inside: a prefill of T rows must equal T one-row steps.
TEST_F(QuantizedSilu, RowsOfOneCallEqualOneRowCalls) {
  for (const char* mode : {"affine", "mxfp8"}) {
    SCOPED_TRACE(mode);
    const int m = 18, k = 2048, rows = 24;
    const std::vector<Arr> q = quantized(rows, k, MLX_BFLOAT16, mode, 64, 9);
    const std::vector<float> g = normal_values(static_cast<size_t>(m) * k, 6, 3.0f);
    const std::vector<float> u = normal_values(static_cast<size_t>(m) * k, 7);
    Arr all;
    ASSERT_EQ(fused(all.out(), f32(g, {m, k}), f32(u, {m, k}), q, mlx_array{nullptr}, true, 64, mode), 0)
        << last_error();
    const std::vector<uint32_t> all_bits = f32_bits(all);
    ASSERT_EQ(all_bits.size(), static_cast<size_t>(m * rows));
    for (int i = 0; i < m; ++i) {
      const std::vector<float> gi(g.begin() + i * k, g.begin() + (i + 1) * k);
      const std::vector<float> ui(u.begin() + i * k, u.begin() + (i + 1) * k);
      Arr one;
      ASSERT_EQ(fused(one.out(), f32(gi, {1, k}), f32(ui, {1, k}), q, mlx_array{nullptr}, true, 64, mode), 0)
          << last_error();
      const std::vector<uint32_t> want(all_bits.begin() + i * rows, all_bits.begin() + (i + 1) * rows);
      EXPECT_EQ(f32_bits(one), want) << "row " << i;
    }
  }
}

TEST_F(QuantizedSilu, BadCallsWriteNothing) {
  const std::vector<Arr> q = quantized(32, 256, MLX_FLOAT32, "affine", 64, 1);
  Arr gate = f32(normal_values(2 * 256, 2), {2, 256});
  Arr up = f32(normal_values(2 * 256, 3), {2, 256});
  Arr narrow_gate = f32(normal_values(2 * 128, 2), {2, 128});
  Arr narrow_up = f32(normal_values(2 * 128, 3), {2, 128});
  Arr other_up = f32(normal_values(3 * 256, 3), {3, 256});
  Arr bf16_narrow_gate = typed(normal_values(2 * 128, 2), {2, 128}, MLX_BFLOAT16);
  Arr bf16_narrow_up = typed(normal_values(2 * 128, 3), {2, 128}, MLX_BFLOAT16);
  Arr short_addend = f32(normal_values(16, 5), {16});
  struct Case {
    const char* name;
    const Arr* gate;
    const Arr* up;
    mlx_array addend;
    const char* mode;
    const char* message_part;
  };
  const Case cases[] = {
      {"input width against the matrix", &narrow_gate, &narrow_up, mlx_array{nullptr}, "affine",
       "does not match the expanded quantized weight"},
      {"same, not fusable", &bf16_narrow_gate, &bf16_narrow_up, mlx_array{nullptr}, "affine",
       "does not match the expanded quantized weight"},
      {"addend length", &gate, &up, short_addend.get(), "affine", "1-dimensional with 32 values"},
      {"shapes that do not broadcast", &gate, &other_up, mlx_array{nullptr}, "affine", ""},
      {"unknown mode", &gate, &up, mlx_array{nullptr}, "nf4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    Arr held = f32({1.0f}, {1});
    mlx_array res = held.get();
    EXPECT_NE(mlx_parly_quantized_matmul_silu(&res, c.gate->get(), c.up->get(), q[0].get(), q[1].get(), q[2].get(),
                                              c.addend, true, kNone, kNone, c.mode, stream_.get()),
              0);
    EXPECT_FALSE(last_error().empty());
    EXPECT_NE(last_error().find(c.message_part), std::string::npos) << last_error();
    EXPECT_EQ(res.ctx, held.get().ctx);
    EXPECT_EQ(values(held), (std::vector<double>{1.0}));
  }
}

}  // namespace
