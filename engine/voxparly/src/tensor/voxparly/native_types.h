// Records of the native decoder: the decoder weights bound once into a plan, and the per-stream
// holder of a native decoder session with the bookkeeping that lets a later decode continue it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/array.h"
#include "lib/dtype.h"
#include "lib/native_decoder_session.h"
#include "tensor/voxparly/weights_types.h"

namespace voxparly {

// One decoder layer's weights, bound for the native kernels.
struct RuntimeNativeDecoderLayerWeights {
  RuntimeQuantizedLinearWeight wq;
  RuntimeQuantizedLinearWeight wk;
  RuntimeQuantizedLinearWeight wv;
  RuntimeQuantizedLinearWeight wo;
  RuntimeQuantizedLinearWeight w1;                 // gate
  RuntimeQuantizedLinearWeight w3;                 // up
  RuntimeQuantizedLinearWeight w2;                 // down
  std::optional<parly_mlx::Array> ada_multiplier;  // [1, H]; absent without time conditioning
  parly_mlx::Array attention_norm;
  parly_mlx::Array ffn_norm;
  // Scratch offsets: H, H, H + Q, H + Q + K, H + F.
  std::int32_t hidden_offset = 0;
  std::int32_t q_offset = 0;
  std::int32_t k_offset = 0;
  std::int32_t v_offset = 0;
  std::int32_t up_offset = 0;
};

// The whole decoder bound once, reused for every token of the native path.
struct RuntimeNativeDecoderPlan {
  RuntimeQuantizedLinearWeight head;                // tok_embeddings as the output head
  RuntimeQuantizedEmbeddingWeight token_embedding;  // the same table as an embedding
  std::vector<RuntimeNativeDecoderLayerWeights> layers;
  std::uint64_t n_layers = 0;
  std::uint64_t delay_tokens = 0;
  parly_mlx::Array final_norm;
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t hidden_dim = 0;
  std::int32_t ffn_dim = 0;
  float eps = 1e-5F;
  float rope_base = 1000000.0F;
  parly_mlx::DType dtype = parly_mlx::DType::Float16;
};

// Per-stream state of the native decoder, so a later decode over the same prompt and audio
// continues where the previous one stopped. Dropping the holder frees its session.
struct NativeRealtimeDecoderCache {
  std::vector<std::int32_t> prompt_tokens;
  std::vector<std::int32_t> generated_token_ids;
  std::optional<parly_mlx::NativeDecoderSession> session;  // holds the key/value cache
  std::uint64_t decoder_layers = 0;
  std::uint64_t delay_tokens = 0;
  std::uint64_t encoder_layers_ran = 0;
  std::uint64_t prefix_tokens = 0;
  std::uint64_t context_tokens = 0;  // positions run so far: the next position
  std::uint64_t max_tokens = 0;
  std::uint64_t audio_rows = 0;
  std::int32_t audio_width = 0;
  std::int32_t pending_token_id = 0;
  float pending_logit_value = 0.0F;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t vocab_size = 0;
};

}  // namespace voxparly
