// The matrix-product functions of the C interface: quantise/dequantise round trips with
// hand-computed packed values, quantised products against dequantise-then-multiply, the float
// product with batch broadcasting, and the checks that turn bad arguments into errors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quantized_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using rt_test::f32;
using rt_test::typed;
using rt_test::values;

// The false flag marks the value as absent, so the 0 is not a group size or bit width; a call
// given kNone falls back on the defaults of its mode.
constexpr mlx_optional_int kNone{0, false};
mlx_optional_int opt(int v) {
  return {v, true};
}

class NnLinear : public rt_test::RuntimeTest {
 protected:
  // Runs mlx_quantize and returns its arrays.
  std::vector<Arr> quantize(const Arr& w, mlx_optional_int group, mlx_optional_int bits, const char* mode) {
    // The length of the result depends on the mode: affine gives packed weight, scales and biases,
    // mxfp8 only the packed weight and scales. Index q[2] only after an affine call.
    return rt_test::quantize_arrays(w, group, bits, mode, stream_);
  }
};

// A given seed repeats the same data on every run with the same standard library, so a failure at
// a printed index can be reproduced. Tests that need two unrelated inputs pass different seeds.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  // The pointer difference is the index of x itself, so this fills the vector front to back, one
  // draw per element.
  for (auto& x : v) v[&x - v.data()] = d(rng);
  return v;
}

TEST_F(NnLinear, AffineQuantizeGivesHandComputedWordsAndRoundTrips) {
  // Row 0: -7.5 + 0.5 q with q = j % 16 (the minimum dominates: scale 0.5, bias -7.5).
  // Row 1: 0.5 q (the maximum dominates: scale -0.5 from bias 7.5, so code = 15 - q).
  std::vector<float> w(64);
  // Each group of 32 holds every one of its 16 grid values twice, so the extremes that fix scale
  // and bias are both present and every value falls exactly on a code.
  for (int j = 0; j < 32; ++j) {
    w[j] = -7.5f + 0.5f * (j % 16);
    w[32 + j] = 0.5f * (j % 16);
  }
  Arr wa = f32(w, {2, 32});
  auto q = quantize(wa, opt(32), opt(4), "affine");
  ASSERT_EQ(q.size(), 3u);
  // 32 codes of 4 bits fill 128 bits, hence four 32-bit words per row; with a group of 32 each row
  // has a single scale and bias.
  EXPECT_EQ(q[0].shape(), (std::vector<int>{2, 4}));
  EXPECT_EQ(q[0].dtype(), MLX_UINT32);
  EXPECT_EQ(q[1].shape(), (std::vector<int>{2, 1}));
  // The helper returns doubles, which hold any 32-bit unsigned value exactly, so casting back to
  // uint32_t loses nothing.
  const auto words = values(q[0]);
  // The first element sits in the lowest four bits, so codes 0 to 7 read backwards in hexadecimal.
  EXPECT_EQ(static_cast<uint32_t>(words[0]), 0x76543210u);
  EXPECT_EQ(static_cast<uint32_t>(words[1]), 0xFEDCBA98u);
  // Word 4 is the first of row 1, whose codes descend. Element 3 is 1.5 = 7.5 - 0.5 * 12, so its
  // code is 12, the C in the fourth digit from the right.
  EXPECT_EQ(static_cast<uint32_t>(words[4]), 0x89ABCDEFu);
  EXPECT_EQ(values(q[1]), (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(values(q[2]), (std::vector<double>{-7.5, 7.5}));

  Arr back;
  ASSERT_EQ(mlx_dequantize(back.out(), q[0].get(), q[1].get(), q[2].get(), opt(32), opt(4), "affine",
                           {MLX_FLOAT32, true}, stream_.get()),
            0)
      << last_error();
  // Exact comparison is right here: every weight is a multiple of 0.5 on its group's grid, so
  // scale * code + bias involves no rounding.
  const auto bv = values(back);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(bv[i], w[i]) << i;
}

// Inside the grid a value moves by at most half a step; the grid is anchored at one extreme and
// its step stretched to keep zero on it, so the opposite extreme may fall short by up to half a
// step more.
TEST_F(NnLinear, AffineRoundTripErrorStaysWithinAStep) {
  struct Case {
    int group;
    mlx_dtype dtype;
  };
  // Bits stay unset in this test, so it also covers the default width. All three group sizes
  // divide the row length of 256, which the scale lookup below relies on.
  for (const Case c : {Case{32, MLX_FLOAT32}, Case{64, MLX_BFLOAT16}, Case{128, MLX_FLOAT16}}) {
    const auto w = random_values(4 * 256, 3);
    Arr wa = typed(w, {4, 256}, c.dtype);
    auto q = quantize(wa, opt(c.group), kNone, "affine");
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[1].dtype(), c.dtype);  // scales keep the weight's type
    Arr back;
    ASSERT_EQ(mlx_dequantize(back.out(), q[0].get(), q[1].get(), q[2].get(), opt(c.group), kNone, "affine",
                             {MLX_FLOAT32, false}, stream_.get()),
              0);
    // The flag in the dtype argument is false, so the MLX_FLOAT32 beside it must have no effect.
    EXPECT_EQ(back.dtype(), c.dtype);  // default output: the scales' type
    const auto src = values(wa), bv = values(back), sc = values(q[1]);
    for (size_t i = 0; i < src.size(); ++i) {
      // Scales lie row after row, one per group, so a flat element index divided by the group size
      // finds the right one. With group 64, element 300 is column 44 of row 1 and uses scale 300 /
      // 64 = 4, the first of that row. The absolute value is needed because a scale is negative
      // when the maximum anchors the grid.
      const double step = std::fabs(sc[i / c.group]);
      // The limit is one step plus a little slack, relative and absolute, for rounding in the
      // 16-bit types.
      ASSERT_LE(std::fabs(bv[i] - src[i]), 1.02 * step + 1e-3) << "group " << c.group << " at " << i;
    }
  }
}

TEST_F(NnLinear, Mxfp8QuantizeUsesSharedPowersOfTwo) {
  // Group 0 peaks at 448 (scale 2^0), group 1 at 1.0 (scale 2^-8, 1.0 -> 256 = code 0x78).
  std::vector<float> w(64, 0.0f);
  // 448 is the largest finite value of the 8-bit format, so this group needs no scaling. The
  // elements left at zero check that zero survives in both groups.
  w[0] = 448.0f;
  w[1] = -1.0f;
  w[2] = 0.5f;
  w[32] = 1.0f;
  w[33] = 0x1p-17f;  // 2^-9 at scale 2^-8: the smallest subnormal code
  Arr wa = f32(w, {1, 64});
  auto q = quantize(wa, kNone, kNone, "mxfp8");
  ASSERT_EQ(q.size(), 2u);
  // Each code takes one byte, four to a word, so 64 elements become 16 words.
  EXPECT_EQ(q[0].shape(), (std::vector<int>{1, 16}));
  EXPECT_EQ(q[1].dtype(), MLX_UINT8);
  // Scales are stored as exponents with 127 added: 127 stands for 2^0, and 119 for 2^(119 - 127) =
  // 2^-8.
  EXPECT_EQ(values(q[1]), (std::vector<double>{127, 119}));
  const auto words = values(q[0]);
  // Bytes 0..3 little-endian in word 0: 448 = 0x7E, -1 = 0xB8, 0.5 = 0x30, 0 = 0x00.
  EXPECT_EQ(static_cast<uint32_t>(words[0]), 0x0030B87Eu);
  // Word 8 holds elements 32..35: 1.0/2^-8 = 256 = 0x78, 2^-17/2^-8 = 2^-9 = 0x01.
  EXPECT_EQ(static_cast<uint32_t>(words[8]), 0x00000178u);

  Arr back;
  // There are no biases in this mode, so an empty array takes their place. The temporary lives
  // until the end of the full expression, which covers the call.
  ASSERT_EQ(mlx_dequantize(back.out(), q[0].get(), q[1].get(), Arr().get(), kNone, kNone, "mxfp8", {MLX_FLOAT32, true},
                           stream_.get()),
            0)
      << last_error();
  // Every input was chosen to be a code times its group's power of two, so the way back must be
  // exact, the subnormal included.
  const auto bv = values(back);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(bv[i], w[i]) << i;
  // The scales are uint8 and cannot supply a floating-point type as affine scales do, so without a
  // requested type the result is bfloat16.
  Arr dflt;
  ASSERT_EQ(mlx_dequantize(dflt.out(), q[0].get(), q[1].get(), Arr().get(), kNone, kNone, "mxfp8", {MLX_FLOAT32, false},
                           stream_.get()),
            0);
  EXPECT_EQ(dflt.dtype(), MLX_BFLOAT16);
}

// The quantised product equals the float product with the dequantised matrix, in both
// orientations and for leading batch dimensions.
TEST_F(NnLinear, QuantizedMatmulMatchesDequantizedProduct) {
  // The matrix is always [48, 128]. With transpose the input must end in 128 and the result ends
  // in 48; without it the two widths change places.
  struct Case {
    const char* mode;
    int group;
    bool transpose;
    std::vector<int> x_shape;
  };
  const Case cases[] = {
      {"affine", 64, true, {2, 3, 128}}, {"affine", 32, true, {1, 128}}, {"mxfp8", 32, true, {5, 128}},
      {"affine", 64, false, {3, 48}},    {"mxfp8", 32, false, {2, 48}},
  };
  for (const auto& c : cases) {
    Arr w = f32(random_values(48 * 128, 5), {48, 128});
    auto q = quantize(w, opt(c.group), kNone, c.mode);
    // Only affine has a third array, so every use of q[2] below must stay behind this flag.
    const bool affine = std::string(c.mode) == "affine";
    Arr dq;
    ASSERT_EQ(mlx_dequantize(dq.out(), q[0].get(), q[1].get(), affine ? q[2].get() : Arr().get(), opt(c.group), kNone,
                             c.mode, {MLX_FLOAT32, true}, stream_.get()),
              0);
    size_t xn = 1;
    for (int d : c.x_shape) xn *= d;
    Arr x = f32(random_values(xn, 9), c.x_shape);
    Arr got, want, dqt;
    ASSERT_EQ(mlx_quantized_matmul(got.out(), x.get(), q[0].get(), q[1].get(), affine ? q[2].get() : Arr().get(),
                                   c.transpose, opt(c.group), kNone, c.mode, stream_.get()),
              0)
        << last_error();
    // The float product has no transpose argument, so the dequantised matrix is turned first to
    // give x @ W^T.
    if (c.transpose) {
      ASSERT_EQ(mlx_transpose(dqt.out(), dq.get(), stream_.get()), 0);
      ASSERT_EQ(mlx_matmul(want.out(), x.get(), dqt.get(), stream_.get()), 0);
    } else {
      ASSERT_EQ(mlx_matmul(want.out(), x.get(), dq.get(), stream_.get()), 0);
    }
    EXPECT_EQ(got.shape(), want.shape()) << c.mode;
    const auto g = values(got), e = values(want);
    ASSERT_EQ(g.size(), e.size());
    // The two paths may round differently, so equality is not required. The tolerance grows with
    // the expected value: 0.001 near 0, 0.01 at 9.
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], e[i], 1e-3 * (1 + std::fabs(e[i]))) << c.mode << " " << i;
  }
}

// The result type follows the input and the scales together. Affine scales made from a float32
// weight pull a float16 input up to float32, while the uint8 exponents of mxfp8 leave it at
// float16.
TEST_F(NnLinear, QuantizedMatmulKeepsHalfInputsHalf) {
  Arr w = f32(random_values(16 * 64, 1), {16, 64});
  auto q = quantize(w, opt(64), kNone, "affine");
  Arr x = typed(random_values(64, 2), {1, 64}, MLX_FLOAT16);
  Arr out;
  ASSERT_EQ(mlx_quantized_matmul(out.out(), x.get(), q[0].get(), q[1].get(), q[2].get(), true, opt(64), kNone, "affine",
                                 stream_.get()),
            0);
  EXPECT_EQ(out.dtype(), MLX_FLOAT32);  // f16 input with f32 scales promotes
  auto qm = quantize(w, kNone, kNone, "mxfp8");
  Arr out8;
  ASSERT_EQ(mlx_quantized_matmul(out8.out(), x.get(), qm[0].get(), qm[1].get(), Arr().get(), true, kNone, kNone,
                                 "mxfp8", stream_.get()),
            0);
  EXPECT_EQ(out8.dtype(), MLX_FLOAT16);
}

TEST_F(NnLinear, BadQuantizationArgumentsAreReported) {
  Arr w = f32(random_values(8 * 64, 1), {8, 64});
  auto q = quantize(w, opt(32), kNone, "affine");
  auto q8 = quantize(w, kNone, kNone, "mxfp8");
  Arr x = f32(random_values(64, 2), {1, 64});
  Arr x_wrong = f32(random_values(32, 2), {1, 32});
  // The array members are references, so the arrays they name must outlive the table; biases is a
  // plain handle, which lets a case pass the empty one.
  struct Case {
    const char* name;
    const Arr& x;
    const Arr& w;
    const Arr& scales;
    mlx_array biases;
    mlx_optional_int group, bits;
    const char* mode;
    const char* message_part;
  };
  Arr none;
  // Each entry departs from a valid call in one respect, so the expected message can only come
  // from that check. In the group mismatch, 64 columns in groups of 32 gave two scales per row,
  // where a group of 64 would need one.
  const Case cases[] = {
      {"affine 8 bits", x, q[0], q[1], q[2].get(), opt(32), opt(8), "affine", "bits"},
      {"unknown mode", x, q[0], q[1], q[2].get(), opt(32), opt(4), "nf4", "Invalid quantization mode"},
      {"group mismatch", x, q[0], q[1], q[2].get(), opt(64), opt(4), "affine", "does not match"},
      {"affine without biases", x, q[0], q[1], none.get(), opt(32), opt(4), "affine", "requires biases"},
      {"mxfp8 group 64", x, q8[0], q8[1], none.get(), opt(64), opt(8), "mxfp8", "group size 32"},
      {"mxfp8 with biases", x, q8[0], q8[1], q[2].get(), kNone, kNone, "mxfp8", "does not use biases"},
      {"input width", x_wrong, q[0], q[1], q[2].get(), opt(32), opt(4), "affine", "Last dimension"},
  };
  for (const auto& c : cases) {
    // Clearing first keeps a message from an earlier case from satisfying the search below.
    errors_.clear();
    Arr out;
    EXPECT_NE(mlx_quantized_matmul(out.out(), c.x.get(), c.w.get(), c.scales.get(), c.biases, true, c.group, c.bits,
                                   c.mode, stream_.get()),
              0)
        << c.name;
    EXPECT_NE(last_error().find(c.message_part), std::string::npos) << c.name << ": " << last_error();
  }
  errors_.clear();
  // 48 columns cannot be split into groups of 32, which is the size asked for in the affine call
  // and the fixed size of mxfp8, so both calls must fail.
  Arr w_odd = f32(random_values(2 * 48, 1), {2, 48});
  // This is a bare handle outside the Arr wrapper, so it has to be freed by hand after both calls.
  mlx_vector_array res = mlx_vector_array_new();
  EXPECT_NE(mlx_quantize(&res, w_odd.get(), opt(32), opt(4), "affine", stream_.get()), 0);
  EXPECT_NE(mlx_quantize(&res, w_odd.get(), kNone, kNone, "mxfp8", stream_.get()), 0);
  mlx_vector_array_free(res);
}

// Results are checked against a plain triple loop that works out the broadcasting on its own, so
// the reference shares no code with the product under test.
TEST_F(NnLinear, MatmulBroadcastsBatchesAndVectors) {
  struct Case {
    std::vector<int> a, b, out;
  };
  const Case cases[] = {
      {{3, 4}, {4, 5}, {3, 5}},
      {{2, 3, 4}, {4, 5}, {2, 3, 5}},
      {{2, 1, 3, 4}, {3, 4, 20}, {2, 3, 3, 20}},
      {{4}, {4, 5}, {5}},
      {{3, 4}, {4}, {3}},
      {{1, 33}, {33, 17}, {1, 17}},
  };
  for (const auto& c : cases) {
    size_t na = 1, nb = 1;
    for (int d : c.a) na *= d;
    for (int d : c.b) nb *= d;
    const auto av = random_values(na, 1), bv = random_values(nb, 2);
    Arr a = f32(av, c.a), b = f32(bv, c.b), out;
    ASSERT_EQ(mlx_matmul(out.out(), a.get(), b.get(), stream_.get()), 0) << last_error();
    ASSERT_EQ(out.shape(), c.out);
    // Reference: expand vectors, broadcast batch by index arithmetic.
    std::vector<int> as = c.a, bs = c.b;
    // A vector on the left acts as a one-row matrix and one on the right as a one-column matrix.
    // The result shape drops that added dimension, but the flat order of the values is unchanged,
    // so the indexing below still holds.
    if (as.size() == 1) as.insert(as.begin(), 1);
    if (bs.size() == 1) bs.push_back(1);
    const int m = as[as.size() - 2], k = as.back(), n = bs.back();
    std::vector<int> ab(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
    const size_t nd = std::max(ab.size(), bb.size());
    // Batch dimensions align at the right, so the shorter list is padded with ones in front. For
    // {2, 1, 3, 4} by {3, 4, 20} the batches become {2, 1} and {1, 3}.
    ab.insert(ab.begin(), nd - ab.size(), 1);
    bb.insert(bb.begin(), nd - bb.size(), 1);
    std::vector<int> batch(nd);
    size_t total = 1;
    // Compatible sizes are equal or one of them is 1, so the larger is the broadcast size. With no
    // batch dimensions total stays 1 and a single product is checked.
    for (size_t d = 0; d < nd; ++d) total *= (batch[d] = std::max(ab[d], bb[d]));
    const auto got = values(out);
    for (size_t bi = 0; bi < total; ++bi) {
      size_t rest = bi, oa = 0, ob = 0, sa = 1, sb = 1;
      // Peels the batch index apart from the last dimension to the first and rebuilds each
      // operand's own matrix number. With batches {2, 1} and {1, 3}, index 4 gives 4 % 3 = 1 in
      // the last dimension and then 1 in the first, so oa = 1 and ob = 1. The decrement inside the
      // condition lets the unsigned counter stop after 0.
      for (size_t d = nd; d-- > 0;) {
        const size_t idx = rest % batch[d];
        rest /= batch[d];
        // A dimension of size 1 contributes no offset, so the same matrix is reused along it.
        oa += (ab[d] == 1 ? 0 : idx) * sa;
        ob += (bb[d] == 1 ? 0 : idx) * sb;
        sa *= ab[d];
        sb *= bb[d];
      }
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
          // Summing in double keeps the reference's own rounding far below the tolerance.
          double ref = 0;
          for (int kk = 0; kk < k; ++kk) ref += double(av[oa * m * k + i * k + kk]) * bv[ob * k * n + kk * n + j];
          ASSERT_NEAR(got[bi * m * n + i * n + j], ref, 1e-4);
        }
    }
  }
}

// Computes each row alone and demands exactly the value it had in the full product. Floating-point
// sums depend on the order of their terms, so a kernel that accumulates differently for one row
// than for a block of rows would fail here.
TEST_F(NnLinear, MatmulRowsDoNotDependOnHowManyAreComputed) {
  const int m = 37, k = 70, n = 45;
  const auto av = random_values(m * k, 4), bv = random_values(k * n, 5);
  Arr a = f32(av, {m, k}), b = f32(bv, {k, n}), all;
  ASSERT_EQ(mlx_matmul(all.out(), a.get(), b.get(), stream_.get()), 0);
  const auto whole = values(all);
  for (int i = 0; i < m; ++i) {
    // Copies row i out as a [1, k] matrix; b stays the same, so only the number of rows differs
    // between the two calls.
    Arr row = f32(std::vector<float>(av.begin() + i * k, av.begin() + (i + 1) * k), {1, k}), one;
    ASSERT_EQ(mlx_matmul(one.out(), row.get(), b.get(), stream_.get()), 0);
    const auto r = values(one);
    for (int j = 0; j < n; ++j) ASSERT_EQ(r[j], whole[i * n + j]) << i << "," << j;
  }
}

TEST_F(NnLinear, MatmulRejectsMismatchedShapesAndIntegers) {
  // The inner sizes are 3 and 4, so no product exists.
  Arr a = f32(random_values(6, 1), {2, 3}), b = f32(random_values(8, 1), {4, 2}), out;
  EXPECT_NE(mlx_matmul(out.out(), a.get(), b.get(), stream_.get()), 0);
  EXPECT_NE(last_error().find("[matmul]"), std::string::npos);
  // The shapes fit this time, which leaves the integer type as the only ground for refusal.
  Arr ia = rt_test::i32({1, 2, 3, 4}, {2, 2});
  EXPECT_NE(mlx_matmul(out.out(), ia.get(), ia.get(), stream_.get()), 0);
}

}  // namespace
