// Multi-token greedy generation of NativeDecoderSession: checks everything the shim would refuse
// through MLX's error handler (by default that ends the process) while it can still be answered
// with a value, converts the embedding, audio, layers and head to the session's type and layout,
// and makes one call of the host loop or of the device chain.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/switch_words.h"
#include "mlx/c/parly/decoder_fused.h"
#include "native_decoder_session.h"
#include "native_operands.h"

namespace parly_mlx {
namespace {

using namespace native_operands;

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// A native-layer switch as the shim reads it: exact words only, anything else the default.
bool shim_switch(const char* name, bool fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  return parly::common::parse_switch_word(raw, parly::common::WordCase::Exact).value_or(fallback);
}

constexpr LayerTexts kTexts{"session fused generate params",          "session fused generate q4 params",
                            "session fused generate q4 scales shape", "session fused generate q4 in_dim",
                            "session fused generate shape",           "session fused generate range"};

}  // namespace

MlxResult<NativeDecoderSession::GeneratedTokens> NativeDecoderSession::generate_fused_tokens_impl(
    int32_t first_token, int32_t start_position, int32_t max_steps, std::optional<int32_t> stop_token,
    const QuantizedMatrix& embedding, const Array& audio, std::span<const NativeDecoderLayerDescription> layers,
    int32_t input_slot, int32_t output_slot, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, float rope_base,
    float rope_scale, float attn_scale, float eps, const Array& final_norm, const QuantizedMatrix& head,
    const Stream& stream, bool chained) {
  const NativeDecoderSessionConfig& c = config_;
  if (!slot_ok(input_slot) || !slot_ok(output_slot) || layers.size() != static_cast<size_t>(c.n_layers) ||
      start_position < 0 || max_steps < 0 || n_heads != c.n_heads || n_kv_heads != c.n_kv_heads ||
      head_dim != c.head_dim || head.bits != 4 || head.group_size < 1 || embedding.bits != 4 || !(rope_base > 0.0f) ||
      embedding.group_size < 1) {
    return check("session fused generate params");
  }
  // The last position must stay a 32-bit rotary offset. The chain keeps entries 0 to max_steps
  // of the token history, so it needs max_steps below the session's capacity, batched final
  // output and no stage-split profile; the shim would end the process over any of these.
  if (static_cast<int64_t>(start_position) + max_steps - 1 > kI32Max ||
      (chained && (max_steps >= c.max_tokens || !shim_switch("PARLY_VOXPARLY_NATIVE_DECODER_BATCH_FINAL", true) ||
                   (shim_switch("PARLY_VOXPARLY_PROFILE_DECODER_OPS", false) &&
                    shim_switch("PARLY_VOXPARLY_PROFILE_DECODER_STAGE_SPLIT", false))))) {
    return check("session fused generate params");
  }

  const std::vector<int32_t> table = embedding.scales.shape();
  if (table.size() != 2) return check("session fused generate q4 scales shape");
  const MatrixShape emb = shape_of(embedding);
  if (!in_fits(emb)) return check("session fused generate q4 in_dim");
  if (emb.in != c.hidden_dim || first_token < 0 || first_token >= emb.rows || !matrix_fits(embedding, emb)) {
    return check("session fused generate embedding shape");
  }
  const std::vector<int32_t> audio_shape = audio.shape();
  if (audio_shape.size() != 2 || audio_shape[0] < 0) return check("session fused generate audio shape");
  if (start_position < audio_shape[0] && audio_shape[1] != c.hidden_dim) {
    return check("session fused generate audio dim");
  }

  std::vector<LayerShapes> shapes(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (auto fault = layer_fault(c, layers[i], kTexts, shapes[i])) return check(*fault);
  }
  if (head.scales.shape().size() != 2) return check("session fused generate q4 scales shape");
  const MatrixShape head_shape = shape_of(head);
  if (!in_fits(head_shape)) return check("session fused generate q4 in_dim");
  // The final batch needs the head over the whole hidden state and the norm to match it, and
  // every token the head can choose must have an embedding row for the step that feeds it back.
  if (head_shape.in != c.hidden_dim || head_shape.rows > emb.rows || !matrix_fits(head, head_shape) ||
      !has_elements(final_norm, c.hidden_dim)) {
    return check("session fused generate shape");
  }

  const DType dt = dtype();
  std::vector<LayerOperands> converted;
  auto records = layer_records(layers, shapes, dt, stream, converted);
  if (!records) return std::unexpected(records.error());

  auto emb_ops = operands(embedding, dt, stream);
  if (!emb_ops) return std::unexpected(emb_ops.error());
  auto audio_op = native_operand(audio, dt, stream);
  if (!audio_op) return std::unexpected(audio_op.error());
  auto norm_op = native_operand(final_norm, dt, stream);
  if (!norm_op) return std::unexpected(norm_op.error());
  auto head_ops = operands(head, dt, stream);
  if (!head_ops) return std::unexpected(head_ops.error());
  if (auto queued = Array::async_eval_many(
          {std::cref(emb_ops->w), std::cref(emb_ops->scales), std::cref(emb_ops->biases), std::cref(*audio_op),
           std::cref(*norm_op), std::cref(head_ops->w), std::cref(head_ops->scales), std::cref(head_ops->biases)});
      !queued) {
    return std::unexpected(queued.error());
  }

  std::vector<int32_t> tokens(static_cast<size_t>(std::max(max_steps, 1)), 0);
  int32_t count = 0;
  GeneratedTokens out;
  const auto call = chained ? mlx_parly_decoder_session_generate_fused_tokens_chained
                            : mlx_parly_decoder_session_generate_fused_tokens;
  const int status =
      call(tokens.data(), &count, &out.next_token_id, &out.last_logit, session_, first_token, start_position, max_steps,
           rope_base, rope_scale, attn_scale, eps, stop_token.value_or(-1), emb_ops->w.raw(), emb_ops->scales.raw(),
           emb_ops->biases.raw(), static_cast<int32_t>(emb.rows), static_cast<int32_t>(emb.in), embedding.group_size,
           audio_op->raw(), audio_shape[0], audio_shape[1], records->data(), static_cast<int32_t>(records->size()),
           input_slot, output_slot, n_heads, n_kv_heads, head_dim, norm_op->raw(), head_ops->w.raw(),
           head_ops->scales.raw(), head_ops->biases.raw(), static_cast<int32_t>(head_shape.in),
           static_cast<int32_t>(head_shape.rows), head.group_size, stream.raw());
  if (status != 0) {
    return std::unexpected(MlxError{status, chained ? "mlx_parly_decoder_session_generate_fused_tokens_chained"
                                                    : "mlx_parly_decoder_session_generate_fused_tokens"});
  }
  const auto kept = static_cast<size_t>(std::clamp(count, 0, max_steps));
  out.token_ids.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kept));
  return out;
}

}  // namespace parly_mlx
