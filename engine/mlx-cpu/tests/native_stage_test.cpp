// The decoder layer stages of the native session against a double-precision host layer: the
// fused attention stage and its split pair, the ring once the cache is full, a rotary position
// apart from the cache index, residuals in place, both feed-forward stages, and the order of the
// checks with the texts they report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mlx/c/parly/decoder_argmax.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/parly/decoder_stages.h"
#include "shim/shim_internal.h"
#include "native_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using namespace native_test;

// The session is owned by the fixture below. Members of a derived class are destroyed before those
// of its base, so the session is freed before the members of RuntimeTest go away.
struct SessionFree {
  void operator()(mlx_parly_decoder_session* s) const { mlx_parly_decoder_session_free(s); }
};
using SessionPtr = std::unique_ptr<mlx_parly_decoder_session, SessionFree>;

// H 16, two query heads over one key/value head of 4, F 24, groups of 8, 8 cache positions.
constexpr int32_t kH = 16, kHeads = 2, kKvHeads = 1, kHeadDim = 4, kF = 24, kGroup = 8;
// The queries take 2 x 4 = 8 elements, and keys and values 4 each. Unequal counts make a mix-up of
// query and key/value heads visible.
constexpr int32_t kQ = kHeads * kHeadDim, kK = kKvHeads * kHeadDim, kMax = 8;
// Scratch layout of the attention stages, in elements: norm at 0 to 15, queries at 16 to 23, keys
// at 24 to 27, values at 28 to 31. These regions must not overlap, since the projections are read
// after the norm has been consumed.
constexpr int32_t kNorm = 0, kQOff = kH, kKOff = kH + kQ, kVOff = kH + kQ + kK;
// The gate takes 16 to 39 and the up projection 40 to 63, inside the scratch of 3 x 24 = 72
// elements. The activation is written over the gate, and the down and output projections over the
// norm, regions whose contents are no longer needed by then.
constexpr int32_t kGate = kH, kUp = kH + kF, kAct = kH, kDown = 0, kWo = 0;
constexpr float kEps = 1e-5f, kBase = 10000.0f;
// The factor for head dim 4 is 1 / sqrt(4) = 0.5. It is const and not constexpr because standard
// C++17 does not make std::sqrt a constant expression.
const float kScale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));

// The packed words go over as one flat dimension. The stages get the row and group counts as
// separate arguments.
Arr u32(const std::vector<uint32_t>& words) {
  const int n = static_cast<int>(words.size());
  return Arr(mlx_array_new_data(words.data(), &n, 1, MLX_UINT32));
}

// A 4-bit matrix as the three arrays a stage binds, with its host copy for the reference.
struct Matrix {
  // Keeps the codes, scales and biases on the host, so the expected values come from the same
  // numbers that the arrays were built from.
  Q4 host;
  Arr w, scales, biases;
};
// The input width must be a multiple of kGroup, or the division below would drop a partial group.
// A matrix of 16 rows and 24 inputs gets 16 x 3 scales and as many biases. Different seeds give
// the projections different weights, so using one in place of another shows.
Matrix matrix(int64_t rows, int64_t in, uint32_t seed) {
  Matrix m{make_q4(rows, in, kGroup, false, seed), {}, {}, {}};
  m.w = u32(m.host.words());
  const int groups[] = {static_cast<int>(rows), static_cast<int>(in / kGroup)};
  m.scales = Arr(mlx_array_new_data(m.host.scales.data(), groups, 2, MLX_FLOAT32));
  m.biases = Arr(mlx_array_new_data(m.host.biases.data(), groups, 2, MLX_FLOAT32));
  return m;
}

using Vecd = std::vector<double>;

// Weights are decoded one at a time and summed in double, so the reference adds little rounding
// error of its own. x must hold at least m.in elements; this is not checked.
Vecd matvec(const Q4& m, const Vecd& x) {
  Vecd out(static_cast<size_t>(m.rows), 0.0);
  for (int64_t r = 0; r < m.rows; ++r) {
    for (int64_t k = 0; k < m.in; ++k) out[r] += x[k] * m.value(r, k);
  }
  return out;
}
// The epsilon is added to the mean square before the root, so a zero vector divides by sqrt(1e-5)
// and stays zero instead of becoming NaN. A vector of twos with weights of 1 becomes almost
// exactly ones.
Vecd rms(const Vecd& x, const std::vector<float>& w) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + kEps);
  Vecd out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * w[i];
  return out;
}
// Rotates neighbouring elements 2p and 2p + 1 of each head as a pair. With head dim 4 the
// frequencies are 1 and 10000^-0.5 = 0.01, so position 17 turns the pairs by 17 and 0.17 radians,
// and position 0 changes nothing.
void rope(Vecd& v, int heads, int position) {
  const int half = kHeadDim / 2;
  for (int h = 0; h < heads; ++h) {
    for (int p = 0; p < half; ++p) {
      const double theta = position * std::pow(static_cast<double>(kBase), -double(p) / half);
      double& a = v[h * kHeadDim + 2 * p];
      double& b = v[h * kHeadDim + 2 * p + 1];
      // Both results are computed before either is stored, because a and b refer to elements of v
      // and the second formula needs the old a.
      const double na = a * std::cos(theta) - b * std::sin(theta);
      const double nb = a * std::sin(theta) + b * std::cos(theta);
      a = na;
      b = nb;
    }
  }
}

// The attention block of one layer on the host, keeping its own cache of every position.
struct HostLayer {
  std::vector<float> norm;
  Matrix q, k, v, o;
  // These grow with the position and are never wrapped, unlike the session's cache. The window
  // argument of step stands in for the overwriting of old rows.
  std::vector<Vecd> keys, values;  // by position

  // New hidden for `x` at position `pos`, attending the last `window` positions.
  Vecd step(const Vecd& x, int pos, int rope_pos, int window) {
    const Vecd n = rms(x, norm);
    Vecd qv = matvec(q.host, n), kv = matvec(k.host, n);
    // Only queries and keys are rotated; values go into the cache as projected.
    const Vecd vv = matvec(v.host, n);
    rope(qv, kHeads, rope_pos);
    rope(kv, kKvHeads, rope_pos);
    // Storing at an existing position overwrites it. Positions in the window must have been
    // stepped before, since a skipped one stays an empty vector that the score loop would read out
    // of bounds.
    if (static_cast<int>(keys.size()) <= pos) keys.resize(pos + 1), values.resize(pos + 1);
    keys[pos] = kv;
    values[pos] = vv;
    // At position 10 with a window of 8 this gives 3, so positions 3 to 10 are attended. Before
    // the window fills, it is clamped to 0.
    const int first = std::max(0, pos + 1 - window);
    Vecd att(kQ, 0.0);
    for (int h = 0; h < kHeads; ++h) {
      // Query heads share key/value heads in equal groups. With two query heads over one key/value
      // head, h / 2 is 0 for both.
      const int kvh = h / (kHeads / kKvHeads);
      std::vector<double> s;
      for (int t = first; t <= pos; ++t) {
        double d = 0;
        for (int i = 0; i < kHeadDim; ++i) d += qv[h * kHeadDim + i] * keys[t][kvh * kHeadDim + i];
        s.push_back(d * kScale);
      }
      // Subtracting the largest score makes the largest exponential 1, so exp cannot overflow and
      // the total is at least 1. The softmax result does not change.
      const double mx = *std::max_element(s.begin(), s.end());
      double total = 0;
      // The assignment inside the sum replaces each score with its exponential while adding it up,
      // so s holds unnormalized weights from here on.
      for (double& e : s) total += (e = std::exp(e - mx));
      for (int t = first; t <= pos; ++t) {
        for (int i = 0; i < kHeadDim; ++i) {
          att[h * kHeadDim + i] += s[t - first] / total * values[t][kvh * kHeadDim + i];
        }
      }
    }
    const Vecd proj = matvec(o.host, att);
    // The residual is the input as it was before normalization.
    Vecd out(x);
    for (int i = 0; i < kH; ++i) out[i] += proj[i];
    return out;
  }
};

class NativeStageTest : public rt_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    mlx_parly_decoder_session_config c{2, kHeads, kKvHeads, kHeadDim, kH, kF, kMax, 10};
    mlx_parly_decoder_session* s = nullptr;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use session_
    // without checking it for null.
    ASSERT_EQ(mlx_parly_decoder_session_create(&s, &c, stream_.get()), 0) << last_error();
    session_.reset(s);
    layer_.norm = random_floats(kH, 5, 0.5f, 1.5f);
    norm_arr_ = rt_test::f32(layer_.norm, {kH});
    layer_.q = matrix(kQ, kH, 10);
    layer_.k = matrix(kK, kH, 20);
    layer_.v = matrix(kK, kH, 30);
    // The output projection goes the other way from the others: it takes the 8 attention elements
    // and returns 16, the width of the residual.
    layer_.o = matrix(kH, kQ, 40);
  }

  std::string reported() const {
    const std::string e = last_error();
    const auto at = e.find(" at engine/mlx-cpu/src/shim/");
    return at == std::string::npos ? "(no shim position) " + e : e.substr(0, at);
  }

  // Narrowing to float loses nothing for vectors made by input(), which widened them from floats.
  // An ASSERT in a helper leaves only the helper, so the calling test goes on after a failed load.
  void load(const Vecd& x, int slot) {
    std::vector<float> f(x.begin(), x.end());
    Arr a = rt_test::f32(f, {kH});
    ASSERT_EQ(mlx_parly_decoder_session_load_hidden(session_.get(), a.get(), slot, stream_.get()), 0) << last_error();
  }
  // Reads the buffer as float, which holds because SetUp creates the session with dtype 10. Slots
  // lie one after the other, kH elements each.
  Vecd hidden(int slot) const {
    std::vector<float> f(kH);
    std::memcpy(f.data(), static_cast<const float*>(session_->hidden_buffer.contents()) + slot * kH, kH * 4);
    return Vecd(f.begin(), f.end());
  }
  std::vector<float> scratch(int offset, int n) const {
    std::vector<float> f(n);
    std::memcpy(f.data(), static_cast<const float*>(session_->scratch_buffer.contents()) + offset, n * 4);
    return f;
  }

  // k_rows and base can be overridden so that a test can spoil one argument and keep the rest
  // valid. The value projection always gets kK rows, so another k_rows makes the two disagree.
  int32_t fused(int in, int out, int layer, int seq_len, int write_idx, int rope_offset, int32_t k_rows = kK,
                float base = kBase) {
    HostLayer& l = layer_;
    return mlx_parly_decoder_session_attention_layer_fused(
        session_.get(), norm_arr_.get(), in, kNorm, l.q.w.get(), l.q.scales.get(), l.q.biases.get(), kQ, kEps, base,
        1.0f, kScale, kQOff, l.k.w.get(), l.k.scales.get(), l.k.biases.get(), k_rows, kKOff, l.v.w.get(),
        l.v.scales.get(), l.v.biases.get(), kK, kVOff, kGroup, l.o.w.get(), l.o.scales.get(), l.o.biases.get(), kGroup,
        kWo, layer, seq_len, write_idx, kHeads, kKvHeads, kHeadDim, rope_offset, out, stream_.get());
  }
  // Runs the first half of the attention: norm, projections, rotation and the cache write. It
  // leaves the rotated queries in the scratch at kQOff for wo_residual. Here the row count that
  // can be spoiled is the one for values.
  int32_t prep(int in, int layer, int write_idx, int rope_offset, int32_t v_rows = kK, float base = kBase) {
    HostLayer& l = layer_;
    return mlx_parly_decoder_session_rms_qkv_rope_write_kv(
        session_.get(), norm_arr_.get(), in, kNorm, l.q.w.get(), l.q.scales.get(), l.q.biases.get(), kQ, kEps, base,
        1.0f, kQOff, l.k.w.get(), l.k.scales.get(), l.k.biases.get(), kK, kKOff, l.v.w.get(), l.v.scales.get(),
        l.v.biases.get(), v_rows, kVOff, kGroup, layer, write_idx, kHeads, kKvHeads, kHeadDim, rope_offset,
        stream_.get());
  }
  // Reads the queries from the scratch at kQOff and the keys and values from the cache, so prep
  // must have run for the same layer, with nothing overwriting that part of the scratch in
  // between.
  int32_t wo_residual(int in, int out, int layer, int seq_len) {
    HostLayer& l = layer_;
    return mlx_parly_decoder_session_attention_wo_residual(session_.get(), kQOff, layer, seq_len, l.o.w.get(),
                                                           l.o.scales.get(), l.o.biases.get(), kScale, kQ, kH, kGroup,
                                                           kWo, in, out, kHeads, kKvHeads, kHeadDim, stream_.get());
  }

  // The size check is fatal because the loop indexes both vectors. The tolerance covers the
  // difference between float32 kernels and the double-precision reference.
  static void expect_near(const Vecd& got, const Vecd& want, double tol = 2e-4) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
  }

  SessionPtr session_;
  HostLayer layer_;
  Arr norm_arr_;
};

Vecd input(uint32_t seed) {
  const auto f = random_floats(kH, seed);
  return Vecd(f.begin(), f.end());
}

// Tokens past the cache's size wrap it: from position 8 on, every position is written at
// position mod 8 and all eight stored positions are attended.
TEST_F(NativeStageTest, FusedAttentionFollowsHostLayerThroughTheRing) {
  for (int pos = 0; pos < 11; ++pos) {
    SCOPED_TRACE(pos);
    const Vecd x = input(100 + pos);
    load(x, 0);
    // The three position arguments part ways once the cache is full: at position 10 the length
    // stays 8, the write goes to row 10 % 8 = 2, and the rotary position is still 10. Rows are
    // then out of position order, which does not matter to attention because each stored key
    // already carries its own rotation.
    const int seq_len = std::min(kMax, pos + 1);
    ASSERT_EQ(fused(0, 1, 1, seq_len, pos % kMax, pos), 0) << last_error();
    expect_near(hidden(1), layer_.step(x, pos, pos, kMax));
  }
}

// The split pair runs the same kernels in the same order as the fused stage.
TEST_F(NativeStageTest, SplitStagesMatchFusedStage) {
  std::vector<Vecd> fused_out;
  for (int pos = 0; pos < 4; ++pos) {
    load(input(200 + pos), 0);
    ASSERT_EQ(fused(0, 1, 0, pos + 1, pos, pos), 0) << last_error();
    fused_out.push_back(hidden(1));
  }
  // The second pass rewrites rows 0 to 3 of the same layer with the same inputs. At each position
  // the length of pos + 1 covers only rows this pass has already written, so nothing depends on
  // what the fused pass left in later rows.
  for (int pos = 0; pos < 4; ++pos) {
    load(input(200 + pos), 0);
    ASSERT_EQ(prep(0, 0, pos, pos), 0) << last_error();
    ASSERT_EQ(wo_residual(0, 1, 0, pos + 1), 0) << last_error();
    // Exact equality is expected here, with no tolerance, so a change to just one of the two paths
    // shows even if it only alters rounding.
    EXPECT_EQ(hidden(1), fused_out[pos]) << pos;
  }
}

// The rotation takes rope_offset while the cache row is write_idx.
TEST_F(NativeStageTest, RopeOffsetApartFromCacheIndex) {
  const Vecd x = input(300);
  load(x, 0);
  // Row 3 and rotary position 17 are far apart, so using either number for both purposes would
  // give a wrong row or a wrong rotation.
  ASSERT_EQ(prep(0, 1, 3, 17), 0) << last_error();
  Vecd k = matvec(layer_.k.host, rms(x, layer_.norm));
  rope(k, kKvHeads, 17);
  const Vecd v = matvec(layer_.v.host, rms(x, layer_.norm));
  // Layer 1's key block starts after layer 0's key and value blocks.
  const auto* cache = static_cast<const float*>(session_->kv_cache.contents());
  // A block is 1 x 8 x 4 = 32 floats. Layer 1's keys start at 64 and its values at 96, and row 3
  // adds 12, so the elements read are 76 to 79 and 108 to 111. The value is compared without
  // rotation.
  const size_t block = static_cast<size_t>(kKvHeads) * kMax * kHeadDim;
  for (int i = 0; i < kHeadDim; ++i) {
    EXPECT_NEAR(cache[2 * block + 3 * kHeadDim + i], k[i], 2e-4) << i;
    EXPECT_NEAR(cache[3 * block + 3 * kHeadDim + i], v[i], 2e-4) << i;
  }
}

// Equal slots add the residual in place.
TEST_F(NativeStageTest, EqualSlotsUpdateInPlace) {
  const Vecd x = input(400);
  load(x, 1);
  // Slot 1 is both input and output, so the stage must have read the input for the norm and the
  // residual before its result replaces it.
  ASSERT_EQ(fused(1, 1, 0, 1, 0, 0), 0) << last_error();
  expect_near(hidden(1), layer_.step(x, 0, 0, kMax));
}

TEST_F(NativeStageTest, FeedForwardStages) {
  Matrix gate = matrix(kF, kH, 50), up = matrix(kF, kH, 60), down = matrix(kH, kF, 70);
  const auto ffn_norm = random_floats(kH, 80, 0.5f, 1.5f);
  const auto ada = random_floats(kH, 90, 0.5f, 2.0f);
  Arr ffn_norm_arr = rt_test::f32(ffn_norm, {kH}), ada_arr = rt_test::f32(ada, {1, kH});
  // Host reference for both stages: down(silu(gate(x)) * up(x)) + residual, with silu(g) = g / (1
  // + e^-g). The input and the residual are separate parameters because the first stage normalizes
  // its input but adds the original, and the second takes them from different places.
  auto ffn = [&](const Vecd& xin, const Vecd& residual) {
    const Vecd g = matvec(gate.host, xin), u = matvec(up.host, xin);
    Vecd act(kF);
    for (int i = 0; i < kF; ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    const Vecd d = matvec(down.host, act);
    Vecd out(residual);
    for (int i = 0; i < kH; ++i) out[i] += d[i];
    return out;
  };
  {
    SCOPED_TRACE("rms ada");
    const Vecd x = input(500);
    load(x, 0);
    ASSERT_EQ(
        mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
            session_.get(), ffn_norm_arr.get(), ada_arr.get(), 0, kNorm, gate.w.get(), gate.scales.get(),
            gate.biases.get(), kEps, up.w.get(), up.scales.get(), up.biases.get(), down.w.get(), down.scales.get(),
            down.biases.get(), kGroup, kGroup, kGroup, kGate, kUp, kAct, kDown, 1, stream_.get()),
        0)
        << last_error();
    Vecd n = rms(x, ffn_norm);
    // The ada factors multiply the normalized input, after the norm weights. The residual passed
    // below is still the plain x.
    for (int i = 0; i < kH; ++i) n[i] *= ada[i];
    expect_near(hidden(1), ffn(n, x));
  }
  {
    // An input of two rows: only the first H elements are read; the residual is in place.
    SCOPED_TRACE("array input");
    const Vecd x = input(600), residual = input(601);
    std::vector<float> two(x.begin(), x.end());
    // The second row is filled with 1000, so reading even one element of it would push the result
    // far outside the tolerance.
    for (int i = 0; i < kH; ++i) two.push_back(1000.0f);
    Arr xa = rt_test::f32(two, {2, kH});
    load(residual, 1);
    // This stage applies no norm, so the host is given x as it is. Residual and output slot are
    // both 1.
    ASSERT_EQ(mlx_parly_decoder_session_ffn_gate_up_down_residual(
                  session_.get(), xa.get(), gate.w.get(), gate.scales.get(), gate.biases.get(), up.w.get(),
                  up.scales.get(), up.biases.get(), down.w.get(), down.scales.get(), down.biases.get(), kGroup, kGroup,
                  kGroup, kGate, kUp, kAct, kDown, 1, 1, stream_.get()),
              0)
        << last_error();
    expect_near(hidden(1), ffn(x, residual));
  }
}

TEST_F(NativeStageTest, RmsNormHiddenToScratch) {
  const Vecd x = input(700);
  load(x, 1);
  // An offset of 5 places the result at elements 5 to 20, so a stage that ignored the offset would
  // fail. Only one norm is involved, which allows a tighter tolerance than for the full stages.
  ASSERT_EQ(mlx_parly_decoder_session_rms_norm_hidden(session_.get(), norm_arr_.get(), 1, kEps, 5, stream_.get()), 0)
      << last_error();
  const auto got = scratch(5, kH);
  expect_near(Vecd(got.begin(), got.end()), rms(x, layer_.norm), 1e-5);
}

TEST_F(NativeStageTest, ChecksReportTheirTexts) {
  struct Case {
    const char* name;
    // The calls differ in function and arguments, so each case stores a closure. The closures
    // capture local arrays by reference and must run before this test returns.
    std::function<int32_t()> call;
    const char* message;
  };
  // This weight has the right length and the wrong dtype, while the next has the right dtype and
  // the wrong length, so each reaches its own message.
  Arr f16_norm = rt_test::typed(layer_.norm, {kH}, MLX_FLOAT16);
  Arr short_norm = rt_test::f32({1, 2, 3}, {3});
  Arr empty;
  const Case cases[] = {
      {"prep K rows differ from V rows", [&] { return prep(0, 0, 0, 0, kK + 4); },
       "invalid native decoder session attention prep dimensions"},
      {"prep rope base 0", [&] { return prep(0, 0, 0, 0, kK, 0.0f); },
       "invalid native decoder session attention prep dimensions"},
      {"prep write past cache", [&] { return prep(0, 0, kMax, 0); },
       "invalid native decoder session attention prep dimensions"},
      {"prep layer past session", [&] { return prep(0, 2, 0, 0); },
       "invalid native decoder session attention prep dimensions"},
      {"fused K rows", [&] { return fused(0, 1, 0, 1, 0, 0, kK + 4); },
       "invalid native decoder session attention layer fused dimensions"},
      {"fused seq_len past cache", [&] { return fused(0, 1, 0, kMax + 1, 0, 0); },
       "invalid native decoder session attention layer fused dimensions"},
      {"fused slot 2", [&] { return fused(0, 2, 0, 1, 0, 0); },
       "invalid native decoder session attention layer fused dimensions"},
      {"wo seq_len 0", [&] { return wo_residual(0, 1, 0, 0); },
       "invalid native decoder session attention wo residual dimensions"},
      {"rms null session",
       [&] { return mlx_parly_decoder_session_rms_norm_hidden(nullptr, norm_arr_.get(), 0, kEps, 0, stream_.get()); },
       "native decoder session hidden rms norm received null session"},
      {"rms empty weight",
       [&] {
         return mlx_parly_decoder_session_rms_norm_hidden(session_.get(), empty.get(), 0, kEps, 0, stream_.get());
       },
       "expected a non-empty mlx_array"},
      {"rms past scratch",
       [&] {
         // The offset is 72 - 16 + 1 = 57, and 57 + 16 = 73 is one element past the scratch.
         // Offset 56 would be the last that fits.
         return mlx_parly_decoder_session_rms_norm_hidden(session_.get(), norm_arr_.get(), 0, kEps, 3 * kF - kH + 1,
                                                          stream_.get());
       },
       "native decoder session hidden rms norm range exceeds buffer"},
      {"rms float16 weight",
       [&] {
         return mlx_parly_decoder_session_rms_norm_hidden(session_.get(), f16_norm.get(), 0, kEps, 0, stream_.get());
       },
       "native decoder session hidden rms norm dtype mismatch"},
      {"rms short weight",
       [&] {
         return mlx_parly_decoder_session_rms_norm_hidden(session_.get(), short_norm.get(), 0, kEps, 0, stream_.get());
       },
       "native decoder session hidden rms norm weight size mismatch"},
      {"prep scales as packed weights",
       [&] {
         HostLayer& l = layer_;
         // The query scales have 8 x 2 = 16 elements, as many as the 8 x 16 / 8 packed words, so
         // the refusal can come only from their type.
         return mlx_parly_decoder_session_rms_qkv_rope_write_kv(
             session_.get(), norm_arr_.get(), 0, kNorm, l.q.scales.get(), l.q.scales.get(), l.q.biases.get(), kQ, kEps,
             kBase, 1.0f, kQOff, l.k.w.get(), l.k.scales.get(), l.k.biases.get(), kK, kKOff, l.v.w.get(),
             l.v.scales.get(), l.v.biases.get(), kK, kVOff, kGroup, 0, 0, kHeads, kKvHeads, kHeadDim, 0, stream_.get());
       },
       "native decoder session attention prep requires uint32 packed weights"},
      {"fused WO too small (K matrix given)",
       [&] {
         HostLayer& l = layer_;
         // The output projection needs 16 x 8 / 8 = 16 words, while the key matrix has 4 x 16 / 8
         // = 8. Its types are right, so only the size check can refuse it.
         return mlx_parly_decoder_session_attention_layer_fused(
             session_.get(), norm_arr_.get(), 0, kNorm, l.q.w.get(), l.q.scales.get(), l.q.biases.get(), kQ, kEps,
             kBase, 1.0f, kScale, kQOff, l.k.w.get(), l.k.scales.get(), l.k.biases.get(), kK, kKOff, l.v.w.get(),
             l.v.scales.get(), l.v.biases.get(), kK, kVOff, kGroup, l.k.w.get(), l.k.scales.get(), l.k.biases.get(),
             kGroup, kWo, 0, 1, 0, kHeads, kKvHeads, kHeadDim, 0, 1, stream_.get());
       },
       "native decoder session attention layer fused array size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the recorded errors first keeps a text from the previous case from satisfying this
    // one, since several cases expect the same message.
    errors_.clear();
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(reported(), c.message);
  }
}

// A check that fails leaves the session as it was.
TEST_F(NativeStageTest, FailedCheckLeavesSessionUntouched) {
  const Vecd x = input(800);
  load(x, 0);
  load(x, 1);
  const std::vector<float> cache_before(
      static_cast<const float*>(session_->kv_cache.contents()),
      static_cast<const float*>(session_->kv_cache.contents()) + session_->kv_cache_bytes / 4);
  // The negative rope base is the only bad argument. Slot 1 was loaded with x beforehand, so a
  // stage that started work before finishing its checks would show up there or in the cache.
  EXPECT_EQ(fused(0, 1, 0, 1, 0, 0, kK, -1.0f), 1);
  EXPECT_EQ(hidden(1), x);
  const std::vector<float> cache_after(
      static_cast<const float*>(session_->kv_cache.contents()),
      static_cast<const float*>(session_->kv_cache.contents()) + session_->kv_cache_bytes / 4);
  // Comparing bytes instead of floats treats a NaN as equal to itself and tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(cache_before.data(), cache_after.data(), cache_before.size() * 4), 0);
}

}  // namespace

namespace {

// The head picks the first of equal maxima: rows 3 and 5 are the same row with a large bias, so
// their logits tie above every other row and the lower id wins.
TEST_F(NativeStageTest, ArgmaxTakesFirstOfEqualMaxima) {
  constexpr int32_t kRows = 9;
  Q4 head = make_q4(kRows, kH, kGroup, false, 900);
  const int64_t row_bytes = head.row_bytes(), groups = head.groups();
  // Copies the packed codes of row 3 over row 5. Together with equal scales and biases, this makes
  // the two rows decode to the same weights, so their logits are computed from the same numbers.
  for (int64_t b = 0; b < row_bytes; ++b) head.bytes[5 * row_bytes + b] = head.bytes[3 * row_bytes + b];
  for (int64_t g = 0; g < groups; ++g) {
    head.scales[5 * groups + g] = head.scales[3 * groups + g];
    head.biases[3 * groups + g] = head.biases[5 * groups + g] = 10.0f;
  }
  const int n = static_cast<int>(head.words().size());
  Arr w(mlx_array_new_data(head.words().data(), &n, 1, MLX_UINT32));
  const int shape[] = {kRows, static_cast<int>(groups)};
  Arr s(mlx_array_new_data(head.scales.data(), shape, 2, MLX_FLOAT32));
  Arr b(mlx_array_new_data(head.biases.data(), shape, 2, MLX_FLOAT32));
  load(input(901), 0);
  // The head reads its input from the scratch, so the norm has to be written first, and at the
  // offset of 3 that the argmax call is given.
  ASSERT_EQ(mlx_parly_decoder_session_rms_norm_hidden(session_.get(), norm_arr_.get(), 0, kEps, 3, stream_.get()), 0);
  int32_t token = -1;
  float value = 0;
  ASSERT_EQ(mlx_parly_decoder_session_q4_argmax_scratch(&token, &value, session_.get(), w.get(), s.get(), b.get(), kH,
                                                        kRows, kGroup, 3, stream_.get()),
            0)
      << last_error();
  EXPECT_EQ(token, 3);
  const auto x = scratch(3, kH);
  // The reference uses the normalized input as read back from the scratch, so the tolerance covers
  // only the head's own arithmetic and not the error of the norm.
  EXPECT_NEAR(value, reference_row(head, x, 3).value, 1e-4);

  // Without the tie the largest row wins wherever it is.
  for (int64_t g = 0; g < groups; ++g) head.biases[3 * groups + g] = 0.0f;
  // Only the biases differ from the first run: row 3 loses its bias of 10 and row 5 keeps it, so
  // the higher id must win now. A head that simply preferred low ids would fail here.
  Arr b2(mlx_array_new_data(head.biases.data(), shape, 2, MLX_FLOAT32));
  ASSERT_EQ(mlx_parly_decoder_session_q4_argmax_scratch(&token, &value, session_.get(), w.get(), s.get(), b2.get(), kH,
                                                        kRows, kGroup, 3, stream_.get()),
            0);
  EXPECT_EQ(token, 5);

  struct Case {
    const char* name;
    int32_t* token;
    int32_t in_dim, offset;
    const char* message;
  };
  // A width of 15 is not divisible by the group of 8. The last case starts at 57 and needs 16
  // elements, which ends at 73, one past the scratch of 72.
  for (const Case& c : {Case{"null output", nullptr, kH, 0, "native decoder session q4 argmax received null output"},
                        Case{"width not a multiple of the group", &token, kH - 1, 0,
                             "invalid native decoder session q4 argmax dimensions"},
                        Case{"negative offset", &token, kH, -1, "invalid native decoder session q4 argmax dimensions"},
                        Case{"past the scratch", &token, kH, 3 * kF - kH + 1,
                             "native decoder session q4 argmax scratch range exceeds buffer"}}) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    EXPECT_EQ(mlx_parly_decoder_session_q4_argmax_scratch(c.token, &value, session_.get(), w.get(), s.get(), b.get(),
                                                          c.in_dim, kRows, kGroup, c.offset, stream_.get()),
              1);
    EXPECT_EQ(reported(), c.message);
  }
}

}  // namespace
