// The two decode entry points of the realtime runtime. They never fail: the checks that decide
// whether a decode can run, the decode itself and its outcome all end in a step output with a
// fixed reason code, which is also kept as the last step record.
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

// Runs an engine step, turning an exception (memory exhaustion, say) into an error value: the
// entry points promise the backend an output, whatever happens below them.
template <typename F>
auto guarded(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

std::size_t prompt_length(const std::optional<std::vector<std::int32_t>>& prompt) {
  return prompt ? prompt->size() : 0;
}

bool prompt_missing(const std::optional<std::vector<std::int32_t>>& prompt) {
  return !prompt || prompt->empty();
}

}  // namespace

RuntimeStepOutput Model::decode_step(RuntimeDecodeState& state, const audio::LogMelChunk& chunk, bool is_final,
                                     std::size_t max_new_tokens,
                                     const std::optional<std::vector<std::int32_t>>& prompt_tokens,
                                     const CancelFlag* cancel) const {
  add_saturating(state.decode_calls, 1);
  RuntimeStepOutput output;
  output.prompt_tokens_used = prompt_length(prompt_tokens);

  if (!is_final) {
    auto ingested = guarded([&] { return ingest_realtime_mel_chunk(state, chunk); });
    if (!ingested) {
      output.reason = "realtime_ingest_failed";
      output.error = ingested.error().message();
      state.last_error = output.error;
    } else if (chunk.n_frames == 0) {
      output.reason = "not_final_chunk_no_mel_frames";
    } else {
      output.reason = "realtime_ingested";
    }
    store_decode_step_output(state, output);
    return output;
  }

  add_saturating(state.final_decode_calls, 1);
  output.attempted_decode = true;
  clear_last_forward_records(state);
  invalidate_realtime_decoder_cache(state, "final_mel_decode_reset");

  if (!config_.model_config) {
    output.reason = "missing_model_config";
  } else if (prompt_missing(prompt_tokens)) {
    output.reason = "missing_prompt_tokens";
  } else if (chunk.n_frames == 0) {
    output.reason = "no_mel_frames";
  } else if (max_new_tokens == 0) {
    output.reason = "no_decodable_tokens";
  } else {
    constexpr std::size_t kDownsample = 4;
    auto decoded = guarded(
        [&] { return transcribe_final_mel(state, *prompt_tokens, chunk, kDownsample, max_new_tokens, cancel); });
    if (!decoded && decoded.error().kind() == ErrorKind::cancelled) {
      output.reason = kCancelled;
      output.error = kCancelled;
      state.last_error = output.error;
    } else if (!decoded) {
      output.reason = "runtime_decode_failed";
      output.error = decoded.error().message();
      state.last_error = output.error;
    } else {
      apply_decoded_transcript(output, std::move(decoded->first));
    }
  }
  store_decode_step_output(state, output);
  return_free_memory();
  return output;
}

RuntimeStepOutput Model::decode_realtime_audio_embeddings_step(
    RuntimeDecodeState& state, std::size_t max_new_tokens,
    const std::optional<std::vector<std::int32_t>>& prompt_tokens, bool is_final) const {
  add_saturating(state.decode_calls, 1);
  if (is_final) {
    add_saturating(state.final_decode_calls, 1);
  }
  RuntimeStepOutput output;
  output.attempted_decode = true;
  output.prompt_tokens_used = prompt_length(prompt_tokens);
  clear_last_forward_records(state);

  // The checks in order; the first failing one decides the reason and, for a final decode, the
  // event under which the decoder state is dropped.
  struct Refusal {
    const char* reason;
    const char* final_event;
  };
  std::optional<Refusal> refusal;
  if (!config_.model_config) {
    refusal = Refusal{"missing_model_config", "final_reset_missing_model_config"};
  } else if (prompt_missing(prompt_tokens)) {
    refusal = Refusal{"missing_prompt_tokens", "final_reset_missing_prompt_tokens"};
  } else if (max_new_tokens == 0) {
    refusal = Refusal{"no_decodable_tokens", "final_reset_no_decodable_tokens"};
  } else if (!state.audio_embeddings && state.audio_embedding_segments.empty()) {
    refusal = Refusal{"realtime_no_audio_embeddings", "final_reset_no_audio_embeddings"};
  }
  if (refusal) {
    output.reason = refusal->reason;
    if (is_final) {
      invalidate_realtime_decoder_cache(state, refusal->final_event);
    }
    store_decode_step_output(state, output);
    return output;
  }

  auto decoded = guarded([&] { return transcribe_realtime_final(state, *prompt_tokens, max_new_tokens); });
  if (!decoded) {
    output.reason = "runtime_decode_failed";
    output.error = decoded.error().message();
    state.last_error = output.error;
    state.last_stop_reason = "runtime_decode_failed";
  } else {
    if (is_final) {
      maybe_log_generated_token_histogram(state, decoded->second.generated_token_ids);
    }
    apply_decoded_transcript(output, std::move(decoded->first));
  }
  if (is_final) {
    invalidate_realtime_decoder_cache(state, "final_reset_after_decode");
  }
  store_decode_step_output(state, output);
  return_free_memory();
  return output;
}

}  // namespace voxparly
