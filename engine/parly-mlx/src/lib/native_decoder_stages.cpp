// The decoder layer stages of NativeDecoderSession: each method checks what the shim cannot know
// (element counts, bit widths, the widths implied by scales), converts its operands to the
// session's type and layout, schedules their evaluation together and makes one shim call.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "mlx/c/parly/decoder_argmax.h"
#include "mlx/c/parly/decoder_stages.h"
#include "native_decoder_session.h"
#include "native_operands.h"

namespace parly_mlx {
namespace {

using namespace native_operands;

// Drives the parts of a decoder step (norm, attention, feed-forward and token choice) over the
// hidden slots and scratch region that the session owns. A stage first checks shapes and
// parameters on the host, then converts its arrays, queues them as one batch and hands raw handles
// to the shim. The converted arrays are locals that must outlive that call, because the handles
// are borrowed from them. Stages pass data on through slots and scratch offsets named by the
// caller, so a stage has to run after the one that fills its input. Refusals and nonzero shim
// statuses both come back as MlxError values.
void add_refs(std::vector<std::reference_wrapper<const Array>>& refs, const Operands& o) {
  refs.push_back(std::cref(o.w));
  refs.push_back(std::cref(o.scales));
  refs.push_back(std::cref(o.biases));
}

// The vector holds references, not arrays, so the containers that own the operands must not grow
// or move between collecting the references and this call. Evaluation is started here without
// waiting for it to finish.
MlxResult<void> schedule(const std::vector<std::reference_wrapper<const Array>>& refs) {
  return Array::async_eval_many(ArrayRefs(refs.data(), refs.size()));
}

}  // namespace

// Normalises the hidden vector in the given slot into scratch at norm_offset. The weight may have
// any shape as long as it holds hidden_dim elements. The returned width is what
// logits_argmax_scaffold passes on as the input width of the head.
MlxResult<int32_t> NativeDecoderSession::rms_norm_hidden_to_scratch(const Array& weight, int32_t slot,
                                                                    int32_t norm_offset, const Stream& stream,
                                                                    float eps) {
  // A negative dimension or an oversized product gives no count, so the optional is tested before
  // it is read.
  const auto count = element_count(weight.shape());
  if (!count || *count != config_.hidden_dim) return check("session hidden rms_norm weight shape");
  // The shim would refuse these through the process-wide error handler; they are foreseeable.
  if (!slot_ok(slot) || !in_scratch(config_, norm_offset, config_.hidden_dim)) {
    return check("session hidden rms_norm range");
  }
  // The converted weight stays in this local until the method returns, which keeps the handle
  // passed below valid.
  auto w = native_operand(weight, dtype(), stream);
  if (!w) return std::unexpected(w.error());
  if (auto queued = Array::async_eval_many({std::cref(*w)}); !queued) {
    return std::unexpected(queued.error());
  }
  const int status =
      mlx_parly_decoder_session_rms_norm_hidden(session_, w->raw(), slot, eps, norm_offset, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_rms_norm_hidden"});
  }
  return config_.hidden_dim;
}

// Runs the attention half of one layer in a single shim call. The checks are ordered so that each
// makes the next one valid: group sizes are positive before they divide, scales are
// two-dimensional before shape_of indexes them, and widths fit 32 bits before they are passed on
// as int32.
MlxResult<NativeDecoderSession::QkvRows> NativeDecoderSession::attention_layer_fused_to_hidden(
    const Array& attention_norm, int32_t input_slot, int32_t norm_offset, const QuantizedMatrix& wq,
    const QuantizedMatrix& wk, const QuantizedMatrix& wv, const QuantizedMatrix& wo, float eps, float rope_base,
    float rope_scale, float attention_scale, int32_t q_offset, int32_t k_offset, int32_t v_offset, int32_t wo_offset,
    int32_t layer, int32_t seq_len, int32_t write_idx, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_offset, int32_t output_slot, const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  const auto count = element_count(attention_norm.shape());
  if (!count || *count != c.hidden_dim) return check("session attention layer fused weight shape");
  // Query, key and value must share a group size because the shim call takes one value for all
  // three; the output matrix has its own. Writing the rope_base test as a negated comparison also
  // refuses NaN, which a plain "<= 0" test would let through.
  if (wq.bits != 4 || wk.bits != 4 || wv.bits != 4 || wo.bits != 4 || wq.group_size < 1 ||
      wk.group_size != wq.group_size || wv.group_size != wq.group_size || !(rope_base > 0.0f) || head_dim % 2 != 0 ||
      write_idx < 0 || seq_len < 1 || layer < 0 || wo.group_size < 1 || n_heads != c.n_heads ||
      n_kv_heads != c.n_kv_heads || head_dim != c.head_dim || layer >= c.n_layers || seq_len > c.max_tokens ||
      write_idx >= c.max_tokens) {
    return check("session attention layer fused params");
  }
  for (const QuantizedMatrix* m : {&wq, &wk, &wv, &wo}) {
    if (!two_dimensional(*m)) return check("session attention layer fused scales shape");
  }
  // With group size 64, scales of 4096 by 64 describe 4096 output rows and 64 * 64 = 4096 input
  // columns.
  const MatrixShape q = shape_of(wq), k = shape_of(wk), v = shape_of(wv), o = shape_of(wo);
  if (!in_fits(q) || !in_fits(k) || !in_fits(v)) return check("session attention layer fused in_dim");
  if (!in_fits(o)) return check("session attention layer fused wo in_dim");
  // The products are widened to 64 bits before multiplying. With hidden_dim 4096, 32 heads, 8
  // key/value heads and head_dim 128, query must have 4096 rows, key and value 1024 each, and the
  // output matrix must take 4096 columns back to 4096 rows.
  if (q.rows != static_cast<int64_t>(n_heads) * head_dim || q.in != c.hidden_dim || k.in != c.hidden_dim ||
      v.in != c.hidden_dim || o.rows != c.hidden_dim || k.rows != static_cast<int64_t>(n_kv_heads) * head_dim ||
      v.rows != k.rows || o.in != q.rows) {
    return check("session attention layer fused shape");
  }
  // Slots, offsets and group divisibility the shim would refuse through the process-wide error
  // handler: foreseeable, so refused here as values.
  if (!slot_ok(input_slot) || !slot_ok(output_slot) || c.hidden_dim % wq.group_size != 0 ||
      q.rows % wo.group_size != 0 || !in_scratch(c, norm_offset, c.hidden_dim) ||
      !in_scratch(c, wo_offset, c.hidden_dim) || !in_scratch(c, q_offset, q.rows) || !in_scratch(c, k_offset, k.rows) ||
      !in_scratch(c, v_offset, k.rows)) {
    return check("session attention layer fused range");
  }
  auto norm = native_operand(attention_norm, dtype(), stream);
  if (!norm) return std::unexpected(norm.error());
  std::vector<Operands> ops;
  // This order fixes the indices used in the shim call: 0 query, 1 key, 2 value, 3 output.
  for (const QuantizedMatrix* m : {&wq, &wk, &wv, &wo}) {
    auto o_ = operands(*m, dtype(), stream);
    if (!o_) return std::unexpected(o_.error());
    ops.push_back(std::move(*o_));
  }
  // References are collected after ops is complete, since a push_back that reallocates would leave
  // earlier references dangling.
  std::vector<std::reference_wrapper<const Array>> refs{std::cref(*norm)};
  for (const Operands& op : ops) add_refs(refs, op);
  if (auto queued = schedule(refs); !queued) return std::unexpected(queued.error());
  // Narrowing loses nothing: each row count was read from an int32 dimension of the scales.
  const auto qr = static_cast<int32_t>(q.rows), kr = static_cast<int32_t>(k.rows), vr = static_cast<int32_t>(v.rows);
  // The arguments are positional and many share a type, so a swapped pair would still compile.
  // wq.group_size is passed once and stands for the key and value matrices too.
  const int status = mlx_parly_decoder_session_attention_layer_fused(
      session_, norm->raw(), input_slot, norm_offset, ops[0].w.raw(), ops[0].scales.raw(), ops[0].biases.raw(), qr, eps,
      rope_base, rope_scale, attention_scale, q_offset, ops[1].w.raw(), ops[1].scales.raw(), ops[1].biases.raw(), kr,
      k_offset, ops[2].w.raw(), ops[2].scales.raw(), ops[2].biases.raw(), vr, v_offset, wq.group_size, ops[3].w.raw(),
      ops[3].scales.raw(), ops[3].biases.raw(), wo.group_size, wo_offset, layer, seq_len, write_idx, n_heads,
      n_kv_heads, head_dim, rope_offset, output_slot, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_attention_layer_fused"});
  }
  // The caller gets the three row counts, which are the lengths of the regions checked at
  // q_offset, k_offset and v_offset.
  return QkvRows{qr, kr, vr};
}

// Runs the feed-forward half of a layer in one shim call. Gate and up widen hidden_dim to ffn_dim
// and down brings it back. Unlike the attention stage, the three matrices may differ in group
// size, and an input array is passed alongside the slots.
MlxResult<int32_t> NativeDecoderSession::ffn_gate_up_down_residual_to_hidden(
    const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up, const QuantizedMatrix& down,
    int32_t gate_offset, int32_t up_offset, int32_t act_offset, int32_t down_offset, int32_t input_slot,
    int32_t output_slot, const Stream& stream) {
  const NativeDecoderSessionConfig& c = config_;
  // Zero group sizes are refused here, before the remainder tests further down divide by them.
  if (gate.bits != 4 || up.bits != 4 || down.bits != 4 || gate.group_size < 1 || up.group_size < 1 ||
      down.group_size < 1) {
    return check("session ffn fused params");
  }
  for (const QuantizedMatrix* m : {&gate, &up, &down}) {
    if (!two_dimensional(*m)) return check("session ffn fused scales shape");
  }
  const MatrixShape g = shape_of(gate), u = shape_of(up), d = shape_of(down);
  if (!in_fits(g)) return check("session ffn fused gate in_dim");
  if (!in_fits(u)) return check("session ffn fused up in_dim");
  if (!in_fits(d)) return check("session ffn fused down in_dim");
  // With hidden_dim 1024 and ffn_dim 3072, gate and up must be 3072 rows by 1024 columns, and down
  // 1024 rows by 3072 columns.
  if (g.in != c.hidden_dim || u.in != c.hidden_dim || g.rows != c.ffn_dim || d.in != g.rows || u.rows != g.rows ||
      d.rows != c.hidden_dim) {
    return check("session ffn fused shape");
  }
  // As for the attention half: what the shim would refuse fatally is refused here as a value.
  if (!slot_ok(input_slot) || !slot_ok(output_slot) || c.hidden_dim % gate.group_size != 0 ||
      c.hidden_dim % up.group_size != 0 || c.ffn_dim % down.group_size != 0 || !in_scratch(c, gate_offset, c.ffn_dim) ||
      !in_scratch(c, up_offset, c.ffn_dim) || !in_scratch(c, act_offset, c.ffn_dim) ||
      !in_scratch(c, down_offset, c.hidden_dim)) {
    return check("session ffn fused range");
  }
  // x's shape is left to the shim, which needs at least hidden_dim elements.
  auto xa = native_operand(x, dtype(), stream);
  if (!xa) return std::unexpected(xa.error());
  std::vector<Operands> ops;
  // Indices 0, 1 and 2 in the shim call are gate, up and down, as set by this order.
  for (const QuantizedMatrix* m : {&gate, &up, &down}) {
    auto o = operands(*m, dtype(), stream);
    if (!o) return std::unexpected(o.error());
    ops.push_back(std::move(*o));
  }
  // Built once ops has stopped growing, so the references stay valid until the batch is queued.
  std::vector<std::reference_wrapper<const Array>> refs{std::cref(*xa)};
  for (const Operands& op : ops) add_refs(refs, op);
  if (auto queued = schedule(refs); !queued) return std::unexpected(queued.error());
  const int status = mlx_parly_decoder_session_ffn_gate_up_down_residual(
      session_, xa->raw(), ops[0].w.raw(), ops[0].scales.raw(), ops[0].biases.raw(), ops[1].w.raw(),
      ops[1].scales.raw(), ops[1].biases.raw(), ops[2].w.raw(), ops[2].scales.raw(), ops[2].biases.raw(),
      gate.group_size, up.group_size, down.group_size, gate_offset, up_offset, act_offset, down_offset, input_slot,
      output_slot, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_ffn_gate_up_down_residual"});
  }
  return c.hidden_dim;
}

// Picks the highest-scoring token from a normalised vector already in scratch at norm_offset, so a
// stage that writes that region must have run before. Each row of the head scores one token.
MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::q4_argmax_scratch(const QuantizedMatrix& head,
                                                                                     int32_t in_dim,
                                                                                     int32_t norm_offset,
                                                                                     const Stream& stream) {
  if (head.bits != 4 || head.group_size < 1) return check("session q4_argmax params");
  if (!two_dimensional(head)) return check("session q4_argmax scales shape");
  const MatrixShape shape = shape_of(head);
  // The width implied by the scales must equal the one the caller states: scales with 16 columns
  // at group size 64 accept in_dim 1024 and nothing else.
  if (!in_fits(shape) || shape.in != in_dim) return check("session q4_argmax in_dim");
  // What the shim would refuse through the process-wide error handler, refused as a value.
  if (in_dim < 1 || shape.rows < 1 || in_dim % head.group_size != 0 || !in_scratch(config_, norm_offset, in_dim)) {
    return check("session q4_argmax range");
  }
  auto ops = operands(head, dtype(), stream);
  if (!ops) return std::unexpected(ops.error());
  std::vector<std::reference_wrapper<const Array>> refs;
  add_refs(refs, *ops);
  if (auto queued = schedule(refs); !queued) return std::unexpected(queued.error());
  // The shim fills both fields through pointers; the struct is returned only after a zero status.
  TokenChoice choice;
  const int status = mlx_parly_decoder_session_q4_argmax_scratch(
      &choice.token_id, &choice.logit, session_, ops->w.raw(), ops->scales.raw(), ops->biases.raw(), in_dim,
      static_cast<int32_t>(shape.rows), head.group_size, norm_offset, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, "mlx_parly_decoder_session_q4_argmax_scratch"});
  }
  return choice;
}

// Joins the final norm and the head through scratch offset 0, overwriting hidden_dim elements
// there.
MlxResult<NativeDecoderSession::TokenChoice> NativeDecoderSession::logits_argmax_scaffold(
    int32_t slot, const Array& final_norm, const QuantizedMatrix& head, const Stream& stream, float eps) {
  auto n = rms_norm_hidden_to_scratch(final_norm, slot, 0, stream, eps);
  if (!n) return std::unexpected(n.error());
  // The width returned by the norm becomes in_dim, so a head whose width is not hidden_dim is
  // refused here, after the norm has already been issued.
  return q4_argmax_scratch(head, *n, 0, stream);
}

}  // namespace parly_mlx
