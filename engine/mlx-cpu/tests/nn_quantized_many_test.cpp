// The C entry for several quantised products over one input: results identical to one
// mlx_quantized_matmul call per matrix (values, types and shapes), and every refusal made before
// any result is written, with mlx_quantized_matmul's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx/c/parly/quantized_many.h"
#include "quantized_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using rt_test::f32;
using rt_test::typed;
using rt_test::values;

// Each run quantises seeded random matrices, gathers their weight, scale and bias handles into
// parallel lists, and passes the lists with one shared input to the many-product call. The
// comparison test then repeats each product alone and checks that the two agree. The refusal test
// makes one entry of a list unfit and looks at the reported error and at the arrays already held
// in the result slots. The handle lists are filled from Arr objects, which therefore stay in scope
// until the calls are done.
constexpr mlx_optional_int kNone = rt_test::kNoInt;
using rt_test::normal_values;
using rt_test::opt_int;

class QuantizedMany : public rt_test::RuntimeTest {
 protected:
  // mlx_quantize of a random [rows, k] matrix in `dtype`.
  std::vector<Arr> quantized(int rows, int k, mlx_dtype dtype, const char* mode, uint32_t seed) {
    // 64 is the group size, which quantized_random hands on for affine only; mxfp8 is quantised
    // with the group left unset.
    return rt_test::quantized_random(rows, k, dtype, mode, 64, seed, stream_);
  }
};

TEST_F(QuantizedMany, EachResultIsItsOwnCallsResult) {
  struct Case {
    const char* mode;
    mlx_dtype weight_type;  // sets the affine scales' type, hence the result type
    mlx_dtype input_type;
    std::vector<int> x_shape;  // last dimension 256
  };
  const Case cases[] = {
      {"affine", MLX_BFLOAT16, MLX_FLOAT32, {1, 256}},   {"affine", MLX_BFLOAT16, MLX_BFLOAT16, {4, 256}},
      {"affine", MLX_FLOAT32, MLX_FLOAT16, {2, 7, 256}}, {"mxfp8", MLX_FLOAT32, MLX_FLOAT32, {1, 256}},
      {"mxfp8", MLX_FLOAT32, MLX_BFLOAT16, {13, 256}},
  };
  // The first matrix has another output width, so its result in a wrong slot changes the shape.
  // The other two share a shape and differ only by their seeds, 11 and 12, so a swap of those
  // shows in the values.
  const int rows[] = {96, 24, 24};
  for (const auto& c : cases) {
    const bool affine = std::string(c.mode) == "affine";
    std::vector<std::vector<Arr>> qs;
    for (int i = 0; i < 3; ++i) qs.push_back(quantized(rows[i], 256, c.weight_type, c.mode, 10 + i));
    size_t xn = 1;
    for (int d : c.x_shape) xn *= d;
    Arr x = typed(normal_values(xn, 3), c.x_shape, c.input_type);
    std::vector<mlx_array> w, s, b;
    for (const auto& q : qs) {
      w.push_back(q[0].get());
      s.push_back(q[1].get());
      // An mxfp8 matrix has no third array, so q[2] must not be read; the null handle keeps b in
      // step with w and s for the single calls below.
      b.push_back(affine ? q[2].get() : mlx_array{nullptr});
    }
    std::vector<mlx_array> res(3);
    for (auto& r : res) r = mlx_array_new();
    ASSERT_EQ(mlx_parly_quantized_matmul_many(res.data(), 3, x.get(), w.data(), s.data(), affine ? b.data() : nullptr,
                                              true, kNone, kNone, c.mode, stream_.get()),
              0)
        << last_error();
    for (int i = 0; i < 3; ++i) {
      Arr got(res[i]);
      Arr want;
      ASSERT_EQ(mlx_quantized_matmul(want.out(), x.get(), w[i], s[i], b[i], true, kNone, kNone, c.mode, stream_.get()),
                0)
          << last_error();
      EXPECT_EQ(got.shape(), want.shape()) << c.mode << " " << i;
      EXPECT_EQ(got.dtype(), want.dtype()) << c.mode << " " << i;
      // The values are compared exactly, without a tolerance, so a kernel that merely sums in
      // another order can fail here.
      EXPECT_EQ(values(got), values(want)) << c.mode << " " << i;
    }
  }
}

// In the cases with matrices the first entry is valid and the second is at fault, so a call that
// checked and computed one matrix at a time would already have written a result.
TEST_F(QuantizedMany, RefusalsComeBeforeAnyResult) {
  auto q = quantized(32, 256, MLX_FLOAT32, "affine", 1);
  auto q_narrow = quantized(32, 128, MLX_FLOAT32, "affine", 2);
  auto q8 = quantized(32, 256, MLX_FLOAT32, "mxfp8", 3);
  Arr x = f32(normal_values(2 * 256, 4), {2, 256});
  Arr none;
  struct Case {
    const char* name;
    std::vector<mlx_array> w, s, b;
    const char* mode;
    const char* message_part;
  };
  const Case cases[] = {
      {"another input width",
       {q[0].get(), q_narrow[0].get()},
       {q[1].get(), q_narrow[1].get()},
       {q[2].get(), q_narrow[2].get()},
       "affine",
       "does not match the expanded quantized weight of 128"},
      {"an mxfp8 matrix in an affine call",
       {q[0].get(), q8[0].get()},
       {q[1].get(), q8[1].get()},
       {q[2].get(), none.get()},
       "affine",
       "requires biases"},
      {"an affine matrix in an mxfp8 call",
       {q8[0].get(), q[0].get()},
       {q8[1].get(), q[1].get()},
       {none.get(), q[2].get()},
       "mxfp8",
       "does not use biases"},
      {"scales of another matrix",
       {q[0].get(), q[0].get()},
       {q[1].get(), q_narrow[1].get()},
       {q[2].get(), q[2].get()},
       "affine",
       "does not match weight"},
      {"no matrices", {}, {}, {}, "affine", "at least one"},
  };
  for (const auto& c : cases) {
    errors_.clear();
    // Results already held stay as they were.
    std::vector<Arr> held;
    std::vector<mlx_array> res;
    // The empty case still gets one slot, so a write made despite a count of zero would be
    // noticed.
    for (size_t i = 0; i < std::max<size_t>(c.w.size(), 1); ++i) {
      held.push_back(f32({1.0f}, {1}));
      res.push_back(held.back().get());
    }
    EXPECT_NE(mlx_parly_quantized_matmul_many(res.data(), c.w.size(), x.get(), c.w.data(), c.s.data(), c.b.data(), true,
                                              kNone, kNone, c.mode, stream_.get()),
              0)
        << c.name;
    EXPECT_NE(last_error().find(c.message_part), std::string::npos) << c.name << ": " << last_error();
    // The slots in res were filled with the handles of held, so held still reads 1 only if the
    // arrays behind them were left alone.
    for (const Arr& h : held) EXPECT_EQ(values(h), (std::vector<double>{1.0})) << c.name;
  }
}

}  // namespace
