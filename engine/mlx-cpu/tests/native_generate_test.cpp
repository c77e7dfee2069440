// Multi-token generation on the native session, host loop and device chain: a tiny model whose
// layers leave the hidden state unchanged and whose head maps each token to a chosen successor
// (so every expected token is known), a random model for the ring cache and for agreement of the
// two forms with single fused token steps, and the checks with the texts they report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/c/parly/decoder_fused.h"
#include "mlx/c/parly/decoder_session.h"
#include "shim/shim_internal.h"
#include "native_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using namespace native_test;

struct SessionFree {
  void operator()(mlx_parly_decoder_session* s) const { mlx_parly_decoder_session_free(s); }
};
using SessionPtr = std::unique_ptr<mlx_parly_decoder_session, SessionFree>;

// Two layers; H 16, two query heads over one key/value head of 8, F 32, groups of 8; a
// vocabulary of 16 tokens whose embedding rows are the unit vectors.
constexpr int32_t kLayers = 2, kH = 16, kHeads = 2, kKvHeads = 1, kHeadDim = 8, kF = 32;
constexpr int32_t kGroup = 8, kVocab = 16;
constexpr int32_t kQ = kHeads * kHeadDim, kK = kKvHeads * kHeadDim;
constexpr float kEps = 1e-5f, kBase = 10000.0f;
const float kScale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
constexpr int32_t kF32 = 10, kF16 = 9;

// Sets an environment switch for one scope and puts back what was there.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mlx_dtype float_type(int32_t session_dtype) {
  return session_dtype == kF16 ? MLX_FLOAT16 : MLX_FLOAT32;
}

Arr u32(const std::vector<uint32_t>& words) {
  const int n = static_cast<int>(words.size());
  return Arr(mlx_array_new_data(words.data(), &n, 1, MLX_UINT32));
}

// A 4-bit matrix as the three arrays the shim binds.
struct Matrix {
  Arr w, scales, biases;
};
Matrix arrays_of(const Q4& m, mlx_dtype dt) {
  const std::vector<int> shape = {static_cast<int>(m.rows), static_cast<int>(m.groups())};
  return Matrix{u32(m.words()), rt_test::typed(m.scales, shape, dt), rt_test::typed(m.biases, shape, dt)};
}

// Ones at the given (row, column) cells, zeros elsewhere; scale `row_scale(r)` and bias 0 for
// every group of row r.
template <class RowScale>
Q4 cells(int64_t rows, int64_t in, const std::vector<std::pair<int, int>>& ones, RowScale row_scale) {
  Q4 m{rows, in, kGroup, false, {}, {}, {}};
  m.bytes.assign(static_cast<size_t>(rows * m.row_bytes()), 0);
  for (auto [r, c] : ones) {
    m.bytes[static_cast<size_t>(r * m.row_bytes() + c / 2)] |= static_cast<uint8_t>(1u << (4 * (c & 1)));
  }
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t g = 0; g < m.groups(); ++g) {
      m.scales.push_back(row_scale(r));
      m.biases.push_back(0.0f);
    }
  }
  return m;
}
Q4 zeros(int64_t rows, int64_t in) {
  return cells(rows, in, {}, [](int64_t) { return 0.0f; });
}

// Head row j scales its logit by 1 + j / 32, so a chosen token's value tells which token it is.
float row_scale(int64_t j) {
  return 1.0f + static_cast<float>(j) / 32.0f;
}
// The logit of token j when the normed hidden state is a unit vector of the table (H elements).
double unit_logit(int32_t j) {
  return row_scale(j) / std::sqrt(1.0 / kH + static_cast<double>(kEps));
}

struct Layer {
  Arr attention_norm, ffn_norm, ada;
  Matrix q, k, v, o, gate, up, down;
};

// The model's arrays and the layer records that borrow them.
struct Model {
  std::vector<Layer> layers;
  Arr final_norm;
  Matrix embedding, head;
  int32_t embedding_rows = kVocab;
  int32_t vocab = kVocab;
  std::vector<mlx_parly_decoder_fused_layer> records;

  void link() {
    records.clear();
    for (Layer& l : layers) {
      mlx_parly_decoder_fused_layer r{};
      r.attention_norm = l.attention_norm.get();
      r.ffn_norm = l.ffn_norm.get();
      r.ada_multiplier = l.ada.get();
      const Matrix* m[] = {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down};
      mlx_array* dst[][3] = {{&r.wq, &r.q_scales, &r.q_biases},           {&r.wk, &r.k_scales, &r.k_biases},
                             {&r.wv, &r.v_scales, &r.v_biases},           {&r.wo, &r.wo_scales, &r.wo_biases},
                             {&r.w_gate, &r.gate_scales, &r.gate_biases}, {&r.w_up, &r.up_scales, &r.up_biases},
                             {&r.w_down, &r.down_scales, &r.down_biases}};
      for (int i = 0; i < 7; ++i) {
        *dst[i][0] = m[i]->w.get();
        *dst[i][1] = m[i]->scales.get();
        *dst[i][2] = m[i]->biases.get();
      }
      r.q_out_dim = kQ;
      r.k_out_dim = kK;
      r.v_out_dim = kK;
      r.qkv_group_size = r.wo_group_size = r.gate_group_size = r.up_group_size = r.down_group_size = kGroup;
      // Scratch layout: norm at 0, Q, K, V after it; gate and up after the norm; the output
      // and down projections at 0 once the norm has been read.
      r.q_offset = kH;
      r.k_offset = kH + kQ;
      r.v_offset = kH + kQ + kK;
      r.wo_offset = 0;
      r.gate_offset = kH;
      r.up_offset = kH + kF;
      r.act_offset = kH;
      r.down_offset = 0;
      records.push_back(r);
    }
  }
};

Layer random_layer(uint32_t seed, mlx_dtype dt, bool pass_through) {
  Layer l;
  l.attention_norm = rt_test::typed(random_floats(kH, seed, 0.5f, 1.5f), {kH}, dt);
  l.ffn_norm = rt_test::typed(random_floats(kH, seed + 1, 0.5f, 1.5f), {kH}, dt);
  l.ada = rt_test::typed(random_floats(kH, seed + 2, -0.5f, 0.5f), {kH}, dt);
  const bool half = dt == MLX_FLOAT16;
  l.q = arrays_of(make_q4(kQ, kH, kGroup, half, seed + 10), dt);
  l.k = arrays_of(make_q4(kK, kH, kGroup, half, seed + 20), dt);
  l.v = arrays_of(make_q4(kK, kH, kGroup, half, seed + 30), dt);
  l.gate = arrays_of(make_q4(kF, kH, kGroup, half, seed + 50), dt);
  l.up = arrays_of(make_q4(kF, kH, kGroup, half, seed + 60), dt);
  // Zero output and down projections add nothing to the residual stream: the layer then hands
  // its input on unchanged, while still writing the cache.
  l.o = arrays_of(pass_through ? zeros(kH, kQ) : make_q4(kH, kQ, kGroup, half, seed + 40), dt);
  l.down = arrays_of(pass_through ? zeros(kH, kF) : make_q4(kH, kF, kGroup, half, seed + 70), dt);
  return l;
}

// Layers that pass the embedding through, a unit-vector embedding table and a head whose row
// next[t] picks up column t: the token after t is next[t].
Model successor_model(const std::vector<int>& next, int32_t session_dtype) {
  const mlx_dtype dt = float_type(session_dtype);
  Model m;
  for (int i = 0; i < kLayers; ++i) m.layers.push_back(random_layer(100 + 7 * i, dt, true));
  m.final_norm = rt_test::typed(std::vector<float>(kH, 1.0f), {kH}, dt);
  std::vector<std::pair<int, int>> unit, successor;
  for (int t = 0; t < kVocab; ++t) {
    unit.push_back({t, t});
    successor.push_back({next[t], t});
  }
  m.embedding = arrays_of(cells(kVocab, kH, unit, [](int64_t) { return 1.0f; }), dt);
  int vocab = kVocab;
  for (int n : next) vocab = std::max(vocab, n + 1);
  m.vocab = vocab;
  m.head = arrays_of(cells(vocab, kH, successor, row_scale), dt);
  m.link();
  return m;
}

// Everything random; the head is the embedding table (tied, as in the engine).
Model random_model(uint32_t seed, int32_t session_dtype, int32_t n_layers = kLayers) {
  const mlx_dtype dt = float_type(session_dtype);
  const bool half = dt == MLX_FLOAT16;
  Model m;
  for (int i = 0; i < n_layers; ++i) m.layers.push_back(random_layer(seed + 100 * i, dt, false));
  m.final_norm = rt_test::typed(random_floats(kH, seed + 7, 0.5f, 1.5f), {kH}, dt);
  const Q4 table = make_q4(kVocab, kH, kGroup, half, seed + 9);
  m.embedding = arrays_of(table, dt);
  m.head = arrays_of(table, dt);
  m.link();
  return m;
}

std::vector<int> successors(std::vector<std::pair<int, int>> overrides) {
  std::vector<int> next(kVocab);
  for (int t = 0; t < kVocab; ++t) next[t] = (t + 1) % kVocab;
  for (auto [from, to] : overrides) next[from] = to;
  return next;
}

enum class Form { HostLoop, Chain };
const char* name(Form f) {
  return f == Form::HostLoop ? "host loop" : "chain";
}

// Every argument of a generate call; tests change the few they are about.
struct Call {
  mlx_parly_decoder_session* session = nullptr;
  const Model* model = nullptr;
  int32_t first_token = 0;
  int32_t start_position = 0;
  int32_t max_steps = 0;
  int32_t stop_token = -1;
  mlx_array audio{};
  int32_t audio_rows = 0;
  int32_t audio_dim = kH;
  int32_t embedding_rows = kVocab;
  int32_t hidden_dim = kH;
  int32_t embedding_group_size = kGroup;
  int32_t input_slot = 0;
  int32_t output_slot = 1;
  const mlx_parly_decoder_fused_layer* layers = nullptr;
  mlx_array embedding_scales{};
  bool null_count = false;
};

struct Outcome {
  int32_t status = -1;
  std::vector<int32_t> tokens;
  int32_t count = -7;
  int32_t next = -7;
  float value = -7.0f;
};

Outcome run(Form form, const Call& c, mlx_stream stream) {
  const Model& m = *c.model;
  std::vector<int32_t> out(static_cast<size_t>(std::max(c.max_steps, 1)), -99);
  Outcome o;
  const auto fn = form == Form::HostLoop ? mlx_parly_decoder_session_generate_fused_tokens
                                         : mlx_parly_decoder_session_generate_fused_tokens_chained;
  o.status =
      fn(out.data(), c.null_count ? nullptr : &o.count, &o.next, &o.value, c.session, c.first_token, c.start_position,
         c.max_steps, kBase, 1.0f, kScale, kEps, c.stop_token, m.embedding.w.get(),
         c.embedding_scales.ctx != nullptr ? c.embedding_scales : m.embedding.scales.get(), m.embedding.biases.get(),
         c.embedding_rows, c.hidden_dim, c.embedding_group_size, c.audio, c.audio_rows, c.audio_dim, c.layers,
         static_cast<int32_t>(m.records.size()), c.input_slot, c.output_slot, kHeads, kKvHeads, kHeadDim,
         m.final_norm.get(), m.head.w.get(), m.head.scales.get(), m.head.biases.get(), kH, m.vocab, kGroup, stream);
  if (o.status == 0 && o.count >= 0 && o.count <= c.max_steps) {
    o.tokens.assign(out.begin(), out.begin() + o.count);
  }
  return o;
}

class NativeGenerateTest : public rt_test::RuntimeTest {
 protected:
  SessionPtr session(int32_t max_tokens, int32_t dtype = kF32, int32_t n_layers = kLayers) {
    mlx_parly_decoder_session_config c{n_layers, kHeads, kKvHeads, kHeadDim, kH, kF, max_tokens, dtype};
    mlx_parly_decoder_session* s = nullptr;
    EXPECT_EQ(mlx_parly_decoder_session_create(&s, &c, stream_.get()), 0) << last_error();
    // Session buffers start as the allocator leaves them; a cleared cache lets two sessions be
    // compared where only some positions were written.
    if (s != nullptr) std::memset(s->kv_cache.contents(), 0, s->kv_cache_bytes);
    return SessionPtr(s);
  }

  // Audio rows of zeros except `unit[p]` (when not negative) set to `weight` in row p.
  Arr audio(const std::vector<int>& unit, float weight, int32_t dtype) {
    std::vector<float> v(unit.size() * kH, 0.0f);
    for (size_t p = 0; p < unit.size(); ++p) {
      if (unit[p] >= 0) v[p * kH + static_cast<size_t>(unit[p])] = weight;
    }
    return rt_test::typed(v, {static_cast<int>(unit.size()), kH}, float_type(dtype));
  }

  Call call(mlx_parly_decoder_session* s, const Model& m, const Arr& a) {
    Call c;
    c.session = s;
    c.model = &m;
    c.audio = a.get();
    c.audio_rows = a.shape()[0];
    c.layers = m.records.data();
    c.embedding_rows = m.embedding_rows;
    return c;
  }

  std::string reported() const {
    const std::string e = last_error();
    const auto at = e.find(" at engine/mlx-cpu/src/shim/");
    return at == std::string::npos ? "(no shim position) " + e : e.substr(0, at);
  }

  static std::vector<std::byte> bytes(const device::Buffer& b, uint64_t n) {
    const auto* p = static_cast<const std::byte*>(b.contents());
    return std::vector<std::byte>(p, p + n);
  }
  static std::vector<int32_t> history(const mlx_parly_decoder_session* s, int n) {
    const auto* p = static_cast<const int32_t*>(s->token_history.contents());
    return std::vector<int32_t>(p, p + n);
  }

  // One explicit step: the embedding of `token` plus audio row `position`, then one fused token
  // with the cache place given.
  int32_t step(mlx_parly_decoder_session* s, const Model& m, const Arr& a, int32_t token, int32_t position,
               int32_t seq_len, int32_t write_idx, float* value = nullptr) {
    EXPECT_EQ(mlx_parly_decoder_session_load_q4_embedding(s, m.embedding.w.get(), m.embedding.scales.get(),
                                                          m.embedding.biases.get(), a.get(), m.embedding_rows, kH,
                                                          kGroup, token, a.shape()[0], kH, position, 0, stream_.get()),
              0)
        << last_error();
    int32_t out = -1;
    float v = 0.0f;
    EXPECT_EQ(mlx_parly_decoder_session_fused_loaded_token(
                  &out, &v, s, 0, 1, m.records.data(), static_cast<int32_t>(m.records.size()), seq_len, write_idx,
                  kHeads, kKvHeads, kHeadDim, position, kBase, 1.0f, kScale, m.final_norm.get(), m.head.w.get(),
                  m.head.scales.get(), m.head.biases.get(), kH, m.vocab, kGroup, kEps, stream_.get()),
              0)
        << last_error();
    if (value != nullptr) *value = v;
    return out;
  }
};

TEST_F(NativeGenerateTest, SuccessorModelGivesTheExpectedTokens) {
  // 9 -> 5 -> 2 -> 7 -> 3, every other token to the next id.
  const std::vector<int> next = successors({{9, 5}, {5, 2}, {2, 7}, {7, 3}});
  struct Case {
    const char* what;
    Form form;
    int32_t dtype, first, steps, stop;
    std::vector<int32_t> tokens;
    int32_t next;
    double value;  // the last chosen token's logit (0 when no step ran)
    bool stepped;  // whether the model ran at all
  };
  const std::vector<Case> cases = {
      {"no steps", Form::HostLoop, kF32, 9, 0, 2, {}, 9, 0.0, false},
      {"no steps", Form::Chain, kF32, 9, 0, 2, {}, 9, 0.0, false},
      // The stop token comes up after 9, 5: both forms report 9, 5 and the stop token next. The
      // host loop stops there; the chain runs all four steps, so its last value is that of the
      // token after 7.
      {"stop example", Form::HostLoop, kF32, 9, 4, 2, {9, 5}, 2, unit_logit(2), true},
      {"stop example", Form::Chain, kF32, 9, 4, 2, {9, 5}, 2, unit_logit(3), true},
      {"stop example", Form::Chain, kF16, 9, 4, 2, {9, 5}, 2, unit_logit(3), true},
      {"first is stop", Form::HostLoop, kF32, 2, 3, 2, {}, 2, 0.0, false},
      {"first is stop", Form::Chain, kF32, 2, 3, 2, {}, 2, unit_logit(4), true},
      {"no stop token", Form::HostLoop, kF32, 9, 4, -1, {9, 5, 2, 7}, 3, unit_logit(3), true},
      {"no stop token", Form::Chain, kF16, 9, 4, -1, {9, 5, 2, 7}, 3, unit_logit(3), true},
      {"stop never met", Form::HostLoop, kF16, 9, 3, 12, {9, 5, 2}, 7, unit_logit(7), true},
      {"stop never met", Form::Chain, kF32, 9, 3, 12, {9, 5, 2}, 7, unit_logit(7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + name(c.form) + (c.dtype == kF16 ? ", f16" : ""));
    SessionPtr s = session(8, c.dtype);
    const Model m = successor_model(next, c.dtype);
    const Arr a = audio({-1}, 0.0f, c.dtype);
    // A marker in both hidden slots shows whether any model step ran.
    const Arr marker = rt_test::typed(std::vector<float>(kH, 0.5f), {kH}, float_type(c.dtype));
    for (int slot : {0, 1}) {
      ASSERT_EQ(mlx_parly_decoder_session_load_hidden(s.get(), marker.get(), slot, stream_.get()), 0);
    }
    const auto before = bytes(s->hidden_buffer, s->hidden_bytes);
    Call k = call(s.get(), m, a);
    k.first_token = c.first;
    k.max_steps = c.steps;
    k.stop_token = c.stop;
    const Outcome o = run(c.form, k, stream_.get());
    ASSERT_EQ(o.status, 0) << last_error();
    EXPECT_EQ(o.count, static_cast<int32_t>(c.tokens.size()));
    EXPECT_EQ(o.tokens, c.tokens);
    EXPECT_EQ(o.next, c.next);
    EXPECT_NEAR(o.value, c.value, 1e-3);
    EXPECT_EQ(bytes(s->hidden_buffer, s->hidden_bytes) != before, c.stepped);
    if (c.form == Form::Chain && c.stepped) {
      // The history holds the first token and every chosen one.
      std::vector<int32_t> h = {c.first};
      for (int i = 0; i < c.steps; ++i) h.push_back(next[h.back()]);
      EXPECT_EQ(history(s.get(), c.steps + 1), h);
    }
  }
}

TEST_F(NativeGenerateTest, AudioRowOfEachPositionSteersTheToken) {
  // Audio rows exist for positions 0 to 2; a unit of weight 2 at column u in row p outweighs the
  // token's own unit, so the step at position p chooses next[u]. Positions 3 and on have no
  // audio and follow the token.
  const std::vector<int> next = successors({});
  for (Form form : {Form::HostLoop, Form::Chain}) {
    for (int32_t dtype : {kF32, kF16}) {
      SCOPED_TRACE(std::string(name(form)) + (dtype == kF16 ? ", f16" : ""));
      SessionPtr s = session(8, dtype);
      const Model m = successor_model(next, dtype);
      const Arr a = audio({4, 10, 12}, 2.0f, dtype);
      Call k = call(s.get(), m, a);
      k.first_token = 0;
      k.start_position = 1;
      k.max_steps = 4;
      const Outcome o = run(form, k, stream_.get());
      ASSERT_EQ(o.status, 0) << last_error();
      EXPECT_EQ(o.tokens, (std::vector<int32_t>{0, 11, 13, 14}));
      EXPECT_EQ(o.next, 15);
      EXPECT_NEAR(o.value, unit_logit(15), 1e-3);
    }
  }
}

TEST_F(NativeGenerateTest, RingCacheMatchesSingleTokenSteps) {
  // A cache of 4 positions: the place of each absolute position, written out.
  constexpr int32_t kMax = 4;
  struct Place {
    int32_t seq_len, write_idx;
  };
  const std::vector<Place> places = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 0}, {4, 1}};
  struct Case {
    Form form;
    int32_t start, steps;
  };
  // Each case runs past the ring's end: the write index wraps while the attended length stays
  // at the capacity.
  const std::vector<Case> cases = {
      {Form::HostLoop, 0, 9}, {Form::HostLoop, 2, 5}, {Form::Chain, 2, 3}, {Form::Chain, 5, 3}, {Form::Chain, 0, 3}};
  const Model m = random_model(7, kF32);
  const Arr a = rt_test::typed(random_floats(6 * kH, 3, -0.3f, 0.3f), {6, kH}, MLX_FLOAT32);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.form)) + " from " + std::to_string(c.start) + " for " + std::to_string(c.steps));
    // Reference: single fused tokens at the written-out places; chain[i] is the input at
    // position i.
    SessionPtr ref = session(kMax);
    std::vector<int32_t> chain = {3};
    float last = 0.0f;
    for (int32_t p = 0; p < c.start + c.steps; ++p) {
      chain.push_back(step(ref.get(), m, a, chain.back(), p, places[p].seq_len, places[p].write_idx, &last));
    }
    // The session under test gets the same prefix, then one generate call for the rest.
    SessionPtr s = session(kMax);
    for (int32_t p = 0; p < c.start; ++p) {
      ASSERT_EQ(step(s.get(), m, a, chain[p], p, places[p].seq_len, places[p].write_idx), chain[p + 1]);
    }
    Call k = call(s.get(), m, a);
    k.first_token = chain[c.start];
    k.start_position = c.start;
    k.max_steps = c.steps;
    const Outcome o = run(c.form, k, stream_.get());
    ASSERT_EQ(o.status, 0) << last_error();
    EXPECT_EQ(o.tokens, std::vector<int32_t>(chain.begin() + c.start, chain.end() - 1));
    EXPECT_EQ(o.next, chain.back());
    EXPECT_EQ(o.value, last);
    EXPECT_EQ(bytes(s->kv_cache, s->kv_cache_bytes), bytes(ref->kv_cache, ref->kv_cache_bytes));
  }
}

TEST_F(NativeGenerateTest, HostLoopAndChainAgreeUnderEveryLayerBatch) {
  // The chain raises a batch of 1 to 2 (its device output needs batched layers); the host loop
  // then runs each layer by itself with the final norm and argmax apart. Five layers in groups
  // of two take three command buffers per token, each ordered by the chain's event. Random
  // logits have no exact ties, where the two argmax rules could differ.
  struct Case {
    std::optional<std::string> batch;
    int32_t dtype;
    uint32_t seed;
    int32_t layers;
  };
  const std::vector<Case> cases = {{std::nullopt, kF32, 11, 2}, {"1", kF32, 12, 2},   {"1", kF16, 13, 2},
                                   {"2", kF16, 14, 2},          {"abc", kF32, 15, 2}, {"2", kF32, 16, 5},
                                   {"1", kF16, 17, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("batch " + c.batch.value_or("unset") + (c.dtype == kF16 ? ", f16" : "") + ", " +
                 std::to_string(c.layers) + " layers");
    const EnvGuard batch("PARLY_VOXPARLY_NATIVE_DECODER_LAYER_BATCH_SIZE", c.batch);
    const Model m = random_model(c.seed, c.dtype, c.layers);
    const Arr a = rt_test::typed(random_floats(3 * kH, c.seed, -0.3f, 0.3f), {3, kH}, float_type(c.dtype));
    SessionPtr host = session(8, c.dtype, c.layers);
    SessionPtr dev = session(8, c.dtype, c.layers);
    Call k = call(host.get(), m, a);
    k.first_token = 5;
    k.max_steps = 7;
    const Outcome h = run(Form::HostLoop, k, stream_.get());
    k.session = dev.get();
    const Outcome d = run(Form::Chain, k, stream_.get());
    ASSERT_EQ(h.status, 0) << last_error();
    ASSERT_EQ(d.status, 0) << last_error();
    EXPECT_EQ(d.tokens, h.tokens);
    EXPECT_EQ(d.next, h.next);
    EXPECT_FLOAT_EQ(d.value, h.value);
    EXPECT_EQ(bytes(dev->kv_cache, dev->kv_cache_bytes), bytes(host->kv_cache, host->kv_cache_bytes));
  }
}

TEST_F(NativeGenerateTest, ChainNeedsRoomForTheWholeHistory) {
  // History entries 0 to max_steps must fit in max_tokens: the chain refuses max_steps equal to
  // the capacity (as a reported failure, before any work), the host loop runs it through the
  // ring.
  const Model m = successor_model(successors({}), kF32);
  const Arr a = audio({-1}, 0.0f, kF32);
  SessionPtr s = session(4);
  Call k = call(s.get(), m, a);
  k.first_token = 1;
  k.max_steps = 4;
  const Outcome chain = run(Form::Chain, k, stream_.get());
  EXPECT_EQ(chain.status, 1);
  EXPECT_EQ(reported(), "invalid native decoder chained generate dimensions");
  EXPECT_EQ(chain.count, -7);  // outputs untouched by a refused call
  const Outcome host = run(Form::HostLoop, k, stream_.get());
  ASSERT_EQ(host.status, 0) << last_error();
  EXPECT_EQ(host.tokens, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(host.next, 5);
  k.max_steps = 3;
  EXPECT_EQ(run(Form::Chain, k, stream_.get()).status, 0) << last_error();
}

TEST_F(NativeGenerateTest, TokenOutsideTheEmbeddingTableFailsBothForms) {
  // The head has more rows than the embedding table and 3 leads to 17: the step after it cannot
  // embed its token. Neither form may report that as success (the chain's failed embedding
  // command buffer is not the last one it waits for).
  const Model m = successor_model(successors({{3, 17}}), kF32);
  const Arr a = audio({-1}, 0.0f, kF32);
  for (Form form : {Form::HostLoop, Form::Chain}) {
    SCOPED_TRACE(name(form));
    SessionPtr s = session(8);
    Call k = call(s.get(), m, a);
    k.first_token = 2;
    k.max_steps = 4;
    const size_t reports = errors_.size();
    EXPECT_EQ(run(form, k, stream_.get()).status, 1);
    EXPECT_GT(errors_.size(), reports);
  }
}

TEST_F(NativeGenerateTest, DeviceFailureInAnyStepFailsTheCall) {
  // One dispatch made to fail: the argmax of the first, a middle or the last step, or a layer's
  // norm. The chain waits only for its last command buffer, and the body's layer buffers are
  // not its own to check; a lost step must still fail the call rather than pass on the token
  // left from the step before.
  struct Case {
    Form form;
    const char* kernel;
    uint64_t skip;
  };
  const std::vector<Case> cases = {{Form::Chain, "mlx_parly_logits_argmax_f32_kernel", 0},
                                   {Form::Chain, "mlx_parly_logits_argmax_f32_kernel", 1},
                                   {Form::Chain, "mlx_parly_logits_argmax_f32_kernel", 2},
                                   {Form::Chain, "mlx_parly_rms_norm_f32_kernel", 6},
                                   {Form::HostLoop, "mlx_parly_rms_norm_f32_kernel", 6}};
  const Model m = random_model(21, kF32);
  const Arr a = audio({-1}, 0.0f, kF32);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.form)) + ", " + c.kernel + " after " + std::to_string(c.skip));
    SessionPtr s = session(8);
    Call k = call(s.get(), m, a);
    k.first_token = 4;
    k.max_steps = 3;
    const size_t reports = errors_.size();
    const device::testing::FaultInjection fault(c.kernel, c.skip, "injected fault");
    EXPECT_EQ(run(c.form, k, stream_.get()).status, 1);
    EXPECT_TRUE(fault.fired());
    EXPECT_GT(errors_.size(), reports);
  }
  // Without a fault the same calls succeed.
  SessionPtr s = session(8);
  Call k = call(s.get(), m, a);
  k.first_token = 4;
  k.max_steps = 3;
  EXPECT_EQ(run(Form::Chain, k, stream_.get()).status, 0) << last_error();
}

TEST_F(NativeGenerateTest, ChecksReportTheirTexts) {
  const Model m = successor_model(successors({}), kF32);
  const Arr a = audio({-1, -1}, 0.0f, kF32);
  const Arr narrow_audio = rt_test::typed(std::vector<float>(2 * 8, 0.0f), {2, 8}, MLX_FLOAT32);
  const Arr half_scales = rt_test::typed(std::vector<float>(kVocab * 2, 1.0f), {kVocab, 2}, MLX_FLOAT16);
  SessionPtr s = session(8);
  struct Case {
    Form form;
    const char* message;
    std::function<void(Call&)> change;
  };
  const std::vector<Case> cases = {
      {Form::HostLoop, "native decoder fused generate received null pointer", [](Call& c) { c.null_count = true; }},
      {Form::HostLoop, "native decoder fused generate received null pointer", [](Call& c) { c.layers = nullptr; }},
      {Form::HostLoop, "native decoder fused generate invalid params", [](Call& c) { c.max_steps = -1; }},
      {Form::HostLoop, "native decoder fused generate invalid params", [](Call& c) { c.start_position = -1; }},
      // The last position would pass 32 bits.
      {Form::HostLoop, "native decoder fused generate invalid params",
       [](Call& c) { c.start_position = 2147483647, c.max_steps = 2; }},
      {Form::HostLoop, "native decoder fused generate received invalid session", [](Call& c) { c.session = nullptr; }},
      {Form::HostLoop, "invalid native decoder session q4 embedding dimensions",
       [](Call& c) { c.first_token = kVocab; }},
      {Form::Chain, "native decoder chained generate received null pointer", [](Call& c) { c.null_count = true; }},
      {Form::Chain, "native decoder chained generate received null pointer",
       [](Call& c) { c.layers = nullptr, c.session = nullptr; }},
      {Form::Chain, "native decoder chained generate received invalid session",
       [](Call& c) { c.session = nullptr, c.max_steps = -1; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.start_position = -1; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.max_steps = 8; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.first_token = kVocab; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.first_token = -1; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.hidden_dim = 8; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.embedding_group_size = 3; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.output_slot = 2; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.input_slot = -1; }},
      {Form::Chain, "invalid native decoder chained generate dimensions", [](Call& c) { c.audio_rows = -1; }},
      {Form::Chain, "invalid native decoder chained generate dimensions",
       [](Call& c) { c.start_position = 2147483647, c.max_steps = 2; }},
      {Form::Chain, "native decoder chained generate audio dim mismatch",
       [&](Call& c) { c.audio = narrow_audio.get(), c.audio_dim = 8; }},
      {Form::Chain, "expected a non-empty mlx_array", [](Call& c) { c.audio = mlx_array_new(); }},
      {Form::Chain, "native decoder chained generate q4 dtype mismatch",
       [&](Call& c) { c.embedding_scales = half_scales.get(); }},
      {Form::Chain, "native decoder chained generate array size mismatch",
       [](Call& c) { c.embedding_rows = kVocab + 1; }},
      {Form::Chain, "native decoder chained generate array size mismatch", [](Call& c) { c.audio_rows = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.form)) + ": " + c.message);
    Call k = call(s.get(), m, a);
    k.first_token = 1;
    k.max_steps = 3;
    c.change(k);
    errors_.clear();
    EXPECT_EQ(run(c.form, k, stream_.get()).status, 1);
    EXPECT_EQ(reported(), c.message);
  }
}

}  // namespace
