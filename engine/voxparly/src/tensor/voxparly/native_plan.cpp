// The native decoder plan: every decoder weight loaded once and bound for the native kernels,
// with the layer's scratch offsets and its time-conditioning multiplier, so the native path can
// reuse it for every token.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>
#include <string>
#include <utility>
#include <variant>

#include "common/try.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {

using decoder_support::fail;

namespace {

// The native kernels read a 4-bit matrix's scales and biases in the session's element type and
// every fused call converts what is not; converting the plan's copies once spares every token
// that work (the conversion is the same, so the results are too).
Result<void> in_session_type(RuntimeQuantizedLinearWeight& w, DType dtype, const Stream& stream) {
  // A weight in the other form has no scales or biases to convert here and passes through as a
  // success; the native calls reject it later through q4().
  auto* q = std::get_if<parly_mlx::QuantizedMatrix>(&w.matrix);
  if (q == nullptr) return {};
  // Both conversions finish before either member is replaced, so a failure leaves the weight as it
  // was, never with scales and biases of different types.
  PARLY_TRY(scales, parly_mlx::into_error(parly_mlx::native_operand(q->scales, dtype, stream)));
  PARLY_TRY(biases, parly_mlx::into_error(parly_mlx::native_operand(q->biases, dtype, stream)));
  q->scales = std::move(*scales);
  q->biases = std::move(*biases);
  return {};
}

}  // namespace

// Loads the final norm, head and embedding, then each layer in turn. The first layer sets the
// hidden and feed-forward widths, and the head size if it is not configured; later layers must
// agree. Any failure returns no plan at all. The result fits one layer count, delay and element
// type, which it records.
Result<RuntimeNativeDecoderPlan> Model::build_native_decoder_plan(std::uint64_t layer_count, std::uint64_t delay_tokens,
                                                                  DType dtype, const Stream& stream) const {
  if (layer_count == 0) return fail("native decoder plan requires at least one decoder layer");
  PARLY_TRY(final_norm, load_array("decoder.norm.weight"));
  // The output head is the token embedding matrix, loaded as a linear weight. It is loaded again
  // as an embedding below, so converting this copy leaves the lookup's stored type alone.
  PARLY_TRY(head, load_quantized_linear("decoder.tok_embeddings"));
  // Only the head: the token embedding also feeds the array runtime's row lookup, which reads
  // the stored type.
  PARLY_TRY_VOID(in_session_type(*head, dtype, stream));
  PARLY_TRY(embedding, load_quantized_embedding());

  const auto& summary = config_.model_config;
  // A missing summary and a missing count both become 0 and fail on the next line, which is why
  // the summary can be dereferenced without a test afterwards.
  const std::uint64_t heads = summary && summary->n_heads ? *summary->n_heads : 0;
  if (heads == 0) return fail("native decoder requires model_config.n_heads");
  const std::uint64_t kv_heads = summary->n_kv_heads && *summary->n_kv_heads > 0 ? *summary->n_kv_heads : heads;
  // 0 leaves the head size to the first layer's query width.
  std::int64_t head_dim = summary->head_dim ? static_cast<std::int64_t>(*summary->head_dim) : 0;
  // Signed 64-bit copies keep the products with the head size below from overflowing 32 bits and
  // let them be compared with the signed weight widths.
  const auto n_heads = static_cast<std::int64_t>(heads);
  const auto n_kv_heads = static_cast<std::int64_t>(kv_heads);

  std::vector<RuntimeNativeDecoderLayerWeights> layers;
  std::int32_t hidden_dim = 0;
  std::int32_t ffn_dim = 0;
  for (std::uint64_t i = 0; i < layer_count; ++i) {
    const std::string p = fmt::format("decoder.layers.{}.", i);
    PARLY_TRY(attention_norm, load_array(p + "attention_norm.weight"));
    PARLY_TRY(ffn_norm, load_array(p + "ffn_norm.weight"));
    // This order gives m its indices: the width checks and the moves into the layer record below
    // rely on 0 to 3 being the attention matrices and 4 to 6 the feed-forward ones. Reordering the
    // names means changing both.
    static constexpr const char* kNames[7] = {"attention.wq",    "attention.wk",    "attention.wv",   "attention.wo",
                                              "feed_forward_w1", "feed_forward_w3", "feed_forward_w2"};
    std::vector<RuntimeQuantizedLinearWeight> m;  // wq, wk, wv, wo, w1, w3, w2
    for (const char* name : kNames) {
      PARLY_TRY(w, load_quantized_linear(p + name));
      PARLY_TRY_VOID(in_session_type(*w, dtype, stream));
      m.push_back(std::move(*w));
    }
    const std::vector<std::int32_t> norm_shape = attention_norm->shape();
    if (norm_shape.empty() || norm_shape.back() <= 0) {
      return fail("native decoder attention norm shape mismatch");
    }
    const std::int32_t h = norm_shape.back();
    // Copied out while m is intact, because the entries are moved into the record below and the
    // offsets still need these widths.
    const std::int32_t q = m[0].out_dim, k = m[1].out_dim, f = m[4].out_dim;
    // The plan and the session configuration each hold a single hidden and a single feed-forward
    // width, so a layer that differs from layer 0 cannot be represented and is refused by index.
    if (i == 0) {
      hidden_dim = h;
      ffn_dim = f;
    } else if (h != hidden_dim) {
      return fail(fmt::format("native decoder hidden dim mismatch at layer {}: got {}, expected {}", i, h, hidden_dim));
    } else if (f != ffn_dim) {
      return fail(fmt::format("native decoder ffn dim mismatch at layer {}: got {}, expected {}", i, f, ffn_dim));
    }
    // Runs at most once: a query width of 4096 with 32 heads sets 128, and that value then binds
    // the later layers, so one with a query width of 2048 fails the next check.
    if (head_dim == 0) head_dim = std::max<std::int64_t>(q / n_heads, 1);
    // Also catches a remainder lost in the division above, and requires K and V to have the same
    // width.
    if (q != n_heads * head_dim || k != n_kv_heads * head_dim || m[2].out_dim != n_kv_heads * head_dim) {
      return fail(fmt::format("native decoder attention projection shape mismatch at layer {}", i));
    }
    // The multiplier depends on the delay, so another delay needs another plan. It may be absent:
    // run_layer then uses its two-stage path, while native_decoder_fused_layers refuses the plan.
    PARLY_TRY(ada, decoder_ada_multiplier(i, h, delay_tokens, dtype, stream));
    // The last five values are scratch offsets, by the same layout run_layer computes. With h
    // 1024, q 2048, k 512 and f 3072 they are 1024, 1024, 3072, 3584 and 4096.
    layers.push_back(RuntimeNativeDecoderLayerWeights{std::move(m[0]), std::move(m[1]), std::move(m[2]),
                                                      std::move(m[3]), std::move(m[4]), std::move(m[5]),
                                                      std::move(m[6]), std::move(*ada), std::move(*attention_norm),
                                                      std::move(*ffn_norm), h, h, h + q, h + q + k, h + f});
  }
  // The norm check in the loop already keeps the hidden width above 0; the feed-forward width is
  // tested for that only here.
  if (hidden_dim <= 0 || ffn_dim <= 0) return fail("native decoder plan dimensions are invalid");
  // The fields are filled by position, so their order must follow the struct. The norm epsilon and
  // the fallback rope base equal those of the step that loads weights by name, which keeps both
  // paths on the same constants.
  return RuntimeNativeDecoderPlan{std::move(*head),
                                  std::move(*embedding),
                                  std::move(layers),
                                  layer_count,
                                  delay_tokens,
                                  std::move(*final_norm),
                                  static_cast<std::int32_t>(n_heads),
                                  static_cast<std::int32_t>(n_kv_heads),
                                  static_cast<std::int32_t>(head_dim),
                                  hidden_dim,
                                  ffn_dim,
                                  1e-5F,
                                  summary->rope_theta ? *summary->rope_theta : 1000000.0F,
                                  dtype};
}

// Derives the session's sizes from the final norm and three matrices of layer 0, without building
// a plan. Later layers are not looked at; their agreement is checked when the plan is built.
Result<parly_mlx::NativeDecoderSessionConfig> Model::native_decoder_session_config(std::uint64_t layer_count,
                                                                                   std::uint64_t max_tokens) const {
  if (layer_count == 0 || max_tokens == 0) {
    return fail("native decoder session config requires nonzero sizes");
  }
  // The session counts in 32 bits; a larger request is refused here rather than wrapped.
  constexpr auto kI32Max = static_cast<std::uint64_t>(INT32_MAX);
  if (layer_count > kI32Max || max_tokens > kI32Max) {
    return fail("native decoder session config exceeds i32 range");
  }
  PARLY_TRY(norm, load_array("decoder.norm.weight"));
  // The session's hidden width is the last dimension of the final norm. The empty test has to
  // precede back().
  const std::vector<std::int32_t> norm_shape = norm->shape();
  if (norm_shape.empty() || norm_shape.back() <= 0) {
    return fail("decoder.norm.weight shape is invalid");
  }
  PARLY_TRY(w1, load_quantized_linear("decoder.layers.0.feed_forward_w1"));
  PARLY_TRY(wq, load_quantized_linear("decoder.layers.0.attention.wq"));
  PARLY_TRY(wk, load_quantized_linear("decoder.layers.0.attention.wk"));
  const auto& summary = config_.model_config;
  const std::uint64_t heads = summary && summary->n_heads ? *summary->n_heads : 0;
  if (heads == 0) return fail("native decoder requires model_config.n_heads");
  const auto n_heads = static_cast<std::int64_t>(heads);
  const auto n_kv_heads =
      static_cast<std::int64_t>(summary->n_kv_heads && *summary->n_kv_heads > 0 ? *summary->n_kv_heads : heads);
  // A configured head size of 0 counts as missing, and the fallback is the one the plan uses, so
  // session and plan arrive at the same size.
  const std::int64_t head_dim = summary->head_dim && *summary->head_dim > 0
                                    ? static_cast<std::int64_t>(*summary->head_dim)
                                    : std::max<std::int64_t>(wq->out_dim / n_heads, 1);
  // The cache is laid out from these counts, so they must reproduce the real projection widths.
  // The message carries all five numbers, since either the weights or the configuration may be the
  // wrong side.
  if (wq->out_dim != n_heads * head_dim || wk->out_dim != n_kv_heads * head_dim) {
    return fail(
        fmt::format("native decoder attention dims mismatch: wq={}, wk={}, n_heads={}, n_kv_heads={}, "
                    "head_dim={}",
                    wq->out_dim, wk->out_dim, n_heads, n_kv_heads, head_dim));
  }
  // Filled by position. The element type comes from the engine switch here, whereas the warm-up
  // session takes it from its plan.
  return parly_mlx::NativeDecoderSessionConfig{
      static_cast<std::int32_t>(layer_count),
      static_cast<std::int32_t>(n_heads),
      static_cast<std::int32_t>(n_kv_heads),
      static_cast<std::int32_t>(head_dim),
      norm_shape.back(),
      w1->out_dim,
      static_cast<std::int32_t>(max_tokens),
      static_cast<std::uint8_t>(switches::engine_switches().native_decoder_session_dtype())};
}

}  // namespace voxparly
