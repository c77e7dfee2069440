// The greedy decode behind every streaming decode. A live session decodes again and again over an
// audio-embedding array that only grows, with the same prompt, so the decoder state of one call is
// kept and the next compatible call continues from it instead of re-running the prompt and every
// earlier token. Three generation modes share the loop: host-known tokens, a device token chain,
// and speculative pad steps.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/greedy_support.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using decoder_support::fail;
using decoder_support::Stopwatch;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// How this call decodes, fixed at set-up from the switches, the quantisation and the caller's
// window.
struct Routing {
  std::optional<std::uint64_t> draft_length;  // set only when speculation is eligible
  bool pending_token_cache = false;
  bool gpu_token_embedding = false;
  // Trim mode: concatenation caches cut to the newest `trim_keep` rows before every new row.
  bool trim = false;
  std::uint64_t trim_keep = 0;
  std::optional<std::uint64_t> ring_window;  // what the decoder is given
};

Routing route(const std::optional<ModelConfigSummary>& summary, const std::optional<std::uint64_t>& window_override) {
  const auto& sw = switches::engine_switches();
  Routing r;
  r.gpu_token_embedding = sw.gpu_token_q4_embedding();
  const auto quant = config::QuantizationConfig::from_model_summary(summary);
  const bool q4_affine =
      quant && quant->mode == config::QuantizationMode::Affine && quant->bits == 4 && quant->group_size > 0;
  if (q4_affine) {
    r.draft_length = sw.speculative_pad_decode_tokens();
  }
  r.pending_token_cache = sw.gpu_pending_token_cache() && !r.draft_length;
  if (r.draft_length && r.gpu_token_embedding && window_override && *window_override > 0) {
    r.trim = true;
    r.trim_keep = std::max<std::uint64_t>(*window_override - 1, 1);
  } else {
    r.ring_window = window_override;
  }
  return r;
}

// What this call is, against which a kept decoder state is compared.
struct CallFacts {
  std::span<const std::int32_t> prompt;
  std::uint64_t decoder_layers = 0;
  std::uint64_t delay_tokens = 0;
  std::uint64_t encoder_layers_ran = 0;
  std::uint64_t prefix_tokens = 0;
  std::optional<std::uint64_t> window;
  std::int32_t audio_width = 0;
  std::uint64_t max_steps = 0;
  std::uint64_t audio_rows = 0;
  std::optional<std::int32_t> eos;
};

// Nothing when the kept state can be continued, else the reason it cannot. The comparisons run
// in a fixed order and the first failing one names the miss.
std::optional<std::string_view> miss_reason(const RealtimeDecoderCache& c, const CallFacts& f) {
  if (!std::ranges::equal(c.prompt_tokens, f.prompt)) return "prompt_mismatch";
  if (c.decoder_layers != f.decoder_layers) return "decoder_layers_mismatch";
  if (c.delay_tokens != f.delay_tokens) return "delay_tokens_mismatch";
  if (c.encoder_layers_ran != f.encoder_layers_ran) return "encoder_layers_mismatch";
  if (c.prefix_tokens != f.prefix_tokens) return "prefix_tokens_mismatch";
  if (c.window != f.window) return "decoder_sliding_window_mismatch";
  if (c.cache_position_offset > c.context_tokens) return "cache_position_offset_mismatch";
  if (c.audio_width != f.audio_width) return "audio_dim_mismatch";
  if (c.layer_caches.size() != f.decoder_layers) return "cache_layer_mismatch";
  if (c.context_tokens != saturating_add(c.generated_token_ids.size(), c.prefix_tokens)) {
    return "context_token_mismatch";
  }
  if (c.generated_token_ids.size() > f.max_steps) return "requested_shorter_decode";
  // A state that decoded rows without audio is only valid while no audio row has arrived.
  if (c.context_tokens > c.audio_rows && c.audio_rows != f.audio_rows) {
    return "audio_rows_changed_after_context";
  }
  // A state whose next token, known on the host, is the end-of-sequence token would end every
  // later decode at once and freeze the transcript while audio keeps arriving; once new rows
  // exist, the decode starts over on all of them instead.
  if (!c.pending_gpu_token && f.eos && c.pending_token_id == *f.eos && c.audio_rows != f.audio_rows) {
    return "audio_rows_changed_after_eos";
  }
  return std::nullopt;
}

// The loop's running state, carried across the generation modes.
struct DecodeLoop {
  std::vector<std::int32_t> generated;
  std::vector<DecoderKvCache> caches;
  std::vector<std::int32_t> last_logits_shape;
  std::uint64_t position = 0;
  std::uint64_t offset = 0;  // position minus the first cache's tokens: rows dropped by trims
  std::int32_t next = 0;
  std::optional<Array> pending_gpu_token;
  bool store = true;

  // The decoder rotates a new row at offset + cached tokens, so the offset follows every change
  // of the first cache's length: runs, speculative cuts and window trims alike.
  void refresh_offset() {
    if (!caches.empty()) {
      offset = saturating_sub(position, caches.front().cached_tokens);
    }
  }
  void advance(std::uint64_t rows) {
    position = saturating_add(position, rows);
    refresh_offset();
  }
};

void record_timing(std::uint64_t& last, std::uint64_t& total, std::uint64_t us) {
  last = us;
  add_saturating(total, us);
}

}  // namespace

Result<CachedGreedyDecodeProbe> Model::cached_greedy_decode_from_audio_embeddings(RuntimeDecodeState& state,
                                                                                  std::span<const std::int32_t> prompt,
                                                                                  Array audio_embeddings,
                                                                                  std::uint64_t encoder_layers_ran,
                                                                                  std::uint64_t max_steps) const {
  // ---- Set-up ----
  if (max_steps == 0) {
    return fail("cached greedy decode requires max_steps > 0");
  }
  if (!config_.model_config || !config_.model_config->n_layers) {
    return fail("voxparly cached greedy requires model_config.n_layers");
  }
  const std::uint64_t layers = *config_.model_config->n_layers;
  DECODER_TRY(stream, greedy::decode_stream());
  DECODER_TRY(dims, greedy::audio_dims(audio_embeddings));
  const std::uint64_t audio_rows = dims.rows;
  const std::uint64_t prefix_tokens = std::min<std::uint64_t>(audio_rows, static_cast<std::uint64_t>(prompt.size()));
  if (prefix_tokens == 0) {
    return fail("cached greedy decode produced zero prefix tokens");
  }
  const std::uint64_t delay = greedy::delay_tokens_for(config_.model_config, prompt.size());

  const std::optional<std::uint64_t> window_override = state.decoder_window_override;
  const Routing routing = route(config_.model_config, window_override);
  state.speculative_decoder_window = routing.trim ? window_override : std::optional<std::uint64_t>();
  const auto& sw = switches::engine_switches();
  // The live native decoder takes the whole decode, with its own kept state.
  if (sw.native_decoder_live()) {
    return native_cached_greedy_decode_from_audio_embeddings(state, prompt, std::move(audio_embeddings),
                                                             encoder_layers_ran, max_steps, layers, prefix_tokens,
                                                             delay, audio_rows, dims.width, stream);
  }

  const auto& eval_interval = sw.eval_decoder_cache_interval();
  const auto& async_interval = sw.decode_async_eval_interval();

  // ---- Cache decision ----
  const Stopwatch decode_clock;
  std::optional<RealtimeDecoderCache> cached = std::move(state.realtime_decoder_cache);
  state.realtime_decoder_cache.reset();
  DECODER_TRY(eos, tokenizer_eos_id());

  const CallFacts facts{prompt,          layers,     delay,     encoder_layers_ran, prefix_tokens,
                        window_override, dims.width, max_steps, audio_rows,         eos};
  bool hit = false;
  if (!cached) {
    add_saturating(state.decoder_cache_misses, 1);
    state.decoder_cache_last_event = "miss_empty";
  } else if (const auto reason = miss_reason(*cached, facts)) {
    add_saturating(state.decoder_cache_misses, 1);
    state.decoder_cache_last_event = "miss_" + std::string(*reason);
    cached.reset();
  } else {
    add_saturating(state.decoder_cache_hits, 1);
    state.decoder_cache_last_event = "hit";
    hit = true;
  }

  // ---- Prefill or continuation ----
  DecodeLoop loop;
  std::vector<std::int32_t> prefix_shape;
  std::uint64_t prefill_us = 0;
  if (hit) {
    loop.generated = std::move(cached->generated_token_ids);
    loop.caches = std::move(cached->layer_caches);
    loop.last_logits_shape = std::move(cached->last_logits_shape);
    loop.pending_gpu_token = std::move(cached->pending_gpu_token);
    loop.position = cached->context_tokens;
    loop.offset = cached->cache_position_offset;
    loop.next = cached->pending_token_id;
    prefix_shape = {static_cast<std::int32_t>(cached->prefix_tokens), cached->audio_width};
    cached.reset();
  } else {
    const Stopwatch prefill_clock;
    DECODER_TRY(prefix, greedy::prefix_rows(*this, prompt, audio_embeddings, prefix_tokens, stream));
    prefix_shape = prefix.shape();
    DECODER_TRY(prefill, decoder_layers_logits_from_hidden_with_cache(state, layers, prefix, nullptr, delay, 0,
                                                                      routing.ring_window, false, stream));
    if (prefill.argmax_ids.empty()) {
      return fail("cached greedy decode produced no argmax ids");
    }
    loop.next = prefill.argmax_ids.back();
    loop.caches = std::move(prefill.caches);
    loop.last_logits_shape = std::move(prefill.logits_shape);
    loop.generated.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_steps, 4096)));
    loop.position = prefix_tokens;
    loop.offset = 0;
    prefill_us = prefill_clock.elapsed_us();
  }

  // ---- Generation ----
  // Every one-token step is handed the loop's caches, so a ring takes its new slot in place
  // instead of being copied: nothing reads the old caches once the step has run, and a step
  // that fails ends this call with the kept state already taken out of the runtime, so the next
  // decode misses and starts over rather than continue from half-written caches. Speculative
  // verification keeps them (a cut may still need the rows before the draft).
  std::optional<RuntimeQuantizedEmbeddingWeight> embedding;
  if (routing.gpu_token_embedding) {
    DECODER_TRY(prepared, load_quantized_embedding());
    embedding = std::move(prepared);
  }
  const Stopwatch token_loop_clock;
  const auto is_eos = [&](std::int32_t token) { return eos && token == *eos; };
  const auto trim = [&]() -> Result<void> {
    if (routing.trim) {
      DECODER_CHECK(left_trim_decoder_caches_to_window(loop.caches, routing.trim_keep, stream));
      loop.refresh_offset();
    }
    return {};
  };
  const auto evaluate_caches = [&](std::uint64_t count) -> Result<void> {
    if (eval_interval && *eval_interval >= 2 && count % *eval_interval == 0) {
      DECODER_CHECK(eval_decoder_caches(loop.caches));
    }
    return {};
  };
  const auto generated_count = [&] { return static_cast<std::uint64_t>(loop.generated.size()); };

  if (!routing.gpu_token_embedding) {
    // Host-token mode: every token is known on the host before it is fed.
    while (generated_count() < max_steps && !is_eos(loop.next)) {
      loop.generated.push_back(loop.next);
      DECODER_TRY(row,
                  decoder_token_embedding_with_audio_row(state, loop.next, audio_embeddings, loop.position, stream));
      DECODER_TRY(run, decoder_layers_logits_from_hidden_with_cache(state, layers, row, std::move(loop.caches), delay,
                                                                    loop.offset, routing.ring_window, false, stream));
      loop.caches = std::move(run.caches);
      loop.last_logits_shape = std::move(run.logits_shape);
      loop.advance(1);
      DECODER_CHECK(evaluate_caches(generated_count()));
      if (run.argmax_ids.empty()) {
        return fail("cached greedy decode produced no argmax ids");
      }
      loop.next = run.argmax_ids.back();
      maybe_clear_mlx_cache();
    }
  } else if (generated_count() < max_steps) {
    const bool ring_given = routing.ring_window && *routing.ring_window > 0;
    const bool dry_run = switches::speculative_dry_run();
    std::optional<Array> current;  // the next token, still on the device
    bool run_chain = false;
    bool chain_end = false;

    if (routing.pending_token_cache && loop.pending_gpu_token) {
      current = std::move(loop.pending_gpu_token);
      loop.pending_gpu_token.reset();
      run_chain = true;
    } else if (dry_run || ring_given || !routing.draft_length) {
      // One host step turns the host-known next token into a device token for the chain.
      if (!is_eos(loop.next)) {
        loop.generated.push_back(loop.next);
        DECODER_CHECK(trim());
        DECODER_TRY(row,
                    decoder_token_embedding_with_audio_row(state, loop.next, audio_embeddings, loop.position, stream));
        DECODER_TRY(
            run, decoder_layers_logits_arrays_from_hidden_with_cache(state, layers, row, std::move(loop.caches), delay,
                                                                     loop.offset, routing.ring_window, stream));
        loop.caches = std::move(run.caches);
        loop.last_logits_shape = std::move(run.logits_shape);
        loop.advance(1);
        if (async_interval) {
          DECODER_CHECK(Array::async_eval_many({std::cref(run.argmax_ids)}));
        }
        current = std::move(run.argmax_ids);
        run_chain = generated_count() < max_steps;
        chain_end = true;
      }
    } else {
      // Speculative pad steps: runs of pad tokens are verified a draft at a time.
      const std::uint64_t draft = *routing.draft_length;
      const std::optional<std::int32_t> pad = spec_pad_token_id();
      while (generated_count() < max_steps) {
        if (is_eos(loop.next)) {
          break;
        }
        DECODER_CHECK(trim());
        const std::uint64_t k =
            std::min({draft, max_steps - generated_count(), saturating_sub(audio_rows, loop.position)});
        if (k > 1 && pad && loop.next == *pad) {
          DECODER_TRY(verified,
                      speculative_pad_verify_step(state, *embedding, loop.next, loop.next, k, layers, audio_embeddings,
                                                  loop.caches, delay, loop.offset, loop.position, stream));
          loop.generated.insert(loop.generated.end(), verified.accepted_ids.begin(), verified.accepted_ids.end());
          loop.caches = std::move(verified.caches);
          loop.advance(verified.accepted_ids.size());
          loop.next = verified.next_token;
          continue;
        }
        loop.generated.push_back(loop.next);
        DECODER_TRY(row,
                    decoder_token_embedding_with_audio_row(state, loop.next, audio_embeddings, loop.position, stream));
        DECODER_TRY(run, decoder_layers_logits_arrays_from_hidden_with_cache(state, layers, row, std::move(loop.caches),
                                                                             delay, loop.offset, std::nullopt, stream));
        loop.caches = std::move(run.caches);
        loop.last_logits_shape = std::move(run.logits_shape);
        loop.advance(1);
        DECODER_TRY(ids, run.argmax_ids.to_vec_i32());
        if (ids.empty()) {
          return fail("cpu-known decode produced no argmax id");
        }
        loop.next = ids.front();
        DECODER_CHECK(evaluate_caches(generated_count()));
        maybe_clear_mlx_cache();
      }
      if (is_eos(loop.next)) {
        loop.pending_gpu_token.reset();
        loop.store = false;
      }
    }

    // The device token chain: token ids stay on the device until the chain ends.
    std::vector<Array> chained;
    if (run_chain) {
      chain_end = true;
      for (;;) {
        DECODER_TRY(fed, current->try_clone());
        chained.push_back(std::move(fed));
        DECODER_CHECK(trim());
        DECODER_TRY(row, embedding->lookup_gpu_token_with_audio_row(*current, audio_embeddings, loop.position, stream));
        DECODER_TRY(
            run, decoder_layers_logits_arrays_from_hidden_with_cache(state, layers, row, std::move(loop.caches), delay,
                                                                     loop.offset, routing.ring_window, stream));
        loop.caches = std::move(run.caches);
        loop.last_logits_shape = std::move(run.logits_shape);
        loop.advance(1);
        const std::uint64_t count = generated_count() + chained.size();
        DECODER_CHECK(evaluate_caches(count));
        current = std::move(run.argmax_ids);
        if (async_interval && *async_interval > 0 && count % *async_interval == 0) {
          DECODER_CHECK(Array::async_eval_many({std::cref(*current)}));
        }
        maybe_clear_mlx_cache();
        if (count >= max_steps) {
          break;
        }
      }
    }
    if (chain_end) {
      if (!chained.empty()) {
        DECODER_TRY(joined, Array::concatenate(std::span<const Array>(chained), 0, stream));
        DECODER_TRY(joined_i32, joined.astype(parly_mlx::DType::Int32, stream));
        DECODER_TRY(joined_c, joined_i32.contiguous(false, stream));
        DECODER_TRY(ids, joined_c.to_vec_i32());
        chained.clear();
        if (eos) {
          // Tokens after an end-of-sequence id were fed to the decoder already, so
          // the caches no longer describe a state worth keeping.
          if (const auto at = std::ranges::find(ids, *eos); at != ids.end()) {
            ids.erase(at, ids.end());
            loop.next = *eos;
            loop.pending_gpu_token.reset();
            loop.store = false;
          }
        }
        loop.generated.insert(loop.generated.end(), ids.begin(), ids.end());
      }
      if (loop.store && routing.pending_token_cache) {
        loop.pending_gpu_token = std::move(current);
      } else if (loop.store) {
        DECODER_TRY(pending_i32, current->astype(parly_mlx::DType::Int32, stream));
        DECODER_TRY(pending_c, pending_i32.contiguous(false, stream));
        DECODER_TRY(pending_ids, pending_c.to_vec_i32());
        if (pending_ids.empty()) {
          return fail("GPU token chain produced no pending id");
        }
        loop.next = pending_ids.front();
      }
      current.reset();
    }
  }

  // ---- End ----
  record_timing(state.decoder_last_us, state.decoder_total_us, decode_clock.elapsed_us());
  record_timing(state.decoder_prefill_last_us, state.decoder_prefill_total_us, prefill_us);
  record_timing(state.decoder_token_loop_last_us, state.decoder_token_loop_total_us, token_loop_clock.elapsed_us());
  if (loop.caches.empty()) {
    return fail("cached greedy decode produced no caches");
  }

  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = std::move(prefix_shape);
  probe.generated_token_ids = loop.generated;
  probe.final_cache_k_shape = loop.caches.front().keys.shape();
  probe.final_cache_v_shape = loop.caches.front().values.shape();
  probe.last_logits_shape = loop.last_logits_shape;
  probe.encoder_layers_ran = static_cast<std::size_t>(encoder_layers_ran);
  probe.decoder_layers_ran = static_cast<std::size_t>(layers);
  probe.final_context_tokens = static_cast<std::size_t>(loop.position);
  probe.cache_layers = loop.caches.size();

  if (loop.store) {
    RealtimeDecoderCache kept;
    kept.window = window_override;
    if (routing.pending_token_cache) {
      kept.pending_gpu_token = std::move(loop.pending_gpu_token);
    }
    kept.prompt_tokens.assign(prompt.begin(), prompt.end());
    kept.generated_token_ids = std::move(loop.generated);
    kept.layer_caches = std::move(loop.caches);
    kept.last_logits_shape = std::move(loop.last_logits_shape);
    kept.decoder_layers = layers;
    kept.delay_tokens = delay;
    kept.encoder_layers_ran = encoder_layers_ran;
    kept.prefix_tokens = prefix_tokens;
    kept.context_tokens = loop.position;
    kept.cache_position_offset = loop.offset;
    kept.audio_rows = audio_rows;
    kept.audio_width = dims.width;
    kept.pending_token_id = loop.next;
    state.realtime_decoder_cache = std::move(kept);
  } else {
    state.decoder_cache_last_event = "gpu_token_q4_embedding_eos_no_cache";
  }
  return probe;
}

}  // namespace voxparly
