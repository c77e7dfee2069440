// Records of the text decoder: per-layer key/value caches, the results of a run of the layer
// stack, the streaming decoder state kept between partial decodes, and the probe that describes
// one greedy decode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/array.h"
#include "lib/error.h"

namespace voxparly {

// Memory with room behind a concatenation cache's rows (decoder_attention.cpp).
struct DecoderKvStore;

// One decoder layer's keys and values. ring_capacity 0: grown by concatenation (S equals
// cached_tokens); W > 0: a ring of W slots in slot order, not time order. A step given the cache
// by rvalue owns it and writes a ring's new slot in place; a step given it by pointer or const
// reference copies the ring first, so the holder's cache never changes.
struct DecoderKvCache {
  parly_mlx::Array keys;    // [1, n_kv_heads, S, head_dim], rotated at their absolute positions
  parly_mlx::Array values;  // same shape as keys
  std::uint64_t cached_tokens = 0;
  std::uint64_t ring_capacity = 0;
  // Ring: the slot the next token overwrites once full. Concatenation: equals cached_tokens.
  std::uint64_t ring_cursor = 0;
  // Concatenation: the store keys and values may be views of, so that the next token's rows are
  // written behind them instead of copying the cache. Empty for caches made elsewhere.
  std::shared_ptr<DecoderKvStore> store = nullptr;

  parly_mlx::Result<DecoderKvCache> try_clone() const;
};

// Host result of the layer stack.
struct DecoderLogitsProbe {
  std::vector<std::int32_t> argmax_ids;  // one per row
  std::vector<float> probe_logits;       // first 16 vocabulary columns per row, when asked
  std::vector<std::int32_t> hidden_shape;
  std::vector<std::int32_t> normed_shape;
  std::vector<std::int32_t> logits_shape;
  std::vector<DecoderKvCache> caches;
};

// Device result of the layer stack: the argmax ids never leave the device.
struct DecoderLogitsArrays {
  parly_mlx::Array argmax_ids;  // [T] Int32, contiguous
  std::vector<std::int32_t> hidden_shape;
  std::vector<std::int32_t> normed_shape;
  std::vector<std::int32_t> logits_shape;
  std::vector<DecoderKvCache> caches;
};

// Result of one layer's attention block.
struct DecoderAttentionOutput {
  parly_mlx::Array hidden;  // the hidden rows it was given, for the residual
  parly_mlx::Array output;  // [T, dim] after the output projection
  DecoderKvCache cache;
};

// Result of one speculative pad verify step.
struct SpeculativeVerifyResult {
  std::vector<std::int32_t> accepted_ids;  // the pending token, then the confirmed pads
  std::int32_t next_token = 0;
  std::vector<DecoderKvCache> caches;  // cut back to the accepted rows
};

// What one greedy decode did; plain data, copied whole.
struct CachedGreedyDecodeProbe {
  std::vector<std::int32_t> prefix_shape;         // [P, D]
  std::vector<std::int32_t> generated_token_ids;  // end-of-sequence excluded
  std::vector<std::int32_t> final_cache_k_shape;  // first layer's keys after the decode
  std::vector<std::int32_t> final_cache_v_shape;  // first layer's values after the decode
  std::vector<std::int32_t> last_logits_shape;
  std::size_t encoder_layers_ran = 0;
  std::size_t decoder_layers_ran = 0;
  std::size_t final_context_tokens = 0;  // P plus generated tokens
  std::size_t cache_layers = 0;

  bool operator==(const CachedGreedyDecodeProbe&) const = default;
};

// The streaming decoder state kept between partial decodes of one stream.
struct RealtimeDecoderCache {
  std::optional<std::uint64_t> window;                // decoder_window_override when it was built
  std::optional<parly_mlx::Array> pending_gpu_token;  // next token, still on the device
  std::vector<std::int32_t> prompt_tokens;
  std::vector<std::int32_t> generated_token_ids;
  std::vector<DecoderKvCache> layer_caches;  // one per decoder layer
  std::vector<std::int32_t> last_logits_shape;
  std::uint64_t decoder_layers = 0;
  std::uint64_t delay_tokens = 0;
  std::uint64_t encoder_layers_ran = 0;
  std::uint64_t prefix_tokens = 0;
  std::uint64_t context_tokens = 0;         // P plus generated tokens
  std::uint64_t cache_position_offset = 0;  // rows dropped by trimming
  std::uint64_t audio_rows = 0;
  std::int32_t audio_width = 0;
  std::int32_t pending_token_id = 0;  // next token when known on the host
};

}  // namespace voxparly
