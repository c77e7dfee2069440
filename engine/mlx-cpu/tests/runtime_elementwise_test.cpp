// Element-wise operations against references computed here: broadcasting, element types,
// strided operands (transposed and sliced views) and type promotion.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "mlx/c/parly/silu_multiply.h"
#include "runtime/dtype.h"
#include "runtime_support.h"

namespace rt_test {
namespace {

using parly::mlxrt::bf16_to_f32;
using parly::mlxrt::f16_to_f32;
using parly::mlxrt::f32_to_bf16;
using parly::mlxrt::f32_to_f16;

using BinaryFn = int (*)(mlx_array*, const mlx_array, const mlx_array, const mlx_stream);

// Runs the C operations on small tables of shapes, types and memory layouts and compares them with
// scalar references worked out in double. Inputs start as row-major float lists; make_input stores
// them in a chosen type and layout, while the references index the original lists, so an error in
// stride handling cannot hide in both. stored() then rounds a reference to the result's type,
// which lets most checks be exact. Further tests cover failures, operands large enough for
// threading, and the fused silu_multiply against the operations it replaces. An empty shape counts
// as one element, a zero extent as none.
size_t count(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Rounds a float the way storing it in dtype does.
double stored(double v, mlx_dtype dtype) {
  switch (dtype) {
    case MLX_FLOAT16:
      // The value goes to float32 first and then to half, so it is rounded twice, and comes back
      // widened without further loss.
      return f16_to_f32(f32_to_f16(static_cast<float>(v)));
    case MLX_BFLOAT16:
      return bf16_to_f32(f32_to_bf16(static_cast<float>(v)));
    case MLX_FLOAT32:
      return static_cast<float>(v);
    // Int32 references in these tables are whole numbers, so they need no rounding.
    default:
      return v;
  }
}

// All three hold the same logical values and differ only in how the elements lie in memory.
enum class Layout { Contiguous, Transposed, Sliced };

// An array whose logical content is `values` in row-major order of `shape`, stored as dtype with
// the given layout.
Arr make_input(const std::vector<float>& vals, const std::vector<int>& shape, mlx_dtype dtype, Layout layout) {
  Stream s;
  // A 0-d array has no axis to transpose or slice, and wide.back() below needs at least one.
  if (layout == Layout::Contiguous || shape.empty()) return typed(vals, shape, dtype);
  if (layout == Layout::Transposed) {
    Arr x = typed(vals, shape, dtype);
    Arr xt, copy, back;
    EXPECT_EQ(mlx_transpose(xt.out(), x.get(), s.get()), 0);
    // Packing the transposed view and transposing it back gives the original order over
    // column-major storage. A {2, 3} array 0..5 lies in memory as 0 3 1 4 2 5. The false asks for
    // row-major packing, since a column-major input could otherwise be kept as it is, and the
    // result would again be plain row-major.
    EXPECT_EQ(mlx_contiguous(copy.out(), xt.get(), false, s.get()), 0);
    EXPECT_EQ(mlx_transpose(back.out(), copy.get(), s.get()), 0);
    return back;
  }
  // Sliced: every other element of a last axis twice as long.
  std::vector<int> wide = shape;
  wide.back() *= 2;
  // The filler 99 sits between the real elements, so {1, 2, 3} is stored as 1 99 2 99 3 99 and
  // code that ignores the stride reads a 99.
  std::vector<float> w(count(wide), 99.0f);
  // Doubling the flat index works across rows too, because each wide row is exactly twice as long.
  for (size_t i = 0; i < vals.size(); ++i) w[i * 2] = vals[i];
  Arr big = typed(w, wide, dtype);
  std::vector<int> start(shape.size(), 0), stop = wide, strides(shape.size(), 1);
  strides.back() = 2;
  Arr out;
  EXPECT_EQ(mlx_slice(out.out(), big.get(), start.data(), start.size(), stop.data(), stop.size(), strides.data(),
                      strides.size(), s.get()),
            0);
  return out;
}

// Row-major index of `out_index` in an operand of `shape` broadcast to `out_shape`.
size_t broadcast_index(const std::vector<int>& shape, const std::vector<int>& out_shape, size_t flat) {
  std::vector<size_t> idx(out_shape.size());
  // The last axis varies fastest, so the flat index is taken apart from the back. An extent of 0
  // would divide by zero here, but the caller loops over result elements and an empty result has
  // none.
  for (size_t d = out_shape.size(); d-- > 0;) {
    idx[d] = flat % static_cast<size_t>(out_shape[d]);
    flat /= static_cast<size_t>(out_shape[d]);
  }
  size_t at = 0;
  // Broadcasting lines shapes up at their last axes, so missing leading axes are skipped.
  const size_t lead = out_shape.size() - shape.size();
  for (size_t d = 0; d < shape.size(); ++d) {
    // An axis of extent 1 is stretched and adds nothing to the index. For shape {2, 1} in {4, 2,
    // 3}, flat 10 splits into (1, 1, 1); the operand keeps the middle 1 and drops the last, which
    // gives index 1.
    at = at * static_cast<size_t>(shape[d]) + (shape[d] == 1 ? 0 : idx[lead + d]);
  }
  return at;
}

struct BinaryCase {
  const char* name;
  BinaryFn fn;
  // The reference works on doubles; the caller rounds its result to the element type.
  std::function<double(double, double)> ref;
  bool to_float;  // integer operands give a float result
};

// Divide narrows its operands so that the quotient is a float32 one before stored() rounds it
// again for the half types.
const BinaryCase kBinary[] = {
    {"add", mlx_add, [](double a, double b) { return a + b; }, false},
    {"subtract", mlx_subtract, [](double a, double b) { return a - b; }, false},
    {"multiply", mlx_multiply, [](double a, double b) { return a * b; }, false},
    {"divide", mlx_divide, [](double a, double b) { return static_cast<float>(a) / static_cast<float>(b); }, true},
    {"maximum", mlx_maximum, [](double a, double b) { return std::max(a, b); }, false},
    {"minimum", mlx_minimum, [](double a, double b) { return std::min(a, b); }, false},
};

struct ShapePair {
  std::vector<int> a;
  std::vector<int> b;
  std::vector<int> out;
};

// The pairs cover equal shapes, a missing leading axis, inner axes of 1, a 0-d operand, both sides
// stretched at once, and an empty result, for which only type and shape are left to check.
const ShapePair kShapes[] = {
    {{2, 3}, {2, 3}, {2, 3}}, {{2, 3}, {3}, {2, 3}},    {{4, 1, 3}, {2, 1}, {4, 2, 3}},
    {{}, {2, 2}, {2, 2}},     {{3, 1}, {1, 4}, {3, 4}}, {{2, 0}, {1}, {2, 0}},
};

TEST(RuntimeElementwise, BinaryOpsMatchTheReference) {
  Stream s;
  const mlx_dtype dtypes[] = {MLX_FLOAT32, MLX_FLOAT16, MLX_BFLOAT16, MLX_INT32};
  const std::pair<Layout, Layout> layouts[] = {
      {Layout::Contiguous, Layout::Contiguous},
      {Layout::Transposed, Layout::Sliced},
      {Layout::Sliced, Layout::Transposed},
  };
  for (const auto& op : kBinary) {
    for (const auto& sp : kShapes) {
      for (mlx_dtype dtype : dtypes) {
        for (auto [la, lb] : layouts) {
          // make_input gives a 0-d operand back contiguous, so a sliced one would test no new
          // layout.
          if ((la == Layout::Sliced && sp.a.empty()) || (lb == Layout::Sliced && sp.b.empty())) continue;
          SCOPED_TRACE(std::string(op.name) + " dtype " + std::to_string(dtype) + " layouts " +
                       std::to_string(static_cast<int>(la)) + "/" + std::to_string(static_cast<int>(lb)) + " a rank " +
                       std::to_string(sp.a.size()) + " b rank " + std::to_string(sp.b.size()));
          std::vector<float> va(count(sp.a)), vb(count(sp.b));
          // The cast to int comes before the subtraction because i is unsigned and 0 - 5 would
          // wrap. The values run from -5 to 5 and are exact in all four types.
          for (size_t i = 0; i < va.size(); ++i) va[i] = static_cast<float>(static_cast<int>(i * 3 % 11) - 5);
          for (size_t i = 0; i < vb.size(); ++i) {
            // The divisor is between 1 and 9 with alternating sign, never 0, so division stays
            // finite for int32 as well; i = 1 gives -8.
            vb[i] = static_cast<float>((i % 2 ? -1 : 1) * static_cast<int>(i * 7 % 9 + 1));
          }
          Arr a = make_input(va, sp.a, dtype, la);
          Arr b = make_input(vb, sp.b, dtype, lb);
          Arr out;
          ASSERT_EQ(op.fn(out.out(), a.get(), b.get(), s.get()), 0);
          const mlx_dtype want_dtype = op.to_float && dtype == MLX_INT32 ? MLX_FLOAT32 : dtype;
          EXPECT_EQ(out.dtype(), want_dtype);
          EXPECT_EQ(out.shape(), sp.out);
          const auto got = values(out);
          // The size is asserted first because the loop uses it to index into both operands.
          ASSERT_EQ(got.size(), count(sp.out));
          for (size_t i = 0; i < got.size(); ++i) {
            const double x = va[broadcast_index(sp.a, sp.out, i)];
            const double y = vb[broadcast_index(sp.b, sp.out, i)];
            EXPECT_EQ(got[i], stored(op.ref(x, y), want_dtype)) << "element " << i;
          }
        }
      }
    }
  }
}

struct MixCase {
  mlx_dtype a;
  std::vector<int> a_shape;
  mlx_dtype b;
  std::vector<int> b_shape;
  BinaryFn fn;
  mlx_dtype expected;
};

// Only type and shape are checked for the table; the values matter in the product at the end.
TEST(RuntimeElementwise, MixedTypesPromote) {
  Stream s;
  const MixCase cases[] = {
      // A 0-d float32 scalar lifts half-precision arrays to float32.
      {MLX_FLOAT16, {3}, MLX_FLOAT32, {}, mlx_multiply, MLX_FLOAT32},
      {MLX_BFLOAT16, {3}, MLX_FLOAT32, {}, mlx_add, MLX_FLOAT32},
      {MLX_FLOAT16, {3}, MLX_BFLOAT16, {3}, mlx_add, MLX_FLOAT32},
      {MLX_INT32, {3}, MLX_FLOAT16, {3}, mlx_add, MLX_FLOAT16},
      {MLX_INT32, {3}, MLX_INT32, {3}, mlx_divide, MLX_FLOAT32},
      {MLX_UINT8, {3}, MLX_INT8, {1}, mlx_maximum, MLX_INT16},
      {MLX_BOOL, {3}, MLX_FLOAT32, {3}, mlx_multiply, MLX_FLOAT32},
  };
  const std::vector<float> va = {1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " with " + std::to_string(c.b));
    Arr a = typed(va, c.a_shape, c.a);
    Arr b = typed(std::vector<float>(count(c.b_shape), 2.0f), c.b_shape, c.b);
    Arr out;
    ASSERT_EQ(c.fn(out.out(), a.get(), b.get(), s.get()), 0);
    EXPECT_EQ(out.dtype(), c.expected);
    EXPECT_EQ(out.shape(), std::vector<int>{3});
  }
  // The lifted product keeps float32 precision: 1/3 in f16 times a float32 scalar.
  Arr third = typed({1.0f / 3.0f}, {1}, MLX_FLOAT16);
  Arr scale = f32({3.0f}, {});
  Arr prod;
  ASSERT_EQ(mlx_multiply(prod.out(), third.get(), scale.get(), s.get()), 0);
  // 1/3 in f16 is 1365/4096, and three times that is 4095/4096, which float32 holds exactly.
  // Rounded to f16 it would be a tie that goes to 1.0, so a product computed or stored in half
  // precision fails.
  EXPECT_EQ(values(prod)[0], static_cast<double>(f16_to_f32(f32_to_f16(1.0f / 3.0f)) * 3.0f));
}

TEST(RuntimeElementwise, IntegerArithmeticWrapsAndDividesAsFloat) {
  Stream s;
  Arr big = i32({std::numeric_limits<int32_t>::max(), 7}, {2});
  Arr one = i32({1, 2}, {2});
  Arr sum, quot;
  ASSERT_EQ(mlx_add(sum.out(), big.get(), one.get(), s.get()), 0);
  const int32_t* p = mlx_array_data_int32(sum.get());
  ASSERT_NE(p, nullptr);
  // Signed overflow is undefined in C++, so the wrap from the largest to the smallest value has to
  // be made on purpose by the kernel.
  EXPECT_EQ(p[0], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(p[1], 9);
  Arr zero = i32({0, 2}, {2});
  ASSERT_EQ(mlx_divide(quot.out(), one.get(), zero.get(), s.get()), 0);
  const float* q = mlx_array_data_float32(quot.get());
  ASSERT_NE(q, nullptr);
  // Integer operands are divided as float32, so 1 / 0 is infinity rather than an integer division
  // trap.
  EXPECT_TRUE(std::isinf(q[0]));
  EXPECT_EQ(q[1], 1.0f);
}

TEST(RuntimeElementwise, MaximumPropagatesNaN) {
  Stream s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN is on the left in one element and on the right in the next. std::max(1, NaN) returns 1
  // because the comparison is false, so a kernel built on it alone would lose the second one.
  Arr a = f32({nan, 1.0f, 2.0f}, {3});
  Arr b = f32({0.0f, nan, 1.0f}, {3});
  Arr out;
  ASSERT_EQ(mlx_maximum(out.out(), a.get(), b.get(), s.get()), 0);
  const auto v = values(out);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 2.0);
}

using UnaryFn = int (*)(mlx_array*, const mlx_array, const mlx_stream);

struct UnaryCase {
  const char* name;
  UnaryFn fn;
  std::function<double(double)> ref;
  // Says whether an int32 input keeps its type; where it is false the result is float32.
  bool keeps_integers;
};

TEST(RuntimeElementwise, UnaryOpsMatchTheReference) {
  Stream s;
  const UnaryCase cases[] = {
      {"square", mlx_square, [](double x) { return x * x; }, true},
      {"log10", mlx_log10, [](double x) { return std::log10(x); }, false},
      {"exp", mlx_exp, [](double x) { return std::exp(x); }, false},
      {"erf", mlx_erf, [](double x) { return std::erf(x); }, false},
      {"sigmoid", mlx_sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, false},
  };
  // 1000 drives exp to infinity in every type, and its square, 1e6, is past the f16 maximum of
  // 65504.
  const std::vector<float> vals = {1.0f, 2.0f, 3.0f, 10.0f, 0.5f, 1000.0f};
  const mlx_dtype dtypes[] = {MLX_FLOAT32, MLX_FLOAT16, MLX_BFLOAT16, MLX_INT32};
  for (const auto& c : cases) {
    for (mlx_dtype dtype : dtypes) {
      for (Layout layout : {Layout::Contiguous, Layout::Sliced}) {
        SCOPED_TRACE(std::string(c.name) + " dtype " + std::to_string(dtype));
        Arr a = make_input(vals, {2, 3}, dtype, layout);
        // The reference starts from the stored values, so rounding on input is not counted as an
        // error of the operation.
        const auto in = values(a);  // as stored (integers truncate 0.5)
        Arr out;
        ASSERT_EQ(c.fn(out.out(), a.get(), s.get()), 0);
        const mlx_dtype want = dtype == MLX_INT32 && !c.keeps_integers ? MLX_FLOAT32 : dtype;
        EXPECT_EQ(out.dtype(), want);
        EXPECT_EQ(out.shape(), (std::vector<int>{2, 3}));
        const auto got = values(out);
        ASSERT_EQ(got.size(), in.size());
        // Half types carry 8 or 11 significant bits; float32 about 24.
        const double rel = dtype == MLX_BFLOAT16 ? 8e-3 : dtype == MLX_FLOAT16 ? 1e-3 : 1e-6;
        for (size_t i = 0; i < got.size(); ++i) {
          const double want_v = stored(c.ref(in[i]), want);
          // Infinity minus infinity is NaN, which EXPECT_NEAR would reject, so infinite references
          // take their own check. They come from overflow and from log10 of the int32 input 0.
          if (std::isinf(want_v)) {
            EXPECT_TRUE(std::isinf(got[i])) << i;
          } else {
            // The tolerance is relative to the reference, with a tiny absolute part for references
            // of zero.
            EXPECT_NEAR(got[i], want_v, std::abs(want_v) * rel + 1e-30) << "element " << i;
          }
        }
      }
    }
  }
}

TEST(RuntimeElementwise, GeluBuiltFromOperationsIsTheErfForm) {
  // 0.5 x (1 + erf(x / sqrt 2)) built from the operations, as the engine builds it.
  Stream s;
  Arr x = f32({0.0f, 1.0f, -1.0f}, {3});
  // The constants are 0-d float32 arrays, so they broadcast over x without changing its shape or
  // type.
  Arr inv_sqrt2 = f32({0.70710677f}, {});
  Arr one = f32({1.0f}, {});
  Arr half = f32({0.5f}, {});
  Arr t, e, u, h, r;
  ASSERT_EQ(mlx_multiply(t.out(), x.get(), inv_sqrt2.get(), s.get()), 0);
  ASSERT_EQ(mlx_erf(e.out(), t.get(), s.get()), 0);
  ASSERT_EQ(mlx_add(u.out(), e.get(), one.get(), s.get()), 0);
  ASSERT_EQ(mlx_multiply(h.out(), x.get(), half.get(), s.get()), 0);
  ASSERT_EQ(mlx_multiply(r.out(), h.get(), u.get(), s.get()), 0);
  const auto v = values(r);
  EXPECT_EQ(v[0], 0.0);
  // erf(0.7071) is about 0.6827, so x = 1 gives 0.5 * 1.6827 and x = -1 gives -0.5 * 0.3173.
  EXPECT_NEAR(v[1], 0.8413, 1e-4);
  EXPECT_NEAR(v[2], -0.1587, 1e-4);
}

struct CastCase {
  float in;
  mlx_dtype to;
  // A double holds every int32 and float32 exactly, so one field serves all target types.
  double expected;
};

TEST(RuntimeElementwise, AstypeConvertsEveryValue) {
  Stream s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Integer targets truncate toward zero and stop at their limits: 3e9 becomes 2147483647 and 300
  // becomes 255 in uint8. NaN becomes 0, and anything non-zero becomes true.
  const CastCase cases[] = {
      {2.75f, MLX_INT32, 2},
      {-2.75f, MLX_INT32, -2},
      {nan, MLX_INT32, 0},
      {3e9f, MLX_INT32, std::numeric_limits<int32_t>::max()},
      {300.0f, MLX_UINT8, 255},
      {-1.0f, MLX_UINT32, 0},
      {0.25f, MLX_BOOL, 1},
      {0.0f, MLX_BOOL, 0},
      {1.0f + std::ldexp(3.0f, -11), MLX_FLOAT16, 1.0 + std::ldexp(2.0, -10)},  // tie, to even
      {1.0f + std::ldexp(1.0f, -8), MLX_BFLOAT16, 1.0},
      {-7.5f, MLX_FLOAT64, -7.5},
      {-7.5f, MLX_COMPLEX64, -7.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.to));
    Arr a = f32({c.in}, {1});
    Arr out;
    ASSERT_EQ(mlx_astype(out.out(), a.get(), c.to, s.get()), 0);
    EXPECT_EQ(out.dtype(), c.to);
    EXPECT_EQ(values(out), std::vector<double>{c.expected});
  }
}

// The fixture collects the reported errors, so the failures can be counted and their texts read.
TEST_F(RuntimeTest, ElementwiseFailuresAreReported) {
  Arr a = f32({1, 2, 3}, {3});
  Arr b = f32({1, 2}, {2});
  Arr c = typed({1, 2}, {2}, MLX_COMPLEX64);
  Arr out;
  EXPECT_NE(mlx_add(out.out(), a.get(), b.get(), stream_.get()), 0);
  // This must be read before the next failing call, which replaces the last error.
  EXPECT_NE(last_error().find("[add] Shapes (3) and (2) cannot be broadcast."), std::string::npos) << last_error();
  EXPECT_NE(last_error().find(".cpp:"), std::string::npos) << last_error();  // " at <file>:<line>"
  EXPECT_TRUE(out.empty());
  // Complex operands are refused by both maximum and erf.
  EXPECT_NE(mlx_maximum(out.out(), c.get(), c.get(), stream_.get()), 0);
  EXPECT_NE(mlx_erf(out.out(), c.get(), stream_.get()), 0);
  EXPECT_NE(mlx_astype(out.out(), a.get(), static_cast<mlx_dtype>(14), stream_.get()), 0);
  // A handle fresh from mlx_array_new holds no array and is refused as an operand.
  EXPECT_NE(mlx_square(out.out(), mlx_array_new(), stream_.get()), 0);
  EXPECT_NE(mlx_add(nullptr, a.get(), a.get(), stream_.get()), 0);
  // Six calls failed above, so each one reported exactly one error.
  EXPECT_EQ(errors_.size(), 6u);
  EXPECT_TRUE(out.empty());
}

TEST(RuntimeElementwise, LargeOperandsGiveElementExactResults) {
  // Big enough that the work is shared out across threads: flat, broadcast and strided layouts.
  Stream s;
  const int rows = 300, cols = 1000;
  std::vector<float> va(static_cast<size_t>(rows) * cols), vb(cols);
  // The values are quarters up to 253, whose squares fit in the 24 bits of a float32, so exact
  // comparison is fair. The period 1013 differs from the row length, so neighbouring rows differ
  // and a mixed-up row is caught.
  for (size_t i = 0; i < va.size(); ++i) va[i] = static_cast<float>(i % 1013) * 0.25f;
  for (size_t j = 0; j < vb.size(); ++j) vb[j] = static_cast<float>(j % 17) - 8.0f;
  Arr a = f32(va, {rows, cols});
  Arr b = f32(vb, {cols});
  Arr flat, bcast, at, strided, sq;
  ASSERT_EQ(mlx_multiply(flat.out(), a.get(), a.get(), s.get()), 0);
  ASSERT_EQ(mlx_add(bcast.out(), a.get(), b.get(), s.get()), 0);
  ASSERT_EQ(mlx_transpose(at.out(), a.get(), s.get()), 0);  // (cols, rows) view
  Arr bcol;
  const int col_shape[] = {cols, 1};
  // Against the (cols, rows) view b has to be a column; left at length cols it would line up with
  // the axis of length rows and not broadcast.
  ASSERT_EQ(mlx_reshape(bcol.out(), b.get(), col_shape, 2, s.get()), 0);
  ASSERT_EQ(mlx_subtract(strided.out(), at.get(), bcol.get(), s.get()), 0);
  ASSERT_EQ(mlx_square(sq.out(), a.get(), s.get()), 0);
  const auto f = values(flat), g = values(bcast), h = values(strided), q = values(sq);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + static_cast<size_t>(c);
      ASSERT_EQ(f[i], va[i] * va[i]) << i;
      ASSERT_EQ(q[i], va[i] * va[i]) << i;
      ASSERT_EQ(g[i], va[i] + vb[static_cast<size_t>(c)]) << i;
      // The transposed result stores all rows of one column together, so the index is c * rows +
      // r.
      ASSERT_EQ(h[static_cast<size_t>(c) * rows + static_cast<size_t>(r)], va[i] - vb[static_cast<size_t>(c)]) << i;
    }
  }
}

// The one-pass activation against sigmoid, multiply, multiply: the same bits for every element type
// and layout, a broadcast or mixed-type pair (which takes the three operations), extreme inputs,
// and an operand long enough to be split across threads.
TEST(RuntimeElementwise, SiluMultiplyIsTheThreeOperationsBitForBit) {
  Stream s;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The pairs include cases where special values meet: a gate of -inf has a sigmoid of 0, and
  // their product is NaN, which the fused form has to reproduce.
  const std::vector<float> gate = {0.0f, -0.0f, 1.5f, -3.25f, 88.0f, -104.0f, inf, -inf, nan, 1e-30f, 6.0f, -0.75f};
  const std::vector<float> up = {2.0f, -1.0f, 0.5f, 3.0f, -inf, 7.0f, 1.0f, 2.0f, 1.0f, 1e30f, nan, -0.0f};
  // The values arrive as doubles, which hold these element types exactly, so equal value and equal
  // sign mean equal bits. The sign test separates -0 from +0, and any NaN matches any other
  // because payloads are not compared.
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(a[i]) != std::isnan(b[i])) return false;
      if (!std::isnan(a[i]) && (a[i] != b[i] || std::signbit(a[i]) != std::signbit(b[i]))) return false;
    }
    return true;
  };
  const auto three_operations = [&](const Arr& g, const Arr& u) {
    Arr sig, act, out;
    EXPECT_EQ(mlx_sigmoid(sig.out(), g.get(), s.get()), 0);
    // The gate is multiplied by its sigmoid first and by up afterwards. Float multiplication is
    // not associative, so another grouping could differ in the last bit.
    EXPECT_EQ(mlx_multiply(act.out(), g.get(), sig.get(), s.get()), 0);
    EXPECT_EQ(mlx_multiply(out.out(), act.get(), u.get(), s.get()), 0);
    return out;
  };
  struct Case {
    const char* name;
    mlx_dtype gate_type, up_type;
    Layout layout;
    std::vector<int> up_shape;
  };
  const Case cases[] = {
      {"f32", MLX_FLOAT32, MLX_FLOAT32, Layout::Contiguous, {3, 4}},
      {"f32 transposed", MLX_FLOAT32, MLX_FLOAT32, Layout::Transposed, {3, 4}},
      {"f32 sliced", MLX_FLOAT32, MLX_FLOAT32, Layout::Sliced, {3, 4}},
      {"f16", MLX_FLOAT16, MLX_FLOAT16, Layout::Contiguous, {3, 4}},
      {"bf16 sliced", MLX_BFLOAT16, MLX_BFLOAT16, Layout::Sliced, {3, 4}},
      {"f16 gate, f32 up", MLX_FLOAT16, MLX_FLOAT32, Layout::Contiguous, {3, 4}},
      {"int32", MLX_INT32, MLX_INT32, Layout::Contiguous, {3, 4}},
      {"broadcast up", MLX_FLOAT32, MLX_FLOAT32, Layout::Contiguous, {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> u = up;
    // For the broadcast case this keeps only the first four values of up, as make_input needs as
    // many values as the shape has elements.
    u.resize(count(c.up_shape));
    Arr g = make_input(gate, {3, 4}, c.gate_type, c.layout);
    Arr v = make_input(u, c.up_shape, c.up_type, c.layout);
    Arr fused;
    ASSERT_EQ(mlx_parly_silu_multiply(fused.out(), g.get(), v.get(), s.get()), 0);
    const Arr want = three_operations(g, v);
    EXPECT_EQ(mlx_array_dtype(fused.get()), mlx_array_dtype(want.get()));
    EXPECT_EQ(fused.shape(), want.shape());
    EXPECT_TRUE(same_bits(values(fused), values(want)));
  }

  // Long enough to be shared out across threads, with a tail that is not a whole chunk.
  std::vector<float> long_gate(100003), long_up(100003);
  for (size_t i = 0; i < long_gate.size(); ++i) {
    // The gate spans about -13.5 to 13.5 and up spans -4 to 4. Their periods, 997 and 89, are
    // coprime, so a pair recurs only after 88733 elements and a misplaced chunk is likely to show.
    long_gate[i] = static_cast<float>(static_cast<int>(i % 997) - 498) / 37.0f;
    long_up[i] = static_cast<float>(static_cast<int>(i % 89) - 44) / 11.0f;
  }
  Arr g = f32(long_gate, {static_cast<int>(long_gate.size())});
  Arr v = f32(long_up, {static_cast<int>(long_up.size())});
  Arr fused;
  ASSERT_EQ(mlx_parly_silu_multiply(fused.out(), g.get(), v.get(), s.get()), 0);
  EXPECT_TRUE(same_bits(values(fused), values(three_operations(g, v))));
}

TEST_F(RuntimeTest, SiluMultiplyReportsWhatMultiplyReports) {
  Arr a = f32({1, 2, 3}, {3});
  Arr b = f32({1, 2}, {2});
  Arr out;
  EXPECT_NE(mlx_parly_silu_multiply(out.out(), a.get(), b.get(), stream_.get()), 0);
  // The fused call refuses unfit shapes under multiply's name, so callers see the same text as
  // from the separate operations.
  EXPECT_NE(last_error().find("[multiply] Shapes (3) and (2) cannot be broadcast."), std::string::npos) << last_error();
  EXPECT_TRUE(out.empty());
}

TEST(RuntimeElementwise, ResultMayReplaceAnOperandHandle) {
  // x = x + x through one handle: the old array is released only after the result exists.
  Stream s;
  Arr x = f32({1, 2}, {2});
  ASSERT_EQ(mlx_add(x.out(), x.get(), x.get(), s.get()), 0);
  // Losing the operand before the sum was taken would not give 2 and 4 here.
  EXPECT_EQ(values(x), (std::vector<double>{2, 4}));
}

}  // namespace
}  // namespace rt_test
