// The whole-layer and whole-token methods of NativeDecoderSession: a fused layer gives what the
// stage methods give, the fused token what the layers plus the scaffold argmax give, operands of
// other types are cast, and the methods' own checks come in order before any shim call.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "array_test_support.h"
#include "lib/native_decoder_session.h"
#include "lib/quantized_matrix.h"
#include "mlx/c/mlx.h"

namespace parly_mlx::array_tests {
namespace {

// H 32, two query heads over one key/value head of 16, F 48, groups of 16, two layers.
constexpr int32_t kH = 32, kHeads = 2, kKv = 1, kHd = 16, kF = 48, kGroup = 16, kLayers = 2, kMax = 4, kVocab = 20;
// Rows of the query projection (2 * 16 = 32) and of the key and value projections (1 * 16 = 16).
// The scratch offsets and matrix shapes below are built from these two.
constexpr int32_t kQ = kHeads * kHd, kK = kKv * kHd;
constexpr float kEps = 1e-5f, kBase = 10000.0f;
// Attention scale, one over the root of the head width: 1 / sqrt(16) = 0.25.
const float kAttn = 1.0f / std::sqrt(static_cast<float>(kHd));

// The generator is seeded on each call, so the same seed and size give the same values within a
// run. The tests compare sessions fed with equal inputs and need no fixed numbers.
std::vector<float> randoms(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Owns one set of random weights for a two-layer model. Sessions made by a test share these
// weights but keep their own hidden slots, scratch and cache, so two ways of computing a step can
// run side by side and be compared.
class FusedBridge : public ArrayTest {
 protected:
  // Operands of one layer. The projections are stored as rows by input width: q is 32 x 32, k and
  // v are 16 x 32, o is 32 x 32, gate and up are 48 x 32, down is 32 x 48.
  struct LayerWeights {
    Array attention_norm, ffn_norm, ada;
    QuantizedMatrix q, k, v, o, gate, up, down;
  };

  void SetUp() override {
    for (int32_t i = 0; i < kLayers; ++i) {
      // Seeds start at 100 for layer 0 and 200 for layer 1. Matrices are ten apart because
      // matrix() also uses seed + 1 for its scales, so no two operands share a random stream.
      const uint32_t s = 100 * static_cast<uint32_t>(i + 1);
      layers.push_back(LayerWeights{vec(s + 1), vec(s + 2), vec(s + 3), matrix(kQ, kH, s + 10), matrix(kK, kH, s + 20),
                                    matrix(kK, kH, s + 30), matrix(kH, kQ, s + 40), matrix(kF, kH, s + 50),
                                    matrix(kF, kH, s + 60), matrix(kH, kF, s + 70)});
    }
    // Built once after the layers. The final norm and the head belong to the token methods; the
    // layer test does not use them.
    final_norm.emplace(vec(900));
    head.emplace(matrix(kVocab, kH, 910));
  }

  // dtype 10 gives a float32 session and 9 a float16 one. n_layers is open so that a test can
  // build a session deeper than the weights the fixture holds.
  NativeDecoderSession make(uint8_t dtype, int32_t n_layers = kLayers) {
    auto s =
        NativeDecoderSession::create(NativeDecoderSessionConfig{n_layers, kHeads, kKv, kHd, kH, kF, kMax, dtype}, cpu);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return std::move(*s);
  }
  // Norm weights and ada factors lie between 0.5 and 1.5, away from zero, so no component of the
  // state is wiped out and a wrong operand shows in the result.
  Array vec(uint32_t seed) { return f32(randoms(kH, seed, 0.5f, 1.5f), {kH}); }
  // Builds a 4-bit matrix from random words. Eight weights fit one 32-bit word, so in must be a
  // multiple of 8, and of kGroup for the scales: a 32 x 48 matrix has 6 words and 3 groups in each
  // row.
  QuantizedMatrix matrix(int32_t rows, int32_t in, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint32_t> words(static_cast<size_t>(rows * in / 8));
    for (auto& w : words) w = gen();
    const std::vector<int32_t> wshape{rows, in / 8};
    const int32_t groups = in / kGroup;
    // Centred weights: bias -7.5 scales, so rows stay near zero on average.
    std::vector<float> scales = randoms(static_cast<size_t>(rows * groups), seed + 1, 0.01f, 0.05f);
    // With a bias of -7.5 scales, the codes 0 to 15 stand for -7.5 to 7.5 times the scale,
    // symmetric around zero.
    std::vector<float> biases(scales.size());
    for (size_t i = 0; i < scales.size(); ++i) biases[i] = -7.5f * scales[i];
    auto m = QuantizedMatrix::from_parts_q4_affine(
        Array::from_raw(mlx_array_new_data(words.data(), wshape.data(), 2, MLX_UINT32)), f32(scales, {rows, groups}),
        f32(biases, {rows, groups}), kGroup, 4);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }

  // Scratch layout: norm output at 0, Q, K, V after it, output and down projections over the
  // consumed norm output, gate and up after it with the SiLU product over the gate rows.
  NativeDecoderLayerDescription description(int32_t i) const {
    // The description holds pointers into layers, so it is valid only while that vector neither
    // grows nor dies. SetUp has finished filling it before a test body runs.
    const LayerWeights& l = layers[static_cast<size_t>(i)];
    // The offsets follow the member order of the struct. In numbers: Q at 32 to 63, K at 64 to 79,
    // V at 80 to 95; then gate at 32 to 79 and up at 80 to 127. Both groups fit the scratch of 3 *
    // 48 = 144 values, and the feed-forward half may reuse the attention half's region because
    // attention is finished by then.
    return NativeDecoderLayerDescription{
        &l.attention_norm, &l.ffn_norm, &l.ada,  &l.q,         &l.k, &l.v, &l.o,    &l.gate, &l.up,
        &l.down,           kH,          kH + kQ, kH + kQ + kK, 0,    kH,   kH + kF, kH,      0};
  }
  // Returns fresh copies, so a test can spoil one entry without changing the weights or the next
  // case.
  std::vector<NativeDecoderLayerDescription> descriptions() const {
    std::vector<NativeDecoderLayerDescription> d;
    for (int32_t i = 0; i < kLayers; ++i) d.push_back(description(i));
    return d;
  }

  // Runs layer i for a step whose cache has not wrapped: the sequence length is position + 1, and
  // the write index and rotary offset are both position. That holds for positions 0 to 3 with a
  // cache of 4; the token test computes its own indices beyond that.
  MlxResult<NativeDecoderSession::QkvRows> layer(NativeDecoderSession& s, int32_t i, int32_t in, int32_t out,
                                                 int32_t position) {
    const LayerWeights& l = layers[static_cast<size_t>(i)];
    const NativeDecoderLayerDescription d = description(i);
    return s.layer_fused_to_hidden(l.attention_norm, l.ffn_norm, l.ada, in, out, kEps, 0, l.q, d.q_offset, l.k,
                                   d.k_offset, l.v, d.v_offset, l.o, d.wo_offset, l.gate, l.up, l.down, d.gate_offset,
                                   d.up_offset, d.act_offset, d.down_offset, i, position + 1, position, kHeads, kKv,
                                   kHd, position, kBase, 1.0f, kAttn, cpu);
  }

  // Hidden slot `slot` as the scratch holds it after a norm of unit weights (the shim keeps
  // its buffers to itself): equal slots give equal vectors.
  std::vector<float> normed(NativeDecoderSession& s, int32_t slot) {
    // Unit weights leave the slot's direction as it is, so the read-back depends on the slot and
    // epsilon alone. The call overwrites the first kH scratch values and therefore comes after a
    // step's work is finished.
    const Array ones = f32(std::vector<float>(kH, 1.0f), {kH});
    auto n = s.rms_norm_hidden_to_scratch(ones, slot, 0, cpu, kEps);
    EXPECT_TRUE(n.has_value()) << n.error();
    return read(s.copy_scratch(0, kH, cpu));
  }

  // One row of kH values around zero, in the two-dimensional form that the load takes.
  Array input(uint32_t seed) { return f32(randoms(kH, seed, -1.0f, 1.0f), {1, kH}); }

  std::vector<LayerWeights> layers;
  std::optional<Array> final_norm;
  std::optional<QuantizedMatrix> head;
};

// The fused layer is the attention stage followed by the feed-forward norm, the ada factor and
// the feed-forward stage, in the same kernels: a float32 session gives the same bits.
TEST_F(FusedBridge, LayerMatchesTheStageMethods) {
  // Two sessions, because each step appends keys and values to the cache. On a shared session the
  // second computation would see the first one's cache.
  NativeDecoderSession fused = make(10);
  NativeDecoderSession staged = make(10);
  const LayerWeights& l = layers[0];
  const NativeDecoderLayerDescription d = description(0);
  // Three positions without a reset, so from the second step on the attention also reads cached
  // rows written by the method under test. A wrong cache write shows at the next position even if
  // its own step looked right.
  for (int32_t pos = 0; pos < 3; ++pos) {
    SCOPED_TRACE(pos);
    // Both sessions load the same input into slot 0 and leave the layer's result in slot 1.
    const Array x = input(10 + static_cast<uint32_t>(pos));
    ASSERT_TRUE(fused.load_hidden(x, 0, cpu).has_value());
    ASSERT_TRUE(staged.load_hidden(x, 0, cpu).has_value());
    auto rows = layer(fused, 0, 0, 1, pos);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // The result reports the row counts of the projections: 32 for Q, and 16 each for K and V.
    EXPECT_EQ(*rows, (NativeDecoderSession::QkvRows{kQ, kK, kK}));

    ASSERT_TRUE(staged
                    .attention_layer_fused_to_hidden(l.attention_norm, 0, 0, l.q, l.k, l.v, l.o, kEps, kBase, 1.0f,
                                                     kAttn, d.q_offset, d.k_offset, d.v_offset, d.wo_offset, 0, pos + 1,
                                                     pos, kHeads, kKv, kHd, pos, 1, cpu)
                    .has_value());
    // The norm has to read slot 1, where the attention stage has just added its residual. Reading
    // slot 0 would feed the untouched input to the feed-forward half.
    ASSERT_TRUE(staged.rms_norm_hidden_to_scratch(l.ffn_norm, 1, 0, cpu, kEps).has_value());
    auto n = staged.copy_scratch(0, kH, cpu);
    ASSERT_TRUE(n.has_value());
    // The ada vector is rebuilt as a 1 x 32 row to match the copied norm output, so the product
    // keeps the row shape that the feed-forward stage is given.
    const Array ada = f32(read(l.ada), {1, kH});
    auto scaled = n->multiply(ada, cpu);
    ASSERT_TRUE(scaled.has_value());
    // Slot 1 is both the residual input and the output: the down projection is added to the state
    // that attention left there.
    ASSERT_TRUE(staged
                    .ffn_gate_up_down_residual_to_hidden(*scaled, l.gate, l.up, l.down, d.gate_offset, d.up_offset,
                                                         d.act_offset, d.down_offset, 1, 1, cpu)
                    .has_value());
    // Exact equality of the vectors, with no tolerance.
    EXPECT_EQ(normed(fused, 1), normed(staged, 1));
  }
}

// The token methods give what the layers plus the scaffold's final norm and argmax give, on
// float32 and (with float32 operands cast) float16 sessions.
TEST_F(FusedBridge, TokenMatchesLayersAndScaffold) {
  // Both types run the same steps. The weights and inputs stay float32, so the float16 round also
  // exercises the casts.
  for (const uint8_t dtype : {uint8_t{10}, uint8_t{9}}) {
    SCOPED_TRACE(dtype == 9 ? "float16" : "float32");
    // Three sessions, one for each way of producing the token, each with its own cache. They
    // advance together, one step per position.
    NativeDecoderSession by_layers = make(dtype);
    NativeDecoderSession loaded = make(dtype);
    NativeDecoderSession from_hidden = make(dtype);
    const auto descs = descriptions();
    // Six steps on a cache of four, so the last two wrap.
    for (int32_t pos = 0; pos < 6; ++pos) {
      SCOPED_TRACE(pos);
      // The write index goes 0, 1, 2, 3, 0, 1 and the length 1, 2, 3, 4, 4, 4, while the rotary
      // position keeps counting up to 5. The three are passed separately because they part company
      // once the ring is full.
      const int32_t write = pos % kMax, seq = std::min(pos + 1, kMax);
      const Array x = input(20 + static_cast<uint32_t>(pos));
      ASSERT_TRUE(by_layers.load_hidden(x, 0, cpu).has_value());
      for (int32_t i = 0; i < kLayers; ++i) {
        const LayerWeights& l = layers[static_cast<size_t>(i)];
        const NativeDecoderLayerDescription d = description(i);
        // The first layer reads the loaded slot 0 and writes slot 1; the next one reads and writes
        // slot 1. The token methods are given the same pair of slots, 0 and 1.
        auto r = by_layers.layer_fused_to_hidden(l.attention_norm, l.ffn_norm, l.ada, i == 0 ? 0 : 1, 1, kEps, 0, l.q,
                                                 d.q_offset, l.k, d.k_offset, l.v, d.v_offset, l.o, d.wo_offset, l.gate,
                                                 l.up, l.down, d.gate_offset, d.up_offset, d.act_offset, d.down_offset,
                                                 i, seq, write, kHeads, kKv, kHd, pos, kBase, 1.0f, kAttn, cpu);
        ASSERT_TRUE(r.has_value()) << r.error();
      }
      // Reads slot 1, so it must follow the last layer of this step.
      auto want = by_layers.logits_argmax_scaffold(1, *final_norm, *head, cpu, kEps);
      ASSERT_TRUE(want.has_value()) << want.error();

      ASSERT_TRUE(loaded.load_hidden(x, 0, cpu).has_value());
      // This form expects the hidden state in slot 0 already, hence the load just before it. The
      // other form takes the array itself.
      auto a = loaded.fused_token_from_loaded_hidden(0, 1, descs, seq, write, kHeads, kKv, kHd, pos, kBase, 1.0f, kAttn,
                                                     kEps, *final_norm, *head, cpu);
      ASSERT_TRUE(a.has_value()) << a.error();
      auto b = from_hidden.fused_token_from_hidden(x, 0, 1, descs, seq, write, kHeads, kKv, kHd, pos, kBase, 1.0f,
                                                   kAttn, kEps, *final_norm, *head, cpu);
      ASSERT_TRUE(b.has_value()) << b.error();
      // Token and logit are compared exactly, for float16 too, since one argmax over equal states
      // must give equal values.
      for (const auto* got : {&*a, &*b}) {
        EXPECT_EQ(got->token_id, want->token_id);
        EXPECT_EQ(got->logit, want->logit);
      }
      // Comparing the state as well catches a difference too small to change the chosen token.
      EXPECT_EQ(normed(loaded, 1), normed(by_layers, 1));
    }
  }
  EXPECT_TRUE(errors.messages.empty());
}

// Each case spoils one argument of a call that is otherwise valid and expects the error of the
// first check that notices. The session is float16 and the operands float32, so a cast made ahead
// of the checks would be work on a refused call.
TEST_F(FusedBridge, LayerChecksComeFirstAndInOrder) {
  NativeDecoderSession s = make(9);
  const LayerWeights& l = layers[0];
  const Array short_norm = f32(std::vector<float>(kH - 1, 1.0f), {kH - 1});
  // 64 values, as many as the proper 32 x 2 scales. Only the number of dimensions is wrong, so a
  // check by element count would let it through.
  const Array flat_scales = f32(std::vector<float>(kQ * 2, 0.01f), {kQ * 2});
  // Clones the three arrays and changes the copy, so the fixture's matrices stay valid for the
  // other cases.
  auto variant = [&](const QuantizedMatrix& m, auto change) {
    QuantizedMatrix c{*m.weight.try_clone(), *m.scales.try_clone(), *m.biases.try_clone(), m.group_size, m.bits};
    change(c);
    return c;
  };
  // Only the stated bit width changes. Read as 8-bit, the 4 words of a row would hold 16 weights
  // instead of 32, so the shape would be wrong as well; the expected answer is still the params
  // error, which comes first.
  const QuantizedMatrix q_bits8 = variant(l.q, [](QuantizedMatrix& m) { m.bits = 8; });
  const QuantizedMatrix k_group8 = variant(l.k, [](QuantizedMatrix& m) { m.group_size = 8; });
  const QuantizedMatrix q_flat = variant(l.q, [&](QuantizedMatrix& m) { m.scales = *flat_scales.try_clone(); });
  // The arguments that cases may change. The defaults complete a valid call for the first step of
  // layer 0, and the four pointers are filled in for each case.
  struct Args {
    const Array* attention_norm;
    const QuantizedMatrix* q;
    const QuantizedMatrix* k;
    const QuantizedMatrix* o;
    int32_t input_slot = 0, q_offset = kH, layer = 0, seq_len = 1, write_idx = 0, head_dim = kHd;
    float rope_base = kBase;
  };
  struct Case {
    const char* name;
    std::function<void(Args&)> change;
    std::string_view context;
  };
  // The head width of 3 also disagrees with the 32 query rows, yet params is reported, so that
  // check precedes the shapes. In the last case the offset is 3 * 48 - 32 + 1 = 113, and 113 + 32
  // = 145 is one more than the scratch holds.
  const Case cases[] = {
      {"short vector", [&](Args& a) { a.attention_norm = &short_norm; }, "session layer fused vector shape"},
      {"8-bit matrix", [&](Args& a) { a.q = &q_bits8; }, "session layer fused params"},
      {"key group apart from the query group", [&](Args& a) { a.k = &k_group8; }, "session layer fused params"},
      {"rope base 0", [](Args& a) { a.rope_base = 0.0f; }, "session layer fused params"},
      {"odd head width", [](Args& a) { a.head_dim = 3; }, "session layer fused params"},
      {"seq_len past the cache", [](Args& a) { a.seq_len = kMax + 1; }, "session layer fused params"},
      {"layer past the session", [](Args& a) { a.layer = kLayers; }, "session layer fused params"},
      {"one-dimensional scales", [&](Args& a) { a.q = &q_flat; }, "session layer fused scales shape"},
      {"key matrix as the output matrix", [&](Args& a) { a.o = &l.k; }, "session layer fused shape"},
      {"input slot 2", [](Args& a) { a.input_slot = 2; }, "session layer fused range"},
      {"query rows one past the scratch", [](Args& a) { a.q_offset = 3 * std::max(kH, kF) - kQ + 1; },
       "session layer fused range"},
  };
  const NativeDecoderLayerDescription d = description(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh arguments for each case, so a change never carries over to the next.
    Args a{&l.attention_norm, &l.q, &l.k, &l.o};
    c.change(a);
    auto r = s.layer_fused_to_hidden(*a.attention_norm, l.ffn_norm, l.ada, a.input_slot, 1, kEps, 0, *a.q, a.q_offset,
                                     *a.k, d.k_offset, l.v, d.v_offset, *a.o, d.wo_offset, l.gate, l.up, l.down,
                                     d.gate_offset, d.up_offset, d.act_offset, d.down_offset, a.layer, a.seq_len,
                                     a.write_idx, kHeads, kKv, a.head_dim, 0, a.rope_base, 1.0f, kAttn, cpu);
    // Stops the test on an unexpected success, because error() may only be read from a failed
    // result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MlxError::check(c.context));
  }
  // The fixture collects the shim's error reports; an empty list means that the refusals came from
  // the methods' own checks.
  EXPECT_TRUE(errors.messages.empty()) << "a check reached the shim";
}

// Both token methods get the same bad arguments and must fail at the same check, each under its
// own message prefix.
TEST_F(FusedBridge, TokenChecksComeFirstAndInOrder) {
  NativeDecoderSession s = make(10);
  // 25 descriptions for a 26-layer session: refused before anything is looked at (the
  // descriptions are empty).
  NativeDecoderSession deep = make(10, 26);
  // The entries are value-initialised, so a method that looked into one before comparing the
  // counts would meet null operands.
  const std::vector<NativeDecoderLayerDescription> empty(25);
  auto short_list = deep.fused_token_from_loaded_hidden(0, 1, empty, 1, 0, kHeads, kKv, kHd, 0, kBase, 1.0f, kAttn,
                                                        kEps, *final_norm, *head, cpu);
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error(), MlxError::check("session fused loaded token params"));
  auto short_hidden = deep.fused_token_from_hidden(input(1), 0, 1, empty, 1, 0, kHeads, kKv, kHd, 0, kBase, 1.0f, kAttn,
                                                   kEps, *final_norm, *head, cpu);
  ASSERT_FALSE(short_hidden.has_value());
  EXPECT_EQ(short_hidden.error(), MlxError::check("session fused token params"));

  // The row count is right and the width is 64 instead of 32, so only the comparison with the
  // hidden size can refuse it.
  const QuantizedMatrix wide_head = matrix(kVocab, 2 * kH, 5);
  const QuantizedMatrix v_bits8{*layers[0].v.weight.try_clone(), *layers[0].v.scales.try_clone(),
                                *layers[0].v.biases.try_clone(), kGroup, 8};
  const Array long_norm = f32(std::vector<float>(kH + 1, 1.0f), {kH + 1});
  // An empty change leaves the descriptions alone, and a null head or final_norm means the
  // fixture's own. loaded and hidden are the messages of the two methods.
  struct Case {
    const char* name;
    std::function<void(std::vector<NativeDecoderLayerDescription>&)> change;
    const QuantizedMatrix* head;
    const Array* final_norm;
    int32_t output_slot;
    std::string_view loaded, hidden;
  };
  // Several cases spoil layer 1 rather than layer 0, so a check that looked at the first
  // description alone would miss them. The act offset is 3 * 48 - 48 + 1 = 97; with 48 values it
  // ends at 145, one past the 144 of the scratch.
  const Case cases[] = {
      {"output slot 2", {}, nullptr, nullptr, 2, "session fused loaded token params", "session fused token params"},
      {"missing matrix", [](auto& d) { d[1].down = nullptr; }, nullptr, nullptr, 1, "session fused loaded token params",
       "session fused token params"},
      {"8-bit value matrix", [&](auto& d) { d[0].wv = &v_bits8; }, nullptr, nullptr, 1,
       "session fused loaded token q4 params", "session fused token q4 params"},
      {"gate rows as the up matrix", [&](auto& d) { d[1].up = &layers[1].down; }, nullptr, nullptr, 1,
       "session fused loaded token shape", "session fused token shape"},
      {"head of another width",
       {},
       &wide_head,
       nullptr,
       1,
       "session fused loaded token shape",
       "session fused token shape"},
      {"final norm of another width",
       {},
       nullptr,
       &long_norm,
       1,
       "session fused loaded token shape",
       "session fused token shape"},
      {"act region past the scratch", [](auto& d) { d[1].act_offset = 3 * kF - kF + 1; }, nullptr, nullptr, 1,
       "session fused loaded token range", "session fused token range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto descs = descriptions();
    // Calling an empty std::function throws, so the cases without a change are skipped here.
    if (c.change) c.change(descs);
    const QuantizedMatrix& h = c.head != nullptr ? *c.head : *head;
    const Array& n = c.final_norm != nullptr ? *c.final_norm : *final_norm;
    // Nothing has been loaded into slot 0 of this session. The call has to be refused before the
    // slot matters.
    auto a = s.fused_token_from_loaded_hidden(0, c.output_slot, descs, 1, 0, kHeads, kKv, kHd, 0, kBase, 1.0f, kAttn,
                                              kEps, n, h, cpu);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), MlxError::check(c.loaded));
    auto b = s.fused_token_from_hidden(input(2), 0, c.output_slot, descs, 1, 0, kHeads, kKv, kHd, 0, kBase, 1.0f, kAttn,
                                       kEps, n, h, cpu);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), MlxError::check(c.hidden));
  }
  EXPECT_TRUE(errors.messages.empty()) << "a check reached the shim";
}

}  // namespace
}  // namespace parly_mlx::array_tests
