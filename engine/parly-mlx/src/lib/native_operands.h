// What the native decoder session's bridge methods share: the check helpers (element counts,
// matrix widths read from scales, scratch regions), the conversion of a matrix's three arrays to
// what the shim binds, and the whole-layer path of the fused calls: the checks of one layer
// description that need no conversion, and its conversion into a shim layer record.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mlx/c/parly/decoder_session.h"
#include "native_decoder_session.h"

namespace parly_mlx::native_operands {

inline std::unexpected<MlxError> check(std::string_view context) {
  return std::unexpected(MlxError::check(context));
}

// Product of the dimensions, or none when one is negative or the product passes 32 bits.
std::optional<int64_t> element_count(const std::vector<int32_t>& shape);
// Exactly `n` elements in any shape.
bool has_elements(const Array& a, int64_t n);

// Output rows and input width of a 4-bit matrix, read from its two-dimensional scales; the
// width counts `group_size` columns per scale.
struct MatrixShape {
  int64_t rows = 0;
  int64_t in = 0;
};
inline bool two_dimensional(const QuantizedMatrix& m) {
  return m.scales.shape().size() == 2;
}
MatrixShape shape_of(const QuantizedMatrix& m, int32_t group_size);
inline MatrixShape shape_of(const QuantizedMatrix& m) {
  return shape_of(m, m.group_size);
}
bool in_fits(const MatrixShape& s);
// What the 4-bit kernels need beyond the scales' shape: packed uint32 words covering every row,
// biases beside every scale, and a width made of whole groups.
bool matrix_fits(const QuantizedMatrix& m, const MatrixShape& s);

inline bool slot_ok(int32_t slot) {
  return slot == 0 || slot == 1;
}
// `count` elements from `offset` lie inside the session's scratch (three vectors of the wider of
// the hidden and feed-forward widths).
bool in_scratch(const NativeDecoderSessionConfig& c, int32_t offset, int64_t count);

// The three arrays of a matrix as the shim binds them: packed words row-contiguous, scales and
// biases in the session's type.
struct Operands {
  Array w, scales, biases;
};
MlxResult<Operands> operands(const QuantizedMatrix& m, DType dtype, const Stream& stream);

// The check texts of one fused call.
struct LayerTexts {
  std::string_view params, q4_params, q4_scales_shape, q4_in_dim, shape, range;
};

// The widths of one layer's seven matrices (query, key, value, output, gate, up, down).
struct LayerShapes {
  MatrixShape q, k, v, o, gate, up, down;
};

// Everything about one layer description the fused calls can refuse before any conversion:
// missing parts, bit widths and group sizes, widths against the session, packed sizes, vector
// lengths, group divisibility and scratch regions. The failing check's text, or none.
std::optional<std::string_view> layer_fault(const NativeDecoderSessionConfig& c, const NativeDecoderLayerDescription& d,
                                            const LayerTexts& texts, LayerShapes& shapes);

// One layer's converted arrays; a shim record borrows their handles.
struct LayerOperands {
  std::vector<Array> vectors;      // attention norm, feed-forward norm, ada multiplier
  std::vector<Operands> matrices;  // query, key, value, output, gate, up, down
};

// Converts every (checked) layer to the session's type and layout, schedules each layer's arrays
// for evaluation, and gives the shim records that borrow the converted handles in `converted`.
MlxResult<std::vector<mlx_parly_decoder_fused_layer>> layer_records(
    std::span<const NativeDecoderLayerDescription> layers, std::span<const LayerShapes> shapes, DType dtype,
    const Stream& stream, std::vector<LayerOperands>& converted);

}  // namespace parly_mlx::native_operands
