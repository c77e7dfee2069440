// The two quantised matrix records the bridge multiplies with: 4-bit affine (packed words, a scale
// and a bias per group of columns) and MXFP8 (8-bit floats, one shared scale per 32 columns).
// The weight loaders fill them; Array::quantized_matmul_* and the native shim read them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "array.h"
#include "mlx_error.h"

namespace parly_mlx {

struct QuantizedMatrix {
  Array weight;  // Uint32, eight 4-bit values per word
  Array scales;
  Array biases;
  int32_t group_size = 0;
  int32_t bits = 0;

  // A matrix, unless the group size is not above 0 or bits is not 4 (the arrays are released).
  static MlxResult<QuantizedMatrix> from_parts_q4_affine(Array weight, Array scales, Array biases, int32_t group_size,
                                                         int32_t bits) {
    if (group_size <= 0 || bits != 4) {
      return std::unexpected(MlxError::check("QuantizedMatrix::from_parts_q4_affine params"));
    }
    return QuantizedMatrix{std::move(weight), std::move(scales), std::move(biases), group_size, bits};
  }

  // The whole matrix as float32 [rows, columns] (same parameter check first).
  MlxResult<Array> dequantize_q4_affine(const Stream& stream) const;

  // Row `token[0]` of the matrix read as an embedding table, plus row `row` of `audio`
  // [rows, columns] when the audio has that row, in float16 when the scales are float16 and
  // float32 otherwise: shape [1, columns]. The token id stays on the device until this call
  // (implemented in quantized_matrix.cpp).
  MlxResult<Array> q4_embedding_with_audio_from_token(const Array& token, const Array& audio, uint64_t row,
                                                      const Stream& stream) const;
};

struct Mxfp8Matrix {
  Array weight;  // Uint32, four E4M3 values per word
  Array scales;  // Uint8, one E8M0 scale per 32 values
  int32_t group_size = 32;
  int32_t bits = 8;

  // A matrix, unless the group size is not 32 or bits is not 8 (the arrays are released).
  static MlxResult<Mxfp8Matrix> from_parts_mxfp8(Array weight, Array scales, int32_t group_size, int32_t bits) {
    if (group_size != 32 || bits != 8) {
      return std::unexpected(MlxError::check("Mxfp8Matrix::from_parts_mxfp8 params"));
    }
    return Mxfp8Matrix{std::move(weight), std::move(scales), group_size, bits};
  }
};

// x times each matrix, transposed, in one call: the products share one pass over the thread pool
// and one preparation of x, and each result is bit for bit what quantized_matmul_q4_affine /
// quantized_matmul_mxfp8 give for that matrix alone. The 4-bit matrices must share group size
// and bits (checked here, before any call); every matrix's input width must be x's last
// dimension (MLX's own check). At least one matrix.
// `addends` is empty (none) or one pointer per matrix, null where a matrix has none: a 1-D
// floating array of the matrix's output width (rows), added to every row of its product, each
// result bit for bit the product followed by Array::add. Float32 sums are taken inside the
// product's own tasks instead of a pass of their own.
MlxResult<std::vector<Array>> quantized_matmul_many_q4_affine(
    const Array& x, std::span<const std::reference_wrapper<const QuantizedMatrix>> weights, const Stream& stream,
    std::span<const Array* const> addends = {});
MlxResult<std::vector<Array>> quantized_matmul_many_mxfp8(
    const Array& x, std::span<const std::reference_wrapper<const Mxfp8Matrix>> weights, const Stream& stream,
    std::span<const Array* const> addends = {});

// The down projection of a gated feed-forward: (silu(gate) * up) times the matrix, transposed,
// plus `addend` when given (as the addends above), each result bit for bit Array's silu_multiply
// followed by the single-matrix product (and add). For float32 gate and up of one shape the
// activation is computed while the product prepares its input, with no pass of its own.
MlxResult<Array> quantized_matmul_silu_q4_affine(const Array& gate, const Array& up, const QuantizedMatrix& weight,
                                                 const Stream& stream, const Array* addend = nullptr);
MlxResult<Array> quantized_matmul_silu_mxfp8(const Array& gate, const Array& up, const Mxfp8Matrix& weight,
                                             const Stream& stream, const Array* addend = nullptr);

// A gated feed-forward: the down projection (plus `addend` when given, as above) of
// silu(x gate^T) * (x up^T), bit for bit the two products, Array's silu_multiply and the down
// projection as separate calls. For a float32 x and float32 results of 4-bit matrices the tasks
// that compute a span of the gate and up outputs also activate it and prepare it for the down
// projection: no gate, up or activation array and no pass of its own; anything else runs as the
// separate calls. The matrices must share group size and bits (checked here, before any call).
MlxResult<Array> quantized_feed_forward_q4_affine(const Array& x, const QuantizedMatrix& gate,
                                                  const QuantizedMatrix& up, const QuantizedMatrix& down,
                                                  const Stream& stream, const Array* addend = nullptr);
MlxResult<Array> quantized_feed_forward_mxfp8(const Array& x, const Mxfp8Matrix& gate, const Mxfp8Matrix& up,
                                              const Mxfp8Matrix& down, const Stream& stream,
                                              const Array* addend = nullptr);

}  // namespace parly_mlx
