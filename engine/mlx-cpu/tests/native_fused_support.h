// A random decoder for the fused layer and fused token tests: 4-bit matrices and norm vectors in
// the session's element type, sessions with the same scratch layout, the reference path through
// the separate stage functions, and a guard that sets an environment switch for one scope.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlx/c/parly/decoder_argmax.h"
#include "mlx/c/parly/decoder_fused.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx/c/parly/decoder_stages.h"
#include "shim/shim_internal.h"
#include "native_support.h"
#include "runtime_support.h"

namespace fused_test {

using rt_test::Arr;

// Sets (or, with no value, unsets) one environment variable for its lifetime and restores what
// was there before.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

struct SessionFree {
  void operator()(mlx_parly_decoder_session* s) const { mlx_parly_decoder_session_free(s); }
};
using SessionPtr = std::unique_ptr<mlx_parly_decoder_session, SessionFree>;

struct Dims {
  const char* name;
  int32_t hidden, heads, kv_heads, head_dim, ffn, group, layers, max_tokens, vocab;
  bool half;
  int32_t q() const { return heads * head_dim; }
  int32_t kv() const { return kv_heads * head_dim; }
  mlx_parly_decoder_session_config config() const {
    return {layers, heads, kv_heads, head_dim, hidden, ffn, max_tokens, half ? 9 : 10};
  }
};

// Scratch layout shared by every layer: both norm outputs at 0, the query, key and value rows
// after them, the output and down projections over the consumed norm output, gate and up after
// the norm output with the SiLU product over the gate rows.
struct Offsets {
  int32_t q, k, v, wo, gate, up, act, down;
};
inline Offsets offsets(const Dims& d) {
  return {d.hidden, d.hidden + d.q(), d.hidden + d.q() + d.kv(), 0, d.hidden, d.hidden + d.ffn, d.hidden, 0};
}

inline mlx_dtype element_type(const Dims& d) {
  return d.half ? MLX_FLOAT16 : MLX_FLOAT32;
}

struct Matrix {
  native_test::Q4 host;
  Arr w, scales, biases;
  int32_t rows = 0, in = 0, group = 0;
};

// The three arrays of a matrix from its host copy (after the host copy was changed).
inline void rebuild_arrays(Matrix& m, const Dims& d) {
  const std::vector<uint32_t> words = m.host.words();
  const int n = static_cast<int>(words.size());
  m.w = Arr(mlx_array_new_data(words.data(), &n, 1, MLX_UINT32));
  const std::vector<int> shape = {m.rows, m.in / d.group};
  m.scales = rt_test::typed(m.host.scales, shape, element_type(d));
  m.biases = rt_test::typed(m.host.biases, shape, element_type(d));
}

inline Matrix matrix(const Dims& d, int32_t rows, int32_t in, uint32_t seed) {
  Matrix m;
  m.host = native_test::make_q4(rows, in, d.group, d.half, seed);
  // Centred weights of a size that keeps every row product near 1 whatever the width, so a few
  // layers stay well inside float16's range.
  const float shrink = std::min(1.0f, 8.0f / std::sqrt(static_cast<float>(in)));
  for (size_t g = 0; g < m.host.scales.size(); ++g) {
    float& sc = m.host.scales[g];
    sc *= shrink;
    float bias = -7.5f * sc + m.host.biases[g] * sc;
    if (d.half) {
      sc = native_test::round_half(sc);
      bias = native_test::round_half(bias);
    }
    m.host.biases[g] = bias;
  }
  m.rows = rows;
  m.in = in;
  m.group = d.group;
  rebuild_arrays(m, d);
  return m;
}

inline Arr norm_vector(const Dims& d, uint32_t seed, float lo, float hi) {
  return rt_test::typed(native_test::random_floats(static_cast<size_t>(d.hidden), seed, lo, hi), {d.hidden},
                        element_type(d));
}

struct Layer {
  Arr attention_norm, ffn_norm, ada;
  Matrix q, k, v, o, gate, up, down;
};

// The whole decoder: layers, final norm and the tied head.
struct Model {
  Dims d;
  Offsets off;
  std::vector<Layer> layers;
  Arr final_norm;
  Matrix head;

  explicit Model(const Dims& dims, uint32_t seed = 1) : d(dims), off(offsets(dims)) {
    for (int32_t i = 0; i < d.layers; ++i) {
      const uint32_t s = seed * 1000 + static_cast<uint32_t>(i) * 100;
      Layer l;
      l.attention_norm = norm_vector(d, s + 1, 0.5f, 1.5f);
      l.ffn_norm = norm_vector(d, s + 2, 0.5f, 1.5f);
      l.ada = norm_vector(d, s + 3, 0.5f, 1.5f);
      l.q = matrix(d, d.q(), d.hidden, s + 10);
      l.k = matrix(d, d.kv(), d.hidden, s + 20);
      l.v = matrix(d, d.kv(), d.hidden, s + 30);
      l.o = matrix(d, d.hidden, d.q(), s + 40);
      l.gate = matrix(d, d.ffn, d.hidden, s + 50);
      l.up = matrix(d, d.ffn, d.hidden, s + 60);
      l.down = matrix(d, d.hidden, d.ffn, s + 70);
      layers.push_back(std::move(l));
    }
    final_norm = norm_vector(d, seed * 1000 + 900, 0.5f, 1.5f);
    head = matrix(d, d.vocab, d.hidden, seed * 1000 + 910);
  }

  mlx_parly_decoder_fused_layer record(int32_t i) const {
    const Layer& l = layers[static_cast<size_t>(i)];
    return {l.attention_norm.get(),
            l.ffn_norm.get(),
            l.ada.get(),
            l.q.w.get(),
            l.q.scales.get(),
            l.q.biases.get(),
            l.k.w.get(),
            l.k.scales.get(),
            l.k.biases.get(),
            l.v.w.get(),
            l.v.scales.get(),
            l.v.biases.get(),
            l.o.w.get(),
            l.o.scales.get(),
            l.o.biases.get(),
            l.gate.w.get(),
            l.gate.scales.get(),
            l.gate.biases.get(),
            l.up.w.get(),
            l.up.scales.get(),
            l.up.biases.get(),
            l.down.w.get(),
            l.down.scales.get(),
            l.down.biases.get(),
            d.q(),
            d.kv(),
            d.kv(),
            d.group,
            d.group,
            d.group,
            d.group,
            d.group,
            off.q,
            off.k,
            off.v,
            off.wo,
            off.gate,
            off.up,
            off.act,
            off.down};
  }
  std::vector<mlx_parly_decoder_fused_layer> records() const {
    std::vector<mlx_parly_decoder_fused_layer> r;
    for (int32_t i = 0; i < d.layers; ++i) r.push_back(record(i));
    return r;
  }
};

// Position of one token: rope position, cache row and positions attended.
struct Step {
  int32_t rope_offset, write_idx, seq_len;
};
inline Step step_at(const Dims& d, int32_t position) {
  return {position, position % d.max_tokens, std::min(position + 1, d.max_tokens)};
}

constexpr float kEps = 1e-5f;
constexpr float kBase = 10000.0f;
constexpr float kRopeScale = 1.0f;
inline float attn_scale(const Dims& d) {
  return 1.0f / std::sqrt(static_cast<float>(d.head_dim));
}

// The fused layer call for layer i of the model.
inline int32_t layer_fused(mlx_parly_decoder_session* s, const Model& m, int32_t i, int32_t in, int32_t out,
                           const Step& st, mlx_stream stream) {
  const mlx_parly_decoder_fused_layer r = m.record(i);
  const Dims& d = m.d;
  return mlx_parly_decoder_session_layer_fused(
      s, r.attention_norm, r.ffn_norm, r.ada_multiplier, in, out, kEps, 0, r.wq, r.q_scales, r.q_biases, r.q_out_dim,
      r.q_offset, r.wk, r.k_scales, r.k_biases, r.k_out_dim, r.k_offset, r.wv, r.v_scales, r.v_biases, r.v_out_dim,
      r.v_offset, r.qkv_group_size, r.wo, r.wo_scales, r.wo_biases, r.wo_group_size, r.wo_offset, r.w_gate,
      r.gate_scales, r.gate_biases, r.w_up, r.up_scales, r.up_biases, r.w_down, r.down_scales, r.down_biases,
      r.gate_group_size, r.up_group_size, r.down_group_size, r.gate_offset, r.up_offset, r.act_offset, r.down_offset, i,
      st.seq_len, st.write_idx, d.heads, d.kv_heads, d.head_dim, st.rope_offset, kBase, kRopeScale, attn_scale(d),
      stream);
}

// The same layer through the separate stage functions (attention half, then feed-forward half):
// the same kernels in the same order as the fused layer without any fused variant.
inline int32_t layer_stages(mlx_parly_decoder_session* s, const Model& m, int32_t i, int32_t in, int32_t out,
                            const Step& st, mlx_stream stream) {
  const mlx_parly_decoder_fused_layer r = m.record(i);
  const Dims& d = m.d;
  const int32_t a = mlx_parly_decoder_session_attention_layer_fused(
      s, r.attention_norm, in, 0, r.wq, r.q_scales, r.q_biases, r.q_out_dim, kEps, kBase, kRopeScale, attn_scale(d),
      r.q_offset, r.wk, r.k_scales, r.k_biases, r.k_out_dim, r.k_offset, r.wv, r.v_scales, r.v_biases, r.v_out_dim,
      r.v_offset, r.qkv_group_size, r.wo, r.wo_scales, r.wo_biases, r.wo_group_size, r.wo_offset, i, st.seq_len,
      st.write_idx, d.heads, d.kv_heads, d.head_dim, st.rope_offset, out, stream);
  if (a != 0) return a;
  return mlx_parly_decoder_session_ffn_rms_ada_gate_up_down_residual(
      s, r.ffn_norm, r.ada_multiplier, out, 0, r.w_gate, r.gate_scales, r.gate_biases, kEps, r.w_up, r.up_scales,
      r.up_biases, r.w_down, r.down_scales, r.down_biases, r.gate_group_size, r.up_group_size, r.down_group_size,
      r.gate_offset, r.up_offset, r.act_offset, r.down_offset, out, stream);
}

// A token through the stages: every layer, the final norm and the host argmax.
inline int32_t token_stages(mlx_parly_decoder_session* s, const Model& m, int32_t in, int32_t out, const Step& st,
                            mlx_stream stream, int32_t* token, float* value) {
  for (int32_t i = 0; i < m.d.layers; ++i) {
    if (const int32_t r = layer_stages(s, m, i, i == 0 ? in : out, out, st, stream); r != 0) {
      return r;
    }
  }
  if (const int32_t r = mlx_parly_decoder_session_rms_norm_hidden(s, m.final_norm.get(), out, kEps, 0, stream);
      r != 0) {
    return r;
  }
  return mlx_parly_decoder_session_q4_argmax_scratch(token, value, s, m.head.w.get(), m.head.scales.get(),
                                                     m.head.biases.get(), m.d.hidden, m.d.vocab, m.d.group, 0, stream);
}

// Contents of a session buffer of the session's element type, as floats.
inline std::vector<float> read_elements(const device::Buffer& b, std::size_t offset_elements, std::size_t count,
                                        bool half) {
  std::vector<float> out(count);
  if (half) {
    const auto* p = static_cast<const uint16_t*>(b.contents()) + offset_elements;
    for (std::size_t i = 0; i < count; ++i) out[i] = native_test::from_half(p[i]);
  } else {
    std::memcpy(out.data(), static_cast<const float*>(b.contents()) + offset_elements, count * 4);
  }
  return out;
}

inline std::vector<float> hidden_slot(const mlx_parly_decoder_session& s, int32_t slot) {
  const auto h = static_cast<std::size_t>(s.config.hidden_dim);
  return read_elements(s.hidden_buffer, static_cast<std::size_t>(slot) * h, h, s.config.dtype == 9);
}

inline std::vector<float> logits(const mlx_parly_decoder_session& s, int32_t count) {
  std::vector<float> out(static_cast<size_t>(count));
  std::memcpy(out.data(), s.logits_buffer.contents(), out.size() * 4);
  return out;
}

// The gap between the two largest logits: below it, either of the two is an accepted choice.
inline bool near_tie(const std::vector<float>& l, int32_t a, int32_t b, float margin) {
  return std::fabs(l[static_cast<size_t>(a)] - l[static_cast<size_t>(b)]) <= margin;
}

// A hidden state to start a token from.
inline Arr input_hidden(const Dims& d, uint32_t seed) {
  return rt_test::typed(native_test::random_floats(static_cast<size_t>(d.hidden), seed), {d.hidden}, element_type(d));
}

// Largest difference relative to the reference's own scale.
inline double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  double scale = 1e-6, worst = 0.0;
  for (float w : want) scale = std::max(scale, static_cast<double>(std::fabs(w)));
  if (got.size() != want.size()) return INFINITY;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!std::isfinite(got[i]) || !std::isfinite(want[i])) return INFINITY;
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return worst / scale;
}

// A fixture with what both fused test files need of a session: creation, loading a hidden slot,
// and the reported failure text without its shim position.
class FusedSessionTest : public rt_test::RuntimeTest {
 protected:
  SessionPtr create(const Dims& d) {
    const mlx_parly_decoder_session_config c = d.config();
    mlx_parly_decoder_session* s = nullptr;
    EXPECT_EQ(mlx_parly_decoder_session_create(&s, &c, stream_.get()), 0) << last_error();
    return SessionPtr(s);
  }
  std::string reported() const {
    const std::string e = last_error();
    const auto at = e.find(" at engine/mlx-cpu/src/shim/");
    return at == std::string::npos ? "(no shim position) " + e : e.substr(0, at);
  }
  void load(mlx_parly_decoder_session* s, const Arr& x, int32_t slot) {
    ASSERT_EQ(mlx_parly_decoder_session_load_hidden(s, x.get(), slot, stream_.get()), 0) << last_error();
  }
};

}  // namespace fused_test
