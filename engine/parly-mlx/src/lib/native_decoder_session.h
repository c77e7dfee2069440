// The bridge's owner of a native decoder session: checks arguments against the session's
// dimensions, brings arrays to the session's element type and layout, schedules their evaluation
// and calls the native shim; frees the session exactly once. Also the standalone attention
// service over plain arrays.
#pragma once

#include <cstdint>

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
        return {n_layers, n_heads, n_kv_heads, head_dim, hidden_dim, ffn_dim, max_tokens,
                static_cast<int32_t>(dtype)};
    }
    friend bool operator==(const NativeDecoderSessionConfig&,
                           const NativeDecoderSessionConfig&) = default;
};

class NativeDecoderSession {
public:
    // A new session; failure context "mlx_parly_decoder_session_create" with the shim's status.
    static MlxResult<NativeDecoderSession> create(const NativeDecoderSessionConfig& config,
                                                  const Stream& stream);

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
    MlxResult<void> load_q4_embedding_with_audio_row(const QuantizedMatrix& embedding,
                                                     int32_t token_id, const Array& audio,
                                                     int32_t audio_row, int32_t slot,
                                                     const Stream& stream);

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
MlxResult<Array> native_decoder_attention(const Array& q, const Array& k, const Array& v,
                                          int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
                                          int32_t seq_len, const Stream& stream, float scale);

}  // namespace parly_mlx
