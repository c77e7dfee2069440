// The arithmetic every form of the audio encoder shares, so the whole-buffer encoder, the streaming
// layers and the realtime ingest cannot drift apart: a chunked stream must give the same rows as
// the whole buffer.
#include "tensor/voxparly/encoder_parts.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/try.h"
#include "tensor/voxparly/model.h"

namespace voxparly::encoder_parts {
namespace {

constexpr float kDefaultRopeBase = 1'000'000.0f;

std::string layer_name(std::size_t layer, std::string_view leaf) {
  return fmt::format("encoder.transformer_layers.{}.{}", layer, leaf);
}

bool is_float32(const Array& x) {
  const auto dtype = x.dtype();
  return dtype && *dtype == parly_mlx::DType::Float32;
}

// The named bias for a product of x: kept as float32 when x is float32 (the product converts it
// to that on every call), else as stored. None when the weights hold no such bias.
Result<std::optional<Array>> bias_for(const Model& runtime, const std::string& name, const Array& x) {
  return is_float32(x) ? runtime.float32_vector(name) : runtime.optional_bias(name);
}

// The named norm scale for rows of x, as bias_for keeps it; it must exist.
Result<Array> norm_scale_for(const Model& runtime, const std::string& name, const Array& x) {
  if (!is_float32(x)) return runtime.load_array(name);
  PARLY_TRY(kept, runtime.float32_vector(name));
  if (!kept->has_value()) return fail("missing tensor: " + name);
  return std::move(**kept);
}

// A separate add of the bias, reshaped to [1, n], turns a 1-D input's result into [1, n]; the
// bias added inside the product keeps the input's shape. Only inputs of two dimensions or more,
// where the two agree, take the bias inside the product.
bool bias_inside_product(const Array& x) {
  return x.shape().size() >= 2;
}

// project(weight, addend) for the named quantised weight, plus "<name>.bias" when the weights
// hold one: given to the product as its addend (added by the product's own tasks, which saves the
// thread pool a pass of its own) where x's shape allows, else added after the product.
template <class Project>
Result<Array> with_bias(const Model& runtime, const std::string& name, const Array& x, const Stream& stream,
                        Project&& project) {
  PARLY_TRY(weight, runtime.load_quantized_linear(name));
  if (!bias_inside_product(x)) {
    auto projected = project(*weight, nullptr);
    if (!projected) return projected;
    return runtime.add_optional_bias(std::move(*projected), name + ".bias", stream);
  }
  PARLY_TRY(bias, bias_for(runtime, name + ".bias", x));
  return project(*weight, bias->has_value() ? &**bias : nullptr);
}

// x times the named quantised weight, plus "<name>.bias" when the weights hold one.
Result<Array> project_biased(const Model& runtime, const std::string& name, const Array& x, const Stream& stream) {
  return with_bias(runtime, name, x, stream, [&](const RuntimeQuantizedLinearWeight& w, const Array* addend) {
    return w.project(x, stream, addend);
  });
}

Result<Array> project_plain(const Model& runtime, std::string_view name, const Array& x, const Stream& stream) {
  PARLY_TRY(weight, runtime.load_quantized_linear(name));
  return weight->project(x, stream);
}

// x through several named quantised weights at once (one pass over the thread pool for all of
// them), each result plus "<name>.bias" when `biased` and the weights hold one.
Result<std::vector<Array>> project_together(const Model& runtime, std::span<const std::string> names, bool biased,
                                            const Array& x, const Stream& stream) {
  std::vector<RuntimeQuantizedLinearWeight> weights;
  weights.reserve(names.size());
  for (const std::string& name : names) {
    PARLY_TRY(weight, runtime.load_quantized_linear(name));
    weights.push_back(std::move(*weight));
  }
  std::vector<const RuntimeQuantizedLinearWeight*> refs;
  for (const auto& w : weights) refs.push_back(&w);
  if (biased && bias_inside_product(x)) {
    std::vector<std::optional<Array>> biases;
    std::vector<const Array*> addends;
    biases.reserve(names.size());
    for (const std::string& name : names) {
      PARLY_TRY(bias, bias_for(runtime, name + ".bias", x));
      biases.push_back(std::move(*bias));
      addends.push_back(biases.back().has_value() ? &*biases.back() : nullptr);
    }
    return RuntimeQuantizedLinearWeight::project_many(refs, x, stream, addends);
  }
  auto projected = RuntimeQuantizedLinearWeight::project_many(refs, x, stream);
  if (!projected || !biased) return projected;
  std::vector<Array> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto sum = runtime.add_optional_bias(std::move((*projected)[i]), names[i] + ".bias", stream);
    if (!sum) return std::unexpected(std::move(sum.error()));
    out.push_back(std::move(*sum));
  }
  return out;
}

}  // namespace

std::string shape_text(const std::vector<std::int32_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

float encoder_rope_base(const Model& runtime) {
  const auto& summary = runtime.config_state().model_config;
  if (!summary) return kDefaultRopeBase;
  if (summary->encoder_rope_theta) return *summary->encoder_rope_theta;
  if (summary->rope_theta) return *summary->rope_theta;
  return kDefaultRopeBase;
}

float attention_scale(std::int32_t head_dim) {
  return std::pow(static_cast<float>(head_dim), -0.5f);
}

bool is_eval_layer(std::size_t layer) {
  return layer % kEvalEveryLayers == kEvalEveryLayers - 1;
}

Result<Array> settled_hidden(EncoderLayerState state, const Stream& stream) {
  if (!state.update) return std::move(state.residual);
  auto total = lift(state.residual.add(*state.update, stream));
  if (!total) return total;
  return lift(total->contiguous(false, stream));
}

Result<Array> final_normed(const EncoderLayerState& state, const Array& weight, const Stream& stream) {
  if (!state.update) return lift(state.residual.rms_norm(weight, kNormEps, stream));
  PARLY_TRY(summed, lift(state.residual.add_rms_norm(*state.update, weight, kNormEps, stream)));
  return std::move(summed->second);
}

Result<LayerProjections> layer_projections(const Model& runtime, std::size_t layer, EncoderLayerState state,
                                           const LayerMessages& messages, const Stream& stream) {
  const std::vector<std::int32_t> h_shape = state.residual.shape();
  if (h_shape.size() != 2 || (state.update && state.update->shape() != h_shape)) {
    return fail(fmt::format(fmt::runtime(messages.hidden_shape), shape_text(h_shape)));
  }
  auto norm_weight = norm_scale_for(runtime, layer_name(layer, "attention_norm.weight"), state.residual);
  if (!norm_weight) return std::unexpected(std::move(norm_weight.error()));
  // The input rows and their norm: with a pending update, the sum and its norm in one pass.
  std::optional<Array> input;
  std::optional<Array> x;
  if (state.update) {
    auto summed = lift(state.residual.add_rms_norm(*state.update, *norm_weight, kNormEps, stream));
    if (!summed) return std::unexpected(std::move(summed.error()));
    PARLY_TRY(rows, lift(summed->first.contiguous(false, stream)));
    input = std::move(*rows);
    x = std::move(summed->second);
  } else {
    PARLY_TRY(normed, lift(state.residual.rms_norm(*norm_weight, kNormEps, stream)));
    PARLY_TRY(rows, lift(normed->contiguous(false, stream)));
    input = std::move(state.residual);
    x = std::move(*rows);
  }

  const std::string qkv_names[] = {layer_name(layer, "attention.wq"), layer_name(layer, "attention.wk"),
                                   layer_name(layer, "attention.wv")};
  PARLY_TRY(qkv, project_together(runtime, qkv_names, /*biased=*/true, *x, stream));
  Array& q = (*qkv)[0];
  Array& k = (*qkv)[1];
  Array& v = (*qkv)[2];
  const auto q_shape = q.shape();
  const auto k_shape = k.shape();
  const auto v_shape = v.shape();
  if (q_shape.size() != 2 || k_shape.size() != 2 || v_shape.size() != 2) {
    return fail(
        fmt::format(fmt::runtime(messages.qkv_shape), shape_text(q_shape), shape_text(k_shape), shape_text(v_shape)));
  }
  PARLY_TRY(dims, runtime.encoder_attention_dims(q_shape[1], k_shape[1], v_shape[1]));
  return LayerProjections{std::move(q), std::move(k), std::move(v), *dims, h_shape[0], std::move(*input)};
}

Result<Array> split_heads(const Array& x, std::int32_t frames, std::int32_t heads, std::int32_t head_dim,
                          const Stream& stream) {
  const std::int32_t shape[] = {1, frames, heads, head_dim};
  auto reshaped = lift(x.reshape(shape, stream));
  if (!reshaped) return reshaped;
  const std::int32_t axes[] = {0, 2, 1, 3};
  return lift(reshaped->transpose_axes(axes, stream));
}

Result<Array> rotate(const Array& x, std::int32_t head_dim, float base, std::int32_t offset, const Stream& stream) {
  return lift(x.rope(head_dim, /*traditional=*/true, base, 1.0f, offset, nullptr, stream));
}

Result<AttentionHeads> attention_heads(const LayerProjections& projections, float rope_base, std::int32_t offset,
                                       const Stream& stream) {
  const auto& dims = projections.dims;
  auto q = split_heads(projections.q, projections.frames, dims.n_heads, dims.head_dim, stream);
  if (!q) return std::unexpected(std::move(q.error()));
  auto k = split_heads(projections.k, projections.frames, dims.n_kv_heads, dims.head_dim, stream);
  if (!k) return std::unexpected(std::move(k.error()));
  auto v = split_heads(projections.v, projections.frames, dims.n_kv_heads, dims.head_dim, stream);
  if (!v) return std::unexpected(std::move(v.error()));
  PARLY_TRY(q_rot, rotate(*q, dims.head_dim, rope_base, offset, stream));
  PARLY_TRY(k_rot, rotate(*k, dims.head_dim, rope_base, offset, stream));
  return AttentionHeads{std::move(*q_rot), std::move(*k_rot), std::move(*v)};
}

Result<EncoderLayerState> finish_layer(const Model& runtime, std::size_t layer, const Array& attention,
                                       const LayerProjections& projections, const Stream& stream) {
  const Array& h = projections.input;
  const auto& dims = projections.dims;
  const std::int32_t axes[] = {0, 2, 1, 3};
  PARLY_TRY(back, lift(attention.transpose_axes(axes, stream)));
  const std::int32_t flat[] = {projections.frames, dims.n_heads * dims.head_dim};
  PARLY_TRY(merged, lift(back->reshape(flat, stream)));
  PARLY_TRY(merged_c, lift(merged->contiguous(false, stream)));
  PARLY_TRY(out, project_biased(runtime, layer_name(layer, "attention.wo"), *merged_c, stream));

  // The residual sum and the feed-forward's normed input in one pass over the rows.
  PARLY_TRY(ffn_norm, norm_scale_for(runtime, layer_name(layer, "ffn_norm.weight"), h));
  PARLY_TRY(summed, lift(h.add_rms_norm(*out, *ffn_norm, kNormEps, stream)));
  PARLY_TRY(h1, lift(summed->first.contiguous(false, stream)));
  const Array& y = summed->second;
  // The gate and up products, their activation and the down projection in one call: the
  // activation and the down projection's preparation cost no pass over the thread pool.
  PARLY_TRY(gate_weight, runtime.load_quantized_linear(layer_name(layer, "feed_forward_w1")));
  PARLY_TRY(up_weight, runtime.load_quantized_linear(layer_name(layer, "feed_forward_w3")));
  auto down = with_bias(runtime, layer_name(layer, "feed_forward_w2"), y, stream,
                        [&](const RuntimeQuantizedLinearWeight& w, const Array* addend) {
                          return RuntimeQuantizedLinearWeight::project_feed_forward(*gate_weight, *up_weight, w, y,
                                                                                    stream, addend);
                        });
  if (!down) return std::unexpected(std::move(down.error()));
  return EncoderLayerState{std::move(*h1), std::move(*down)};
}

Result<Array> conv_bias_gelu(const Array& input, const Array& weight, const Array& bias, std::int32_t channels,
                             std::int32_t stride, const Stream& stream) {
  auto conv = lift(input.conv1d(weight, stride, 0, 1, 1, stream));
  if (!conv) return conv;
  const std::int32_t row[] = {1, 1, channels};
  auto bias_row = lift(bias.reshape(row, stream));
  if (!bias_row) return bias_row;
  auto biased = lift(conv->add(*bias_row, stream));
  if (!biased) return biased;
  return lift(biased->gelu(stream));
}

Result<Array> stack_frames(const Array& x, std::int32_t groups, std::int32_t factor, std::int32_t width,
                           const Stream& stream) {
  const std::int32_t start[] = {0, 0};
  const std::int32_t stop[] = {groups * factor, width};
  const std::int32_t strides[] = {1, 1};
  auto rows = lift(x.slice(start, stop, strides, stream));
  if (!rows) return rows;
  auto rows_c = lift(rows->contiguous(false, stream));
  if (!rows_c) return rows_c;
  const std::int32_t stacked[] = {groups, factor * width};
  return lift(rows_c->reshape(stacked, stream));
}

Result<Array> project_to_embeddings(const Model& runtime, const Array& stacked, const Stream& stream) {
  auto first = project_plain(runtime, kProjection0, stacked, stream);
  if (!first) return first;
  auto activated = lift(first->gelu(stream));
  if (!activated) return activated;
  auto e = lift(activated->contiguous(false, stream));
  if (!e) return e;
  auto second = project_plain(runtime, kProjection2, *e, stream);
  if (!second) return second;
  return lift(second->contiguous(false, stream));
}

}  // namespace voxparly::encoder_parts
