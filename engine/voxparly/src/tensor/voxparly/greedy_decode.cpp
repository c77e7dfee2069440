// The two final greedy decodes: the batch decode of a whole recording (encode the buffer, prefill
// the prompt, one token per step with fresh caches) and the final decode of a live stream (gather
// the stream's audio embeddings and run the cached realtime decode over them). Both end by turning
// the ids into text and recording the decode as the runtime's last forward decode.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.h"
#include "mlx/c/memory.h"
#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/greedy_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace greedy {

using decoder_support::fail;
using decoder_support::shape_text;

// A configured delay wins whatever the prompt's length. Otherwise it is counted from the prompt:
// 39 tokens give 39 - 33 = 6. The comparison comes before the subtraction because both are
// unsigned: a prompt of 33 tokens or fewer gives 0 instead of wrapping to a huge delay.
std::uint64_t delay_tokens_for(const std::optional<ModelConfigSummary>& summary, std::size_t prompt_length) {
  if (summary && summary->default_delay_tokens) {
    return *summary->default_delay_tokens;
  }
  const auto length = static_cast<std::uint64_t>(prompt_length);
  return length > kPromptTokensBeforeDelay ? length - kPromptTokensBeforeDelay : 0;
}

Result<AudioDims> audio_dims(const Array& audio) {
  const std::vector<std::int32_t> shape = audio.shape();
  if (shape.size() != 2) {
    return fail(fmt::format("audio embeddings shape mismatch: {}", shape_text(shape)));
  }
  // The sign is tested before the cast, since -1 as an unsigned 64-bit count would pass for an
  // enormous number of rows. The width is handed on unchecked.
  return AudioDims{shape[0] < 0 ? 0 : static_cast<std::uint64_t>(shape[0]), shape[1]};
}

// Row i of the result is the embedding of prompt token i plus audio row i. The caller must keep
// prefix_tokens within both row counts, as transcribe_final_mel does by taking the smaller one;
// prompt tokens or audio rows past it take no part here.
Result<Array> prefix_rows(const Model& runtime, std::span<const std::int32_t> prompt, const Array& audio,
                          std::uint64_t prefix_tokens, const Stream& stream) {
  DECODER_TRY(embedding, runtime.load_quantized_embedding());
  DECODER_TRY(prompt_rows, embedding.lookup(prompt, stream));
  const std::vector<std::int32_t> prompt_shape = prompt_rows.shape();
  const std::vector<std::int32_t> audio_shape = audio.shape();
  // Both widths must match exactly before the addition: MLX broadcasts, so an audio width of 1
  // would otherwise be spread over the whole prompt width without an error.
  if (prompt_shape.size() != 2 || audio_shape.size() != 2 || prompt_shape[1] != audio_shape[1]) {
    return fail(fmt::format("cached greedy prefix shape mismatch: prompt={}, audio={}", shape_text(prompt_shape),
                            shape_text(audio_shape)));
  }
  // prefix_tokens <= audio rows, which is a 32-bit shape entry.
  const auto p = static_cast<std::int32_t>(prefix_tokens);
  const std::int32_t start[] = {0, 0};
  const std::int32_t strides[] = {1, 1};
  const std::int32_t prompt_stop[] = {p, prompt_shape[1]};
  const std::int32_t audio_stop[] = {p, audio_shape[1]};
  DECODER_TRY(prompt_part, prompt_rows.slice(start, prompt_stop, strides, stream));
  DECODER_TRY(prompt_c, prompt_part.contiguous(false, stream));
  DECODER_TRY(audio_part, audio.slice(start, audio_stop, strides, stream));
  DECODER_TRY(audio_c, audio_part.contiguous(false, stream));
  DECODER_TRY(sum, prompt_c.add(audio_c, stream));
  return parly_mlx::into_error(sum.contiguous(false, stream));
}

Result<Stream> decode_stream() {
  return parly_mlx::into_error(Stream::default_for_available_device());
}

// Judged from the count alone. With a budget of 3, two ids mean the end token came; three ids
// report the budget, because the loop stops there without looking at the id predicted next.
const char* stop_reason_for(std::size_t generated, std::size_t max_steps) {
  return generated < max_steps ? "lm_l0_eos" : "lm_l0_budget_exhausted";
}

Result<std::pair<std::string, CachedGreedyDecodeProbe>> finish_greedy_decode(const Model& runtime,
                                                                             RuntimeDecodeState& state,
                                                                             CachedGreedyDecodeProbe probe,
                                                                             std::size_t max_steps) {
  // The text comes first because it can fail: on an error the state still describes the previous
  // decode, and no field is half updated.
  PARLY_TRY(text, runtime.decode_generated_token_ids(probe.generated_token_ids));
  state.last_generated_token_ids = probe.generated_token_ids;
  state.last_decode_budget = static_cast<std::uint64_t>(max_steps);
  state.last_stop_reason = stop_reason_for(probe.generated_token_ids.size(), max_steps);
  state.last_transcript_len = static_cast<std::uint64_t>(text->size());
  state.last_error.reset();
  // The state gets a copy, and only then is the probe moved into the result; the other way round
  // would record an emptied probe.
  state.last_probe = probe;
  return std::pair<std::string, CachedGreedyDecodeProbe>(std::move(*text), std::move(probe));
}

}  // namespace greedy

Result<std::pair<std::string, CachedGreedyDecodeProbe>> Model::transcribe_final_mel(
    RuntimeDecodeState& state, std::span<const std::int32_t> prompt, const audio::LogMelChunk& chunk,
    std::size_t downsample, std::size_t max_steps, const CancelFlag* cancel) const {
  using decoder_support::fail;
  const auto cancelled = [] { return std::unexpected(Error(kCancelled, ErrorKind::cancelled)); };
  if (cancel_requested(cancel)) {
    return cancelled();
  }
  DECODER_CHECK(ensure_loaded());
  if (max_steps == 0) {
    return fail("cached greedy decode probe requires max_steps > 0");
  }
  // The layer count is demanded before any encoding, so a configuration without it fails before
  // the expensive work starts.
  if (!config_.model_config || !config_.model_config->n_layers) {
    return fail("voxparly cached greedy probe requires model_config.n_layers");
  }
  const std::uint64_t layers = *config_.model_config->n_layers;
  DECODER_TRY(stream, greedy::decode_stream());

  DECODER_TRY(encoded, encoder_audio_embeddings_arrays_from_mel_values(chunk.values, chunk.values.size(), chunk.n_mels,
                                                                       chunk.n_frames, downsample, stream, cancel));
  DECODER_TRY(dims, greedy::audio_dims(encoded.embeddings));
  if (cancel_requested(cancel)) {
    return cancelled();
  }
  // The encoder's freed blocks have this recording's sizes, which the decode never asks for:
  // free them rather than keep them cached through the decode.
  mlx_clear_cache();
  // The prefill covers only positions that have both a prompt token and an audio row: 39 prompt
  // tokens over 100 audio rows give 39, over 20 rows give 20.
  const std::uint64_t prefix_tokens = std::min<std::uint64_t>(dims.rows, static_cast<std::uint64_t>(prompt.size()));
  if (prefix_tokens == 0) {
    return fail("cached greedy decode produced zero prefix tokens");
  }
  // The delay follows from the full prompt length, not from prefix_tokens, so a short recording
  // that cuts the prefix leaves it unchanged.
  const std::uint64_t delay = greedy::delay_tokens_for(config_.model_config, prompt.size());

  DECODER_TRY(prefix, greedy::prefix_rows(*this, prompt, encoded.embeddings, prefix_tokens, stream));
  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = prefix.shape();

  DECODER_TRY(prefill, decoder_layers_logits_from_hidden_with_cache(state, layers, prefix, nullptr, delay, 0,
                                                                    std::nullopt, true, stream));
  if (prefill.argmax_ids.empty()) {
    return fail("cached greedy decode produced no argmax ids");
  }
  // The last id is the prediction that follows the last prefix row, and so the first candidate for
  // the transcript.
  std::int32_t next = prefill.argmax_ids.back();
  std::vector<DecoderKvCache> caches = std::move(prefill.caches);
  probe.last_logits_shape = prefill.logits_shape;

  DECODER_TRY(eos, tokenizer_eos_id());
  // Index of the next audio row to consume. A prefix of 39 used rows 0 to 38, so the first
  // generated token is paired with row 39.
  std::uint64_t position = prefix_tokens;
  std::vector<std::int32_t> generated;
  // The cap keeps a very large budget from reserving memory up front; a longer result simply grows
  // the vector.
  generated.reserve(std::min<std::size_t>(max_steps, 4096));
  for (;;) {
    // Tested before the id is stored, so the end token never reaches the transcript. If the
    // prefill already predicts it, the result is empty and the caches are the prefill's. Without a
    // configured end token only the budget, a cancel or an error ends the loop.
    if (eos && next == *eos) {
      break;
    }
    // A step boundary: everything before it is evaluated (the next id is on the host).
    if (cancel_requested(cancel)) {
      return cancelled();
    }
    generated.push_back(next);
    DECODER_TRY(row, decoder_token_embedding_with_audio_row(state, next, encoded.embeddings, position, stream));
    // The caches are handed to the step: only its result is read afterwards.
    DECODER_TRY(step, decoder_layers_logits_from_hidden_with_cache(state, layers, row, std::move(caches), delay, 0,
                                                                   std::nullopt, true, stream));
    caches = std::move(step.caches);
    position = saturating_add(position, 1);
    if (step.argmax_ids.empty()) {
      return fail("cached greedy decode produced no argmax ids");
    }
    next = step.argmax_ids.back();
    probe.last_logits_shape = step.logits_shape;
    // Checked after the step, so the last stored token has also passed through the decoder.
    // Position therefore ends at the prefix plus the generated count: 39 + 10 = 49.
    if (generated.size() >= max_steps) {
      break;
    }
  }

  if (caches.empty()) {
    return fail("cached greedy decode produced no caches");
  }
  probe.generated_token_ids = std::move(generated);
  // The shapes are read from the first layer's cache and must be taken before the caches are
  // cleared below.
  probe.final_cache_k_shape = caches.front().keys.shape();
  probe.final_cache_v_shape = caches.front().values.shape();
  probe.decoder_layers_ran = static_cast<std::size_t>(layers);
  probe.encoder_layers_ran = encoded.layer_count;
  probe.final_context_tokens = static_cast<std::size_t>(position);
  probe.cache_layers = caches.size();
  // The batch decode keeps no decoder state: its caches and the encoder arrays go here.
  caches.clear();
  return greedy::finish_greedy_decode(*this, state, std::move(probe), max_steps);
}

Result<std::pair<std::string, CachedGreedyDecodeProbe>> Model::transcribe_realtime_final(
    RuntimeDecodeState& state, std::span<const std::int32_t> prompt, std::size_t max_steps) const {
  using decoder_support::fail;
  DECODER_CHECK(ensure_loaded());
  DECODER_TRY(stream, greedy::decode_stream());

  const auto& sw = switches::engine_switches();
  // With segments switched off or none waiting, the decode relies on the array already stored, and
  // fails if there is none.
  if (sw.segment_realtime_audio_embeddings() && !state.audio_embedding_segments.empty()) {
    // The store changes only once the joined array exists: a failed join keeps every
    // segment, so the stream loses no audio rows.
    std::optional<Array> joined;
    // A lone segment with nothing stored before it needs no concatenation.
    if (!state.audio_embeddings && state.audio_embedding_segments.size() == 1) {
      DECODER_TRY(only, state.audio_embedding_segments.front().try_clone());
      joined = std::move(only);
    } else {
      std::vector<std::reference_wrapper<const Array>> parts;
      parts.reserve(state.audio_embedding_segments.size() + 1);
      // The stored array goes first because row order is time order: the segments continue it. The
      // list holds references, so the state's arrays must stay in place until the join is done.
      if (state.audio_embeddings) {
        parts.emplace_back(*state.audio_embeddings);
      }
      for (const Array& segment : state.audio_embedding_segments) {
        parts.emplace_back(segment);
      }
      DECODER_TRY(all, Array::concatenate(parly_mlx::ArrayRefs(parts), 0, stream));
      DECODER_TRY(all_c, all.contiguous(false, stream));
      joined = std::move(all_c);
    }
    if (sw.eval_realtime_audio_embeddings_each_append()) {
      // Evaluated before the state is touched, so a failure here also leaves the segments as they
      // were.
      DECODER_CHECK(Array::eval_many({std::cref(*joined)}));
      mlx_clear_cache();
    }
    // From here nothing can return an error, so segments, pending count, shape and array change
    // together. The shape is read before the array is moved away. A repeated call finds no
    // segments and uses the joined array.
    state.audio_embedding_segments.clear();
    state.audio_embedding_pending_tokens = 0;
    state.audio_embedding_shape = joined->shape();
    state.audio_embeddings = std::move(joined);
  } else if (!state.audio_embeddings) {
    return fail("voxparly realtime final requires audio embeddings");
  }

  // The decode takes its array by move, so it gets a clone and the stream keeps its embeddings.
  DECODER_TRY(audio, state.audio_embeddings->try_clone());
  DECODER_TRY(probe, cached_greedy_decode_from_audio_embeddings(state, prompt, std::move(audio),
                                                                state.encoder_layers_ran, max_steps));
  // Waits for the work queued on the stream, so a failure there returns before the decode is
  // recorded.
  DECODER_CHECK(stream.synchronize());
  return greedy::finish_greedy_decode(*this, state, std::move(probe), max_steps);
}

}  // namespace voxparly
