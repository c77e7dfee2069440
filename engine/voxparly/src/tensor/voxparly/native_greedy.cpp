// The native greedy decode: the whole cached decode on a native decoder session instead of an
// array graph per token. The layer-step path loads each layer's weights by name for every token;
// the plan path runs on the weights bound once, optionally with whole fused tokens, token rows
// written straight into the session, or many tokens per shim call. Both keep the session between
// calls so a later decode over the same prompt and audio continues where this one stopped.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/decoder_support.h"
#include "tensor/voxparly/native_greedy_rules.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using decoder_support::fail;
using decoder_support::Stopwatch;
using parly_mlx::NativeDecoderLayerDescription;
using parly_mlx::NativeDecoderSession;
using parly_mlx::QuantizedMatrix;

constexpr float kRopeScale = 1.0F;
constexpr float kEps = 1e-5F;
constexpr const char* kQ4Weights = "native q4 decoder requires affine 4-bit weights";
constexpr const char* kQ4Embeddings = "native q4 decoder requires affine 4-bit embeddings";
constexpr auto kI32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

template <typename Weight>
const QuantizedMatrix* q4(const Weight& w) {
  if (w.kind() != QuantizedWeightKind::Q4Affine) return nullptr;
  return std::get_if<QuantizedMatrix>(&w.matrix);
}

void record_timing(std::uint64_t& last, std::uint64_t& total, std::uint64_t us) {
  last = us;
  add_saturating(total, us);
}

DType session_dtype_switch() {
  return switches::engine_switches().native_decoder_session_dtype() == switches::kSessionDtypeFloat32 ? DType::Float32
                                                                                                      : DType::Float16;
}

}  // namespace

Result<CachedGreedyDecodeProbe> Model::native_cached_greedy_decode_from_audio_embeddings(
    RuntimeDecodeState& state, std::span<const std::int32_t> prompt, Array audio_embeddings,
    std::uint64_t encoder_layers_ran, std::uint64_t max_steps, std::uint64_t decoder_layers,
    std::uint64_t prefix_tokens, std::uint64_t delay_tokens, std::uint64_t audio_rows, std::int32_t audio_width,
    const Stream& stream) const {
  // The audio array is this call's own and goes with it on every path.
  const Array audio = std::move(audio_embeddings);
  const auto& sw = switches::engine_switches();
  const bool plan_path = sw.native_decoder_prebind() || sw.native_decoder_fused_token() ||
                         sw.native_decoder_embedding() || sw.native_decoder_multi_token();
  const bool profile = sw.profile_decoder_ops();
  const native_rules::ContextRequest context{plan_path, state.decoder_window_override, sw.native_decoder_ring_cache(),
                                             prefix_tokens, max_steps};
  const std::uint64_t fresh_max_tokens = native_rules::session_max_tokens(context);
  const bool ring = native_rules::ring_positions(context);
  // The prefill reads prompt[i] and audio row i for every i below P.
  if (prefix_tokens > prompt.size() || prefix_tokens > audio_rows) {
    return fail(
        fmt::format("native decoder prefix exceeds its input: prefix={}, prompt={}, "
                    "audio_rows={}",
                    prefix_tokens, prompt.size(), audio_rows));
  }

  // ---- Set-up of the path ----
  std::optional<Array> step_final_norm;                   // layer-step path
  std::optional<RuntimeQuantizedLinearWeight> step_head;  // layer-step path
  const RuntimeNativeDecoderPlan* plan = nullptr;         // plan path: the model's, or own_plan
  std::optional<RuntimeNativeDecoderPlan> own_plan;       // built for this call when none fits
  std::vector<NativeDecoderLayerDescription> records;     // plan path with fused tokens
  bool fused = false;
  if (!plan_path) {
    DECODER_TRY(final_norm, load_array("decoder.norm.weight"));
    DECODER_TRY(head, load_quantized_linear("decoder.tok_embeddings"));
    step_final_norm = std::move(final_norm);
    step_head = std::move(head);
  } else {
    const DType dtype = session_dtype_switch();
    // Loading builds the model's plan: load first, so that plan is the one used when it
    // fits. One that does not fit (another time condition, layer count or dtype) is built
    // for this call and dropped at its end; the model's stays as the load left it.
    DECODER_CHECK(ensure_loaded());
    const auto& loaded_plan = native_decoder_plan_;
    if (loaded_plan && loaded_plan->n_layers == decoder_layers && loaded_plan->layers.size() == decoder_layers &&
        loaded_plan->delay_tokens == delay_tokens && loaded_plan->dtype == dtype) {
      plan = &*loaded_plan;
    } else {
      DECODER_TRY(built, build_native_decoder_plan(decoder_layers, delay_tokens, dtype, stream));
      own_plan = std::move(built);
      plan = &*own_plan;
    }
    if (sw.native_decoder_fused_token()) {
      DECODER_TRY(described, native_decoder_fused_layers(plan->layers));
      records = std::move(described);
      fused = true;
    }
  }
  const RuntimeQuantizedLinearWeight& head_weight = plan ? plan->head : *step_head;
  const Array& final_norm = plan ? plan->final_norm : *step_final_norm;
  const float eps = plan ? plan->eps : kEps;

  // ---- Common set-up ----
  std::optional<std::int32_t> eos;
  if (config_.tokenizer_path) {
    DECODER_TRY(found, tokenizer_eos_id());
    eos = found;
  }
  const Stopwatch decode_clock;

  // ---- Cache decision ----
  std::optional<NativeRealtimeDecoderCache> cached = std::move(state.native_decoder_cache);
  state.native_decoder_cache.reset();
  bool hit = false;
  if (!cached) {
    add_saturating(state.decoder_cache_misses, 1);
    state.decoder_cache_last_event = "native_miss_empty";
  } else {
    const native_rules::NativeCallFacts facts{
        prompt,    decoder_layers, delay_tokens, encoder_layers_ran, prefix_tokens, audio_width, audio_rows,
        max_steps, ring,           eos};
    if (const auto reason = native_rules::cache_miss_reason(*cached, facts)) {
      release_native_decoder_cache(cached);
      add_saturating(state.decoder_cache_misses, 1);
      state.decoder_cache_last_event = "native_miss_" + std::string(*reason);
    } else {
      add_saturating(state.decoder_cache_hits, 1);
      state.decoder_cache_last_event = "native_hit";
      hit = true;
    }
  }

  std::optional<NativeDecoderSession> session;
  std::vector<std::int32_t> generated;
  std::uint64_t position = 0;
  std::uint64_t max_tokens = fresh_max_tokens;
  std::int32_t next = 0;
  float next_logit = 0.0F;
  if (hit) {
    session = std::move(cached->session);
    generated = std::move(cached->generated_token_ids);
    position = cached->context_tokens;
    max_tokens = cached->max_tokens;
    next = cached->pending_token_id;
    next_logit = cached->pending_logit_value;
    cached.reset();
  } else if (!plan_path) {
    DECODER_TRY(config, native_decoder_session_config(decoder_layers, max_tokens));
    DECODER_TRY(created, NativeDecoderSession::create(config, stream));
    session = std::move(created);
  } else {
    if (max_tokens > kI32Max) return fail("native decoder session config exceeds i32 range");
    const parly_mlx::NativeDecoderSessionConfig config{
        static_cast<std::int32_t>(plan->n_layers),
        plan->n_heads,
        plan->n_kv_heads,
        plan->head_dim,
        plan->hidden_dim,
        plan->ffn_dim,
        static_cast<std::int32_t>(max_tokens),
        static_cast<std::uint8_t>(plan->dtype == DType::Float32 ? switches::kSessionDtypeFloat32
                                                                : switches::kSessionDtypeFloat16)};
    DECODER_TRY(created, NativeDecoderSession::create(config, stream));
    session = std::move(created);
  }
  const auto& session_config = session->config();
  const float attention_scale = 1.0F / std::sqrt(static_cast<float>(std::max(session_config.head_dim, 1)));

  // One token through the decoder at `pos`: its row (token embedding plus audio row `pos`),
  // every layer, the final norm and the head; gives the next token and its logit.
  const auto run_token = [&](std::int32_t token, std::uint64_t pos) -> Result<NativeDecoderSession::TokenChoice> {
    DECODER_TRY(p, native_rules::checked_position(pos));
    if (!plan_path) {
      // Layer-step sessions hold every position: no ring.
      DECODER_TRY(row, decoder_token_embedding_with_audio_row(state, token, audio, pos, stream));
      DECODER_CHECK(session->load_hidden(row, 0, stream));
      for (std::uint64_t k = 0; k < decoder_layers; ++k) {
        DECODER_CHECK(native_decoder_layer_step_scaffold(*session, k, k == 0 ? 0 : 1, p, p + 1, delay_tokens, stream));
      }
      const QuantizedMatrix* head = q4(head_weight);
      if (head == nullptr) return fail(kQ4Weights);
      DECODER_TRY(choice, session->logits_argmax_scaffold(1, final_norm, *head, stream, eps));
      return choice;
    }
    const auto write_idx = static_cast<std::int32_t>(pos % max_tokens);
    const auto seq_len = static_cast<std::int32_t>(std::min<std::uint64_t>(max_tokens, pos + 1));
    if (sw.native_decoder_embedding()) {
      const QuantizedMatrix* embedding = q4(plan->token_embedding);
      if (embedding == nullptr) return fail(kQ4Embeddings);
      const Stopwatch clock;
      DECODER_CHECK(session->load_q4_embedding_with_audio_row(*embedding, token, audio, p, 0, stream));
      if (profile) {
        add_saturating(state.decoder_profiled_tokens, 1);
        record_timing(state.decoder_embedding_last_us, state.decoder_embedding_total_us, clock.elapsed_us());
      }
      return native_decoder_prebound_token_from_loaded_hidden(*session, *plan, write_idx, seq_len, p, stream);
    }
    const Stopwatch embedding_clock;
    DECODER_TRY(row, decoder_token_embedding_with_audio_row_prebound(plan->token_embedding, token, audio, pos, stream));
    if (profile) {
      DECODER_CHECK(Array::eval_many({std::cref(row)}));
      add_saturating(state.decoder_profiled_tokens, 1);
      record_timing(state.decoder_embedding_last_us, state.decoder_embedding_total_us, embedding_clock.elapsed_us());
    }
    if (!fused) {
      DECODER_CHECK(session->load_hidden(row, 0, stream));
      return native_decoder_prebound_token_from_loaded_hidden(*session, *plan, write_idx, seq_len, p, stream);
    }
    const QuantizedMatrix* head = q4(plan->head);
    if (head == nullptr) return fail(kQ4Weights);
    const Stopwatch layer_clock;
    DECODER_TRY(choice, session->fused_token_from_hidden(
                            row, 0, 1, records, seq_len, write_idx, plan->n_heads, plan->n_kv_heads, plan->head_dim, p,
                            plan->rope_base, kRopeScale, attention_scale, plan->eps, plan->final_norm, *head, stream));
    if (profile) record_decoder_layer_profile_us(state, 0, layer_clock.elapsed_us());
    return choice;
  };

  // ---- Prefill (a miss only) ----
  std::uint64_t prefill_us = 0;
  if (!hit) {
    const Stopwatch prefill_clock;
    for (std::uint64_t i = 0; i < prefix_tokens; ++i) {
      DECODER_TRY(choice, run_token(prompt[i], i));
      next = choice.token_id;
      next_logit = choice.logit;
    }
    prefill_us = prefill_clock.elapsed_us();
    generated.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_steps, 4096)));
    position = prefix_tokens;
  }

  // ---- Generation ----
  const Stopwatch token_loop_clock;
  const auto is_eos = [&](std::int32_t token) { return eos && token == *eos; };
  const auto generated_count = [&] { return static_cast<std::uint64_t>(generated.size()); };
  if (plan_path && sw.native_decoder_multi_token()) {
    if (!fused) return fail("native multi-token decode requires fused layers");
    if (generated_count() < max_steps && !is_eos(next)) {
      const QuantizedMatrix* embedding = q4(plan->token_embedding);
      if (embedding == nullptr) return fail(kQ4Embeddings);
      const QuantizedMatrix* head = q4(plan->head);
      if (head == nullptr) return fail(kQ4Weights);
      // A chained call holds fewer steps than the session has positions, so a run longer
      // than that (a ring session under a long budget) takes several calls.
      while (generated_count() < max_steps && !is_eos(next)) {
        DECODER_TRY(call, native_rules::next_multi_token_call(position, max_steps - generated_count(), max_tokens,
                                                              sw.native_decoder_chained_multi_token()));
        const Stopwatch layer_clock;
        DECODER_TRY(run, session->generate_fused_tokens_impl(
                             next, static_cast<std::int32_t>(position), call.steps, eos, *embedding, audio, records, 0,
                             1, plan->n_heads, plan->n_kv_heads, plan->head_dim, plan->rope_base, kRopeScale,
                             attention_scale, plan->eps, plan->final_norm, *head, stream, call.chained));
        if (profile) record_decoder_layer_profile_us(state, 0, layer_clock.elapsed_us());
        const std::uint64_t count =
            std::min<std::uint64_t>(run.token_ids.size(), static_cast<std::uint64_t>(call.steps));
        generated.insert(generated.end(), run.token_ids.begin(),
                         run.token_ids.begin() + static_cast<std::ptrdiff_t>(count));
        position = saturating_add(position, count);
        next = run.next_token_id;
        next_logit = run.last_logit;
        maybe_clear_mlx_cache();
        // Fewer ids than steps: the stop token came up.
        if (count < static_cast<std::uint64_t>(call.steps)) break;
      }
    }
  } else {
    while (generated_count() < max_steps && !is_eos(next)) {
      generated.push_back(next);
      DECODER_TRY(choice, run_token(next, position));
      next = choice.token_id;
      next_logit = choice.logit;
      position = saturating_add(position, 1);
      maybe_clear_mlx_cache();
    }
  }

  // ---- End ----
  record_timing(state.decoder_last_us, state.decoder_total_us, decode_clock.elapsed_us());
  record_timing(state.decoder_prefill_last_us, state.decoder_prefill_total_us, prefill_us);
  record_timing(state.decoder_token_loop_last_us, state.decoder_token_loop_total_us, token_loop_clock.elapsed_us());
  state.realtime_decoder_cache.reset();

  const std::int32_t n_kv_heads = session_config.n_kv_heads;
  const std::int32_t head_dim = session_config.head_dim;
  const std::int32_t vocab_size = head_weight.out_dim;
  const std::uint64_t cache_rows = plan_path ? std::min(max_tokens, position) : position;

  CachedGreedyDecodeProbe probe;
  probe.prefix_shape = {static_cast<std::int32_t>(prefix_tokens), audio_width};
  probe.generated_token_ids = generated;
  probe.final_cache_k_shape = {1, n_kv_heads, static_cast<std::int32_t>(cache_rows), head_dim};
  probe.final_cache_v_shape = probe.final_cache_k_shape;
  probe.last_logits_shape = {1, vocab_size};
  probe.encoder_layers_ran = static_cast<std::size_t>(encoder_layers_ran);
  probe.decoder_layers_ran = static_cast<std::size_t>(decoder_layers);
  probe.cache_layers = static_cast<std::size_t>(decoder_layers);
  probe.final_context_tokens = static_cast<std::size_t>(position);

  NativeRealtimeDecoderCache kept;
  kept.prompt_tokens.assign(prompt.begin(), prompt.end());
  kept.generated_token_ids = std::move(generated);
  kept.session = std::move(session);
  kept.decoder_layers = decoder_layers;
  kept.delay_tokens = delay_tokens;
  kept.encoder_layers_ran = encoder_layers_ran;
  kept.prefix_tokens = prefix_tokens;
  kept.context_tokens = position;
  kept.max_tokens = max_tokens;
  kept.audio_rows = audio_rows;
  kept.audio_width = audio_width;
  kept.pending_token_id = next;
  kept.pending_logit_value = next_logit;
  kept.n_kv_heads = n_kv_heads;
  kept.head_dim = head_dim;
  kept.vocab_size = vocab_size;
  // The records borrow the plan: drop them before a plan of this call's own goes.
  records.clear();
  state.native_decoder_cache = std::move(kept);
  return probe;
}

}  // namespace voxparly
