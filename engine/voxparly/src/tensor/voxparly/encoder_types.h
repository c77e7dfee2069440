// Records of the causal audio encoder: the per-layer sliding-window key/value cache a live stream
// keeps between chunks, and the arrays the whole-buffer encoder hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/array.h"

namespace voxparly {

// Room for one layer's float32 keys and values, [1, heads, capacity, head_dim] each, so a chunk's
// new positions are written once behind the held ones instead of the whole window being copied
// on every chunk. Positions [first, end) are held. Only the room past `end` is ever written, and
// a full store is replaced by a fresh one, so an Array viewing an earlier range never changes.
struct EncoderKvStore {
  parly_mlx::Array keys;
  parly_mlx::Array values;
  float* key_data = nullptr;  // the two buffers behind keys and values
  float* value_data = nullptr;
  std::int32_t heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t capacity = 0;
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// One encoder layer's cache: the most recent positions' rotated keys and their values.
struct EncoderKvCache {
  std::optional<parly_mlx::Array> keys;    // [1, n_kv_heads, length, head_dim]
  std::optional<parly_mlx::Array> values;  // same shape as keys
  std::uint64_t length = 0;                // positions held
  std::uint64_t offset = 0;                // absolute encoder frame of the first held position
  // Where keys and values live when the streaming layer made them (they are views into it).
  // A store that another cache also holds is never written: the next chunk starts a new one.
  std::shared_ptr<EncoderKvStore> store;
};

// Head layout of the encoder attention, derived from the projection widths.
struct EncoderAttentionDims {
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;

  bool operator==(const EncoderAttentionDims&) const = default;
};

// The hidden state between two encoder layers: the residual rows and, after a layer, the
// feed-forward's output not yet added to them. The next layer (or the final norm) adds the two in
// the same pass over the rows as its norm.
struct EncoderLayerState {
  parly_mlx::Array residual;
  std::optional<parly_mlx::Array> update;
};

// The whole-buffer encoder's result.
struct EncoderAudioEmbeddingsArrays {
  std::vector<std::int32_t> hidden_shape;  // [T, C] after the last layer
  std::size_t layer_count = 0;             // layers run: 32
  parly_mlx::Array normalized_hidden;      // [T, C]
  parly_mlx::Array stacked_frames;         // [N, 4 C]
  std::size_t token_count = 0;             // N
  parly_mlx::Array embeddings;             // [N, D], one row per audio token
};

}  // namespace voxparly
