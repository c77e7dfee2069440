// A projection's bias taken inside the quantised product (mlx_parly_quantized_matmul_many_add):
// every result must be bit for bit the product followed by mlx_add, on every kernel path, and a
// bad addend must be refused before anything is computed or written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx/c/parly/quantized_many.h"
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

class QuantizedManyAdd : public rt_test::RuntimeTest {
 protected:
  // mlx_quantize of a random [rows, k] matrix stored in `dtype`: weight, scales (, biases).
  std::vector<Arr> quantized(int rows, int k, mlx_dtype dtype, const char* mode, int group, uint32_t seed) {
    // No padding happens here: mxfp8 yields two arrays, so callers must not touch a third one in
    // that mode.
    std::vector<Arr> arrays = rt_test::quantized_random(rows, k, dtype, mode, group, seed, stream_);
    return arrays;
  }

  // mlx_quantized_matmul, then mlx_add of the addend when there is one: what the fused call
  // must reproduce.
  Arr two_step(const Arr& x, mlx_array w, mlx_array s, mlx_array b, const Arr* addend, bool transpose, int group,
               const char* mode) {
    Arr product;
    // EXPECT is used because the function returns an Arr, which rules out gtest's ASSERT macros.
    // The group size is passed for affine alone.
    EXPECT_EQ(mlx_quantized_matmul(product.out(), x.get(), w, s, b, transpose, is_affine(mode) ? opt_int(group) : kNone,
                                   kNone, mode, stream_.get()),
              0)
        << last_error();
    // A null pointer, not an empty Arr, tells this helper that there is nothing to add.
    if (!addend) return product;
    Arr sum;
    EXPECT_EQ(mlx_add(sum.out(), product.get(), addend->get(), stream_.get()), 0) << last_error();
    return sum;
  }
};

struct AddCase {
  const char* name;
  const char* mode;
  int group;              // affine group size (16 takes the general, dequantising path)
  mlx_dtype weight_type;  // affine: the scales' type
  mlx_dtype input_type;
  int rows_of_x;  // activation rows: 1 (matrix-vector), a few, many
  int k;          // > 1536 with >= 16 rows takes the chunked 4-bit path
  // All matrices of a case share one input. Transposed, each may have its own height, which is the
  // width of its result; untransposed, the heights must agree because they are the input's width.
  std::vector<int> matrix_rows;
  // Must have as many entries as matrix_rows, since both are read with the same index.
  std::vector<bool> has_addend;  // per matrix
  mlx_dtype addend_type;
  // Cases that leave out the last initialiser get true; the untransposed case is the one that sets
  // it to false.
  bool transpose = true;
};

TEST_F(QuantizedManyAdd, EqualsTheProductFollowedByAnAdd) {
  // The cases vary the number of input rows, the number of matrices and which of them carry an
  // addend. Mixed lists such as {true, false, true} check that a matrix without an addend does not
  // shift the addends of its neighbours.
  const AddCase cases[] = {
      // float32 sums, taken inside the product's tasks
      {"q4 one row, one matrix", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 1, 256, {72}, {true}, MLX_FLOAT32},
      {"q4 one row, three",
       "affine",
       64,
       MLX_BFLOAT16,
       MLX_FLOAT32,
       1,
       256,
       {72, 24, 40},
       {true, false, true},
       MLX_BFLOAT16},
      {"q4 few rows, one", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 5, 256, {40}, {true}, MLX_BFLOAT16},
      {"q4 few rows, three",
       "affine",
       64,
       MLX_FLOAT32,
       MLX_FLOAT32,
       5,
       256,
       {40, 24, 24},
       {false, true, true},
       MLX_FLOAT32},
      {"q4 chunked, one", "affine", 64, MLX_BFLOAT16, MLX_FLOAT32, 20, 2048, {36}, {true}, MLX_FLOAT32},
      {"q4 chunked, three",
       "affine",
       64,
       MLX_BFLOAT16,
       MLX_FLOAT32,
       20,
       2048,
       {36, 18, 18},
       {true, false, true},
       MLX_FLOAT16},
      {"q4 general path, one row", "affine", 16, MLX_FLOAT32, MLX_FLOAT32, 1, 256, {40}, {true}, MLX_BFLOAT16},
      {"q4 general path, rows", "affine", 16, MLX_FLOAT32, MLX_FLOAT32, 6, 256, {40, 24}, {true, true}, MLX_FLOAT32},
      {"mxfp8 one row, one", "mxfp8", 32, MLX_FLOAT32, MLX_FLOAT32, 1, 256, {72}, {true}, MLX_FLOAT32},
      {"mxfp8 one row, three",
       "mxfp8",
       32,
       MLX_FLOAT32,
       MLX_FLOAT32,
       1,
       256,
       {72, 24, 40},
       {true, false, true},
       MLX_BFLOAT16},
      {"mxfp8 many rows, three",
       "mxfp8",
       32,
       MLX_FLOAT32,
       MLX_FLOAT32,
       20,
       2048,
       {36, 18, 18},
       {false, true, true},
       MLX_BFLOAT16},
      // sums that are not float32 ones: the product is rounded first, then the ordinary add
      {"q4 bfloat16 product", "affine", 64, MLX_BFLOAT16, MLX_BFLOAT16, 5, 256, {40, 24}, {true, true}, MLX_BFLOAT16},
      {"q4 bfloat16 product, float16 addend",
       "affine",
       64,
       MLX_BFLOAT16,
       MLX_BFLOAT16,
       1,
       256,
       {40},
       {true},
       MLX_FLOAT16},
      {"mxfp8 bfloat16 product", "mxfp8", 32, MLX_FLOAT32, MLX_BFLOAT16, 3, 256, {40, 24}, {true, false}, MLX_FLOAT32},
      {"q4 float64 addend", "affine", 64, MLX_FLOAT32, MLX_FLOAT32, 2, 256, {40}, {true}, MLX_FLOAT64},
      // x @ W without the transpose: the addend has one value per column of W
      {"q4 untransposed",
       "affine",
       64,
       MLX_FLOAT32,
       MLX_FLOAT32,
       3,
       128,
       {128, 128},
       {true, false},
       MLX_FLOAT32,
       false},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool affine = std::string(c.mode) == "affine";
    const size_t n = c.matrix_rows.size();
    std::vector<std::vector<Arr>> qs;
    std::vector<Arr> addends;
    for (size_t i = 0; i < n; ++i) {
      // The seed changes with i, so matrices of equal size still differ and results delivered in
      // the wrong order would be noticed.
      qs.push_back(quantized(c.matrix_rows[i], c.k, c.weight_type, c.mode, c.group, 20 + i));
      // The addend matches the width of the result, not of the input: a [72, 256] matrix gives 72
      // columns when transposed and 256 when not.
      const int width = c.transpose ? c.matrix_rows[i] : c.k;
      // A matrix without an addend still gets an entry, an empty Arr, so that the list stays
      // aligned with the matrices.
      addends.push_back(c.has_addend[i] ? typed(normal_values(width, 70 + i, 4.0f), {width}, c.addend_type) : Arr());
    }
    const int x_width = c.transpose ? c.k : c.matrix_rows[0];
    Arr x = typed(normal_values(static_cast<size_t>(c.rows_of_x) * x_width, 3), {c.rows_of_x, x_width}, c.input_type);
    // These lists hold bare handles taken from qs and addends, so both must stay alive and
    // unchanged until the last comparison.
    std::vector<mlx_array> w, s, b, a;
    for (size_t i = 0; i < n; ++i) {
      w.push_back(qs[i][0].get());
      s.push_back(qs[i][1].get());
      // The mxfp8 result has no third array to index. The null handles serve only the reference
      // below; the call under test gets a null list instead.
      b.push_back(affine ? qs[i][2].get() : mlx_array{nullptr});
      a.push_back(addends[i].get());
    }
    std::vector<mlx_array> res(n);
    // Each slot starts as a fresh empty handle for the call to fill.
    for (auto& r : res) r = mlx_array_new();
    ASSERT_EQ(mlx_parly_quantized_matmul_many_add(res.data(), n, x.get(), w.data(), s.data(),
                                                  affine ? b.data() : nullptr, a.data(), c.transpose,
                                                  affine ? opt_int(c.group) : kNone, kNone, c.mode, stream_.get()),
              0)
        << last_error();
    for (size_t i = 0; i < n; ++i) {
      // Putting the raw handle in an Arr gives it the same shape, type and value accessors as the
      // reference.
      Arr got(res[i]);
      // The reference handles each matrix alone, so this also checks that computing several in one
      // call does not alter any of them.
      Arr want = two_step(x, w[i], s[i], b[i], c.has_addend[i] ? &addends[i] : nullptr, c.transpose, c.group, c.mode);
      EXPECT_EQ(got.shape(), want.shape()) << "matrix " << i;
      ASSERT_EQ(got.dtype(), want.dtype()) << "matrix " << i;
      // Float32 results are compared by bit pattern, so even a zero of the other sign counts as a
      // difference; other types are compared by value.
      if (got.dtype() == MLX_FLOAT32)
        EXPECT_EQ(f32_bits(got), f32_bits(want)) << "matrix " << i;
      else
        EXPECT_EQ(values(got), values(want)) << "matrix " << i;
    }
  }
}

// A null list, unlike a list of empty handles, means that no matrix has an addend. The call also
// leaves the group size unset while the reference passes 64, so the two agree only if 64 is the
// affine default.
TEST_F(QuantizedManyAdd, NullAddendsIsThePlainProduct) {
  auto q = quantized(40, 256, MLX_BFLOAT16, "affine", 64, 1);
  Arr x = f32(normal_values(3 * 256, 2), {3, 256});
  const mlx_array w[] = {q[0].get()}, s[] = {q[1].get()}, b[] = {q[2].get()};
  // With a count of one, the address of a single result handle serves as the whole result list.
  Arr got;
  ASSERT_EQ(mlx_parly_quantized_matmul_many_add(got.out(), 1, x.get(), w, s, b, nullptr, true, kNone, kNone, "affine",
                                                stream_.get()),
            0)
      << last_error();
  EXPECT_EQ(f32_bits(got), f32_bits(two_step(x, w[0], s[0], b[0], nullptr, true, 64, "affine")));
}

TEST_F(QuantizedManyAdd, BadAddendsAreRefusedBeforeAnyResult) {
  auto q = quantized(32, 256, MLX_FLOAT32, "affine", 64, 1);
  auto r = quantized(16, 256, MLX_FLOAT32, "affine", 64, 2);
  Arr x = f32(normal_values(2 * 256, 4), {2, 256});
  // Its 32 values fit the first matrix, which has 32 rows, and are the wrong length for the
  // second, which has 16.
  Arr good = f32(normal_values(32, 5), {32});
  // Holds the right number of values, so only the extra dimension can be the reason for refusal.
  Arr two_d = f32(normal_values(16, 7), {1, 16});
  // The length is right for the 16-row matrix, which leaves the element type as the only thing
  // wrong.
  Arr integer = rt_test::i32(std::vector<int32_t>(16, 1), {16});
  Arr scalar = f32({1.0f}, {});
  struct Case {
    const char* name;
    mlx_array second;  // the addend of the 16-row matrix; the first always gets `good`
    const char* message_part;
  };
  // The bad addend is always in second place, behind a valid one, so a call that handled matrices
  // one at a time would have written the first result before meeting the error.
  const Case cases[] = {
      {"another matrix's length", good.get(), "1-dimensional with 16 values, got shape"},
      {"two dimensions", two_d.get(), "1-dimensional with 16 values"},
      {"integers", integer.get(), "must be floating point, got int32"},
      {"a scalar", scalar.get(), "1-dimensional with 16 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // Both result slots start with live arrays holding different values, so a write to either one,
    // or a swap, would show.
    Arr held0 = f32({1.0f}, {1}), held1 = f32({2.0f}, {1});
    mlx_array res[] = {held0.get(), held1.get()};
    const mlx_array w[] = {q[0].get(), r[0].get()}, s[] = {q[1].get(), r[1].get()}, b[] = {q[2].get(), r[2].get()},
                    a[] = {good.get(), c.second};
    EXPECT_NE(
        mlx_parly_quantized_matmul_many_add(res, 2, x.get(), w, s, b, a, true, kNone, kNone, "affine", stream_.get()),
        0);
    EXPECT_NE(last_error().find(c.message_part), std::string::npos) << last_error();
    // The message counts matrices from 0, so index 1 names the second.
    EXPECT_NE(last_error().find("addend of matrix 1"), std::string::npos) << last_error();
    // The first matrix had nothing wrong with it, yet its slot must be untouched too: the call
    // succeeds as a whole or writes nothing.
    EXPECT_EQ(values(held0), (std::vector<double>{1.0}));
    EXPECT_EQ(values(held1), (std::vector<double>{2.0}));
  }
}

}  // namespace
