// Ready-to-use handles of the model's quantised weights (4-bit affine or MXFP8): one projection
// matrix, or the token embedding table. The runtime builds them once per weight name and caches
// them; every decode step reuses the cached handles instead of looking tensors up again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lib/array.h"
#include "lib/error.h"
#include "lib/quantized_matrix.h"

namespace voxparly {

using parly::common::Error;
using parly::common::ErrorKind;
using parly_mlx::Array;
using parly_mlx::ArrayMap;
using parly_mlx::Result;
using parly_mlx::Stream;

// Which of the two stored forms a weight has.
enum class QuantizedWeightKind { Q4Affine, Mxfp8 };

// The matrix of either form, owning its arrays.
using QuantizedWeightMatrix = std::variant<parly_mlx::QuantizedMatrix, parly_mlx::Mxfp8Matrix>;

// One projection weight: x @ W^T with W [out_dim, in_dim] stored quantised.
struct RuntimeQuantizedLinearWeight {
  QuantizedWeightMatrix matrix;
  std::int32_t in_dim = 0;   // columns of the unpacked matrix: the projection's input width
  std::int32_t out_dim = 0;  // rows: the projection's output width

  QuantizedWeightKind kind() const;
  const Array& weight() const;
  const Array& scales() const;
  // Only the 4-bit form has biases.
  const Array* biases() const;
  std::int32_t group_size() const;
  std::int32_t bits() const;

  // x times the weight, transposed: x's leading dimensions with out_dim last. With an addend
  // (a 1-D bias of out_dim values) every row gets it added, bit for bit the product followed
  // by Array::add, but inside the product's own pass over the thread pool.
  Result<Array> project(const Array& x, const Stream& stream, const Array* addend = nullptr) const;
  // The down projection of a gated feed-forward: project(gate.silu_multiply(up), stream,
  // addend), bit for bit, with the activation computed while the product prepares its input
  // (float32 gate and up of one shape) instead of in a pass and an array of its own.
  Result<Array> project_silu(const Array& gate, const Array& up, const Stream& stream,
                             const Array* addend = nullptr) const;
  // x through every weight, one result per weight in order, each exactly what project gives.
  // Weights of one kind, input width and group size run as one call, so the products share a
  // single pass over the thread pool; any other mix runs one project call per weight.
  // `addends` is empty or one pointer per weight, null where a weight has none.
  static Result<std::vector<Array>> project_many(std::span<const RuntimeQuantizedLinearWeight* const> weights,
                                                 const Array& x, const Stream& stream,
                                                 std::span<const Array* const> addends = {});
  // A gated feed-forward: down.project_silu(gate.project(x), up.project(x), stream, addend),
  // bit for bit. Three weights of one kind and group size run as one call, in which the tasks
  // that compute a span of the gate and up outputs also activate it and prepare it for the down
  // projection (4-bit weights and a float32 x), with no gate or up array and no pass of its own;
  // any other mix runs as those calls.
  static Result<Array> project_feed_forward(const RuntimeQuantizedLinearWeight& gate,
                                            const RuntimeQuantizedLinearWeight& up,
                                            const RuntimeQuantizedLinearWeight& down, const Array& x,
                                            const Stream& stream, const Array* addend = nullptr);
  // New handles to the same arrays; no data is copied.
  Result<RuntimeQuantizedLinearWeight> try_clone() const;
};

// The token embedding table, one row per token.
struct RuntimeQuantizedEmbeddingWeight {
  QuantizedWeightMatrix matrix;
  std::int32_t vocab_size = 0;
  std::int32_t dim = 0;

  QuantizedWeightKind kind() const;
  std::int32_t group_size() const;
  std::int32_t bits() const;

  // The rows of host token ids as float32 [ids, dim].
  Result<Array> lookup(std::span<const std::int32_t> ids, const Stream& stream) const;
  // The row of a token id that is still on the device, plus audio row `row` when the audio
  // [rows, dim] has one; the plain token row otherwise.
  Result<Array> lookup_gpu_token_with_audio_row(const Array& token, const Array& audio, std::uint64_t row,
                                                const Stream& stream) const;
  // New handles to the same arrays; no data is copied.
  Result<RuntimeQuantizedEmbeddingWeight> try_clone() const;
};

// prefix.weight, prefix.scales and prefix.biases of a 4-bit affine weight in the map.
Result<std::tuple<Array, Array, Array>> load_q4_affine_parts(const ArrayMap& weights, std::string_view prefix);
// prefix.weight and prefix.scales of an MXFP8 weight; prefix.biases must be absent.
Result<std::pair<Array, Array>> load_mxfp8_parts(const ArrayMap& weights, std::string_view prefix);
// (in_dim, out_dim) of an MXFP8 weight after checking its element types and shapes.
Result<std::pair<std::int32_t, std::int32_t>> mxfp8_dims(const Array& weight, const Array& scales,
                                                         std::string_view prefix, std::int32_t group_size);

}  // namespace voxparly
