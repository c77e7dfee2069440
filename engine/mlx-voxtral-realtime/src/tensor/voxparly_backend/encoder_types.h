// Records of the causal audio encoder: the per-layer sliding-window key/value cache a live stream
// keeps between chunks, and the arrays the whole-buffer encoder hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/array.h"

namespace voxparly_backend {

// One encoder layer's cache: the most recent positions' rotated keys and their values.
struct EncoderKvCache {
    std::optional<parly_mlx::Array> keys;    // [1, n_kv_heads, length, head_dim]
    std::optional<parly_mlx::Array> values;  // same shape as keys
    std::uint64_t length = 0;                // positions held
    std::uint64_t offset = 0;                // absolute encoder frame of the first held position
};

// Head layout of the encoder attention, derived from the projection widths.
struct EncoderAttentionDims {
    std::int32_t n_heads = 0;
    std::int32_t n_kv_heads = 0;
    std::int32_t head_dim = 0;

    bool operator==(const EncoderAttentionDims&) const = default;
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

}  // namespace voxparly_backend
