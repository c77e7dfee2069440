// Operations on a 4-bit affine matrix beyond the matrix product: dequantising it whole, and
// reading one embedding row for a token id that is still an array, with an audio row added.
#include "quantized_matrix.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace parly_mlx {
namespace {

mlx_optional_int some_int(int value) { return mlx_optional_int{value, true}; }

// MLX's affine dequantisation of (weight, scales, biases) rows to float32.
MlxResult<Array> dequantize_affine(const Array& weight, const Array& scales, const Array& biases,
                                   int32_t group_size, const Stream& stream) {
    mlx_array out = mlx_array_new();
    const int status =
        mlx_dequantize(&out, weight.raw(), scales.raw(), biases.raw(), some_int(group_size),
                       some_int(4), "affine", mlx_optional_dtype{MLX_FLOAT32, true}, stream.raw());
    if (status != 0) {
        mlx_array_free(out);
        return std::unexpected(MlxError{status, "mlx_dequantize"});
    }
    return Array::from_raw(out);
}

}  // namespace

MlxResult<Array> QuantizedMatrix::dequantize_q4_affine(const Stream& stream) const {
    if (group_size <= 0 || bits != 4) {
        return std::unexpected(MlxError::check("QuantizedMatrix::dequantize_q4_affine params"));
    }
    return dequantize_affine(weight, scales, biases, group_size, stream);
}

MlxResult<Array> QuantizedMatrix::q4_embedding_with_audio_from_token(const Array& token,
                                                                     const Array& audio,
                                                                     uint64_t row,
                                                                     const Stream& stream) const {
    constexpr auto kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (group_size <= 0 || bits != 4 || row > kI32Max) {
        return std::unexpected(MlxError::check("q4_embedding_from_token params"));
    }
    // The id read is the first one, so the token array must hold at least one.
    const std::vector<int32_t> token_shape = token.shape();
    int64_t token_count = 1;
    for (const int32_t d : token_shape) {
        if (d < 0) {
            return std::unexpected(MlxError::check("q4_embedding_from_token token shape"));
        }
        token_count *= d;
    }
    if (token_count == 0) {
        return std::unexpected(MlxError::check("q4_embedding_from_token token shape"));
    }
    const std::vector<int32_t> scale_shape = scales.shape();
    if (scale_shape.size() != 2) {
        return std::unexpected(MlxError::check("q4_embedding_from_token scales shape"));
    }
    const int64_t dim = static_cast<int64_t>(scale_shape[1]) * group_size;
    if (dim > std::numeric_limits<int32_t>::max()) {
        return std::unexpected(MlxError::check("q4_embedding_from_token dim"));
    }
    const int64_t vocab_size = scale_shape[0];
    const std::vector<int32_t> audio_shape = audio.shape();
    if (audio_shape.size() != 2) {
        return std::unexpected(MlxError::check("q4_embedding_from_token audio shape"));
    }
    const int64_t audio_rows = audio_shape[0] < 0 ? 0 : audio_shape[0];
    const bool add_audio = static_cast<int64_t>(row) < audio_rows;
    if (add_audio && audio_shape[1] != dim) {
        return std::unexpected(MlxError::check("q4_embedding_from_token audio dim"));
    }
    auto scale_dtype = scales.dtype();
    if (!scale_dtype) {
        return std::unexpected(scale_dtype.error());
    }
    const DType working = *scale_dtype == DType::Float16 ? DType::Float16 : DType::Float32;

    // The id is read back here and the row gathered with array operations; the fused device
    // kernel that keeps the id on the device gives the same values.
    auto ids = token.astype(DType::Int32, stream);
    if (!ids) {
        return std::unexpected(ids.error());
    }
    const int32_t flat_shape[] = {static_cast<int32_t>(token_count)};
    auto reshaped = ids->reshape(flat_shape, stream);
    if (!reshaped) {
        return std::unexpected(reshaped.error());
    }
    auto flat = reshaped->contiguous(false, stream);
    if (!flat) {
        return std::unexpected(flat.error());
    }
    auto host_ids = flat->to_vec_i32();
    if (!host_ids) {
        return std::unexpected(host_ids.error());
    }
    if (host_ids->empty() || (*host_ids)[0] < 0 || (*host_ids)[0] >= vocab_size) {
        return std::unexpected(MlxError::check("q4_embedding_from_token token id"));
    }
    const int32_t one_id[] = {(*host_ids)[0]};
    const int32_t one_shape[] = {1};
    auto index = Array::from_i32_slice(one_id, one_shape);
    if (!index) {
        return std::unexpected(index.error());
    }
    auto w_row = weight.take_axis(*index, 0, stream);
    if (!w_row) {
        return std::unexpected(w_row.error());
    }
    auto s_row = scales.take_axis(*index, 0, stream);
    if (!s_row) {
        return std::unexpected(s_row.error());
    }
    auto b_row = biases.take_axis(*index, 0, stream);
    if (!b_row) {
        return std::unexpected(b_row.error());
    }
    auto embedding = dequantize_affine(*w_row, *s_row, *b_row, group_size, stream);
    if (!embedding) {
        return std::unexpected(embedding.error());
    }
    if (add_audio) {
        const int32_t r = static_cast<int32_t>(row);
        const int32_t start[] = {r, 0};
        const int32_t stop[] = {r + 1, audio_shape[1]};
        const int32_t strides[] = {1, 1};
        auto sliced = audio.slice(start, stop, strides, stream);
        if (!sliced) {
            return std::unexpected(sliced.error());
        }
        auto audio_row = sliced->astype(DType::Float32, stream);
        if (!audio_row) {
            return std::unexpected(audio_row.error());
        }
        auto sum = embedding->add(*audio_row, stream);
        if (!sum) {
            return std::unexpected(sum.error());
        }
        embedding = std::move(sum);
    }
    auto converted = embedding->astype(working, stream);
    if (!converted) {
        return std::unexpected(converted.error());
    }
    return converted->contiguous(false, stream);
}

}  // namespace parly_mlx
