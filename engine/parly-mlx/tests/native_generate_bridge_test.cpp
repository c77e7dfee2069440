// NativeDecoderSession::generate_fused_tokens_impl: both forms through the bridge on a tiny model
// whose head maps each token to a chosen successor, the casts to the session's type, and the
// checks that answer with an error value (and no report) where the shim would end the process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "array_test_support.h"
#include "lib/native_decoder_session.h"
#include "lib/quantized_matrix.h"
#include "mlx/c/mlx.h"

namespace parly_mlx::array_tests {
namespace {

// Two layers; H 16, two query heads over one key/value head of 8, F 32, groups of 8, 16 tokens.
constexpr int32_t kLayers = 2, kH = 16, kHeads = 2, kKvHeads = 1, kHeadDim = 8, kF = 32;
// kVocab equals kH, so each token can have a hidden column of its own. The model below relies on
// that.
constexpr int32_t kGroup = 8, kVocab = 16;
constexpr float kEps = 1e-5f;

// Sets an environment switch for one scope and puts back what was there.
class EnvGuard {
 public:
  // A value of nullopt clears the switch, so a setting in the developer's shell cannot leak into a
  // test. The name pointer is kept, not copied, and must outlive the guard; the tests pass
  // literals.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before setenv, since the pointer from getenv may be invalid once the
    // environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Distinguishes a variable that was unset from one that was set to an empty string: the first is
  // removed again, the second restored.
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after another guard has set it.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Head row j scales its logit by 1 + j / 32; a unit hidden state then gives token j this logit.
double unit_logit(int32_t j) {
  // The norm divides by the root of the mean square. One 1 among 16 values has mean square 1/16,
  // so the 1 becomes about 3.9997. Token 2 then gets 1.0625 * 3.9997 = 4.2497 and token 3 gets
  // 4.3747.
  return (1.0 + j / 32.0) / std::sqrt(1.0 / kH + static_cast<double>(kEps));
}

// Builds a model whose output can be worked out by hand. The layers pass their input on, so a step
// turns token t into unit vector t, normalises it, and the head picks next[t]. The expected tokens
// and logits follow from the successor table alone.
class NativeGenerateBridge : public ArrayTest {
 protected:
  // Ones at the (row, column) cells, scale row_scale(r) per group of row r, bias 0; scales and
  // biases stored as `t`.
  QuantizedMatrix cells(int32_t rows, int32_t in, const std::vector<std::pair<int, int>>& ones,
                        const std::function<float(int)>& row_scale, DType t) {
    // Eight 4-bit codes per word, with in a multiple of 8 so that each row starts on a word
    // boundary. Codes not listed stay 0 and, with bias 0, stand for 0.0.
    std::vector<uint32_t> words(static_cast<size_t>(rows * in / 8), 0);
    // For cell (5, 9) of a 16-wide matrix the flat index is 5 * 16 + 9 = 89: word 11, and code 1
    // within it, so bit 4 is set. A code of 1 stands for exactly row_scale(5).
    for (auto [r, c] : ones) words[static_cast<size_t>((r * in + c) / 8)] |= 1u << (4 * (c % 8));
    std::vector<float> scales, biases;
    for (int32_t r = 0; r < rows; ++r) {
      // One scale and one bias per group of 8 columns. The groups of a row share a scale, so a
      // cell's value depends on its row and not on its column.
      for (int32_t g = 0; g < in / kGroup; ++g) {
        scales.push_back(row_scale(r));
        biases.push_back(0.0f);
      }
    }
    const std::vector<int32_t> shape = {rows, in / kGroup};
    auto m = QuantizedMatrix::from_parts_q4_affine(
        Array::from_raw(mlx_array_new_data(words.data(), std::vector<int>{rows, in / 8}.data(), 2, MLX_UINT32)),
        cast(f32(scales, shape), t), cast(f32(biases, shape), t), kGroup, 4);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  // No codes set and scale 0, so the product with any finite input is zero.
  QuantizedMatrix zero(int32_t rows, int32_t in, DType t) {
    return cells(
        rows, in, {}, [](int) { return 0.0f; }, t);
  }
  // Brings test arrays to the type a case asks for. When that differs from the session's type, the
  // method under test has to convert them itself.
  Array cast(const Array& a, DType t) {
    auto c = a.astype(t, cpu);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // A one-dimensional vector of n equal values, used for the norm weights and the ada factors.
  Array filled(int32_t n, float v, DType t) { return cast(f32(std::vector<float>(static_cast<size_t>(n), v), {n}), t); }

  // Layers that hand their input on (zero output and down projections), unit-vector
  // embeddings, and a head whose row next[t] picks up column t. Arrays are stored as `t`.
  struct Model {
    // layers holds raw pointers into vectors and matrices, so those two must keep their heap
    // buffers for as long as the descriptions are used.
    std::vector<Array> vectors;
    std::vector<QuantizedMatrix> matrices;
    std::vector<NativeDecoderLayerDescription> layers;
    std::optional<QuantizedMatrix> embedding, head;
    std::optional<Array> final_norm;
  };
  // next[t] is the token that must follow t. The table needs kVocab entries, and its values may
  // exceed the vocabulary, which makes the head taller than the embedding table.
  Model model(const std::vector<int>& next, DType t) {
    Model m;
    // Reserved in full, 6 vectors and 14 matrices for two layers. Without this a later push_back
    // could move the elements and leave earlier descriptions pointing at freed memory.
    m.vectors.reserve(3 * kLayers);
    m.matrices.reserve(7 * kLayers);
    for (int i = 0; i < kLayers; ++i) {
      NativeDecoderLayerDescription d;
      m.vectors.push_back(filled(kH, 1.0f, t));
      d.attention_norm = &m.vectors.back();
      m.vectors.push_back(filled(kH, 1.0f, t));
      d.ffn_norm = &m.vectors.back();
      // The ada factor can be 0 here, because the down projection is zero and the feed-forward
      // half adds nothing whatever its input is.
      m.vectors.push_back(filled(kH, 0.0f, t));
      d.ada_multiplier = &m.vectors.back();
      // Rows and input width of each projection, in the same order as the slots below. The two
      // lists are walked by one index and must be changed together.
      const std::pair<int, int> shapes[] = {{kHeads * kHeadDim, kH},
                                            {kKvHeads * kHeadDim, kH},
                                            {kKvHeads * kHeadDim, kH},
                                            {kH, kHeads * kHeadDim},
                                            {kF, kH},
                                            {kF, kH},
                                            {kH, kF}};
      // Addresses of the description's pointer members, so that one loop can create a matrix and
      // attach it.
      const QuantizedMatrix** slots[] = {&d.wq, &d.wk, &d.wv, &d.wo, &d.gate, &d.up, &d.down};
      for (int k = 0; k < 7; ++k) {
        m.matrices.push_back(zero(shapes[k].first, shapes[k].second, t));
        *slots[k] = &m.matrices.back();
      }
      // In numbers: Q at 16 to 31, K at 32 to 39, V at 40 to 47; then gate at 16 to 47 and up at
      // 48 to 79, with the activation written over the gate rows. The first 16 values stay free
      // for the norm output.
      d.q_offset = kH;
      d.k_offset = kH + kHeads * kHeadDim;
      d.v_offset = kH + (kHeads + kKvHeads) * kHeadDim;
      d.gate_offset = kH;
      d.up_offset = kH + kF;
      d.act_offset = kH;
      m.layers.push_back(d);
    }
    std::vector<std::pair<int, int>> unit, successor;
    for (int tkn = 0; tkn < kVocab; ++tkn) {
      // Embedding row t has its single 1 in column t.
      unit.push_back({tkn, tkn});
      // Row next[t] of the head reads column t. For token 9 that is row 5, so the normalised state
      // gives logit 5 about 4.62 and the other logits 0. Two tokens may share a successor, as 4
      // and 9 do, because a state has just one column set.
      successor.push_back({next[tkn], tkn});
    }
    int rows = kVocab;
    // The head needs a row for the largest successor: a table that contains 17 gives 18 rows,
    // while the embedding table keeps 16.
    for (int n : next) rows = std::max(rows, n + 1);
    m.embedding = cells(
        kVocab, kH, unit, [](int) { return 1.0f; }, t);
    // The scale makes the logit tell which token won. 1 + j / 32 is exact in float32, float16 and
    // bfloat16 for these j, so storing it in another type does not shift the expected value.
    m.head = cells(
        rows, kH, successor, [](int j) { return 1.0f + j / 32.0f; }, t);
    m.final_norm = filled(kH, 1.0f, t);
    // Returned by move or built in place. Moving a vector hands over its buffer, so the pointers
    // in layers still hold; a copy of the model would point into the old one.
    return m;
  }

  // max_tokens is the cache length. The tests set it against the number of steps to reach or avoid
  // a wrap.
  NativeDecoderSession session(int32_t max_tokens, uint8_t dtype) {
    auto s = NativeDecoderSession::create(
        NativeDecoderSessionConfig{kLayers, kHeads, kKvHeads, kHeadDim, kH, kF, max_tokens, dtype}, cpu);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // Every argument of a call; tests change the few they are about.
  struct Args {
    // The defaults are the stop example: start from 9, up to 4 steps, stop at 2.
    int32_t first = 9, start = 0, steps = 4;
    std::optional<int32_t> stop = 2;
    int32_t input_slot = 0, output_slot = 1, n_heads = kHeads;
    float rope_base = 10000.0f;
    // A view, not a copy: the vector of descriptions it was taken from has to outlive the call.
    std::span<const NativeDecoderLayerDescription> layers;
    const QuantizedMatrix* embedding = nullptr;
    const QuantizedMatrix* head = nullptr;
    const Array* audio = nullptr;
    bool chained = false;
  };
  // Fills in the operands of a valid call. The model and the audio are held by address, so both
  // must live until generate returns.
  Args args(const Model& m, const Array& audio, bool chained) {
    Args a;
    a.layers = m.layers;
    a.embedding = &*m.embedding;
    a.head = &*m.head;
    a.audio = &audio;
    a.chained = chained;
    return a;
  }
  // The final norm comes from the model itself and the other operands from Args, which lets a test
  // swap the head or the embedding without building another model.
  MlxResult<NativeDecoderSession::GeneratedTokens> generate(NativeDecoderSession& s, const Model& m, const Args& a) {
    return s.generate_fused_tokens_impl(a.first, a.start, a.steps, a.stop, *a.embedding, *a.audio, a.layers,
                                        a.input_slot, a.output_slot, a.n_heads, kKvHeads, kHeadDim, a.rope_base, 1.0f,
                                        1.0f / std::sqrt(static_cast<float>(kHeadDim)), kEps, *m.final_norm, *a.head,
                                        cpu, a.chained);
  }
};

const std::vector<int> kSuccessors = [] {
  // 9 -> 5 -> 2 -> 7 -> 3, every other token to the next id.
  std::vector<int> next(kVocab);
  // The default successor wraps, so 15 leads to 0.
  for (int t = 0; t < kVocab; ++t) next[t] = (t + 1) % kVocab;
  // Overrides four entries, so the sequence from 9 does not simply count upwards and a mix-up of
  // steps shows in the tokens.
  next[9] = 5, next[5] = 2, next[2] = 7, next[7] = 3;
  return next;
}();

// Both forms must agree on the tokens and on the next token, but last_logit belongs to the last
// step that ran, and that differs between them when a stop token is met.
TEST_F(NativeGenerateBridge, BothFormsGiveTheStopExample) {
  struct Case {
    bool chained;
    uint8_t session_dtype;
    DType arrays;  // arrays of another type are cast to the session's
    std::optional<std::string> batch;
    int32_t steps;
    std::optional<int32_t> stop;
    std::vector<int32_t> tokens;
    int32_t next;
    double value;
  };
  // The host loop ends when 5 yields 2, so its logit is that of token 2. The chain runs its 4
  // steps through 9, 5, 2, 7 to 3 and cuts the tokens at the stop afterwards, so its logit is that
  // of token 3. The stop token is not among the tokens but is returned as next. With 0 steps the
  // first token comes back as next, with logit 0.
  const std::vector<Case> cases = {
      {false, 10, DType::Float32, std::nullopt, 4, 2, {9, 5}, 2, unit_logit(2)},
      {true, 10, DType::Float32, std::nullopt, 4, 2, {9, 5}, 2, unit_logit(3)},
      {true, 9, DType::Float32, std::nullopt, 4, 2, {9, 5}, 2, unit_logit(3)},
      {false, 9, DType::BFloat16, "1", 4, 2, {9, 5}, 2, unit_logit(2)},
      // A batch of one layer: the chain still runs (with two).
      {true, 10, DType::Float16, "1", 4, 2, {9, 5}, 2, unit_logit(3)},
      {true, 10, DType::Float32, std::nullopt, 4, std::nullopt, {9, 5, 2, 7}, 3, unit_logit(3)},
      {false, 10, DType::Float32, std::nullopt, 0, 2, {}, 9, 0.0},
      {true, 10, DType::Float32, std::nullopt, 0, 2, {}, 9, 0.0},
  };
  for (bool chained : {false, true}) {
    // No audio rows at all: every step embeds the token alone.
    NativeDecoderSession s = session(8, 10);
    const Model m = model(kSuccessors, DType::Float32);
    // Zero rows but still two dimensions of the right width, so the audio shape checks have
    // nothing to refuse.
    auto none = Array::zeros(std::vector<int32_t>{0, kH}, DType::Float32, cpu);
    ASSERT_TRUE(none.has_value());
    auto r = generate(s, m, args(m, *none, chained));
    // The list may be empty even on failure, when a check refused the call without a report, so
    // back() is guarded.
    ASSERT_TRUE(r.has_value()) << r.error() << " " << (errors.messages.empty() ? "" : errors.messages.back());
    EXPECT_EQ(r->token_ids, (std::vector<int32_t>{9, 5}));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chained ? "chain" : "host loop") + ", session " + std::to_string(c.session_dtype) +
                 ", batch " + c.batch.value_or("unset") + ", steps " + std::to_string(c.steps));
    // Set before the session is created and kept until the end of the iteration, so the session
    // and the call see the same setting.
    const EnvGuard batch("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE", c.batch);
    NativeDecoderSession s = session(8, c.session_dtype);
    const Model m = model(kSuccessors, c.arrays);
    // Two rows against up to four steps. They are zeros, so the expected tokens stay those of the
    // embeddings alone.
    const Array audio = cast(f32(std::vector<float>(2 * kH, 0.0f), {2, kH}), c.arrays);
    Args a = args(m, audio, c.chained);
    a.steps = c.steps;
    a.stop = c.stop;
    auto r = generate(s, m, a);
    ASSERT_TRUE(r.has_value()) << r.error() << " " << (errors.messages.empty() ? "" : errors.messages.back());
    EXPECT_EQ(r->token_ids, c.tokens);
    EXPECT_EQ(r->next_token_id, c.next);
    // Logits of neighbouring tokens are about 0.125 apart, so this tolerance still tells which
    // step the value came from. It also leaves room for float16, whose values between 4 and 8 are
    // about 0.0039 apart and round by at most half of that.
    EXPECT_NEAR(r->last_logit, c.value, 2e-3);
  }
  EXPECT_TRUE(errors.messages.empty());
}

// One bad argument per case, tried with both forms. A refusal must be a value with the expected
// message and leave no report from the shim.
TEST_F(NativeGenerateBridge, ForeseeableFailuresAreValuesWithoutReports) {
  const Model m = model(kSuccessors, DType::Float32);
  // A head with more rows than the embedding table: 3 leads to 17, which has no embedding.
  std::vector<int> beyond = kSuccessors;
  beyond[3] = 17;
  const Model wide_head = model(beyond, DType::Float32);
  const Array audio = f32(std::vector<float>(2 * kH, 0.0f), {2, kH});
  // The same 32 values as the valid audio but in one dimension, so only the rank can give it away.
  const Array flat_audio = f32(std::vector<float>(2 * kH, 0.0f), {2 * kH});
  // Two rows as expected, but 8 wide where the session's hidden size is 16.
  const Array narrow_audio = f32(std::vector<float>(2 * 8, 0.0f), {2, 8});
  const QuantizedMatrix narrow_table = cells(
      kVocab, 8, {}, [](int) { return 1.0f; }, DType::Float32);
  QuantizedMatrix three_bits = cells(
      kVocab, kH, {}, [](int) { return 1.0f; }, DType::Float32);
  // Only the stated bit width is changed; the arrays still hold 4-bit codes. The matrix serves as
  // a bad embedding and as a bad down projection.
  three_bits.bits = 3;
  // The copies share the model's matrices through their pointers, so changing an entry here leaves
  // the model itself as it was.
  std::vector<NativeDecoderLayerDescription> bad_layer(m.layers.begin(), m.layers.end());
  bad_layer[1].wo = bad_layer[1].gate;  // 32 rows where the output projection needs 16
  std::vector<NativeDecoderLayerDescription> bad_offset(m.layers.begin(), m.layers.end());
  // 96 is the end of the scratch of 3 * 32 values, so the 32 up rows would lie wholly outside it.
  bad_offset[0].up_offset = 3 * kF;
  std::vector<NativeDecoderLayerDescription> bad_bits(m.layers.begin(), m.layers.end());
  // This matrix is 16 x 16 where the down projection is 16 x 32. The q4 message is expected all
  // the same, which shows that the bit width is checked before the shape.
  bad_bits[1].down = &three_bits;
  std::vector<NativeDecoderLayerDescription> no_gate(m.layers.begin(), m.layers.end());
  // A null operand has to be found before the shapes are compared, since that comparison would
  // read through the pointer.
  no_gate[0].gate = nullptr;

  struct Case {
    const char* what;
    std::string_view message;
    std::function<void(Args&)> change;
    // Value of the batched-final switch for the case; an empty one means the variable is unset.
    std::optional<std::string> batch_final;
  };
  // The last position is start + steps - 1: 2147483647 + 2 - 1 is one more than a signed 32-bit
  // integer holds. The first token 16 is just past the table's ids 0 to 15. For the chain, 8 steps
  // on a cache of 8 are already refused.
  const std::vector<Case> cases = {
      {"one layer short", "session fused generate params", [&](Args& a) { a.layers = a.layers.first(1); }, {}},
      {"slot 2", "session fused generate params", [](Args& a) { a.output_slot = 2; }, {}},
      {"negative steps", "session fused generate params", [](Args& a) { a.steps = -1; }, {}},
      {"other head count", "session fused generate params", [](Args& a) { a.n_heads = 4; }, {}},
      {"rope base 0", "session fused generate params", [](Args& a) { a.rope_base = 0.0f; }, {}},
      {"3-bit embedding", "session fused generate params", [&](Args& a) { a.embedding = &three_bits; }, {}},
      {"chain as long as the cache",
       "session fused generate params",
       [](Args& a) { a.chained = true, a.steps = 8; },
       {}},
      {"chain without batched final", "session fused generate params", [](Args& a) { a.chained = true; }, "0"},
      {"last position past 32 bits",
       "session fused generate params",
       [](Args& a) { a.start = 2147483647, a.steps = 2; },
       {}},
      {"first token outside the table",
       "session fused generate embedding shape",
       [](Args& a) { a.first = kVocab; },
       {}},
      {"embedding narrower than the session",
       "session fused generate embedding shape",
       [&](Args& a) { a.embedding = &narrow_table; },
       {}},
      {"audio of one dimension", "session fused generate audio shape", [&](Args& a) { a.audio = &flat_audio; }, {}},
      {"audio rows of another width",
       "session fused generate audio dim",
       [&](Args& a) { a.audio = &narrow_audio; },
       {}},
      {"output projection of the wrong shape",
       "session fused generate shape",
       [&](Args& a) { a.layers = bad_layer; },
       {}},
      {"scratch region past the buffer", "session fused generate range", [&](Args& a) { a.layers = bad_offset; }, {}},
      {"3-bit down projection", "session fused generate q4 params", [&](Args& a) { a.layers = bad_bits; }, {}},
      {"layer without its gate projection", "session fused generate params", [&](Args& a) { a.layers = no_gate; }, {}},
      {"head choosing tokens without embeddings",
       "session fused generate shape",
       [&](Args& a) { a.head = &*wide_head.head; },
       {}},
  };
  // The two chain cases set chained themselves, so they run as a chain in both rounds.
  for (bool chained : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (chained ? ", chain" : ", host loop"));
      const EnvGuard final_batch("PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", c.batch_final);
      NativeDecoderSession s = session(8, 10);
      Args a = args(m, audio, chained);
      // Applied after the defaults, so the case's value wins.
      c.change(a);
      auto r = generate(s, m, a);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), MlxError::check(c.message));
    }
  }
  // The bridge made no shim call for any of them, so nothing was reported.
  EXPECT_TRUE(errors.messages.empty()) << errors.messages.front();
}

// Two conditions that the previous test shows refused for the chain must work in the host loop: a
// run at least as long as the cache, and the batched final switched off.
TEST_F(NativeGenerateBridge, HostLoopTakesWhatTheChainRefuses) {
  // More steps than the cache holds wrap the ring in the host loop; with the batched
  // final switched off the host loop reads the result back separately.
  const Model m = model(kSuccessors, DType::Float32);
  const Array audio = f32(std::vector<float>(2 * kH, 0.0f), {2, kH});
  for (std::optional<std::string> batch_final : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
    SCOPED_TRACE("batch final " + batch_final.value_or("unset"));
    const EnvGuard final_batch("PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", batch_final);
    // A cache of 4 for 6 steps, so the last two steps reuse the oldest places.
    NativeDecoderSession s = session(4, 10);
    Args a = args(m, audio, false);
    // From 10 on, the successors simply count up, and without a stop token the loop runs its full
    // 6 steps.
    a.first = 10;
    a.steps = 6;
    a.stop = std::nullopt;
    auto r = generate(s, m, a);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->token_ids, (std::vector<int32_t>{10, 11, 12, 13, 14, 15}));
    // The sixth step embeds 15, whose successor wraps round to 0.
    EXPECT_EQ(r->next_token_id, 0);
  }
}

}  // namespace
}  // namespace parly_mlx::array_tests
