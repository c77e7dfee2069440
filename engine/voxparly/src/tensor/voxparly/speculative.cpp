// Speculative pad decoding: while the model emits its pad token, a whole draft of pads goes
// through the decoder in one batched pass, the leading pads the model itself confirms are kept,
// and the key/value caches are cut back to them. Only confirmed tokens survive, so the output is
// the one plain greedy steps would give.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tensor/voxparly/decoder_math.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using decoder_support::fail;
using decoder_support::shape_text;

void maybe_trace_verify(std::uint64_t position, std::int32_t pending, std::uint64_t draft, std::uint64_t accepted,
                        const std::vector<std::int32_t>& predictions, std::uint64_t cached_tokens) {
  const auto file = switches::token_histogram_file();
  if (!file || !switches::speculative_trace()) return;
  const std::string line = fmt::format(
      "{{\"verify\":{{\"pos\":{},\"pending\":{},\"draft\":{},\"accepted\":{},\"out\":[{}],"
      "\"caches\":{}}}}}\n",
      position, pending, draft, accepted, fmt::join(predictions, ", "), cached_tokens);
  append_diagnostic_line(*file, line);
}

}  // namespace

Result<SpeculativeVerifyResult> Model::speculative_pad_verify_step(
    RuntimeDecodeState& state, const RuntimeQuantizedEmbeddingWeight& embedding, std::int32_t pending_token,
    std::int32_t pad_token, std::uint64_t draft_length, std::uint64_t layer_count, const Array& audio_embeddings,
    const std::vector<DecoderKvCache>& caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
    std::uint64_t position, const Stream& stream) const {
  // Without a draft token there is no prediction to continue from.
  if (draft_length == 0) {
    return fail("speculative verify draft must hold at least one token");
  }
  const std::vector<std::int32_t> audio_shape = audio_embeddings.shape();
  const std::uint64_t audio_rows =
      audio_shape.empty() || audio_shape[0] < 0 ? 0 : static_cast<std::uint64_t>(audio_shape[0]);
  const bool rows_fit = decoder_math::saturating_add(position, draft_length) <= audio_rows;

  // 1-2. The draft and its embedding rows. A draft that cannot fit the audio is not built (it
  // could be arbitrarily long); its two distinct ids are still looked up so a bad id is
  // reported first, as it would be for a draft that fits.
  std::vector<std::int32_t> draft;
  if (rows_fit) {
    draft.assign(static_cast<std::size_t>(draft_length), pad_token);
    draft[0] = pending_token;
  } else {
    draft = {pending_token, pad_token};
  }
  DECODER_TRY(token_rows, embedding.lookup(draft, stream));

  // 3. The draft must stay within the audio rows.
  if (!rows_fit) {
    return fail(fmt::format("speculative verify rows exceed audio embeddings: pos={}, draft={}, audio={}", position,
                            draft_length, audio_rows));
  }

  // 4. Input rows: token rows plus the aligned audio rows.
  const auto first = static_cast<std::int32_t>(position);
  const auto last = static_cast<std::int32_t>(position + draft_length);
  const std::int32_t start[] = {first, 0};
  const std::int32_t stop[] = {last, audio_shape.size() >= 2 ? audio_shape[1] : 0};
  const std::int32_t strides[] = {1, 1};
  DECODER_TRY(audio_rows_slice, audio_embeddings.slice(start, stop, strides, stream));
  DECODER_TRY(row_dtype, token_rows.dtype());
  DECODER_TRY(audio_cast, audio_rows_slice.astype(row_dtype, stream));
  DECODER_TRY(sum, token_rows.add(audio_cast, stream));
  DECODER_TRY(input, sum.contiguous(false, stream));

  // 5-6. One batched pass and the predictions.
  DECODER_TRY(decoded, decoder_layers_logits_arrays_from_hidden_with_cache(
                           state, layer_count, input, caches, delay_tokens, position_offset, std::nullopt, stream));
  DECODER_TRY(predictions, decoded.argmax_ids.to_vec_i32());
  if (predictions.size() != draft_length) {
    return fail(fmt::format("speculative verify expected {} ids, got {}", draft_length, predictions.size()));
  }

  // 7. Prediction j follows draft token j, so each leading pad prediction confirms the next
  // draft token.
  std::uint64_t accepted = 0;
  while (accepted + 1 < draft_length && predictions[accepted] == pad_token) ++accepted;

  // 8. Trace.
  const std::uint64_t base_tokens = caches.empty() ? 0 : caches.front().cached_tokens;
  maybe_trace_verify(position, pending_token, draft_length, accepted, predictions, base_tokens);

  // 9-11. Result and the cut caches.
  std::vector<std::int32_t> accepted_ids(static_cast<std::size_t>(accepted + 1), pad_token);
  accepted_ids[0] = pending_token;
  const std::int32_t next_token = predictions[accepted];
  std::vector<DecoderKvCache> cut = std::move(decoded.caches);
  const std::uint64_t keep = decoder_math::saturating_add(decoder_math::saturating_add(base_tokens, accepted), 1);
  DECODER_CHECK(trim_speculative_decoder_caches(cut, keep, stream));
  if (switches::speculative_eval_after_trim()) {
    DECODER_CHECK(eval_decoder_caches(cut));
  }

  // 12. Counters, only once the step has succeeded.
  add_saturating(state.spec_verify_calls, 1);
  add_saturating(state.spec_drafted_tokens, draft_length - 1);
  add_saturating(state.spec_accepted_tokens, accepted);
  return SpeculativeVerifyResult{std::move(accepted_ids), next_token, std::move(cut)};
}

Result<void> Model::trim_speculative_decoder_caches(std::vector<DecoderKvCache>& caches, std::uint64_t keep,
                                                    const Stream& stream) {
  for (auto& cache : caches) {
    if (cache.ring_capacity != 0) {
      return fail("speculative cache trim requires concat-grown caches");
    }
    if (cache.cached_tokens <= keep) continue;
    for (const Array* array : {&cache.keys, &cache.values}) {
      if (array->ndim() != 4) {
        return fail(fmt::format("speculative cache trim shape mismatch: {}", shape_text(array->shape())));
      }
    }
    const std::vector<std::int32_t> shape = cache.keys.shape();
    // keep < cached_tokens; the rows held bound it as well.
    const auto rows = static_cast<std::int32_t>(std::min<std::uint64_t>(keep, static_cast<std::uint64_t>(shape[2])));
    const std::int32_t start[] = {0, 0, 0, 0};
    const std::int32_t stop_k[] = {shape[0], shape[1], rows, shape[3]};
    const std::int32_t strides[] = {1, 1, 1, 1};
    DECODER_TRY(k, cache.keys.slice(start, stop_k, strides, stream));
    const std::vector<std::int32_t> v_shape = cache.values.shape();
    const std::int32_t stop_v[] = {v_shape[0], v_shape[1], rows, v_shape[3]};
    DECODER_TRY(v, cache.values.slice(start, stop_v, strides, stream));
    cache.keys = std::move(k);
    cache.values = std::move(v);
    cache.cached_tokens = static_cast<std::uint64_t>(rows);
    cache.ring_cursor = static_cast<std::uint64_t>(rows);
  }
  return {};
}

}  // namespace voxparly
