// Building blocks of the audio encoder shared by its whole-buffer form, its per-layer streaming form and the
// realtime ingest: the convolution step of the stem, the two halves of a transformer layer around
// the attention, the 4-frame stacking and the projection into the decoder's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/array.h"
#include "lib/error.h"
#include "tensor/voxparly/encoder_types.h"

namespace voxparly {
class Model;
}

namespace voxparly::encoder_parts {

using parly::common::Error;
using parly_mlx::Array;
using parly_mlx::MlxResult;
using parly_mlx::Result;
using parly_mlx::Stream;

inline constexpr std::size_t kEncoderLayers = 32;
inline constexpr float kNormEps = 1e-5f;
// Layers after which the lazy graph is cut: every eighth.
inline constexpr std::size_t kEvalEveryLayers = 8;

inline constexpr std::string_view kConv1Weight = "encoder.conv_layers_0_conv.conv.weight";
inline constexpr std::string_view kConv1Bias = "encoder.conv_layers_0_conv.conv.bias";
inline constexpr std::string_view kConv2Weight = "encoder.conv_layers_1_conv.conv.weight";
inline constexpr std::string_view kConv2Bias = "encoder.conv_layers_1_conv.conv.bias";
inline constexpr std::string_view kFinalNorm = "encoder.transformer_norm.weight";
inline constexpr std::string_view kProjection0 = "encoder.audio_language_projection_0";
inline constexpr std::string_view kProjection2 = "encoder.audio_language_projection_2";

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// A bridge result as an engine result; the error keeps the failing call's name.
template <typename T>
Result<T> lift(MlxResult<T> result) {
  return parly_mlx::into_error(std::move(result));
}

// "[1, 8, 64]": the shape as the error messages print it.
std::string shape_text(const std::vector<std::int32_t>& shape);

// The error texts of one encoder form; the streaming layer names itself in its messages.
struct LayerMessages {
  std::string_view hidden_shape;  // one {} for the shape
  std::string_view qkv_shape;     // three {} for q, k and v
};
inline constexpr LayerMessages kWholeBufferMessages{"encoder hidden shape mismatch: {}",
                                                    "encoder qkv shape mismatch: q={}, k={}, v={}"};
inline constexpr LayerMessages kStreamingMessages{"streaming encoder hidden shape mismatch: {}",
                                                  "streaming encoder qkv shape mismatch: q={}, k={}, v={}"};

// A layer's projections before the heads are split: q, k and v [T, width] and their head layout,
// and the layer's input rows, the residual its attention output joins.
struct LayerProjections {
  Array q;
  Array k;
  Array v;
  EncoderAttentionDims dims;
  std::int32_t frames = 0;
  Array input;
};

// Norm and q/k/v projections of layer `layer` on the hidden state [T, C] (its residual plus the
// previous layer's pending update, summed in the norm's pass).
Result<LayerProjections> layer_projections(const Model& runtime, std::size_t layer, EncoderLayerState state,
                                           const LayerMessages& messages, const Stream& stream);

// The hidden rows the state stands for: the residual plus the pending update, if any.
Result<Array> settled_hidden(EncoderLayerState state, const Stream& stream);

// The encoder's final norm of the hidden state, with the last layer's update added in its pass.
Result<Array> final_normed(const EncoderLayerState& state, const Array& weight, const Stream& stream);

// [T, heads * head_dim] to [1, heads, T, head_dim].
Result<Array> split_heads(const Array& x, std::int32_t frames, std::int32_t heads, std::int32_t head_dim,
                          const Stream& stream);

// Rotary embedding over the full head width at the given first position.
Result<Array> rotate(const Array& x, std::int32_t head_dim, float base, std::int32_t offset, const Stream& stream);

// A layer's attention inputs, each [1, heads, T, head_dim]: q and k rotated from the first
// position `offset`, v as projected.
struct AttentionHeads {
  Array q;
  Array k;
  Array v;
};
Result<AttentionHeads> attention_heads(const LayerProjections& projections, float rope_base, std::int32_t offset,
                                       const Stream& stream);

// head_dim^-0.5 in float32.
float attention_scale(std::int32_t head_dim);

// The rest of the layer after the attention [1, heads, T, head_dim]: output projection, the
// residual, and the gated feed-forward block, whose output is left pending on the new residual.
Result<EncoderLayerState> finish_layer(const Model& runtime, std::size_t layer, const Array& attention,
                                       const LayerProjections& projections, const Stream& stream);

// The fixed rotary base of the encoder: the configured encoder base, the model base, or 1e6.
float encoder_rope_base(const Model& runtime);

// conv1d with the given stride, then the bias reshaped to [1, 1, channels], then GELU.
Result<Array> conv_bias_gelu(const Array& input, const Array& weight, const Array& bias, std::int32_t channels,
                             std::int32_t stride, const Stream& stream);

// The first `groups * factor` rows of x [rows, C] stacked as [groups, factor * C].
Result<Array> stack_frames(const Array& x, std::int32_t groups, std::int32_t factor, std::int32_t width,
                           const Stream& stream);

// The two-layer projection of stacked frames into audio embeddings.
Result<Array> project_to_embeddings(const Model& runtime, const Array& stacked, const Stream& stream);

// True after layers 7, 15, 23 and 31, where the lazy graph is evaluated.
bool is_eval_layer(std::size_t layer);

}  // namespace voxparly::encoder_parts
