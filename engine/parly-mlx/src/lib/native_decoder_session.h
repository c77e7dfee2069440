// The bridge's owner of a native decoder session: checks arguments against the session's
// dimensions, brings arrays to the session's element type and layout, schedules their evaluation
// and calls the native shim; frees the session exactly once. Also the standalone attention
// service over plain arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "array.h"
#include "dtype.h"
#include "mlx/c/parly/decoder_session.h"
#include "mlx_error.h"
#include "quantized_matrix.h"

namespace parly_mlx {

// The session's dimensions; dtype is the element type code of its float buffers (9 float16,
// 10 float32), one byte widened when passed to the shim.
struct NativeDecoderSessionConfig {
  int32_t n_layers = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t hidden_dim = 0;
  int32_t ffn_dim = 0;
  int32_t max_tokens = 0;
  uint8_t dtype = 0;

  mlx_parly_decoder_session_config to_c() const {
    return {n_layers, n_heads, n_kv_heads, head_dim, hidden_dim, ffn_dim, max_tokens, static_cast<int32_t>(dtype)};
  }
  friend bool operator==(const NativeDecoderSessionConfig&, const NativeDecoderSessionConfig&) = default;
};

// One decoder layer as the fused calls take it: borrowed arrays and matrices (the caller keeps
// them alive for the call) and the layer's scratch offsets.
struct NativeDecoderLayerDescription {
  const Array* attention_norm = nullptr;
  const Array* ffn_norm = nullptr;
  const Array* ada_multiplier = nullptr;
  const QuantizedMatrix* wq = nullptr;
  const QuantizedMatrix* wk = nullptr;
  const QuantizedMatrix* wv = nullptr;
  const QuantizedMatrix* wo = nullptr;
  const QuantizedMatrix* gate = nullptr;
  const QuantizedMatrix* up = nullptr;
  const QuantizedMatrix* down = nullptr;
  int32_t q_offset = 0;
  int32_t k_offset = 0;
  int32_t v_offset = 0;
  int32_t wo_offset = 0;
  int32_t gate_offset = 0;
  int32_t up_offset = 0;
  int32_t act_offset = 0;
  int32_t down_offset = 0;
};

class NativeDecoderSession {
 public:
  // A new session; failure context "mlx_parly_decoder_session_create" with the shim's status.
  static MlxResult<NativeDecoderSession> create(const NativeDecoderSessionConfig& config, const Stream& stream);

  NativeDecoderSession(NativeDecoderSession&& other) noexcept;
  NativeDecoderSession& operator=(NativeDecoderSession&& other) noexcept;
  NativeDecoderSession(const NativeDecoderSession&) = delete;
  NativeDecoderSession& operator=(const NativeDecoderSession&) = delete;
  ~NativeDecoderSession();

  // Copies x (any shape of hidden_dim elements, any float type: cast first) into hidden slot
  // `slot`, and waits.
  MlxResult<void> load_hidden(const Array& x, int32_t slot, const Stream& stream);

  // `len` scratch elements from element `offset` as a new [1, len] array of the session's type.
  MlxResult<Array> copy_scratch(int32_t offset, int32_t len, const Stream& stream) const;

  // Embedding row `token_id` of the 4-bit table plus row `audio_row` of audio [rows, width]
  // (when it exists) into hidden slot `slot`, and waits. The audio width must equal the
  // session's width whenever audio_row is below the audio's row count (so also for -1).
  MlxResult<void> load_q4_embedding_with_audio_row(const QuantizedMatrix& embedding, int32_t token_id,
                                                   const Array& audio, int32_t audio_row, int32_t slot,
                                                   const Stream& stream);

  // Decoder layer stages (native_decoder_stages.cpp). Each checks shapes and bit widths the
  // shim cannot see, converts its operands, schedules their evaluation together and makes one
  // shim call that waits.

  // RMS norm of hidden slot `slot` into the scratch at norm_offset; returns hidden_dim.
  MlxResult<int32_t> rms_norm_hidden_to_scratch(const Array& weight, int32_t slot, int32_t norm_offset,
                                                const Stream& stream, float eps);

  // Row counts of the Q, K and V projections a layer call used.
  struct QkvRows {
    int32_t q = 0;
    int32_t k = 0;
    int32_t v = 0;
    friend bool operator==(const QkvRows&, const QkvRows&) = default;
  };

  // The attention half of a decoder layer (norm, Q/K/V, rope, cache write at write_idx,
  // attention over seq_len positions, output projection, residual into output_slot).
  MlxResult<QkvRows> attention_layer_fused_to_hidden(
      const Array& attention_norm, int32_t input_slot, int32_t norm_offset, const QuantizedMatrix& wq,
      const QuantizedMatrix& wk, const QuantizedMatrix& wv, const QuantizedMatrix& wo, float eps, float rope_base,
      float rope_scale, float attention_scale, int32_t q_offset, int32_t k_offset, int32_t v_offset, int32_t wo_offset,
      int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
      int32_t rope_offset, int32_t output_slot, const Stream& stream);

  // The feed-forward half: gate and up projections of x (its first hidden_dim elements), SiLU
  // product, down projection, residual from input_slot into output_slot; returns hidden_dim.
  MlxResult<int32_t> ffn_gate_up_down_residual_to_hidden(const Array& x, const QuantizedMatrix& gate,
                                                         const QuantizedMatrix& up, const QuantizedMatrix& down,
                                                         int32_t gate_offset, int32_t up_offset, int32_t act_offset,
                                                         int32_t down_offset, int32_t input_slot, int32_t output_slot,
                                                         const Stream& stream);

  // The next token: the 4-bit head applied to the scratch vector at norm_offset (in_dim
  // elements), the first largest logit and its value.
  struct TokenChoice {
    int32_t token_id = 0;
    float logit = 0.0F;
  };
  MlxResult<TokenChoice> q4_argmax_scratch(const QuantizedMatrix& head, int32_t in_dim, int32_t norm_offset,
                                           const Stream& stream);
  // Final norm of hidden slot `slot` into the scratch, then q4_argmax_scratch.
  MlxResult<TokenChoice> logits_argmax_scaffold(int32_t slot, const Array& final_norm, const QuantizedMatrix& head,
                                                const Stream& stream, float eps);

  // Whole layers and tokens (native_decoder_fused.cpp).

  // One complete decoder layer for one token (norms, projections, rope, cache write at
  // write_idx, attention over seq_len positions, residuals, feed-forward with the ada factor);
  // reads input_slot, writes output_slot, and waits. Returns the Q, K and V row counts used.
  MlxResult<QkvRows> layer_fused_to_hidden(
      const Array& attention_norm, const Array& ffn_norm, const Array& ada_multiplier, int32_t input_slot,
      int32_t output_slot, float eps, int32_t norm_offset, const QuantizedMatrix& wq, int32_t q_offset,
      const QuantizedMatrix& wk, int32_t k_offset, const QuantizedMatrix& wv, int32_t v_offset,
      const QuantizedMatrix& wo, int32_t wo_offset, const QuantizedMatrix& gate, const QuantizedMatrix& up,
      const QuantizedMatrix& down, int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset,
      int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
      int32_t rope_offset, float rope_base, float rope_scale, float attn_scale, const Stream& stream);

  // Every layer on the hidden state in input_slot, the final norm, the head's logits and the
  // argmax: the next token and its logit.
  MlxResult<TokenChoice> fused_token_from_loaded_hidden(int32_t input_slot, int32_t output_slot,
                                                        std::span<const NativeDecoderLayerDescription> layers,
                                                        int32_t seq_len, int32_t write_idx, int32_t n_heads,
                                                        int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
                                                        float rope_base, float rope_scale, float attn_scale, float eps,
                                                        const Array& final_norm, const QuantizedMatrix& head,
                                                        const Stream& stream);
  // The same after loading `hidden` into input_slot.
  MlxResult<TokenChoice> fused_token_from_hidden(const Array& hidden, int32_t input_slot, int32_t output_slot,
                                                 std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len,
                                                 int32_t write_idx, int32_t n_heads, int32_t n_kv_heads,
                                                 int32_t head_dim, int32_t rope_offset, float rope_base,
                                                 float rope_scale, float attn_scale, float eps, const Array& final_norm,
                                                 const QuantizedMatrix& head, const Stream& stream);

  // Greedy generation of up to max_steps tokens from first_token at start_position, feeding
  // each chosen token back with its audio row (native_decoder_generate.cpp). `chained` runs
  // the steps on the device and waits once.
  struct GeneratedTokens {
    std::vector<int32_t> token_ids;
    int32_t next_token_id = 0;
    float last_logit = 0.0F;
  };
  MlxResult<GeneratedTokens> generate_fused_tokens_impl(
      int32_t first_token, int32_t start_position, int32_t max_steps, std::optional<int32_t> stop_token,
      const QuantizedMatrix& embedding, const Array& audio, std::span<const NativeDecoderLayerDescription> layers,
      int32_t input_slot, int32_t output_slot, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, float rope_base,
      float rope_scale, float attn_scale, float eps, const Array& final_norm, const QuantizedMatrix& head,
      const Stream& stream, bool chained);

  const NativeDecoderSessionConfig& config() const { return config_; }
  DType dtype() const { return config_.dtype == 9 ? DType::Float16 : DType::Float32; }
  mlx_parly_decoder_session* raw() const { return session_; }

 private:
  NativeDecoderSession(mlx_parly_decoder_session* session, NativeDecoderSessionConfig config)
      : session_(session), config_(config) {}
  void release();

  mlx_parly_decoder_session* session_ = nullptr;
  NativeDecoderSessionConfig config_;
};

// Brings an array to `dtype` (a second handle when it already has it, a cast otherwise) and to
// row-contiguous layout; the contexts are those of the calls made ("mlx_array_dtype unknown",
// "mlx_array_set", "mlx_astype", "mlx_contiguous").
MlxResult<Array> native_operand(const Array& a, DType dtype, const Stream& stream);

// Single-token attention of q [n_heads x head_dim] over k, v [n_kv_heads][seq_len][head_dim]
// with the native kernel: float16 when all three are float16, float32 otherwise (others cast).
// Returns [1, n_heads x head_dim].
MlxResult<Array> native_decoder_attention(const Array& q, const Array& k, const Array& v, int32_t n_heads,
                                          int32_t n_kv_heads, int32_t head_dim, int32_t seq_len, const Stream& stream,
                                          float scale);

}  // namespace parly_mlx
