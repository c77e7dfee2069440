// The native decoder's per-token building blocks: the plan's layers as descriptions for the fused
// calls, one layer run with weights loaded by name, the next token from a loaded hidden state with
// the plan's bound weights, and the warm-up token that runs once after loading.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/native_greedy_rules.h"
#include "tensor/voxparly/model.h"

namespace voxparly {

using decoder_support::fail;
using parly_mlx::NativeDecoderLayerDescription;
using parly_mlx::NativeDecoderSession;
using parly_mlx::QuantizedMatrix;

namespace {

// Passed with the rope base in every layer call here, warm-up included, so all paths rotate
// positions alike; changing it for one path alone would make their tokens differ.
constexpr float kRopeScale = 1.0F;
constexpr const char* kQ4Weights = "native q4 decoder requires affine 4-bit weights";

// Attention scores are multiplied by this factor, 1 / sqrt(head_dim): a head size of 64 gives 1 /
// 8 = 0.125. The head size must be above 0.
float attention_scale(std::int32_t head_dim) {
  return 1.0F / std::sqrt(static_cast<float>(head_dim));
}

// The 4-bit matrix of a weight, or none for the MXFP8 form.
const QuantizedMatrix* q4(const RuntimeQuantizedLinearWeight& w) {
  // The kind decides first and get_if then returns null instead of throwing if the variant holds
  // another form, so callers need a single null test. The pointer borrows from w and is valid only
  // while w lives and keeps its matrix.
  if (w.kind() != QuantizedWeightKind::Q4Affine) return nullptr;
  return std::get_if<QuantizedMatrix>(&w.matrix);
}

// Head counts and head size from the configuration and the query width (as the session
// configuration derives them).
struct HeadDims {
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
};

// The head count must be configured; the other two values have fallbacks. With q_dim 4096, 32
// heads and no head size, the size becomes 4096 / 32 = 128. The division drops a remainder, so the
// caller must still compare heads * head_dim with the real width: 4100 also gives 128, but 32 *
// 128 = 4096 exposes it.
Result<HeadDims> head_dims(const std::optional<ModelConfigSummary>& summary, std::int32_t q_dim) {
  const std::uint64_t heads = summary && summary->n_heads ? *summary->n_heads : 0;
  // Zero is refused before the count is used as a divisor below, and the upper bound keeps the
  // later casts to 32 bits from changing it.
  if (heads == 0 || heads > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("native decoder requires model_config.n_heads");
  }
  // A nonzero head count means the summary is present, so it can be dereferenced from here on. A
  // missing or zero key/value count means one key/value head per query head.
  const std::uint64_t kv = summary->n_kv_heads && *summary->n_kv_heads > 0 ? *summary->n_kv_heads : heads;
  // The lower bound of 1 covers a query width below the head count: 8 / 32 is 0 and becomes 1,
  // which the caller's width comparison then rejects.
  const std::int64_t head_dim = summary->head_dim && *summary->head_dim > 0
                                    ? static_cast<std::int64_t>(*summary->head_dim)
                                    : std::max<std::int64_t>(q_dim / static_cast<std::int64_t>(heads), 1);
  if (kv > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
      head_dim > std::numeric_limits<std::int32_t>::max()) {
    return fail("native decoder attention projection shape mismatch");
  }
  return HeadDims{static_cast<std::int32_t>(heads), static_cast<std::int32_t>(kv), static_cast<std::int32_t>(head_dim)};
}

// Compares the widths a session call reports with those of the weights. It runs after the call, so
// a mismatch stops the decode but does not undo what the layer already wrote.
Result<void> check_rows(const NativeDecoderSession::QkvRows& rows, std::int32_t q, std::int32_t k, std::int32_t v) {
  if (rows.q != q || rows.k != k || rows.v != v) {
    return fail("native decoder QKV projection mismatch");
  }
  return {};
}

// The arrays of one layer as the layer calls take them, all borrowed.
struct LayerOperands {
  const Array& attention_norm;
  const Array& ffn_norm;
  // Null selects the two-stage path in run_layer; any other value selects the single fused call.
  const Array* ada_multiplier;
  const RuntimeQuantizedLinearWeight& wq;
  const RuntimeQuantizedLinearWeight& wk;
  const RuntimeQuantizedLinearWeight& wv;
  const RuntimeQuantizedLinearWeight& wo;
  const RuntimeQuantizedLinearWeight& w1;
  const RuntimeQuantizedLinearWeight& w3;
  const RuntimeQuantizedLinearWeight& w2;
  std::int32_t hidden_dim;
};

// Where one layer runs in the session and with which constants.
struct LayerRun {
  std::int32_t layer = 0;
  // Slot 0 holds the freshly loaded hidden state and slot 1 the output of the previous layer.
  std::int32_t input_slot = 0;
  std::int32_t seq_len = 0;
  // Kept apart from rope_offset because the cache row and the rotary position need not be equal:
  // the step with weights loaded by name passes one position for both, while the plan path takes
  // two values from its caller.
  std::int32_t write_idx = 0;
  std::int32_t rope_offset = 0;
  HeadDims heads;
  float eps = 1e-5F;
  float rope_base = 1000000.0F;
};

// One decoder layer from input_slot into slot 1: the whole fused layer when the layer has a
// time-conditioning multiplier, else the attention stage and the feed-forward stage in turn.
Result<void> run_layer(NativeDecoderSession& session, const LayerOperands& w, const LayerRun& r, const Stream& stream) {
  // Scratch offsets count elements. The normed row takes the first h, then Q, K and V follow one
  // another: with h 1280, Q width 4096 and K width 1024 they start at 1280, 5376 and 6400. The
  // feed-forward rows start again at h, over the attention rows, which are no longer needed by
  // then; a w1 width of 3072 puts the second one at 4352.
  const std::int32_t h = w.hidden_dim;
  const std::int32_t q_offset = h;
  const std::int32_t k_offset = h + w.wq.out_dim;
  const std::int32_t v_offset = h + w.wq.out_dim + w.wk.out_dim;
  const std::int32_t up_offset = h + w.w1.out_dim;
  const float scale = attention_scale(r.heads.head_dim);
  if (w.ada_multiplier != nullptr) {
    // All seven matrices are resolved before the session is called, so on this branch a weight of
    // another form fails without touching the session.
    const QuantizedMatrix *wq = q4(w.wq), *wk = q4(w.wk), *wv = q4(w.wv), *wo = q4(w.wo), *w1 = q4(w.w1),
                          *w3 = q4(w.w3), *w2 = q4(w.w2);
    if (!wq || !wk || !wv || !wo || !w1 || !w3 || !w2) return fail(kQ4Weights);
    DECODER_TRY(rows, session.layer_fused_to_hidden(w.attention_norm, w.ffn_norm, *w.ada_multiplier, r.input_slot, 1,
                                                    r.eps, 0, *wq, q_offset, *wk, k_offset, *wv, v_offset, *wo, 0, *w1,
                                                    *w3, *w2, h, up_offset, h, 0, r.layer, r.seq_len, r.write_idx,
                                                    r.heads.n_heads, r.heads.n_kv_heads, r.heads.head_dim,
                                                    r.rope_offset, r.rope_base, kRopeScale, scale, stream));
    return check_rows(rows, w.wq.out_dim, w.wk.out_dim, w.wv.out_dim);
  }
  const QuantizedMatrix *wq = q4(w.wq), *wk = q4(w.wk), *wv = q4(w.wv), *wo = q4(w.wo);
  if (!wq || !wk || !wv || !wo) return fail(kQ4Weights);
  // The attention stage leaves its result in slot 1, whatever the input slot was, and the
  // feed-forward stage below continues from there.
  DECODER_TRY(rows, session.attention_layer_fused_to_hidden(
                        w.attention_norm, r.input_slot, 0, *wq, *wk, *wv, *wo, r.eps, r.rope_base, kRopeScale, scale,
                        q_offset, k_offset, v_offset, 0, r.layer, r.seq_len, r.write_idx, r.heads.n_heads,
                        r.heads.n_kv_heads, r.heads.head_dim, r.rope_offset, 1, stream));
  // The norm reads slot 1, so it has to follow the attention stage. It returns the length it wrote
  // at scratch offset 0, and the copy below takes exactly that range as the array the feed-forward
  // call needs.
  DECODER_TRY(normed, session.rms_norm_hidden_to_scratch(w.ffn_norm, 1, 0, stream, r.eps));
  DECODER_TRY(x, session.copy_scratch(0, normed, stream));
  const QuantizedMatrix *w1 = q4(w.w1), *w3 = q4(w.w3), *w2 = q4(w.w2);
  if (!w1 || !w3 || !w2) return fail(kQ4Weights);
  DECODER_CHECK(session.ffn_gate_up_down_residual_to_hidden(x, *w1, *w3, *w2, h, up_offset, h, 0, 1, 1, stream));
  return check_rows(rows, w.wq.out_dim, w.wk.out_dim, w.wv.out_dim);
}

}  // namespace

// The descriptions hold pointers into the given layers, so those must outlive the result and stay
// where they are. Unlike run_layer there is no two-stage fallback: one layer without a multiplier,
// or with a matrix that is not 4-bit, fails the whole list.
Result<std::vector<NativeDecoderLayerDescription>> Model::native_decoder_fused_layers(
    std::span<const RuntimeNativeDecoderLayerWeights> layers) {
  std::vector<NativeDecoderLayerDescription> out;
  out.reserve(layers.size());
  for (const RuntimeNativeDecoderLayerWeights& l : layers) {
    if (!l.ada_multiplier) return fail("native fused token requires decoder ada multiplier");
    const QuantizedMatrix *wq = q4(l.wq), *wk = q4(l.wk), *wv = q4(l.wv), *wo = q4(l.wo), *w1 = q4(l.w1),
                          *w3 = q4(l.w3), *w2 = q4(l.w2);
    if (!wq || !wk || !wv || !wo || !w1 || !w3 || !w2) return fail(kQ4Weights);
    out.push_back(NativeDecoderLayerDescription{&l.attention_norm, &l.ffn_norm, &*l.ada_multiplier, wq, wk, wv, wo, w1,
                                                w3, w2, l.q_offset, l.k_offset, l.v_offset, 0, l.hidden_offset,
                                                l.up_offset, l.hidden_offset, 0});
  }
  return out;
}

// Pushes one zero row through the same kind of fused call a real decode makes, in a session of its
// own, and discards the token. Only the work of running it matters, so the input values are
// irrelevant.
Result<void> Model::prewarm_native_decoder_plan(std::optional<std::uint64_t> window_override,
                                                const RuntimeNativeDecoderPlan& plan, const Stream& stream) const {
  // A window of 0 becomes 1, because the warm-up token itself needs a position.
  const std::uint64_t max_tokens =
      window_override ? std::max<std::uint64_t>(*window_override, 1) : native_rules::kPrewarmContextTokens;
  if (plan.n_layers > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
      max_tokens > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("native decoder session config exceeds i32 range");
  }
  // The element type comes from the plan, not from the engine switch, since the plan's scales and
  // biases were already converted to it.
  const parly_mlx::NativeDecoderSessionConfig config{
      static_cast<std::int32_t>(plan.n_layers),
      plan.n_heads,
      plan.n_kv_heads,
      plan.head_dim,
      plan.hidden_dim,
      plan.ffn_dim,
      static_cast<std::int32_t>(max_tokens),
      static_cast<std::uint8_t>(plan.dtype == DType::Float32 ? switches::kSessionDtypeFloat32
                                                             : switches::kSessionDtypeFloat16)};
  // The session, the zero row and the records are locals: nothing stays behind on any path.
  DECODER_TRY(session, NativeDecoderSession::create(config, stream));
  if (plan.hidden_dim < 0) return std::unexpected(Error(parly_mlx::MlxError{-1, "Array::zeros shape"}));
  const std::int32_t shape[] = {1, plan.hidden_dim};
  DECODER_TRY(zero, Array::zeros(shape, plan.dtype, stream));
  DECODER_CHECK(session.load_hidden(zero, 0, stream));
  // The records point into plan.layers, which the caller keeps alive for the whole call.
  DECODER_TRY(records, native_decoder_fused_layers(plan.layers));
  const QuantizedMatrix* head = q4(plan.head);
  if (head == nullptr) return fail(kQ4Weights);
  DECODER_TRY(token, session.fused_token_from_loaded_hidden(
                         0, 1, records, 1, 0, plan.n_heads, plan.n_kv_heads, plan.head_dim, 0, plan.rope_base,
                         kRopeScale, attention_scale(plan.head_dim), plan.eps, plan.final_norm, *head, stream));
  (void)token;
  // Waits until the stream has finished, so the warm-up cost and any failure it reports fall here
  // and not on the first real token.
  DECODER_CHECK(stream.synchronize());
  return {};
}

// Requests every weight of the layer by name on each call and lends them to run_layer as locals.
// The caller runs the layers in order, giving slot 0 for the first and slot 1 after it. One
// position serves as cache row and rotary offset, so this path cannot wrap.
Result<void> Model::native_decoder_layer_step_scaffold(NativeDecoderSession& session, std::uint64_t layer,
                                                       std::int32_t input_slot, std::int32_t position,
                                                       std::int32_t seq_len, std::uint64_t delay_tokens,
                                                       const Stream& stream) const {
  const std::string p = fmt::format("decoder.layers.{}.", layer);
  DECODER_TRY(attention_norm, load_array(p + "attention_norm.weight"));
  DECODER_TRY(wq, load_quantized_linear(p + "attention.wq"));
  DECODER_TRY(wk, load_quantized_linear(p + "attention.wk"));
  DECODER_TRY(wv, load_quantized_linear(p + "attention.wv"));
  DECODER_TRY(wo, load_quantized_linear(p + "attention.wo"));
  DECODER_TRY(ffn_norm, load_array(p + "ffn_norm.weight"));
  DECODER_TRY(w1, load_quantized_linear(p + "feed_forward_w1"));
  DECODER_TRY(w3, load_quantized_linear(p + "feed_forward_w3"));
  DECODER_TRY(w2, load_quantized_linear(p + "feed_forward_w2"));

  // The last dimension of the norm weight defines the hidden width. An empty shape must be
  // excluded first, since back() on an empty vector is undefined.
  const std::vector<std::int32_t> norm_shape = attention_norm.shape();
  if (norm_shape.empty() || norm_shape.back() <= 0) {
    return fail("native decoder attention norm shape mismatch");
  }
  const std::int32_t h = norm_shape.back();
  DECODER_TRY(heads, head_dims(config_.model_config, wq.out_dim));
  // The products are formed in 64 bits: 65536 heads of size 65536 would overflow 32 bits. Equality
  // also rejects a query width that does not divide evenly among the heads. K and V must be
  // equally wide.
  if (static_cast<std::int64_t>(wq.out_dim) != static_cast<std::int64_t>(heads.n_heads) * heads.head_dim ||
      static_cast<std::int64_t>(wk.out_dim) != static_cast<std::int64_t>(heads.n_kv_heads) * heads.head_dim ||
      wv.out_dim != wk.out_dim) {
    return fail("native decoder attention projection shape mismatch");
  }
  // Must come before the layer index is narrowed to 32 bits for LayerRun.
  if (layer > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("native decoder attention projection shape mismatch");
  }
  // Requested in the session's element type. A layer may have no multiplier; the null pointer then
  // sends run_layer down the two-stage path.
  DECODER_TRY(ada, decoder_ada_multiplier(layer, h, delay_tokens, session.dtype(), stream));
  const LayerOperands operands{attention_norm, ffn_norm, ada ? &*ada : nullptr, wq, wk, wv, wo, w1, w3, w2, h};
  const LayerRun run{
      static_cast<std::int32_t>(layer),
      input_slot,
      seq_len,
      position,
      position,
      heads,
      1e-5F,
      config_.model_config && config_.model_config->rope_theta ? *config_.model_config->rope_theta : 1000000.0F};
  return run_layer(session, operands, run, stream);
}

// The caller must have loaded the hidden state into slot 0. The layers then run in plan order with
// the plan's bound weights, and the last one's output is normed and turned into a token. An error
// in one layer returns at once and the later layers do not run.
Result<NativeDecoderSession::TokenChoice> Model::native_decoder_prebound_token_from_loaded_hidden(
    NativeDecoderSession& session, const RuntimeNativeDecoderPlan& plan, std::int32_t write_idx, std::int32_t seq_len,
    std::int32_t rope_offset, const Stream& stream) {
  const HeadDims heads{plan.n_heads, plan.n_kv_heads, plan.head_dim};
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    const RuntimeNativeDecoderLayerWeights& l = plan.layers[i];
    const LayerOperands operands{l.attention_norm,
                                 l.ffn_norm,
                                 l.ada_multiplier ? &*l.ada_multiplier : nullptr,
                                 l.wq,
                                 l.wk,
                                 l.wv,
                                 l.wo,
                                 l.w1,
                                 l.w3,
                                 l.w2,
                                 plan.hidden_dim};
    // Only the first layer reads slot 0. Three layers run as 0 to 1, 1 to 1 and 1 to 1, so the
    // result is in slot 1 for any layer count.
    const LayerRun run{
        static_cast<std::int32_t>(i), i == 0 ? 0 : 1, seq_len, write_idx, rope_offset, heads, plan.eps, plan.rope_base};
    DECODER_CHECK(run_layer(session, operands, run, stream));
  }
  const QuantizedMatrix* head = q4(plan.head);
  if (head == nullptr) return fail(kQ4Weights);
  // Reads slot 1, where the last layer left its output, and overwrites the start of the scratch.
  // The returned length tells the argmax below how much of it to read.
  DECODER_TRY(normed, session.rms_norm_hidden_to_scratch(plan.final_norm, 1, 0, stream, plan.eps));
  // Greedy choice: the head scores the normed row and the highest score wins, with no sampling.
  DECODER_TRY(choice, session.q4_argmax_scratch(*head, normed, 0, stream));
  return choice;
}

}  // namespace voxparly
