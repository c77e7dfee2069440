// The layer stages of NativeDecoderSession as the runtime calls them: one whole decoder layer
// (attention half, norm to scratch, scratch copy, feed-forward half) against a host layer built
// from the dequantized matrices, and the wrapper's own checks in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/array.h"
#include "lib/native_decoder_session.h"
#include "lib/quantized_matrix.h"
#include "mlx/c/mlx.h"

namespace {

using parly_mlx::Array;
using parly_mlx::DType;
using parly_mlx::MlxError;
using parly_mlx::NativeDecoderSession;
using parly_mlx::NativeDecoderSessionConfig;
using parly_mlx::QuantizedMatrix;

// H 16, two query heads sharing one key/value head of 4, F 24, groups of 8.
constexpr int32_t kH = 16, kHeads = 2, kKv = 1, kHd = 4, kF = 24, kGroup = 8;

// The fixed seed makes the values repeat from run to run with the same standard library, which
// keeps the tolerance check below stable.
std::vector<float> randoms(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

Array f32(const std::vector<float>& v, const std::vector<int32_t>& shape) {
  auto a = Array::from_f32_slice(v, shape);
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

std::vector<float> values(const Array& a, const parly_mlx::Stream& s) {
  auto f = a.astype(DType::Float32, s);
  EXPECT_TRUE(f.has_value());
  auto v = f->to_vec_f32();
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Builds a 4-bit affine matrix from random codes. Eight codes fit a 32-bit word, so `in` must be a
// multiple of 8 as well as of `group`: 24 inputs in groups of 8 take 3 words, 3 scales and 3
// biases per row. Codes run from 0 to 15, so a weight, scale * code + bias, lies between about
// -0.2 and 0.95. Scales and biases use seed + 1 and seed + 2, so callers space their seeds to keep
// matrices unrelated.
QuantizedMatrix matrix(int32_t rows, int32_t in, uint32_t seed, int32_t group = kGroup) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> words(static_cast<size_t>(rows * in / 8));
  for (auto& w : words) w = gen();
  const int32_t groups = in / group;
  const std::vector<int32_t> wshape{rows, in / 8}, sshape{rows, groups};
  auto m = QuantizedMatrix::from_parts_q4_affine(
      Array::from_raw(mlx_array_new_data(words.data(), wshape.data(), 2, MLX_UINT32)),
      f32(randoms(static_cast<size_t>(rows * groups), seed + 1, 0.01f, 0.05f), sshape),
      f32(randoms(static_cast<size_t>(rows * groups), seed + 2, -0.2f, 0.2f), sshape), group, 4);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Holds a small session and the host arithmetic used as its reference. The stream and session are
// optionals because SetUp fills them, and session creation can fail.
class NativeStagesBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_.emplace(parly_mlx::Stream::default_cpu());
    // The 8 is the cache length in positions, which makes seq_len 9 and write index 8 the first
    // values out of range in the checks below.
    auto session =
        NativeDecoderSession::create(NativeDecoderSessionConfig{2, kHeads, kKv, kHd, kH, kF, 8, 10}, *stream_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // session_ without checking it.
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    session_.emplace(std::move(*session));
  }

  // Dense [rows, in] values of a matrix.
  std::vector<float> dense(const QuantizedMatrix& m) {
    auto d = m.dequantize_q4_affine(*stream_);
    EXPECT_TRUE(d.has_value());
    return values(*d, *stream_);
  }
  // Row-major matrix times vector. The column count comes from x, so w must hold rows * x.size()
  // values. Summing in double keeps the reference's own rounding far below the test tolerance.
  static std::vector<double> apply(const std::vector<float>& w, const std::vector<double>& x, int32_t rows) {
    const size_t in = x.size();
    std::vector<double> out(static_cast<size_t>(rows), 0.0);
    for (int32_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < in; ++k) out[r] += w[r * in + k] * x[k];
    }
    return out;
  }
  // Divides by the root of the mean square, with 1e-5 added inside the root, then scales each
  // element by its weight. The constant must equal the epsilon handed to the session calls, or the
  // two sides drift apart for small inputs.
  static std::vector<double> rms(const std::vector<double>& x, const std::vector<float>& w) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-5);
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * w[i];
    return out;
  }

  std::optional<parly_mlx::Stream> stream_;
  std::optional<NativeDecoderSession> session_;
};

// At the first position attention over one cached value is that value, so the layer needs no
// rotation in the host reference: out = h + Wo(v per head), then the feed-forward half.
TEST_F(NativeStagesBridge, WholeLayerMatchesHostLayer) {
  const auto attn_norm = randoms(kH, 1, 0.5f, 1.5f), ffn_norm = randoms(kH, 2, 0.5f, 1.5f);
  const auto x = randoms(kH, 3, -1.0f, 1.0f);
  // w1 is the gate and w3 the up projection, both 16 to 24; w2 is the down projection, 24 to 16.
  // Wo takes the joined heads, 2 * 4 = 8 inputs.
  QuantizedMatrix wq = matrix(kHeads * kHd, kH, 10), wk = matrix(kKv * kHd, kH, 20), wv = matrix(kKv * kHd, kH, 30),
                  wo = matrix(kH, kHeads * kHd, 40), w1 = matrix(kF, kH, 50), w3 = matrix(kF, kH, 60),
                  w2 = matrix(kH, kF, 70);
  NativeDecoderSession& s = *session_;
  ASSERT_TRUE(s.load_hidden(f32(x, {1, kH}), 0, *stream_).has_value());
  // Scratch layout in elements: the normed hidden state at 0 to 15, Q at 16 to 23, K at 24 to 27
  // and V at 28 to 31.
  const int32_t q_off = kH, k_off = kH + kHeads * kHd, v_off = k_off + kKv * kHd;
  // Reads the hidden state loaded into slot 0 and leaves the result, residual included, in slot 1.
  // The later stages of this test work on slot 1, so the order of the calls matters.
  auto rows = s.attention_layer_fused_to_hidden(f32(attn_norm, {kH}), 0, 0, wq, wk, wv, wo, 1e-5f, 1e6f, 1.0f, 0.5f,
                                                q_off, k_off, v_off, 0, 1, 1, 0, kHeads, kKv, kHd, 0, 1, *stream_);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // The returned rows are the projection widths: 8 for Q, and 4 each for K and V.
  EXPECT_EQ(*rows, (NativeDecoderSession::QkvRows{kHeads * kHd, kKv * kHd, kKv * kHd}));
  auto n = s.rms_norm_hidden_to_scratch(f32(ffn_norm, {kH}), 1, 0, *stream_, 1e-5f);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, kH);
  // The feed-forward stage takes its input as an array, and its down output goes to scratch offset
  // 0, where the normed values lie, so they are copied out first.
  auto normed = s.copy_scratch(0, *n, *stream_);
  ASSERT_TRUE(normed.has_value());
  auto done = s.ffn_gate_up_down_residual_to_hidden(*normed, w1, w3, w2, kH, kH + kF, kH, 0, 1, 1, *stream_);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(*done, kH);
  // The new hidden state is read back through the final norm's scratch copy with weight 1.
  ASSERT_TRUE(s.rms_norm_hidden_to_scratch(f32(std::vector<float>(kH, 1.0f), {kH}), 1, 0, *stream_, 1e-5f).has_value());
  const auto got = values(*s.copy_scratch(0, kH, *stream_), *stream_);

  std::vector<double> h(x.begin(), x.end());
  const auto v = apply(dense(wv), rms(h, attn_norm), kKv * kHd);
  std::vector<double> att;
  // Both query heads share the one key/value head, so its 4 values are repeated to fill the 8
  // inputs of Wo.
  for (int32_t head = 0; head < kHeads; ++head) att.insert(att.end(), v.begin(), v.end());
  const auto o = apply(dense(wo), att, kH);
  // The residual is added to the hidden state as it was before the norm; only the projections see
  // normed values.
  for (int32_t i = 0; i < kH; ++i) h[i] += o[i];
  const auto fn = rms(h, ffn_norm);
  const auto g = apply(dense(w1), fn, kF), u = apply(dense(w3), fn, kF);
  std::vector<double> act(kF);
  // The gate passes through SiLU, g * sigmoid(g), and multiplies the up projection element by
  // element; a gate of 0 gives 0 whatever the up value is.
  for (int32_t i = 0; i < kF; ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
  const auto d = apply(dense(w2), act, kH);
  for (int32_t i = 0; i < kH; ++i) h[i] += d[i];
  // The session's result was read through a norm with weight 1, so the reference goes through the
  // same norm before the two are compared.
  const auto want = rms(h, std::vector<float>(kH, 1.0f));
  for (int32_t i = 0; i < kH; ++i) EXPECT_NEAR(got[i], want[i], 2e-4) << i;
}

TEST_F(NativeStagesBridge, WrapperChecksComeFirst) {
  NativeDecoderSession& s = *session_;
  QuantizedMatrix wq = matrix(kHeads * kHd, kH, 10), wk = matrix(kKv * kHd, kH, 20), wv = matrix(kKv * kHd, kH, 30),
                  wo = matrix(kH, kHeads * kHd, 40), w1 = matrix(kF, kH, 50), w3 = matrix(kF, kH, 60),
                  w2 = matrix(kH, kF, 70);
  // wk16 has the same seed and shape as wk but one group of 16 per row instead of two of 8. wide_q
  // has 16 rows where two heads of 4 need 8.
  QuantizedMatrix wk16 = matrix(kKv * kHd, kH, 20, 16), wide_q = matrix(kH, kH, 80);
  QuantizedMatrix eight_bit = matrix(kHeads * kHd, kH, 10);
  // Only the declared bit width changes and the stored codes stay as they were, so this refusal
  // rests on the field alone.
  eight_bit.bits = 8;
  const Array norm = f32(std::vector<float>(kH, 1.0f), {kH});
  const Array short_norm = f32(std::vector<float>(kH - 1, 1.0f), {kH - 1});
  // One row per refused attention call. The pointers refer to the matrices and norms above, which
  // must outlive the table.
  struct AttnCase {
    const char* name;
    const Array* norm;
    const QuantizedMatrix *q, *k;
    float base;
    int32_t seq_len, write_idx, n_heads;
    std::string_view context;
  };
  // Each row departs from a valid call in a single argument, so the expected context tells which
  // check fired. The rows also fix the order of checks: three heads of 4 would need 12 Q rows and
  // wq has 8, yet the params context is expected, not the shape one.
  const AttnCase attn[] = {
      {"norm width", &short_norm, &wq, &wk, 1e6f, 1, 0, kHeads, "session attention layer fused weight shape"},
      {"8-bit Q", &norm, &eight_bit, &wk, 1e6f, 1, 0, kHeads, "session attention layer fused params"},
      {"K group differs", &norm, &wq, &wk16, 1e6f, 1, 0, kHeads, "session attention layer fused params"},
      {"rope base 0", &norm, &wq, &wk, 0.0f, 1, 0, kHeads, "session attention layer fused params"},
      {"seq_len past cache", &norm, &wq, &wk, 1e6f, 9, 0, kHeads, "session attention layer fused params"},
      {"write past cache", &norm, &wq, &wk, 1e6f, 1, 8, kHeads, "session attention layer fused params"},
      {"heads differ", &norm, &wq, &wk, 1e6f, 1, 0, kHeads + 1, "session attention layer fused params"},
      {"Q rows", &norm, &wide_q, &wk, 1e6f, 1, 0, kHeads, "session attention layer fused shape"},
  };
  for (const AttnCase& c : attn) {
    SCOPED_TRACE(c.name);
    auto r = s.attention_layer_fused_to_hidden(*c.norm, 0, 0, *c.q, *c.k, wv, wo, 1e-5f, c.base, 1.0f, 0.5f, kH, 24, 28,
                                               0, 0, c.seq_len, c.write_idx, c.n_heads, kKv, kHd, 0, 1, *stream_);
    ASSERT_FALSE(r.has_value());
    // Whole error values are compared, so a failure raised further down with another context would
    // not pass for the wrapper's own check.
    EXPECT_EQ(r.error(), MlxError::check(c.context));
  }
  struct FfnCase {
    const char* name;
    const QuantizedMatrix *gate, *up, *down;
    std::string_view context;
  };
  // Same seed and shape as w2, so the bit width is the only difference from a valid down matrix.
  QuantizedMatrix eight_bit_down = matrix(kH, kF, 70);
  eight_bit_down.bits = 8;
  // Gate and up must be 24 x 16 and down 16 x 24. The second row puts a 16 x 24 matrix in the up
  // position, and the third exchanges gate and down.
  const FfnCase ffn[] = {
      {"8-bit down", &w1, &w3, &eight_bit_down, "session ffn fused params"},
      {"up is the down matrix", &w1, &w2, &w2, "session ffn fused shape"},
      {"gate and down swapped", &w2, &w3, &w1, "session ffn fused shape"},
  };
  const Array x = f32(std::vector<float>(2 * kH, 0.5f), {2, kH});
  for (const FfnCase& c : ffn) {
    SCOPED_TRACE(c.name);
    auto r = s.ffn_gate_up_down_residual_to_hidden(x, *c.gate, *c.up, *c.down, kH, kH + kF, kH, 0, 0, 1, *stream_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MlxError::check(c.context));
  }
  // A 2 x H input passes the wrapper: the stage reads its first H elements.
  ASSERT_TRUE(s.load_hidden(f32(std::vector<float>(kH, 0.0f), {kH}), 0, *stream_).has_value());
  // The residual comes from slot 0, loaded just above, and the result goes to slot 1.
  EXPECT_TRUE(s.ffn_gate_up_down_residual_to_hidden(x, w1, w3, w2, kH, kH + kF, kH, 0, 0, 1, *stream_).has_value());
  // Slots and scratch ranges the shim would refuse through the process-wide error handler are
  // refused by the wrapper as values.
  struct RangeCase {
    const char* name;
    int32_t slot, offset;
  };
  // The session has slots 0 and 1, so 2 and -1 fall just outside. Scratch holds 3 * 24 = 72
  // elements, and 16 output values starting at 3 * 24 - 16 + 1 = 57 would end at 73, one too far.
  // Every row is tried on both stages, as each writes 16 values at the given offset.
  for (const RangeCase& c : {RangeCase{"slot 2", 2, 0}, RangeCase{"slot -1", -1, 0},
                             RangeCase{"down past scratch", 1, 3 * kF - kH + 1}, RangeCase{"negative offset", 1, -1}}) {
    SCOPED_TRACE(c.name);
    auto r = s.ffn_gate_up_down_residual_to_hidden(x, w1, w3, w2, kH, kH + kF, kH, c.offset, 0, c.slot, *stream_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MlxError::check("session ffn fused range"));
    auto a = s.attention_layer_fused_to_hidden(norm, 0, 0, wq, wk, wv, wo, 1e-5f, 1e6f, 1.0f, 0.5f, kH, 24, 28,
                                               c.offset, 0, 1, 0, kHeads, kKv, kHd, 0, c.slot, *stream_);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), MlxError::check("session attention layer fused range"));
  }
  // The weight is valid here and only the slot is wrong; the call after it has a valid slot and a
  // weight of 15 values. Each therefore reaches its own context, range or weight shape.
  auto rms_slot = s.rms_norm_hidden_to_scratch(norm, 2, 0, *stream_, 1e-5f);
  ASSERT_FALSE(rms_slot.has_value());
  EXPECT_EQ(rms_slot.error(), MlxError::check("session hidden rms_norm range"));
  auto bad_rms = s.rms_norm_hidden_to_scratch(short_norm, 0, 0, *stream_, 1e-5f);
  ASSERT_FALSE(bad_rms.has_value());
  EXPECT_EQ(bad_rms.error(), MlxError::check("session hidden rms_norm weight shape"));
}

}  // namespace
