// Quantised weights taken from the mapped dtype-aligned weights file instead of the loaded array
// map: the catalog checks the layout of each weight's tensors, and the arrays point into the
// mapping, so a cached weight costs no copy of its data.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/mmap_safetensors.h"
#include "tensor/voxparly/weights_types.h"

namespace voxparly {

// A 4-bit affine projection weight (prefix.weight, .scales, .biases) from the mapping.
Result<RuntimeQuantizedLinearWeight> mmap_q4_affine_linear(const parly_mlx::MmapSafetensors& mapped,
                                                           std::string_view prefix, std::int32_t group_size);
// An MXFP8 projection weight (prefix.weight, .scales) from the mapping.
Result<RuntimeQuantizedLinearWeight> mmap_mxfp8_linear(const parly_mlx::MmapSafetensors& mapped,
                                                       std::string_view prefix, std::int32_t group_size);
// The token embedding table in either form from the mapping.
Result<RuntimeQuantizedEmbeddingWeight> mmap_q4_affine_embedding(const parly_mlx::MmapSafetensors& mapped,
                                                                 std::string_view name, std::int32_t group_size);
Result<RuntimeQuantizedEmbeddingWeight> mmap_mxfp8_embedding(const parly_mlx::MmapSafetensors& mapped,
                                                             std::string_view name, std::int32_t group_size);

}  // namespace voxparly
