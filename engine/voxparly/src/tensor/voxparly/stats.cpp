// The engine's two JSON reports (the full debug dump and the compact summary the client reads by
// key) and the per-layer profile recorders the decoder calls while operation profiling is on.
// Reports are sorted maps, so their key order never depends on the order of the code below.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "mlx/c/memory.h"
#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/model.h"

namespace voxparly {
namespace {

using nlohmann::json;

// The summary carries only the newest ids: enough for the client to show how a decode ended.
constexpr std::size_t kGeneratedIdsTail = 24;

// One stage's profile counters; stages without a last value leave it null.
struct ProfileCounters {
  // Borrowed pointer into the caller's state, overwritten on each record, so it shows the newest
  // call for whichever layer that was.
  std::uint64_t* last;
  // Sum over the layers. Constness of the struct does not reach through this reference or the
  // pointer, so record_profile can write to the counters although it takes the struct as const.
  std::uint64_t& total;
  // Indexed by layer number and grown on demand, so its length is set by the highest layer
  // recorded so far, not by the model's layer count.
  std::vector<std::uint64_t>& by_layer;
};

// Adds one timing to a stage's counters. With by_layer {5, 7}, layer 4 and us 10, last becomes 10,
// total rises by 10 and by_layer becomes {5, 7, 0, 0, 10}: layers skipped on the way read as 0.
void record_profile(const ProfileCounters& stage, std::uint64_t layer, std::uint64_t us) {
  if (stage.last != nullptr) {
    *stage.last = us;
  }
  add_saturating(stage.total, us);
  // Recorders never fail: a layer index whose list cannot be grown (memory) is left out of the
  // per-layer list while the totals above still count the time.
  if (stage.by_layer.size() <= layer) {
    // resize can throw std::bad_alloc or std::length_error, and both derive from std::exception. A
    // failed resize leaves the old elements as they were, so earlier layers keep their times.
    try {
      stage.by_layer.resize(static_cast<std::size_t>(layer) + 1, 0);
    } catch (const std::exception&) {
      // Going on would index past the end of the list. After this return the per-layer values add
      // up to less than the total.
      return;
    }
  }
  add_saturating(stage.by_layer[static_cast<std::size_t>(layer)], us);
}

// Both reports pass the stop reason through here, so a state whose reason is still empty shows the
// same word in each.
std::string reported_stop_reason(const std::string& reason) {
  return reason.empty() ? std::string("unknown") : reason;
}

// Runs one of MLX's memory queries, which return 0 on success. A failed query is also reported as
// 0, so a zero in the report does not prove that no memory is in use.
std::uint64_t memory_figure(int (*query)(std::size_t*)) {
  std::size_t value = 0;
  return query(&value) == 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Absent text becomes null while the key stays in the report; text that is present but empty stays
// an empty string. Both branches are spelled as json because the conditional needs one common
// type.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// With no probe this gives a plain null, unlike the cache and plan helpers below, which give an
// object with "present" set to false. A reader has to test the two forms differently.
json last_decode_json(const std::optional<CachedGreedyDecodeProbe>& probe) {
  if (!probe) {
    return nullptr;
  }
  return json{
      {"cacheLayers", probe->cache_layers},
      {"decoderLayersRan", probe->decoder_layers_ran},
      {"encoderLayersRan", probe->encoder_layers_ran},
      {"finalCacheKShape", probe->final_cache_k_shape},
      {"finalCacheVShape", probe->final_cache_v_shape},
      {"finalContextTokens", probe->final_context_tokens},
      {"lastLogitsShape", probe->last_logits_shape},
      {"prefixShape", probe->prefix_shape},
  };
}

// Without a cache the object holds "present" alone, so a reader must check that key before it
// looks for the others.
json decoder_cache_json(const std::optional<RealtimeDecoderCache>& cache) {
  if (!cache) {
    return json{{"present", false}};
  }
  // The first layer speaks for the whole cache: its token count and ring capacity are reported
  // without comparing the other layers. The pointer is only borrowed from the cache and stays null
  // when there are no layers, which gives 0 for both figures.
  const DecoderKvCache* first = cache->layer_caches.empty() ? nullptr : &cache->layer_caches[0];
  // A ring capacity of 0 has two readings: no layers at all, or layers grown by concatenation, the
  // kind the speculative trim accepts. "cacheLayers" tells them apart. A missing window is null
  // rather than 0, and of the pending GPU token only its presence is reported, not its value.
  return json{
      {"audioTokensAvailable", cache->audio_rows},
      {"cacheLayers", cache->layer_caches.size()},
      {"cachePositionOffset", cache->cache_position_offset},
      {"cachedTokens", first != nullptr ? first->cached_tokens : 0},
      {"contextTokens", cache->context_tokens},
      {"decoderSlidingWindowTokens", cache->window ? json(*cache->window) : json(nullptr)},
      {"generatedTokens", cache->generated_token_ids.size()},
      {"pendingGpuToken", cache->pending_gpu_token.has_value()},
      {"prefixTokens", cache->prefix_tokens},
      {"present", true},
      {"ringCapacityTokens", first != nullptr ? first->ring_capacity : 0},
  };
}

// Follows the same "present" convention as decoder_cache_json, but the keys differ, so the two
// objects cannot be read interchangeably.
json native_decoder_cache_json(const std::optional<NativeRealtimeDecoderCache>& cache) {
  if (!cache) {
    return json{{"present", false}};
  }
  // JSON has no NaN or infinity. Turning a non-finite logit into null here makes the tree itself
  // hold null, so code that inspects the object sees the same as code that reads the dumped text.
  return json{
      {"audioDim", cache->audio_width},
      {"audioTokensAvailable", cache->audio_rows},
      {"contextTokens", cache->context_tokens},
      {"decoderLayers", cache->decoder_layers},
      {"delayTokens", cache->delay_tokens},
      {"encoderLayersRan", cache->encoder_layers_ran},
      {"generatedTokens", cache->generated_token_ids.size()},
      {"headDim", cache->head_dim},
      {"maxTokens", cache->max_tokens},
      {"nKvHeads", cache->n_kv_heads},
      {"pendingId", cache->pending_token_id},
      {"pendingLogitValue",
       std::isfinite(cache->pending_logit_value) ? json(cache->pending_logit_value) : json(nullptr)},
      {"prefixTokens", cache->prefix_tokens},
      {"present", true},
      {"vocabSize", cache->vocab_size},
  };
}

// The plan belongs to the model, not to a stream, so the debug dumps of streams on one model
// describe the same plan.
json native_decoder_plan_json(const std::optional<RuntimeNativeDecoderPlan>& plan) {
  if (!plan) {
    return json{{"present", false}};
  }
  // Counted from the layer entries themselves, while "layers" below comes from the plan's n_layers
  // field. With three entries of which two carry a multiplier, "adaLayers" is 2.
  std::uint64_t ada_layers = 0;
  for (const auto& layer : plan->layers) {
    if (layer.ada_multiplier) {
      ++ada_layers;
    }
  }
  return json{
      {"adaLayers", ada_layers},
      {"delayTokens", plan->delay_tokens},
      {"dtype", std::string(parly_mlx::dtype_name(plan->dtype))},
      {"ffnDim", plan->ffn_dim},
      {"headDim", plan->head_dim},
      {"hiddenDim", plan->hidden_dim},
      {"layers", plan->n_layers},
      {"nHeads", plan->n_heads},
      {"nKvHeads", plan->n_kv_heads},
      {"present", true},
  };
}

}  // namespace

// Built from the given state alone, with no switch lookups or MLX queries. Several values also
// appear in debug_stats under other keys, such as "lastForwardStopReason" here and
// "lastStopReason" there, so renaming one does not rename the other. The step's error text is left
// out here.
nlohmann::json Model::summary_stats(const RuntimeDecodeState& s) const {
  const auto& ids = s.last_generated_token_ids;
  // The minimum keeps the iterator arithmetic below inside the list: 30 ids give a tail of 24, 5
  // ids give 5, and an empty list gives 0 and so an empty range.
  const std::size_t tail = std::min(ids.size(), kGeneratedIdsTail);
  // For 30 ids this copies indexes 6 to 29 in their original order. The cast is there because
  // iterator offsets are signed while the count is unsigned.
  const std::vector<std::int32_t> tail_ids(ids.end() - static_cast<std::ptrdiff_t>(tail), ids.end());
  const RuntimeStepOutput& step = s.last_step_output;
  // The token count is that of the full list, so a reader can tell when the tail was cut.
  // "transcriptEmitted" tests presence, not content: a decode that yields only white space sets it
  // to true while "decodeReady" stays false.
  return json{
      {"decodeCalls", s.decode_calls},
      {"finalDecodeCalls", s.final_decode_calls},
      {"lastForwardDecodeBudget", s.last_decode_budget},
      {"lastForwardGeneratedTokenIdsTail", tail_ids},
      {"lastForwardGeneratedTokens", ids.size()},
      {"lastForwardStopReason", reported_stop_reason(s.last_stop_reason)},
      {"lastStep",
       json{
           {"attemptedDecode", step.attempted_decode},
           {"decodeReady", step.decode_ready},
           {"decodeReason", step.reason},
           {"promptTokensUsed", step.prompt_tokens_used},
           {"transcriptEmitted", step.transcript.has_value()},
       }},
  };
}

// Merges three sources: the recording's state, the engine switches and the model's own weights and
// plan. Keys filled from a switch tell how the engine is set up, not that the path in question has
// run for this recording.
nlohmann::json Model::debug_stats(const RuntimeDecodeState& s) const {
  const auto& sw = switches::engine_switches();
  const RuntimeStepOutput& step = s.last_step_output;

  // Parallel lists, one element per encoder cache entry in the same order, so index i in both
  // describes the same entry.
  std::vector<std::uint64_t> encoder_offsets;
  std::vector<std::uint64_t> encoder_lengths;
  // Counts entries that hold both arrays and at least one token. If three entries hold arrays and
  // have lengths 8, 0 and 8, the length list shows all three but this count is 2.
  std::uint64_t encoder_layers_with_kv = 0;
  for (const EncoderKvCache& entry : s.encoder_caches) {
    encoder_offsets.push_back(entry.offset);
    encoder_lengths.push_back(entry.length);
    if (entry.keys && entry.values && entry.length > 0) {
      ++encoder_layers_with_kv;
    }
  }
  // Read once so that "mmapWeightsEnabled" and "mmapWeightsMode" are derived from the same value.
  // Whether weights were in fact mapped is a separate question, put to the model under
  // "mmapWeightsLoaded".
  const switches::MmapWeightsMode mmap_mode = sw.mmap_weights_mode();

  // The braces become a JSON object only because each element is a pair that starts with a string;
  // one element of another form would turn the whole into an array. Unset intervals and limits
  // show as 0. The speculative counters leave out the pending token: a draft of 8 with 5 confirmed
  // pads adds 7 to "specDraftedTokens" and 5 to "specAcceptedTokens".
  json realtime{
      {"accumulatedMelValues", s.accumulated_mel_values.size()},
      {"audioEmbeddingMaterialized", s.audio_embeddings.has_value()},
      {"audioEmbeddingPendingSegments", s.audio_embedding_segments.size()},
      {"audioEmbeddingPendingTokens", s.audio_embedding_pending_tokens},
      {"audioEmbeddingShape", s.audio_embedding_shape},
      {"audioEmbeddingTokens", s.audio_embedding_shape.empty() ? 0 : s.audio_embedding_shape.front()},
      {"conv1TailFrames", s.conv1_tail_frames},
      {"conv2TailFrames", s.conv2_tail_frames},
      {"conv2TotalConv1Frames", s.conv2_total_conv1_frames},
      {"decoderAttentionCoreTotalUs", s.decoder_attention_core_total_us},
      {"decoderAttentionCoreTotalUsByLayer", s.decoder_attention_core_total_us_by_layer},
      {"decoderAttentionLastUs", s.decoder_attention_last_us},
      {"decoderAttentionTotalUs", s.decoder_attention_total_us},
      {"decoderAttentionTotalUsByLayer", s.decoder_attention_total_us_by_layer},
      {"decoderCache", decoder_cache_json(s.realtime_decoder_cache)},
      {"decoderCacheEvalEachToken", sw.eval_decoder_cache_each_token()},
      {"decoderCacheEvalInterval", sw.eval_decoder_cache_interval().value_or(0)},
      {"decoderCacheHits", s.decoder_cache_hits},
      {"decoderCacheLastEvent", s.decoder_cache_last_event},
      {"decoderCacheMisses", s.decoder_cache_misses},
      {"decoderCacheResets", s.decoder_cache_resets},
      {"decoderEmbeddingLastUs", s.decoder_embedding_last_us},
      {"decoderEmbeddingTotalUs", s.decoder_embedding_total_us},
      {"decoderFfnDownTotalUs", s.decoder_ffn_down_total_us},
      {"decoderFfnDownTotalUsByLayer", s.decoder_ffn_down_total_us_by_layer},
      {"decoderFfnGateUpTotalUs", s.decoder_ffn_gate_up_total_us},
      {"decoderFfnGateUpTotalUsByLayer", s.decoder_ffn_gate_up_total_us_by_layer},
      {"decoderFfnLastUs", s.decoder_ffn_last_us},
      {"decoderFfnTotalUs", s.decoder_ffn_total_us},
      {"decoderFfnTotalUsByLayer", s.decoder_ffn_total_us_by_layer},
      {"decoderLastUs", s.decoder_last_us},
      {"decoderLayerEvalInterval", sw.decoder_layer_eval_interval().value_or(0)},
      {"decoderLayerLastUs", s.decoder_layer_last_us},
      {"decoderLayerTotalUs", s.decoder_layer_total_us},
      {"decoderLayerTotalUsByLayer", s.decoder_layer_total_us_by_layer},
      {"decoderLogitsLastUs", s.decoder_logits_last_us},
      {"decoderLogitsTotalUs", s.decoder_logits_total_us},
      {"decoderOpProfilingEnabled", sw.profile_decoder_ops()},
      {"decoderPrefillLastUs", s.decoder_prefill_last_us},
      {"decoderPrefillTotalUs", s.decoder_prefill_total_us},
      {"decoderProfiledTokens", s.decoder_profiled_tokens},
      {"decoderQkvTotalUs", s.decoder_qkv_total_us},
      {"decoderQkvTotalUsByLayer", s.decoder_qkv_total_us_by_layer},
      {"decoderTokenLoopLastUs", s.decoder_token_loop_last_us},
      {"decoderTokenLoopTotalUs", s.decoder_token_loop_total_us},
      {"decoderTotalUs", s.decoder_total_us},
      {"decoderWoTotalUs", s.decoder_wo_total_us},
      {"decoderWoTotalUsByLayer", s.decoder_wo_total_us_by_layer},
      {"encoderCacheLayersWithKv", encoder_layers_with_kv},
      {"encoderCachePosOffsetsPerLayer", encoder_offsets},
      {"encoderCacheTokensPerLayer", encoder_lengths},
      {"encoderDsBufFrames", s.encoder_ds_buf_frames},
      {"encoderLastUs", s.encoder_last_us},
      {"encoderLayersRan", s.encoder_layers_ran},
      {"encoderTotalUs", s.encoder_total_us},
      {"evalAudioEmbeddingsEachAppend", sw.eval_realtime_audio_embeddings_each_append()},
      {"gpuPendingTokenCacheEnabled", sw.gpu_pending_token_cache()},
      {"gpuTokenQ4EmbeddingEnabled", sw.gpu_token_q4_embedding()},
      {"incrementalEncoderEnabled", sw.realtime_incremental_encoder()},
      {"ingestCalls", s.ingest_calls},
      {"melBins", s.mel_bins},
      {"melChunks", s.mel_chunks},
      {"melFrames", s.mel_frames},
      {"melValues", s.mel_values},
      {"mlxCacheLimitMb", mlx_cache_limit_mb().value_or(0)},
      {"mmapWeightsEnabled", mmap_mode != switches::MmapWeightsMode::Off},
      {"mmapWeightsLoaded", mmap_weights_loaded()},
      {"mmapWeightsMode", std::string(switches::mmap_weights_mode_name(mmap_mode))},
      {"mmapWeightsPath", mmap_weights_path_ ? json(mmap_weights_path_->string()) : json(nullptr)},
      {"nativeDecoderAttentionEnabled", sw.native_decoder_attention()},
      {"nativeDecoderCache", native_decoder_cache_json(s.native_decoder_cache)},
      {"nativeDecoderChainedMultiTokenEnabled", sw.native_decoder_chained_multi_token()},
      {"nativeDecoderEmbeddingEnabled", sw.native_decoder_embedding()},
      {"nativeDecoderEnabled", sw.native_decoder()},
      {"nativeDecoderFusedTokenEnabled", sw.native_decoder_fused_token()},
      {"nativeDecoderLayerStepEnabled", sw.native_decoder_layer_step()},
      {"nativeDecoderLiveEnabled", sw.native_decoder_live()},
      {"nativeDecoderLogitsEnabled", sw.native_decoder_logits()},
      {"nativeDecoderMultiTokenEnabled", sw.native_decoder_multi_token()},
      {"nativeDecoderPlan", native_decoder_plan_json(native_decoder_plan_)},
      {"nativeDecoderPrebindEnabled", sw.native_decoder_prebind()},
      {"nativeDecoderPrewarmEnabled", sw.native_decoder_prewarm()},
      {"nativeMetalAvailable", sw.metal_available()},
      {"segmentAudioEmbeddings", sw.segment_realtime_audio_embeddings()},
      {"specAcceptedTokens", s.spec_accepted_tokens},
      {"specDraftedTokens", s.spec_drafted_tokens},
      {"specVerifyCalls", s.spec_verify_calls},
  };

  // The memory figures cover MLX as a whole, not this recording, and come from three separate
  // queries, so they need not describe one instant. The id list is complete here, unlike the
  // summary's tail. The realtime object is moved in, so it must not be read after this statement.
  return json{
      {"backend", "voxparly"},
      {"decodeCalls", s.decode_calls},
      {"finalDecodeCalls", s.final_decode_calls},
      {"lastDecode", last_decode_json(s.last_probe)},
      {"lastDecodeBudget", s.last_decode_budget},
      {"lastError", optional_text(s.last_error)},
      {"lastGeneratedTokenIds", s.last_generated_token_ids},
      {"lastGeneratedTokens", s.last_generated_token_ids.size()},
      {"lastStep",
       json{
           {"attemptedDecode", step.attempted_decode},
           {"decodeReady", step.decode_ready},
           {"decodeReason", step.reason},
           {"error", optional_text(step.error)},
           {"promptTokensUsed", step.prompt_tokens_used},
           {"transcriptEmitted", step.transcript.has_value()},
       }},
      {"lastStopReason", reported_stop_reason(s.last_stop_reason)},
      {"lastTranscriptLen", s.last_transcript_len},
      {"mlxMemory",
       json{
           {"activeBytes", memory_figure(&mlx_get_active_memory)},
           {"cacheBytes", memory_figure(&mlx_get_cache_memory)},
           {"peakBytes", memory_figure(&mlx_get_peak_memory)},
       }},
      {"realtime", std::move(realtime)},
  };
}

// Of the recorders below, the whole-layer, attention and feed-forward ones pass a last value; the
// ones for parts of a stage pass null and keep only sums.
void Model::record_decoder_layer_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({&state.decoder_layer_last_us, state.decoder_layer_total_us, state.decoder_layer_total_us_by_layer},
                 layer, us);
}

// Nothing here derives this time from the core and wo recorders: each call feeds only its own
// counters, so the caller has to record the whole and the parts separately.
void Model::record_decoder_attention_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile(
      {&state.decoder_attention_last_us, state.decoder_attention_total_us, state.decoder_attention_total_us_by_layer},
      layer, us);
}

// Leaves the attention totals untouched.
void Model::record_decoder_attention_core_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({nullptr, state.decoder_attention_core_total_us, state.decoder_attention_core_total_us_by_layer},
                 layer, us);
}

// Kept apart from both the attention and the core counters, with no last value.
void Model::record_decoder_wo_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({nullptr, state.decoder_wo_total_us, state.decoder_wo_total_us_by_layer}, layer, us);
}

// Has a last value, as attention does, and is not the sum of the gate-up and down times recorded
// below.
void Model::record_decoder_ffn_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({&state.decoder_ffn_last_us, state.decoder_ffn_total_us, state.decoder_ffn_total_us_by_layer}, layer,
                 us);
}

// Changes only the gate-up total and its per-layer list; the last feed-forward time stays as it
// was.
void Model::record_decoder_ffn_gate_up_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({nullptr, state.decoder_ffn_gate_up_total_us, state.decoder_ffn_gate_up_total_us_by_layer}, layer, us);
}

// The counterpart of the gate-up recorder. Its per-layer list grows independently, so the two
// lists can differ in length when a layer was recorded for only one of them.
void Model::record_decoder_ffn_down_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us) {
  record_profile({nullptr, state.decoder_ffn_down_total_us, state.decoder_ffn_down_total_us_by_layer}, layer, us);
}

}  // namespace voxparly
