// RMS norm, rotary embedding, attention and convolution through the C interface, each against
// a reference computed here from its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mlx/c/parly/add_rms_norm.h"
#include "mlx/c/parly/rope_rows.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using rt_test::f32;
using rt_test::typed;
using rt_test::values;

// Seeded generation makes every run see the same numbers, and a second call with the same seed and
// count rebuilds the same input. The tests give the operands of one call different seeds so that
// they are not copies of each other.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Adds nothing to the base fixture; the tests use its stream_ for the calls, and last_error() and
// errors_ to check how a refusal is reported.
class NnFast : public rt_test::RuntimeTest {};

TEST_F(NnFast, RmsNormMatchesDefinition) {
  struct Case {
    int rows, dim;
    mlx_dtype weight_type;
    bool with_weight;
  };
  for (const Case c :
       {Case{3, 20, MLX_FLOAT32, true}, Case{2, 3072, MLX_BFLOAT16, true}, Case{4, 7, MLX_FLOAT32, false}}) {
    const auto x = random_values(c.rows * c.dim, 1), w = random_values(c.dim, 2);
    Arr xa = f32(x, {c.rows, c.dim});
    // A default Arr is passed on as an empty handle, which is how these calls are told that there
    // is no weight.
    Arr wa = c.with_weight ? typed(w, {c.dim}, c.weight_type) : Arr();
    // The weight is read back from the array rather than taken from w, so the reference multiplies
    // by the rounded bf16 values the norm really sees. Without a weight the factor is 1.
    const auto wv = c.with_weight ? values(wa) : std::vector<double>(c.dim, 1.0);
    Arr out;
    ASSERT_EQ(mlx_fast_rms_norm(out.out(), xa.get(), wa.get(), 1e-5f, stream_.get()), 0) << last_error();
    EXPECT_EQ(out.dtype(), MLX_FLOAT32);
    const auto got = values(out);
    for (int r = 0; r < c.rows; ++r) {
      double ss = 0;
      for (int i = 0; i < c.dim; ++i) ss += double(x[r * c.dim + i]) * x[r * c.dim + i];
      // Epsilon is added to the mean of squares inside the root. A row {3, 4} has ss = 25 and mean
      // 12.5, so inv is about 0.2828 and the normed row about {0.849, 1.131} before the weight.
      const double inv = 1.0 / std::sqrt(ss / c.dim + 1e-5);
      // The tolerance grows with the weight because the weight multiplies the rounding error too:
      // 1e-5 for a weight of 0, 3e-5 for a weight of 2.
      for (int i = 0; i < c.dim; ++i)
        ASSERT_NEAR(got[r * c.dim + i], x[r * c.dim + i] * inv * wv[i], 1e-5 * (1 + std::fabs(wv[i])));
    }
  }
  // Three weights cannot fit rows of four, so the call must return nonzero and its message must
  // carry the operation's tag.
  Arr xa = f32(random_values(8, 1), {2, 4}), bad = f32({1, 2, 3}, {3}), out;
  EXPECT_NE(mlx_fast_rms_norm(out.out(), xa.get(), bad.get(), 1e-5f, stream_.get()), 0);
  EXPECT_NE(last_error().find("[rms_norm]"), std::string::npos);
}

// The residual sum and its norm in one call must be exactly the two calls' results, whether
// the fused pass takes them or they fall back to the two operations.
TEST_F(NnFast, AddRmsNormEqualsAddThenRmsNorm) {
  struct Case {
    const char* name;
    // Only b may be the smaller shape: the norm's width and the weight's length are both taken
    // from the last axis of a.
    std::vector<int> a_shape, b_shape;
    // b is float32 in every case, so a bf16 a also tests the type the sum is promoted to.
    mlx_dtype a_type;
    bool with_weight;
    mlx_dtype weight_type;
  };
  const Case cases[] = {
      {"encoder rows, bf16 weight", {9, 1280}, {9, 1280}, MLX_FLOAT32, true, MLX_BFLOAT16},
      {"odd width, no weight", {3, 1, 21}, {3, 1, 21}, MLX_FLOAT32, false, MLX_FLOAT32},
      {"broadcast row", {4, 20}, {20}, MLX_FLOAT32, true, MLX_FLOAT32},
      {"bf16 input", {2, 16}, {2, 16}, MLX_BFLOAT16, true, MLX_FLOAT32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dim = c.a_shape.back();
    // Element counts are the products of the shapes, so {3, 1, 21} asks for 63 values and the
    // broadcast b {20} for only 20.
    int an = 1, bn = 1;
    for (int d : c.a_shape) an *= d;
    for (int d : c.b_shape) bn *= d;
    Arr a = typed(random_values(an, 11), c.a_shape, c.a_type);
    Arr b = f32(random_values(bn, 12), c.b_shape);
    Arr w = c.with_weight ? typed(random_values(dim, 13), {dim}, c.weight_type) : Arr();
    Arr sum, normed, want_sum, want_norm;
    ASSERT_EQ(mlx_parly_add_rms_norm(sum.out(), normed.out(), a.get(), b.get(), w.get(), 1e-5f, stream_.get()), 0)
        << last_error();
    ASSERT_EQ(mlx_add(want_sum.out(), a.get(), b.get(), stream_.get()), 0);
    // The reference norm reads want_sum, not a and b, so it includes whatever rounding the
    // separate addition made.
    ASSERT_EQ(mlx_fast_rms_norm(want_norm.out(), want_sum.get(), w.get(), 1e-5f, stream_.get()), 0);
    EXPECT_EQ(sum.shape(), want_sum.shape());
    // Types are compared with what the two separate calls return instead of a fixed type, so the
    // joint call has to follow the same promotion for mixed inputs.
    EXPECT_EQ(sum.dtype(), want_sum.dtype());
    EXPECT_EQ(normed.dtype(), want_norm.dtype());
    // The pairs hold pointers, so one loop checks both outputs without copying the arrays.
    // Equality is exact here, with no tolerance: the joint call may not round differently.
    for (const auto& [got, want] : {std::pair{&sum, &want_sum}, std::pair{&normed, &want_norm}}) {
      const auto g = values(*got), e = values(*want);
      // This has to be fatal, since the loop below indexes e by the size of g.
      ASSERT_EQ(g.size(), e.size());
      for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i], e[i]) << "element " << i;
    }
  }
  // A weight of the wrong width is refused with the norm's own text, and nothing is written.
  Arr a = f32(random_values(8, 1), {2, 4}), bad = f32({1, 2, 3}, {3}), sum, normed;
  EXPECT_NE(mlx_parly_add_rms_norm(sum.out(), normed.out(), a.get(), a.get(), bad.get(), 1e-5f, stream_.get()), 0);
  EXPECT_NE(last_error().find("[rms_norm]"), std::string::npos);
  // Both handles were empty before the call, so a null ctx shows that neither output was set, not
  // even the sum, which could have been computed without the weight.
  EXPECT_EQ(sum.get().ctx, nullptr);
  EXPECT_EQ(normed.get().ctx, nullptr);
}

TEST_F(NnFast, RopeRotatesPairsOfEitherLayoutWithOffset) {
  struct Case {
    // Chooses the pairing: true rotates neighbours (2i, 2i + 1), false rotates feature i with
    // feature i + dims / 2.
    bool traditional;
    int dims;  // rotated features (the rest pass through)
    int offset;
    // Multiplies the position, offset included, before the angle is formed.
    float scale;
    bool freqs;  // explicit frequencies instead of a base
  };
  const int heads = 2, seq = 5, dim = 16;
  const float base = 10000.0f;
  // Between them the cases cover both layouts, full and partial rotation, a nonzero offset, a
  // scale other than 1 and explicit frequencies.
  for (const Case c : {Case{true, 16, 0, 1.0f, false}, Case{false, 16, 7, 1.0f, false}, Case{true, 8, 3, 0.5f, false},
                       Case{false, 12, 2, 1.0f, true}}) {
    const auto x = random_values(heads * seq * dim, 3);
    Arr xa = f32(x, {1, heads, seq, dim});
    const int half = c.dims / 2;
    std::vector<float> fr(half);
    for (int i = 0; i < half; ++i) fr[i] = 1.5f + i;  // period-like frequencies: inv_freq = 1 / f
    Arr fa = c.freqs ? f32(fr, {half}) : Arr();
    Arr out;
    // The base is a value with a presence flag. The flag is the opposite of c.freqs, so each call
    // gets either a base or a frequency array, never both.
    ASSERT_EQ(mlx_fast_rope(out.out(), xa.get(), c.dims, c.traditional, {base, !c.freqs}, c.scale, c.offset, fa.get(),
                            stream_.get()),
              0)
        << last_error();
    const auto got = values(out);
    for (int h = 0; h < heads; ++h)
      for (int t = 0; t < seq; ++t) {
        // Both pointers address the row of head h at position t in row-major [1, heads, seq, dim]
        // order; for h = 1 and t = 2 that is element (5 + 2) * 16 = 112.
        const float* row = &x[(h * seq + t) * dim];
        const double* g = &got[(h * seq + t) * dim];
        for (int i = 0; i < half; ++i) {
          // The exponent divides by the rotated width c.dims, not by dim. With dims 8 and base
          // 10000, pair 1 gets 10000^(-2/8) = 0.1.
          const double inv = c.freqs ? 1.0 / fr[i] : std::pow(double(base), -2.0 * i / c.dims);
          // In the case with offset 3 and scale 0.5, row t = 1 has position (3 + 1) * 0.5 = 2, so
          // pair 1 turns by 2 * 0.1 = 0.2 radians.
          const double theta = (c.offset + t) * double(c.scale) * inv;
          // For dims 16, pair 1 is features 2 and 3 in the traditional layout, and features 1 and
          // 9 in the split one.
          const int i0 = c.traditional ? 2 * i : i, i1 = c.traditional ? 2 * i + 1 : i + half;
          ASSERT_NEAR(g[i0], row[i0] * std::cos(theta) - row[i1] * std::sin(theta), 1e-4);
          ASSERT_NEAR(g[i1], row[i0] * std::sin(theta) + row[i1] * std::cos(theta), 1e-4);
        }
        // Features past the rotated width must come through unchanged, so they are compared
        // exactly. The loop is empty when dims equals dim.
        for (int i = c.dims; i < dim; ++i) ASSERT_EQ(g[i], row[i]);
      }
  }
  Arr xa = f32(random_values(16, 1), {1, 1, 16}), out;
  // An odd width cannot be divided into pairs, so 7 must be refused although it fits in 16
  // features.
  EXPECT_NE(mlx_fast_rope(out.out(), xa.get(), 7, true, {base, true}, 1.0f, 0, Arr().get(), stream_.get()), 0);
  // With neither a base nor frequencies there is nothing to derive the angles from, so this must
  // be refused as well.
  EXPECT_NE(mlx_fast_rope(out.out(), xa.get(), 16, true, {base, false}, 1.0f, 0, Arr().get(), stream_.get()), 0);
}

// Heads split off a projection are rotated where they lie; the result must be that of their
// row-major copy, bit for bit, whichever axes the view permutes.
TEST_F(NnFast, RopeOverAViewEqualsRopeOverItsCopy) {
  const int batch = 2, seq = 3, heads = 4, dim = 8;
  Arr src = f32(random_values(batch * seq * heads * dim, 9), {batch, seq, heads, dim});
  struct Case {
    const char* name;
    // The last axis stays in place in both permutations, so each row of features remains
    // contiguous and only the strides between rows change. From [2, 3, 4, 8] they give [2, 4, 3,
    // 8] and [4, 3, 2, 8]; in the second, positions run over the original batch axis.
    std::vector<int> axes;
  };
  for (const Case& c : {Case{"heads before positions", {0, 2, 1, 3}}, Case{"batch last", {2, 1, 0, 3}}}) {
    SCOPED_TRACE(c.name);
    Arr view, copy;
    ASSERT_EQ(mlx_transpose_axes(view.out(), src.get(), c.axes.data(), 4, stream_.get()), 0) << last_error();
    ASSERT_EQ(mlx_contiguous(copy.out(), view.get(), false, stream_.get()), 0) << last_error();
    for (const bool traditional : {true, false}) {
      Arr from_view, from_copy;
      // Six of eight features are rotated, so one call exercises both the rotation and the
      // pass-through. Offset 5 keeps the first row from being a rotation by zero.
      ASSERT_EQ(mlx_fast_rope(from_view.out(), view.get(), 6, traditional, {10000.0f, true}, 1.0f, 5, Arr().get(),
                              stream_.get()),
                0)
          << last_error();
      ASSERT_EQ(mlx_fast_rope(from_copy.out(), copy.get(), 6, traditional, {10000.0f, true}, 1.0f, 5, Arr().get(),
                              stream_.get()),
                0)
          << last_error();
      EXPECT_EQ(from_view.shape(), from_copy.shape());
      const auto a = values(from_view), b = values(from_copy);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
    }
  }
}

// A streaming layer's joint rotation: queries into an array of their own, keys straight into a
// cache's storage behind held rows, values copied beside them. Every rotated row must be
// mlx_fast_rope's bit for bit, the copied ones the input's, and nothing else may be written.
// Calls at other positions and bases in between must not leave a stale angle table behind.
TEST_F(NnFast, RopeRowsRotateEachPartWhereItIsAsked) {
  // With two held rows and three new frames, each head's storage of seven slots gets slots 2 to 4
  // written; slots 0, 1, 5 and 6 must keep the guard value.
  const int frames = 3, q_heads = 4, kv_heads = 2, dim = 8, capacity = 7, held = 2;
  const float kGuard = -777.0f;
  struct Case {
    const char* name;
    int dims;
    bool traditional;
    float base;
    int offset;
  };
  // The order matters: the first three cases differ only in base, so an angle table looked up by
  // position alone would give wrong rows in the second or third.
  const Case cases[] = {
      {"whole rows", 8, true, 10000.0f, 5},
      {"another base at the same position", 8, true, 500.0f, 5},
      {"the first base again", 8, true, 10000.0f, 5},
      {"half the features, split pairs", 4, false, 10000.0f, 11},
  };
  const auto q = random_values(frames * q_heads * dim, 21);
  const auto k = random_values(frames * kv_heads * dim, 22);
  const auto v = random_values(frames * kv_heads * dim, 23);
  // The rows of head h as mlx_fast_rope gives them, [heads, frames, dim], from the projection's
  // [frames, heads * dim] rows viewed as [1, heads, frames, dim].
  auto reference = [&](const std::vector<float>& x, int heads, const Case& c) {
    Arr rows = f32(x, {1, frames, heads, dim}), view, out;
    const int axes[] = {0, 2, 1, 3};
    // EXPECT is used because the lambda returns a value, and gtest's ASSERT macros only work in
    // functions returning void.
    EXPECT_EQ(mlx_transpose_axes(view.out(), rows.get(), axes, 4, stream_.get()), 0) << last_error();
    EXPECT_EQ(mlx_fast_rope(out.out(), view.get(), c.dims, c.traditional, {c.base, true}, 1.0f, c.offset, Arr().get(),
                            stream_.get()),
              0)
        << last_error();
    return values(out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> q_out(q_heads * frames * dim, kGuard);
    std::vector<float> keys(kv_heads * capacity * dim, kGuard), vals(kv_heads * capacity * dim, kGuard);
    // Each part gives a source with its head and frame strides, a destination with its head and
    // frame strides, the head count and whether to rotate. Sources interleave heads within a
    // frame; destinations keep each head's frames together. Key head 1, frame 2 is read from float
    // 2 * 16 + 8 = 40 and lands at 16 + 56 + 2 * 8 = 88, which is slot 4 of head 1.
    const mlx_parly_rope_part parts[] = {
        {q.data(), dim, q_heads * dim, q_out.data(), frames * dim, dim, q_heads, true},
        {k.data(), dim, kv_heads * dim, keys.data() + held * dim, capacity * dim, dim, kv_heads, true},
        {v.data(), dim, kv_heads * dim, vals.data() + held * dim, capacity * dim, dim, kv_heads, false},
    };
    ASSERT_EQ(mlx_parly_rope_rows(parts, 3, frames, dim, c.dims, c.traditional, c.base, 1.0f, c.offset), 0)
        << last_error();
    const auto want_q = reference(q, q_heads, c);
    // The query destination has no spare rows, so every element is compared and no guard may
    // remain.
    for (size_t i = 0; i < q_out.size(); ++i) ASSERT_EQ(q_out[i], want_q[i]) << "query element " << i;
    // The definition, so that a table left from another call cannot pass unnoticed.
    const int half = c.dims / 2;
    // Head 0 and the first feature of each pair are enough here: the bitwise comparison above
    // already ties the other elements to the same reference.
    for (int t = 0; t < frames; ++t) {
      for (int i = 0; i < half; ++i) {
        const double theta = (c.offset + t) * std::pow(double(c.base), -2.0 * i / c.dims);
        const int i0 = c.traditional ? 2 * i : i, i1 = c.traditional ? 2 * i + 1 : i + half;
        const float* row = &q[t * q_heads * dim];
        ASSERT_NEAR(q_out[t * dim + i0], row[i0] * std::cos(theta) - row[i1] * std::sin(theta), 1e-4);
      }
    }
    const auto want_k = reference(k, kv_heads, c);
    for (int h = 0; h < kv_heads; ++h) {
      for (int slot = 0; slot < capacity; ++slot) {
        // Turns a storage slot into a frame index: slot 2 is frame 0, while slots 0 and 1 give
        // negative values and count as held rows.
        const int t = slot - held;
        for (int d = 0; d < dim; ++d) {
          const size_t at = (h * capacity + slot) * dim + d;
          if (t < 0 || t >= frames) {
            ASSERT_EQ(keys[at], kGuard) << "head " << h << " slot " << slot;
            ASSERT_EQ(vals[at], kGuard) << "head " << h << " slot " << slot;
            continue;
          }
          // The reference is ordered heads first and the raw values frames first. Head 1, frame 1
          // therefore starts at (1 * 3 + 1) * 8 = 32 in want_k but at (1 * 2 + 1) * 8 = 24 in v.
          ASSERT_EQ(keys[at], want_k[(h * frames + t) * dim + d]) << "head " << h << " frame " << t;
          ASSERT_EQ(vals[at], v[(t * kv_heads + h) * dim + d]) << "head " << h << " frame " << t;
        }
      }
    }
    // A plain rotation of other rows at the same positions with another base before the next case.
    Arr other = f32(random_values(2 * frames * dim, 24), {1, 2, frames, dim}), rotated;
    // Keeps the offset and frame count but triples the base, so the next case starts after a
    // rotation with different angles.
    ASSERT_EQ(mlx_fast_rope(rotated.out(), other.get(), dim, true, {c.base * 3.0f, true}, 1.0f, c.offset, Arr().get(),
                            stream_.get()),
              0)
        << last_error();
  }
}

// A call that cannot be carried out is reported and writes nothing.
TEST_F(NnFast, RopeRowsRefusesWhatItCannotDo) {
  const int dim = 4;
  std::vector<float> x(dim, 1.0f), out(dim, 0.0f);
  const mlx_parly_rope_part part{x.data(), dim, dim, out.data(), dim, dim, 1, true};
  const mlx_parly_rope_part no_dst{x.data(), dim, dim, nullptr, dim, dim, 1, true};
  // Zero parts is a valid request with nothing to do, so a null list is accepted here; the same
  // null list with a count of one is an error.
  EXPECT_EQ(mlx_parly_rope_rows(nullptr, 0, 1, dim, dim, true, 10000.0f, 1.0f, 0), 0);
  EXPECT_NE(mlx_parly_rope_rows(nullptr, 1, 1, dim, dim, true, 10000.0f, 1.0f, 0), 0);
  // Odd and oversized rotated widths are both refused: 3 does not pair up, and 6 exceeds the 4
  // features of a row.
  EXPECT_NE(mlx_parly_rope_rows(&part, 1, 1, dim, 3, true, 10000.0f, 1.0f, 0), 0);
  EXPECT_NE(mlx_parly_rope_rows(&part, 1, 1, dim, 6, true, 10000.0f, 1.0f, 0), 0);
  // The valid part comes first on purpose: the call must check all parts before it writes any, or
  // the first would be done when the second is refused.
  const mlx_parly_rope_part both[] = {part, no_dst};
  EXPECT_NE(mlx_parly_rope_rows(both, 2, 1, dim, dim, true, 10000.0f, 1.0f, 0), 0);
  EXPECT_NE(last_error().find("null address"), std::string::npos) << last_error();
  // A stray write would show: the input is all ones and position 0 has angle zero, so rotating it
  // would store ones over these zeros.
  for (float o : out) EXPECT_EQ(o, 0.0f);
}

// The C entry: shapes, mask modes, sinks and the result type; the arithmetic itself is covered
// against a naive softmax in the kernel tests.
TEST_F(NnFast, AttentionModesThroughTheInterface) {
  // Four query heads over two key/value heads make each key/value head serve two query heads.
  // There are more keys than queries, as when earlier rows are cached.
  const int hq = 4, hkv = 2, lq = 3, lk = 6, d = 8;
  const auto q = random_values(hq * lq * d, 1), k = random_values(hkv * lk * d, 2), v = random_values(hkv * lk * d, 3);
  Arr qa = f32(q, {1, hq, lq, d}), ka = f32(k, {1, hkv, lk, d}), va = f32(v, {1, hkv, lk, d});
  const float scale = 0.35f;

  // Causal equals an explicit bool mask with the lower-right alignment, and an additive mask of
  // 0 / -inf with the same pattern.
  std::vector<uint8_t> keep(lq * lk);
  std::vector<float> add(lq * lk);
  for (int i = 0; i < lq; ++i)
    for (int j = 0; j < lk; ++j) {
      // The last query lines up with the last key. With lq = 3 and lk = 6, query 0 sees keys 0 to
      // 3 and query 2 sees all six.
      keep[i * lk + j] = j <= i + lk - lq;
      add[i * lk + j] = keep[i * lk + j] ? 0.0f : -INFINITY;
    }
  const int mask_shape[] = {lq, lk};
  Arr keep_arr(mlx_array_new_data(keep.data(), mask_shape, 2, MLX_BOOL));
  Arr add_arr = f32(add, {lq, lk});
  Arr causal, by_bool, by_float;
  ASSERT_EQ(mlx_fast_scaled_dot_product_attention(causal.out(), qa.get(), ka.get(), va.get(), scale, "causal",
                                                  Arr().get(), Arr().get(), stream_.get()),
            0)
      << last_error();
  ASSERT_EQ(mlx_fast_scaled_dot_product_attention(by_bool.out(), qa.get(), ka.get(), va.get(), scale, "",
                                                  keep_arr.get(), Arr().get(), stream_.get()),
            0)
      << last_error();
  ASSERT_EQ(mlx_fast_scaled_dot_product_attention(by_float.out(), qa.get(), ka.get(), va.get(), scale, "",
                                                  add_arr.get(), Arr().get(), stream_.get()),
            0)
      << last_error();
  EXPECT_EQ(causal.shape(), (std::vector<int>{1, hq, lq, d}));
  const auto c = values(causal), b = values(by_bool), f = values(by_float);
  for (size_t i = 0; i < c.size(); ++i) {
    ASSERT_NEAR(c[i], b[i], 1e-6);
    ASSERT_NEAR(c[i], f[i], 1e-6);
  }

  // A very large sink takes all the weight: the output goes to zero.
  Arr sinks = f32(std::vector<float>(hq, 80.0f), {hq}), sunk;
  // One sink per query head enters the softmax's denominator without a value of its own. At 80 it
  // outweighs the ordinary scores by dozens of orders of magnitude, which is why 1e-12 is a loose
  // enough bound.
  ASSERT_EQ(mlx_fast_scaled_dot_product_attention(sunk.out(), qa.get(), ka.get(), va.get(), scale, "", Arr().get(),
                                                  sinks.get(), stream_.get()),
            0);
  for (double x : values(sunk)) ASSERT_NEAR(x, 0.0, 1e-12);

  // Half-precision inputs give a half-precision result.
  Arr qh = typed(q, {1, hq, lq, d}, MLX_FLOAT16), kh = typed(k, {1, hkv, lk, d}, MLX_FLOAT16),
      vh = typed(v, {1, hkv, lk, d}, MLX_FLOAT16), half_out;
  ASSERT_EQ(mlx_fast_scaled_dot_product_attention(half_out.out(), qh.get(), kh.get(), vh.get(), scale, "causal",
                                                  Arr().get(), Arr().get(), stream_.get()),
            0);
  EXPECT_EQ(half_out.dtype(), MLX_FLOAT16);

  struct Bad {
    const char* name;
    // Held by reference, so the arrays named in the table have to outlive it.
    const Arr& k;
    const char* mode;
    mlx_array mask;
  };
  Arr k3 = f32(random_values(3 * lk * d, 2), {1, 3, lk, d});  // 4 query heads over 3 kv heads
  // A last axis of lk - 1 = 5 is neither lk nor 1, so this mask cannot be broadcast to the scores.
  Arr short_mask = f32(std::vector<float>(lq * (lk - 1)), {lq, lk - 1});
  const Bad bad[] = {
      {"heads", k3, "", Arr().get()},
      {"mode", ka, "sliding", Arr().get()},
      {"causal with array", ka, "causal", add_arr.get()},
      {"mask shape", ka, "", short_mask.get()},
  };
  for (const auto& x : bad) {
    // Clearing the recorded errors keeps a message from the previous case from satisfying the
    // search below.
    errors_.clear();
    Arr out;
    EXPECT_NE(mlx_fast_scaled_dot_product_attention(out.out(), qa.get(), x.k.get(), va.get(), scale, x.mode, x.mask,
                                                    Arr().get(), stream_.get()),
              0)
        << x.name;
    EXPECT_NE(last_error().find("[scaled_dot_product_attention]"), std::string::npos) << x.name << ": " << last_error();
  }
}

// Keys and values that are views (a window of a larger cache buffer, a transposed projection)
// are read where they lie: the result must be exactly that of their contiguous copies.
TEST_F(NnFast, AttentionOverStridedKeysAndValuesEqualsTheirCopies) {
  const int hq = 4, hkv = 2, lq = 3, lk = 7, d = 16, room = 12, first = 2;
  const auto q = random_values(hq * lq * d, 4);
  Arr qa = f32(q, {1, hq, lq, d});
  // Window [first, first + lk) of a [1, hkv, room, d] buffer.
  Arr kbuf = f32(random_values(hkv * room * d, 5), {1, hkv, room, d});
  Arr vbuf = f32(random_values(hkv * room * d, 6), {1, hkv, room, d});
  // Stops are exclusive, so the window covers rows 2 to 8 of the 12. The view keeps the buffer's
  // spacing: its heads lie 12 rows apart though only 7 are visible.
  const int start[] = {0, 0, first, 0}, stop[] = {1, hkv, first + lk, d}, step[] = {1, 1, 1, 1};
  Arr kwin, vwin;
  ASSERT_EQ(mlx_slice(kwin.out(), kbuf.get(), start, 4, stop, 4, step, 4, stream_.get()), 0) << last_error();
  ASSERT_EQ(mlx_slice(vwin.out(), vbuf.get(), start, 4, stop, 4, step, 4, stream_.get()), 0) << last_error();
  // [1, lk, hkv, d] seen as [1, hkv, lk, d].
  Arr kt_src = f32(random_values(lk * hkv * d, 7), {1, lk, hkv, d});
  const int axes[] = {0, 2, 1, 3};
  Arr kt;
  ASSERT_EQ(mlx_transpose_axes(kt.out(), kt_src.get(), axes, 4, stream_.get()), 0) << last_error();

  std::vector<float> add(lq * lk);
  // A causal mask limited to the last four keys: with lq = 3 and lk = 7, query 0 keeps keys 1 to 4
  // and query 2 keeps keys 3 to 6. Unlike the causal mode, it also hides old keys.
  for (int i = 0; i < lq; ++i)
    for (int j = 0; j < lk; ++j) add[i * lk + j] = (j <= i + lk - lq && j + 4 > i + lk - lq) ? 0.0f : -INFINITY;
  Arr add_arr = f32(add, {1, 1, lq, lk});

  struct Case {
    const char* name;
    const Arr& k;
    const Arr& v;
  };
  // The second case pairs transposed keys with windowed values, so the two have different strides
  // and one cannot be read with the other's.
  const Case cases[] = {{"cache window", kwin, vwin}, {"transposed keys", kt, vwin}};
  for (const auto& c : cases) {
    Arr kc, vc;
    ASSERT_EQ(mlx_contiguous(kc.out(), c.k.get(), false, stream_.get()), 0);
    ASSERT_EQ(mlx_contiguous(vc.out(), c.v.get(), false, stream_.get()), 0);
    // Three ways through the call: the built-in causal pattern, no mask at all, and the explicit
    // band above.
    for (const char* mode : {"causal", "", "array"}) {
      SCOPED_TRACE(std::string(c.name) + " / mode '" + mode + "'");
      const mlx_array mask = std::string(mode) == "array" ? add_arr.get() : Arr().get();
      Arr viewed, copied;
      ASSERT_EQ(mlx_fast_scaled_dot_product_attention(viewed.out(), qa.get(), c.k.get(), c.v.get(), 0.25f, mode, mask,
                                                      Arr().get(), stream_.get()),
                0)
          << last_error();
      ASSERT_EQ(mlx_fast_scaled_dot_product_attention(copied.out(), qa.get(), kc.get(), vc.get(), 0.25f, mode, mask,
                                                      Arr().get(), stream_.get()),
                0)
          << last_error();
      const auto a = values(viewed), b = values(copied);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
    }
  }
}

// bf16 weights are widened inside the convolution; the result must be exactly that of the same
// values given as float32, across several blocks of output channels and of positions.
TEST_F(NnFast, Conv1dWithBf16WeightsEqualsTheirFloatValues) {
  struct Case {
    int n, length, c_in, c_out, kernel, stride, padding, groups;
  };
  const Case cases[] = {
      {1, 80, 40, 36, 3, 2, 1, 1},  // more than one block of channels and of positions
      {2, 9, 24, 18, 3, 1, 0, 2},   // groups, batch
  };
  for (const auto& c : cases) {
    // Each filter sees only its own group's inputs, so the weight's last axis is c_in / groups: 24
    // / 2 = 12 in the second case.
    const int cg = c.c_in / c.groups;
    Arr xa = f32(random_values(c.n * c.length * c.c_in, 8), {c.n, c.length, c.c_in});
    Arr wb = typed(random_values(c.c_out * c.kernel * cg, 9), {c.c_out, c.kernel, cg}, MLX_BFLOAT16);
    Arr wf;
    // Every bf16 value is exactly representable as float32, so widening loses nothing and the two
    // convolutions start from identical weights. That is what allows the exact comparison below.
    ASSERT_EQ(mlx_astype(wf.out(), wb.get(), MLX_FLOAT32, stream_.get()), 0);
    Arr from_bf16, from_f32;
    ASSERT_EQ(mlx_conv1d(from_bf16.out(), xa.get(), wb.get(), c.stride, c.padding, 1, c.groups, stream_.get()), 0)
        << last_error();
    ASSERT_EQ(mlx_conv1d(from_f32.out(), xa.get(), wf.get(), c.stride, c.padding, 1, c.groups, stream_.get()), 0)
        << last_error();
    EXPECT_EQ(from_bf16.dtype(), MLX_FLOAT32);
    const auto a = values(from_bf16), b = values(from_f32);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
  }
}

TEST_F(NnFast, Conv1dMatchesDirectSum) {
  struct Case {
    int n, length, c_in, c_out, kernel, stride, padding, dilation, groups;
  };
  const Case cases[] = {
      {1, 10, 4, 6, 3, 2, 1, 1, 1},  // the encoder's second stem layer: stride 2
      {2, 9, 128, 32, 3, 1, 0, 1, 1},
      {1, 12, 6, 4, 3, 1, 2, 2, 2},  // dilation and groups
      {1, 5, 3, 2, 5, 3, 2, 1, 1},
  };
  for (const auto& c : cases) {
    const auto x = random_values(c.n * c.length * c.c_in, 1);
    const int cg = c.c_in / c.groups, og = c.c_out / c.groups;
    const auto w = random_values(c.c_out * c.kernel * cg, 2);
    Arr xa = f32(x, {c.n, c.length, c.c_in}), wa = f32(w, {c.c_out, c.kernel, cg}), out;
    ASSERT_EQ(mlx_conv1d(out.out(), xa.get(), wa.get(), c.stride, c.padding, c.dilation, c.groups, stream_.get()), 0)
        << last_error();
    // The integer division drops a last step that does not fit. The first case gives (10 + 2 - 2 -
    // 1) / 2 + 1 = 5 positions, the last (5 + 4 - 4 - 1) / 3 + 1 = 2.
    const int lout = (c.length + 2 * c.padding - c.dilation * (c.kernel - 1) - 1) / c.stride + 1;
    ASSERT_EQ(out.shape(), (std::vector<int>{c.n, lout, c.c_out}));
    const auto got = values(out);
    for (int b = 0; b < c.n; ++b)
      for (int t = 0; t < lout; ++t)
        for (int o = 0; o < c.c_out; ++o) {
          // Outputs are split evenly and in order among the groups. In the third case og = 2 and
          // cg = 3, so output 3 belongs to group 1 and reads input channels 3 to 5.
          const int g = o / og;
          double ref = 0;
          for (int kk = 0; kk < c.kernel; ++kk) {
            // Kernel taps run forward without being flipped. In the third case, output 0 reads
            // positions -2, 0 and 2.
            const int pos = t * c.stride - c.padding + kk * c.dilation;
            // Positions in the padding hold zeros, so skipping them leaves the sum unchanged and
            // avoids reading outside the row.
            if (pos < 0 || pos >= c.length) continue;
            for (int ci = 0; ci < cg; ++ci)
              ref += double(x[(b * c.length + pos) * c.c_in + g * cg + ci]) * w[(o * c.kernel + kk) * cg + ci];
          }
          ASSERT_NEAR(got[(b * lout + t) * c.c_out + o], ref, 1e-4);
        }
  }
  Arr xa = f32(random_values(2 * 4 * 3, 1), {2, 4, 3}), wa = f32(random_values(2 * 3 * 2, 1), {2, 3, 2}), out;
  EXPECT_NE(mlx_conv1d(out.out(), xa.get(), wa.get(), 1, 0, 1, 1, stream_.get()), 0);  // 2 != 3 channels
  EXPECT_NE(last_error().find("[conv1d]"), std::string::npos);
}

}  // namespace
