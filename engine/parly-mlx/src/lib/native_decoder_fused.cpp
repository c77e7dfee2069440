// Whole decoder layers and whole tokens of NativeDecoderSession: check what the shim cannot know
// (element counts, bit widths, widths implied by scales) and what it would refuse through the
// process-wide error handler (slots, scratch ranges, group divisibility), convert every operand
// to the session's type and layout, schedule their evaluation and make one shim call.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mlx/c/parly/decoder_fused.h"
#include "native_decoder_session.h"
#include "native_operands.h"

namespace parly_mlx {
namespace {

using namespace native_operands;

// Pairs each scratch offset with the width of the vector kept there: the matrix's own rows for q,
// k and v, hidden_dim for wo and down, ffn_dim for gate, up and act. The normalised input's offset
// is not among them; layer_fused_to_hidden tests norm_offset itself.
bool offsets_fit(const NativeDecoderSessionConfig& c, const LayerShapes& s, int32_t q_offset, int32_t k_offset,
                 int32_t v_offset, int32_t wo_offset, int32_t gate_offset, int32_t up_offset, int32_t act_offset,
                 int32_t down_offset) {
  return in_scratch(c, q_offset, s.q.rows) && in_scratch(c, k_offset, s.k.rows) && in_scratch(c, v_offset, s.v.rows) &&
         in_scratch(c, wo_offset, c.hidden_dim) && in_scratch(c, gate_offset, c.ffn_dim) &&
         in_scratch(c, up_offset, c.ffn_dim) && in_scratch(c, act_offset, c.ffn_dim) &&
         in_scratch(c, down_offset, c.hidden_dim);
}

// The check texts of the two token methods and the shim call each makes.
struct TokenTexts {
  LayerTexts layer;
  // Reported with the shim's status when the call fails, so it must name the function that
  // fused_token_call picks for the same entry point.
  std::string_view call;
};
// These are literals because MlxError keeps only a view of its context, which must outlive the
// error. The six layer texts are filled in by position.
constexpr TokenTexts kLoadedTexts{{"session fused loaded token params", "session fused loaded token q4 params",
                                   "session fused loaded token q4 scales shape", "session fused loaded token q4 in_dim",
                                   "session fused loaded token shape", "session fused loaded token range"},
                                  "mlx_parly_decoder_session_fused_loaded_token"};
constexpr TokenTexts kHiddenTexts{
    {"session fused token params", "session fused token q4 params", "session fused token q4 scales shape",
     "session fused token q4 in_dim", "session fused token shape", "session fused token range"},
    "mlx_parly_decoder_session_fused_token"};

}  // namespace

// Runs one decoder layer from input_slot to output_slot. Plain figures are checked first, then the
// shapes derived from the matrices, then ranges that depend on those shapes; only after that are
// operands converted and the shim called. When several checks would fail, this order decides which
// text the caller sees.
MlxResult<NativeDecoderSession::QkvRows> NativeDecoderSession::layer_fused_to_hidden(
    const Array& attention_norm, const Array& ffn_norm, const Array& ada_multiplier, int32_t input_slot,
    int32_t output_slot, float eps, int32_t norm_offset, const QuantizedMatrix& wq, int32_t q_offset,
    const QuantizedMatrix& wk, int32_t k_offset, const QuantizedMatrix& wv, int32_t v_offset, const QuantizedMatrix& wo,
    int32_t wo_offset, const QuantizedMatrix& gate, const QuantizedMatrix& up, const QuantizedMatrix& down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t layer, int32_t seq_len,
    int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  for (const Array* v : {&attention_norm, &ffn_norm, &ada_multiplier}) {
    if (!has_elements(*v, c.hidden_dim)) return check("session layer fused vector shape");
  }
  const QuantizedMatrix* const matrices[7] = {&wq, &wk, &wv, &wo, &gate, &up, &down};
  for (const QuantizedMatrix* m : matrices) {
    if (m->bits != 4) return check("session layer fused params");
  }
  // The shim takes a single group size for q, k and v, so those three must agree, while wo, gate,
  // up and down each carry their own. Writing !(rope_base > 0) also refuses NaN, which rope_base
  // <= 0 would let through. Requiring positive group sizes here keeps the remainders taken further
  // down from dividing by zero.
  if (wq.group_size < 1 || wk.group_size != wq.group_size || wv.group_size != wq.group_size || wo.group_size < 1 ||
      gate.group_size < 1 || up.group_size < 1 || !(rope_base > 0.0f) || head_dim % 2 != 0 || write_idx < 0 ||
      seq_len < 1 || layer < 0 || down.group_size < 1 || n_heads != c.n_heads || n_kv_heads != c.n_kv_heads ||
      head_dim != c.head_dim || layer >= c.n_layers || seq_len > c.max_tokens || write_idx >= c.max_tokens) {
    return check("session layer fused params");
  }
  for (const QuantizedMatrix* m : matrices) {
    if (!two_dimensional(*m)) return check("session layer fused scales shape");
  }
  // Entry i names matrices[i], and s below uses the same order: 0 q, 1 k, 2 v, 3 wo, 4 gate, 5 up,
  // 6 down. A change to one order must be made in all three and in the index tests that follow.
  constexpr std::string_view kInDim[7] = {"session layer fused q in_dim",    "session layer fused k in_dim",
                                          "session layer fused v in_dim",    "session layer fused wo in_dim",
                                          "session layer fused gate in_dim", "session layer fused up in_dim",
                                          "session layer fused down in_dim"};
  MatrixShape s[7];
  for (int i = 0; i < 7; ++i) {
    // For the first three, wq's group size equals the matrix's own, as checked above.
    s[i] = shape_of(*matrices[i], i < 3 ? wq.group_size : matrices[i]->group_size);
    if (!in_fits(s[i])) return check(kInDim[i]);
  }
  const int64_t h = c.hidden_dim;
  // Follows the widths through the layer: q, k and v read hidden_dim, wo turns q's rows back into
  // hidden_dim, gate and up widen to ffn_dim, and down returns to hidden_dim. With 8 heads, 2
  // key-value heads and head_dim 64, q must have 512 rows, k and v 128 each, and wo an input width
  // of 512. The products are widened to 64 bits before multiplying, so they cannot overflow.
  if (s[0].rows != static_cast<int64_t>(n_heads) * head_dim ||
      s[1].rows != static_cast<int64_t>(n_kv_heads) * head_dim ||
      s[2].rows != static_cast<int64_t>(n_kv_heads) * head_dim || s[0].in != h || s[1].in != h || s[2].in != h ||
      s[4].in != h || s[5].in != h || s[3].in != s[0].rows || s[3].rows != h || s[4].rows != c.ffn_dim ||
      s[5].rows != s[4].rows || s[6].in != s[4].rows || s[6].rows != h) {
    return check("session layer fused shape");
  }
  // What the shim would refuse through the process-wide error handler (slots, scratch regions,
  // group divisibility) is foreseeable here, so it is refused as a value.
  const LayerShapes shapes{s[0], s[1], s[2], s[3], s[4], s[5], s[6]};
  // Each group size must divide the input width of its matrix: hidden_dim for q, k, v, gate and
  // up, q's rows for wo, ffn_dim for down. For example, a width of 1280 with groups of 64 passes,
  // while 1000 leaves a remainder of 40 and is refused. Testing wq covers k and v, which share its
  // group size.
  if (!slot_ok(input_slot) || !slot_ok(output_slot) || h % wq.group_size != 0 || s[0].rows % wo.group_size != 0 ||
      h % gate.group_size != 0 || h % up.group_size != 0 || c.ffn_dim % down.group_size != 0 ||
      !in_scratch(c, norm_offset, c.hidden_dim) ||
      !offsets_fit(c, shapes, q_offset, k_offset, v_offset, wo_offset, gate_offset, up_offset, act_offset,
                   down_offset)) {
    return check("session layer fused range");
  }
  // Filled by position with pointers to the caller's operands, followed by the offsets.
  // Neighbouring entries share a type, so two swapped ones would still compile.
  const NativeDecoderLayerDescription layer_parts{
      &attention_norm, &ffn_norm, &ada_multiplier, &wq,        &wk,      &wv,      &wo,
      &gate,           &up,       &down,           q_offset,   k_offset, v_offset, wo_offset,
      gate_offset,     up_offset, act_offset,      down_offset};
  // Handed to layer_records to hold the converted operands. It must stay in scope until the shim
  // call returns, because the records pass raw handles that do not own their arrays.
  std::vector<LayerOperands> converted;
  // A single layer goes in as a span of length one, so it takes the same conversion path as the
  // whole-token methods.
  auto records = layer_records(std::span(&layer_parts, 1), std::span(&shapes, 1), dtype(), stream, converted);
  if (!records) return std::unexpected(records.error());
  const mlx_parly_decoder_fused_layer& r = records->front();
  const int status = mlx_parly_decoder_session_layer_fused(
      session_, r.attention_norm, r.ffn_norm, r.ada_multiplier, input_slot, output_slot, eps, norm_offset, r.wq,
      r.q_scales, r.q_biases, r.q_out_dim, q_offset, r.wk, r.k_scales, r.k_biases, r.k_out_dim, k_offset, r.wv,
      r.v_scales, r.v_biases, r.v_out_dim, v_offset, r.qkv_group_size, r.wo, r.wo_scales, r.wo_biases, r.wo_group_size,
      wo_offset, r.w_gate, r.gate_scales, r.gate_biases, r.w_up, r.up_scales, r.up_biases, r.w_down, r.down_scales,
      r.down_biases, r.gate_group_size, r.up_group_size, r.down_group_size, gate_offset, up_offset, act_offset,
      down_offset, layer, seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale,
      attn_scale, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_layer_fused"});
  }
  // These are the output widths the shim was given for q, k and v.
  return QkvRows{r.q_out_dim, r.k_out_dim, r.v_out_dim};
}

namespace {

// The body of both token methods; `hidden` is loaded into input_slot first when given.
MlxResult<NativeDecoderSession::TokenChoice> fused_token_call(
    NativeDecoderSession& session, const TokenTexts& texts, const Array* hidden, int32_t input_slot,
    int32_t output_slot, std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len, int32_t write_idx,
    int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base, float rope_scale,
    float attn_scale, float eps, const Array& final_norm, const QuantizedMatrix& head, const Stream& stream) {
  // Works in three stages: check everything, convert and queue the operands, then make one shim
  // call that runs all layers, the final norm and the head, and fills in the chosen token. The
  // config and element type come from the session, so the caller's figures are held against what
  // the session was built with.
  const NativeDecoderSessionConfig& c = session.config();
  const DType dtype = session.dtype();
  // Slots are compared unsigned, so a negative slot counts as above 1.
  if (static_cast<uint32_t>(input_slot) > 1 || static_cast<uint32_t>(output_slot) > 1 ||
      layers.size() != static_cast<std::size_t>(std::max(c.n_layers, 0)) || write_idx < 0 ||
      write_idx >= c.max_tokens || seq_len < 1 || seq_len > c.max_tokens || n_heads != c.n_heads ||
      n_kv_heads != c.n_kv_heads || head_dim != c.head_dim || head.bits != 4 || !(rope_base > 0.0f) ||
      head.group_size < 1) {
    // One description is needed per configured layer. Clamping n_layers at 0 before the cast makes
    // -1 compare as no layers rather than as a huge unsigned count.
    return check(texts.layer.params);
  }
  // Everything that needs no conversion is checked for every layer before anything runs.
  std::vector<LayerShapes> shapes(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Besides finding a fault, layer_fault fills shapes[i], which layer_records needs later. A
    // fault in the last layer is therefore found before the first layer's operands are converted.
    if (auto fault = layer_fault(c, layers[i], texts.layer, shapes[i])) return check(*fault);
  }
  if (!two_dimensional(head)) return check(texts.layer.q4_scales_shape);
  const MatrixShape head_shape = shape_of(head, head.group_size);
  if (!in_fits(head_shape)) return check(texts.layer.q4_in_dim);
  // The final batch normalises into the scratch and reads hidden_dim columns of the head.
  if (head_shape.in != c.hidden_dim || head_shape.rows < 1 || !has_elements(final_norm, c.hidden_dim) ||
      (hidden != nullptr && !has_elements(*hidden, c.hidden_dim))) {
    return check(texts.layer.shape);
  }

  // Stays empty when the hidden state is already loaded; whether it holds a value later selects
  // the shim function.
  std::optional<Array> hidden_operand;
  if (hidden != nullptr) {
    auto h = native_operand(*hidden, dtype, stream);
    if (!h) return std::unexpected(h.error());
    // Returns once the work is queued, so this conversion can proceed while the layers' operands
    // are being prepared.
    if (auto queued = Array::async_eval_many({std::cref(*h)}); !queued) {
      return std::unexpected(queued.error());
    }
    // Moved out of the block because h ends with it, while the shim call still needs the handle.
    hidden_operand.emplace(std::move(*h));
  }
  std::vector<LayerOperands> converted;
  auto records = layer_records(layers, shapes, dtype, stream, converted);
  if (!records) return std::unexpected(records.error());
  auto norm = native_operand(final_norm, dtype, stream);
  if (!norm) return std::unexpected(norm.error());
  auto head_ops = operands(head, dtype, stream);
  if (!head_ops) return std::unexpected(head_ops.error());
  // The norm and the three parts of the head are queued together, in one evaluation.
  if (auto queued = Array::async_eval_many(
          {std::cref(*norm), std::cref(head_ops->w), std::cref(head_ops->scales), std::cref(head_ops->biases)});
      !queued) {
    return std::unexpected(queued.error());
  }
  NativeDecoderSession::TokenChoice choice;
  // The layer count was held to the config's int32_t n_layers, and the head's input width to
  // hidden_dim, so neither cast loses anything.
  const auto n_layers = static_cast<int32_t>(records->size());
  const int32_t in_dim = static_cast<int32_t>(head_shape.in);
  const int32_t vocab = static_cast<int32_t>(head_shape.rows);
  // The two calls differ only in the hidden array, which the first one takes ahead of the slots.
  // An argument added to one usually has to be added to the other at the same place.
  const int status =
      hidden_operand
          ? mlx_parly_decoder_session_fused_token(
                &choice.token_id, &choice.logit, session.raw(), hidden_operand->raw(), input_slot, output_slot,
                records->data(), n_layers, seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base,
                rope_scale, attn_scale, norm->raw(), head_ops->w.raw(), head_ops->scales.raw(), head_ops->biases.raw(),
                in_dim, vocab, head.group_size, eps, stream.raw())
          : mlx_parly_decoder_session_fused_loaded_token(
                &choice.token_id, &choice.logit, session.raw(), input_slot, output_slot, records->data(), n_layers,
                seq_len, write_idx, n_heads, n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale,
                norm->raw(), head_ops->w.raw(), head_ops->scales.raw(), head_ops->biases.raw(), in_dim, vocab,
                head.group_size, eps, stream.raw());
  // A non-zero status discards choice, so a caller never sees a token from a failed call.
  if (status != 0) return std::unexpected(MlxError{status, texts.call});
  return choice;
}

}  // namespace

// Passing a null hidden state means that input_slot must already hold the token's hidden state
// when this is called.
MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::fused_token_from_loaded_hidden(
    int32_t input_slot, int32_t output_slot, std::span<const NativeDecoderLayerDescription> layers, int32_t seq_len,
    int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset, float rope_base,
    float rope_scale, float attn_scale, float eps, const Array& final_norm, const QuantizedMatrix& head,
    const Stream& stream) {
  return fused_token_call(*this, kLoadedTexts, nullptr, input_slot, output_slot, layers, seq_len, write_idx, n_heads,
                          n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale, eps, final_norm, head,
                          stream);
}

// Takes the hidden state as an array of hidden_dim elements, so input_slot needs no loading
// beforehand. Its failed checks carry their own texts, which tells the two entry points apart in
// an error.
MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::fused_token_from_hidden(
    const Array& hidden, int32_t input_slot, int32_t output_slot, std::span<const NativeDecoderLayerDescription> layers,
    int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t rope_offset,
    float rope_base, float rope_scale, float attn_scale, float eps, const Array& final_norm,
    const QuantizedMatrix& head, const Stream& stream) {
  return fused_token_call(*this, kHiddenTexts, &hidden, input_slot, output_slot, layers, seq_len, write_idx, n_heads,
                          n_kv_heads, head_dim, rope_offset, rope_base, rope_scale, attn_scale, eps, final_norm, head,
                          stream);
}

}  // namespace parly_mlx
