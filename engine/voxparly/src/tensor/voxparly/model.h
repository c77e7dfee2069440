// The model with its pieces: one per loaded model, behind the server's MlxRealtimeRuntime
// (runtime.h). It takes log-mel chunks, turns them into audio embeddings and decodes transcripts
// from them. It owns the weights, their caches and the native decoder plan, and is const once set
// up: every piece that reads or changes what one stream heard takes that stream's
// RuntimeDecodeState as its first argument, so the model keeps no per-stream record. The pieces
// are public so each can be driven and tested on its own; methods are grouped by concern below,
// each group implemented in its own source file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/generated_text.h"
#include "host/voxparly/switches/engine_switches.h"
#include "lib/array.h"
#include "lib/dtype.h"
#include "lib/error.h"
#include "lib/native_decoder_session.h"
#include "tensor/voxparly/audio/log_mel.h"
#include "tensor/voxparly/counters.h"
#include "tensor/voxparly/decoder_types.h"
#include "tensor/voxparly/encoder_types.h"
#include "tensor/voxparly/native_types.h"
#include "tensor/voxparly/runtime.h"
#include "tensor/voxparly/step_output.h"
#include "tensor/voxparly/weights_types.h"

namespace parly_mlx {
// The mapped dtype-aligned weights file (lib/mmap_safetensors.h).
class MmapSafetensors;
}  // namespace parly_mlx

namespace voxparly {

using config::ModelConfigSummary;
using parly_mlx::DType;

// Fixed by the constructor and never changed.
struct RuntimeConfigState {
  std::optional<ModelConfigSummary> model_config;
  std::optional<std::filesystem::path> weights_path;    // one safetensors file
  std::optional<std::filesystem::path> config_path;     // params.json or config.json
  std::optional<std::filesystem::path> tokenizer_path;  // tekken.json
};

// Everything that belongs to one stream; a reset replaces it with a fresh value (every optional
// absent, every list and text empty, every counter 0).
struct RuntimeDecodeState {
  // Realtime ingest: incremental encoder carries and the window mode's mel store.
  std::uint64_t mel_bins = 0;                 // band count of the stream, 0 until the first chunk with frames
  std::vector<float> accumulated_mel_values;  // window mode: time-major [total frames, bands]
  std::optional<Array> conv1_tail;            // [1, k, bands]
  std::uint64_t conv1_tail_frames = 0;
  std::uint64_t conv1_tail_width = 0;
  std::optional<Array> conv2_tail;  // [1, k, C]
  std::uint64_t conv2_tail_frames = 0;
  std::uint64_t conv2_tail_width = 0;
  std::uint64_t conv2_total_conv1_frames = 0;  // first-convolution frames consumed so far
  std::optional<Array> encoder_ds_buf;         // [r, D'] frames short of a group of 4
  std::uint64_t encoder_ds_buf_frames = 0;
  std::uint64_t encoder_ds_buf_width = 0;
  std::vector<EncoderKvCache> encoder_caches;  // 32 once the incremental mode has run
  std::uint64_t encoder_layers_ran = 0;

  // Audio-embedding store: one materialised array plus segments appended since.
  std::optional<Array> audio_embeddings;             // [tokens, D]
  std::vector<std::int32_t> audio_embedding_shape;   // [tokens appended so far, D]
  std::vector<Array> audio_embedding_segments;       // each [n, D]
  std::uint64_t audio_embedding_pending_tokens = 0;  // rows held in the segments

  // Decoder windows: the caller's attention window of streaming decodes, and the mask window
  // each cached decode sets for multi-row attention.
  std::optional<std::uint64_t> decoder_window_override;
  std::optional<std::uint64_t> speculative_decoder_window;

  // Decoder state kept between partial decodes.
  std::optional<RealtimeDecoderCache> realtime_decoder_cache;
  std::optional<NativeRealtimeDecoderCache> native_decoder_cache;

  // Last step records.
  RuntimeStepOutput last_step_output;
  std::vector<std::int32_t> last_generated_token_ids;
  std::string last_stop_reason;
  std::uint64_t last_decode_budget = 0;
  std::uint64_t last_transcript_len = 0;  // bytes
  std::optional<std::string> last_error;
  std::optional<CachedGreedyDecodeProbe> last_probe;
  std::string decoder_cache_last_event;

  // Step counters.
  std::uint64_t decode_calls = 0;
  std::uint64_t final_decode_calls = 0;
  std::uint64_t ingest_calls = 0;
  std::uint64_t mel_chunks = 0;
  std::uint64_t mel_frames = 0;
  std::uint64_t mel_values = 0;
  std::uint64_t decoder_cache_hits = 0;
  std::uint64_t decoder_cache_misses = 0;
  std::uint64_t decoder_cache_resets = 0;

  // Speculative pad decoding counters.
  std::uint64_t spec_verify_calls = 0;
  std::uint64_t spec_drafted_tokens = 0;
  std::uint64_t spec_accepted_tokens = 0;

  // Timings in microseconds: encoder, whole decode, prefill, token loop.
  std::uint64_t encoder_last_us = 0;
  std::uint64_t encoder_total_us = 0;
  std::uint64_t decoder_last_us = 0;
  std::uint64_t decoder_total_us = 0;
  std::uint64_t decoder_prefill_last_us = 0;
  std::uint64_t decoder_prefill_total_us = 0;
  std::uint64_t decoder_token_loop_last_us = 0;
  std::uint64_t decoder_token_loop_total_us = 0;

  // Decoder operation profiling (only while PARLY_VOXPARLY_PROFILE_DECODER_OPS is on).
  std::uint64_t decoder_profiled_tokens = 0;
  std::uint64_t decoder_embedding_last_us = 0;
  std::uint64_t decoder_embedding_total_us = 0;
  std::uint64_t decoder_logits_last_us = 0;
  std::uint64_t decoder_logits_total_us = 0;
  std::uint64_t decoder_layer_last_us = 0;
  std::uint64_t decoder_layer_total_us = 0;
  std::vector<std::uint64_t> decoder_layer_total_us_by_layer;
  std::uint64_t decoder_attention_last_us = 0;
  std::uint64_t decoder_attention_total_us = 0;
  std::vector<std::uint64_t> decoder_attention_total_us_by_layer;
  std::uint64_t decoder_attention_core_total_us = 0;
  std::vector<std::uint64_t> decoder_attention_core_total_us_by_layer;
  std::uint64_t decoder_qkv_total_us = 0;
  std::vector<std::uint64_t> decoder_qkv_total_us_by_layer;
  std::uint64_t decoder_wo_total_us = 0;
  std::vector<std::uint64_t> decoder_wo_total_us_by_layer;
  std::uint64_t decoder_ffn_last_us = 0;
  std::uint64_t decoder_ffn_total_us = 0;
  std::vector<std::uint64_t> decoder_ffn_total_us_by_layer;
  std::uint64_t decoder_ffn_gate_up_total_us = 0;
  std::vector<std::uint64_t> decoder_ffn_gate_up_total_us_by_layer;
  std::uint64_t decoder_ffn_down_total_us = 0;
  std::vector<std::uint64_t> decoder_ffn_down_total_us_by_layer;
};

class Model {
 public:
  // Stores the paths and the configuration summary; reads no file and cannot fail. Weights load
  // on the first call of load() or of anything that needs them.
  Model(std::optional<std::filesystem::path> weights_path, std::optional<std::filesystem::path> config_path,
        std::optional<std::filesystem::path> tokenizer_path, std::optional<ModelConfigSummary> model_config);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- Decode entry points: never fail; every outcome is a step output with a reason code ----
  // Not final: ingests the chunk into the stream. Final: encodes and decodes the whole chunk,
  // ending with the reason kCancelled at the first step boundary after `cancel` is set.
  RuntimeStepOutput decode_step(RuntimeDecodeState& state, const audio::LogMelChunk& chunk, bool is_final,
                                std::size_t max_new_tokens,
                                const std::optional<std::vector<std::int32_t>>& prompt_tokens,
                                const CancelFlag* cancel = nullptr) const;
  // Decodes from every audio embedding ingested so far, as a partial or the final decode.
  RuntimeStepOutput decode_realtime_audio_embeddings_step(RuntimeDecodeState& state, std::size_t max_new_tokens,
                                                          const std::optional<std::vector<std::int32_t>>& prompt_tokens,
                                                          bool is_final) const;
  // Forgets the stream: waits for queued work, then replaces the per-stream state.
  static void reset_realtime_state(RuntimeDecodeState& state);
  // Keeps a copy of the output as the last step record.
  static void store_decode_step_output(RuntimeDecodeState& state, const RuntimeStepOutput& output);

  // ---- Streams: one per recording over this one shared model ----
  // The prompt and padding every stream of this model uses; set once, before the first stream.
  // When the weights are loaded already and the model has no delay of its own, the time
  // conditioning of the prompt's delay is prepared now.
  void set_stream_prompt(StreamPrompt prompt);
  const StreamPrompt& stream_prompt() const { return stream_prompt_; }
  // A fresh stream: nothing is allocated for it until its first call needs it. The model
  // must outlive it; dropping the last open stream empties the array runtime's block cache.
  std::unique_ptr<RealtimeStream> open_stream() const;
  std::size_t open_stream_count() const { return open_streams_.load(); }
  // The stream's audio as it arrives, through its own front end into its own encoder state.
  Result<void> append_audio(RealtimeStream& stream, std::span<const std::int16_t> pcm) const;
  // A partial decode of everything the stream ingested, with at most `budget` new tokens and
  // the given attention window (none: the model's own); the stream keeps its decoder state.
  Result<std::optional<std::string>> decode_partial(RealtimeStream& stream, std::size_t budget,
                                                    std::optional<std::uint64_t> window) const;
  // The final decode of everything the stream ingested, with the given attention window; its
  // decoder state and front end start over afterwards.
  Result<std::optional<std::string>> decode_final(RealtimeStream& stream, std::size_t budget,
                                                  std::optional<std::uint64_t> window = std::nullopt) const;
  // A whole recording, padded and encoded anew with a front end of its own. Fails with
  // kCancelled (and nothing else in the message) once `cancel` is seen set.
  Result<std::optional<std::string>> transcribe_recording(RealtimeStream& stream, std::span<const std::int16_t> pcm,
                                                          std::size_t budget, const CancelFlag* cancel = nullptr) const;
  // Whether the stream's last decode stopped between words: its last generated token is the
  // streaming pad, which the model emits only where no word is being spoken, or it ended at the
  // end of the sequence; either way the last word of that decode's text is complete.
  bool last_decode_ended_between_words(const RealtimeStream& stream) const;
  // Forgets what the stream heard; other streams are not touched.
  void reset_stream(RealtimeStream& stream) const;
  // The statistics reports of one stream.
  nlohmann::json debug_stats(const RealtimeStream& stream) const;
  nlohmann::json summary_stats(const RealtimeStream& stream) const;

  // ---- Weight loading and weight caches ----
  // Loads the weights file into the name-to-array map, maps an aligned copy when the mapping
  // mode asks for it, and builds every weight cache anew from them. After this the model is
  // read only: the accessors below hand out handles to what the load built, and compute what
  // it did not prepare for (another time condition, a weight that failed to build) for the
  // call alone. Not const: the caller has the model to itself (a load over installed weights
  // replaces them under every reader).
  Result<void> load();
  // Loads the weights when no load has installed them yet, else does nothing: every accessor of
  // the model's resources starts here, so the first call that needs them loads them. A load runs
  // under load_mutex_ (another call waits for it; a piece the load itself runs passes straight
  // through); a failed load installs nothing, so the next call tries again.
  Result<void> ensure_loaded() const;
  bool weights_loaded() const { return resources_ready(); }
  // One named array of the loaded weights (loading them first when needed).
  Result<Array> load_array(std::string_view name) const;
  // A projection weight by prefix, from the cache or built for the call.
  Result<RuntimeQuantizedLinearWeight> load_quantized_linear(std::string_view prefix) const;
  // The token embedding "decoder.tok_embeddings", from the cache or built for the call.
  Result<RuntimeQuantizedEmbeddingWeight> load_quantized_embedding() const;
  // x plus the named 1-D bias when the weights hold it; x unchanged otherwise.
  Result<Array> add_optional_bias(Array x, std::string_view name, const Stream& stream) const;
  // The named bias when the weights hold it (checked 1-D, the same error as add_optional_bias);
  // none otherwise.
  Result<std::optional<Array>> optional_bias(std::string_view name) const;
  // The named 1-D tensor (a norm's scale, a bias) as float32: what an operation on float32 rows
  // would convert it to on every call. The load converts the encoder's once and keeps them.
  // None when the weights do not hold it.
  Result<std::optional<Array>> float32_vector(std::string_view name) const;
  // PARLY_VOXPARLY_CACHE_LIMIT_MB, read on every call: MiB, or none for "leave MLX's limit".
  static std::optional<std::uint64_t> mlx_cache_limit_mb();
  // Empties MLX's buffer cache when PARLY_VOXPARLY_CLEAR_CACHE_EACH_STEP is on.
  static void maybe_clear_mlx_cache();
  // Called after every decode: frees the blocks MLX's cache kept that the decode before did not
  // take again. A stream's calls free blocks of sizes later calls rarely ask for again
  // (outgrown encoder stores, decoder caches re-laid at the window, a prefill's); left alone
  // they would stay resident for the rest of the process. The blocks every call reuses stay
  // cached.
  static void return_free_memory();
  // Frees the native decoder holder's lists and session; an absent holder is left alone.
  static void release_native_decoder_cache(std::optional<NativeRealtimeDecoderCache>& holder);
  std::size_t quantized_linear_cache_size() const { return resources_ready() ? quantized_linear_cache_.size() : 0; }
  std::size_t quantized_embedding_cache_size() const {
    return resources_ready() ? quantized_embedding_cache_.size() : 0;
  }
  // The path to map for these weights after a model is installed, creating the dtype-aligned
  // copy when needed; none for a sharded index.
  static Result<std::optional<std::filesystem::path>> prepare_mmap_weights_artifact(
      const std::filesystem::path& weights_path);
  bool mmap_weights_loaded() const { return resources_ready() && mmap_weights_ != nullptr; }
  std::optional<std::filesystem::path> mmap_weights_path() const {
    return resources_ready() ? mmap_weights_path_ : std::nullopt;
  }

  // ---- Engine switches: the once-per-process values, read through the switches module ----
  static std::optional<bool> env_flag_value(std::string_view name);
  static bool env_flag_or_default(std::string_view name, bool default_value);
  static switches::MmapWeightsMode mmap_weights_mode();
  static std::optional<std::int32_t> speculative_pad_token_id_override();

  // ---- Statistics: the full and the compact JSON report, and the profile recorders ----
  nlohmann::json debug_stats(const RuntimeDecodeState& state) const;
  nlohmann::json summary_stats(const RuntimeDecodeState& state) const;
  static void record_decoder_layer_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);
  static void record_decoder_attention_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);
  static void record_decoder_attention_core_profile_us(RuntimeDecodeState& state, std::uint64_t layer,
                                                       std::uint64_t us);
  static void record_decoder_wo_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);
  static void record_decoder_ffn_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);
  static void record_decoder_ffn_gate_up_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);
  static void record_decoder_ffn_down_profile_us(RuntimeDecodeState& state, std::uint64_t layer, std::uint64_t us);

  // ---- State access for the engine's pieces and their tests ----
  const RuntimeConfigState& config_state() const { return config_; }

  // The engine's pieces below: the stream calls above and the server's runtime (runtime.h)
  // are built from them.

  // ---- Realtime audio ingest: one log-mel chunk of a live stream into audio embeddings ----
  // Counts the call (and, for a chunk with frames, the chunk, frames and values), then runs the
  // incremental or window mode. A chunk without frames succeeds at once.
  Result<void> ingest_realtime_mel_chunk(RuntimeDecodeState& state, const audio::LogMelChunk& chunk) const;

  // ---- Audio encoder: whole buffer and streaming layers ----
  // With `cancel` set it ends with kCancelled before its next layer (a whole recording's layer is
  // the longest stretch of work between two looks).
  Result<EncoderAudioEmbeddingsArrays> encoder_audio_embeddings_arrays_from_mel_values(
      std::span<const float> values, std::size_t value_count, std::size_t mel_bins, std::size_t frames,
      std::size_t downsample, const Stream& stream, const CancelFlag* cancel = nullptr) const;
  Result<Array> streaming_encoder_layer_output_from_hidden(RuntimeDecodeState& state, std::size_t layer,
                                                           const Array& hidden, const Stream& stream) const;
  // The same layer on the hidden state between layers, the previous layer's update still pending
  // (added by this layer's norm); its own update is left pending in the result.
  Result<EncoderLayerState> streaming_encoder_layer(RuntimeDecodeState& state, std::size_t layer,
                                                    EncoderLayerState layer_state, const Stream& stream) const;
  static Result<void> store_encoder_kv_window(EncoderKvCache& entry, const Array& keys, const Array& values,
                                              std::uint64_t window, std::uint64_t first_position, const Stream& stream);
  static Result<Array> build_causal_sliding_mask_with_positions(std::size_t queries, std::size_t keys,
                                                                std::uint64_t first_query, std::uint64_t first_key,
                                                                std::uint64_t window);
  Result<EncoderAttentionDims> encoder_attention_dims(std::int32_t q_dim, std::int32_t k_dim, std::int32_t v_dim) const;
  std::uint64_t encoder_sliding_window() const;
  static std::uint64_t realtime_encoder_window_frames();
  // Appends new audio embeddings [n, D] to the stream's store.
  Result<void> append_realtime_audio_embeddings(RuntimeDecodeState& state, const Array& embeddings,
                                                const Stream& stream) const;

  // ---- Greedy transcription: the batch and the streaming final decode ----
  // The batch decode looks at `cancel` before every encoder layer and before every decoder step.
  Result<std::pair<std::string, CachedGreedyDecodeProbe>> transcribe_final_mel(
      RuntimeDecodeState& state, std::span<const std::int32_t> prompt, const audio::LogMelChunk& chunk,
      std::size_t downsample, std::size_t max_steps, const CancelFlag* cancel = nullptr) const;
  Result<std::pair<std::string, CachedGreedyDecodeProbe>> transcribe_realtime_final(
      RuntimeDecodeState& state, std::span<const std::int32_t> prompt, std::size_t max_steps) const;

  // ---- Cached realtime decode: greedy decode reusing the stream's decoder state ----
  Result<CachedGreedyDecodeProbe> cached_greedy_decode_from_audio_embeddings(RuntimeDecodeState& state,
                                                                             std::span<const std::int32_t> prompt,
                                                                             Array audio_embeddings,
                                                                             std::uint64_t encoder_layers_ran,
                                                                             std::uint64_t max_steps) const;

  // ---- Text decoder: layer stack, feed-forward, time conditioning, input rows ----
  Result<DecoderLogitsProbe> decoder_layers_logits_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden,
      const std::vector<DecoderKvCache>* caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
      std::optional<std::uint64_t> ring_window, bool want_probe, const Stream& stream) const;
  Result<DecoderLogitsArrays> decoder_layers_logits_arrays_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden,
      const std::vector<DecoderKvCache>& caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
      std::optional<std::uint64_t> ring_window, const Stream& stream) const;
  // The same with the caches handed over: the step owns them and writes a ring's new slot in
  // place instead of copying the ring. The given vector is left empty whatever the outcome, so
  // a failed step leaves nothing half-written that could pass for a valid cache.
  Result<DecoderLogitsProbe> decoder_layers_logits_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden, std::vector<DecoderKvCache>&& caches,
      std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
      bool want_probe, const Stream& stream) const;
  Result<DecoderLogitsArrays> decoder_layers_logits_arrays_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer_count, const Array& hidden, std::vector<DecoderKvCache>&& caches,
      std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
      const Stream& stream) const;
  Result<std::pair<Array, DecoderKvCache>> decoder_layer_output_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, const DecoderKvCache* cache,
      std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
      const Stream& stream) const;
  // One layer with its cache handed over (none: the first call); see above.
  Result<std::pair<Array, DecoderKvCache>> decoder_layer_output_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, std::optional<DecoderKvCache> cache,
      std::uint64_t delay_tokens, std::uint64_t position_offset, std::optional<std::uint64_t> ring_window,
      const Stream& stream) const;
  Result<std::pair<Array, Array>> decoder_ffn_gate_up(std::uint64_t layer, const Array& normed,
                                                      const Stream& stream) const;
  // The layer's time-conditioning multiplier [1, dim] for the delay, in the dtype; none for a
  // layer without time conditioning.
  Result<std::optional<Array>> decoder_ada_multiplier(std::uint64_t layer, std::int32_t dim, std::uint64_t delay_tokens,
                                                      DType dtype, const Stream& stream) const;
  // The layer's feed-forward norm scale times its multiplier, [dim]; none for a layer without
  // time conditioning.
  Result<std::optional<Array>> decoder_folded_ffn_norm(std::uint64_t layer, std::int32_t dim,
                                                       std::uint64_t delay_tokens, DType dtype,
                                                       const Stream& stream) const;
  Result<Array> decoder_token_embedding_with_audio_row(RuntimeDecodeState& state, std::int32_t token,
                                                       const Array& audio, std::uint64_t row,
                                                       const Stream& stream) const;
  Result<Array> decoder_token_embedding_with_audio_row_prebound(const RuntimeQuantizedEmbeddingWeight& embedding,
                                                                std::int32_t token, const Array& audio,
                                                                std::uint64_t row, const Stream& stream) const;
  // A named array of the loaded weights, or none when the weights do not hold it (loading them
  // first when needed); for weights a layer may lack.
  Result<std::optional<Array>> decoder_optional_weight(std::string_view name) const;
  std::size_t decoder_ada_multiplier_cache_size() const {
    return resources_ready() ? decoder_ada_multiplier_cache_.size() : 0;
  }
  std::size_t decoder_folded_ffn_norm_cache_size() const {
    return resources_ready() ? decoder_folded_ffn_norm_cache_.size() : 0;
  }

  // ---- Decoder attention and key/value caches ----
  Result<DecoderAttentionOutput> decoder_attention_output_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, const DecoderKvCache* cache,
      std::uint64_t position_offset, std::optional<std::uint64_t> ring_window, const Stream& stream) const;
  // The attention block with its cache handed over (none: the first call): the step may write
  // the cache's ring in place.
  Result<DecoderAttentionOutput> decoder_attention_output_from_hidden_with_cache(
      RuntimeDecodeState& state, std::uint64_t layer, const Array& hidden, std::optional<DecoderKvCache> cache,
      std::uint64_t position_offset, std::optional<std::uint64_t> ring_window, const Stream& stream) const;
  static Result<void> eval_decoder_caches(const std::vector<DecoderKvCache>& caches);
  static Result<void> left_trim_decoder_caches_to_window(std::vector<DecoderKvCache>& caches, std::uint64_t window,
                                                         const Stream& stream);
  // Drops the streaming and native decoder state and records the event.
  static void invalidate_realtime_decoder_cache(RuntimeDecodeState& state, std::string_view event);

  // ---- Speculative pad decoding ----
  Result<SpeculativeVerifyResult> speculative_pad_verify_step(
      RuntimeDecodeState& state, const RuntimeQuantizedEmbeddingWeight& embedding, std::int32_t pending_token,
      std::int32_t pad_token, std::uint64_t draft_length, std::uint64_t layer_count, const Array& audio_embeddings,
      const std::vector<DecoderKvCache>& caches, std::uint64_t delay_tokens, std::uint64_t position_offset,
      std::uint64_t position, const Stream& stream) const;
  static Result<void> trim_speculative_decoder_caches(std::vector<DecoderKvCache>& caches, std::uint64_t keep,
                                                      const Stream& stream);

  // ---- Tokenizer and generated text ----
  Result<const TekkenTokenizer*> ensure_tokenizer_loaded() const;
  Result<std::optional<std::int32_t>> tokenizer_eos_id() const;
  Result<std::string> decode_generated_token_ids(std::span<const std::int32_t> ids) const;
  std::optional<std::int32_t> spec_pad_token_id() const;
  static void maybe_log_generated_token_histogram(const RuntimeDecodeState& state, std::span<const std::int32_t> ids);

  // ---- Native decoder: plan, prewarm and the native greedy path ----
  Result<RuntimeNativeDecoderPlan> build_native_decoder_plan(std::uint64_t layer_count, std::uint64_t delay_tokens,
                                                             DType dtype, const Stream& stream) const;
  // The session dimensions for `layer_count` layers read from the weights of layer 0, with
  // `max_tokens` positions and the session type switch.
  Result<parly_mlx::NativeDecoderSessionConfig> native_decoder_session_config(std::uint64_t layer_count,
                                                                              std::uint64_t max_tokens) const;
  // The plan's layers as the fused calls take them; they borrow the plan's arrays and must not
  // outlive it. Every layer needs its time-conditioning multiplier and seven 4-bit matrices.
  static Result<std::vector<parly_mlx::NativeDecoderLayerDescription>> native_decoder_fused_layers(
      std::span<const RuntimeNativeDecoderLayerWeights> layers);
  // Runs one warm-up token through a throw-away session; leaves nothing behind.
  Result<void> prewarm_native_decoder_plan(std::optional<std::uint64_t> window_override,
                                           const RuntimeNativeDecoderPlan& plan, const Stream& stream) const;
  // Layer `layer` on the session's hidden state in `input_slot` (output in slot 1), with its
  // weights loaded by name on every call; the token sits at `position`.
  Result<void> native_decoder_layer_step_scaffold(parly_mlx::NativeDecoderSession& session, std::uint64_t layer,
                                                  std::int32_t input_slot, std::int32_t position, std::int32_t seq_len,
                                                  std::uint64_t delay_tokens, const Stream& stream) const;
  // The next token from the hidden state in slot 0, with the plan's bound weights.
  static Result<parly_mlx::NativeDecoderSession::TokenChoice> native_decoder_prebound_token_from_loaded_hidden(
      parly_mlx::NativeDecoderSession& session, const RuntimeNativeDecoderPlan& plan, std::int32_t write_idx,
      std::int32_t seq_len, std::int32_t rope_offset, const Stream& stream);
  Result<CachedGreedyDecodeProbe> native_cached_greedy_decode_from_audio_embeddings(
      RuntimeDecodeState& state, std::span<const std::int32_t> prompt, Array audio_embeddings,
      std::uint64_t encoder_layers_ran, std::uint64_t max_steps, std::uint64_t decoder_layers,
      std::uint64_t prefix_tokens, std::uint64_t delay_tokens, std::uint64_t audio_rows, std::int32_t audio_width,
      const Stream& stream) const;
  const std::optional<RuntimeNativeDecoderPlan>& native_decoder_plan() const {
    static const std::optional<RuntimeNativeDecoderPlan> kNone;
    return resources_ready() ? native_decoder_plan_ : kNone;
  }

 private:
  // The named array of the weights (loading them first when needed); none when they lack it.
  Result<std::optional<Array>> named_weight(std::string_view name) const;
  // Clears the last forward records before a decode: no ids, budget 0, stop reason "none",
  // transcript length 0, no last error and no last probe.
  static void clear_last_forward_records(RuntimeDecodeState& state);

  // Weight loading pieces. The builders read the installed weights and change nothing.
  template <typename Weight, typename Build>
  Result<Weight> cached_or_built(const std::map<std::string, Weight, std::less<>>& cache, std::string_view key,
                                 Build&& build) const;
  Result<RuntimeQuantizedLinearWeight> build_quantized_linear(std::string_view prefix) const;
  Result<RuntimeQuantizedEmbeddingWeight> build_quantized_embedding(std::string_view name) const;
  Result<std::optional<Array>> build_float32_vector(std::string_view name) const;
  Result<std::optional<Array>> build_decoder_ada_multiplier(std::uint64_t layer, std::int32_t dim,
                                                            std::uint64_t delay_tokens, DType dtype,
                                                            const Stream& stream) const;
  Result<std::optional<Array>> build_decoder_folded_ffn_norm(std::uint64_t layer, std::int32_t dim, DType dtype,
                                                             const Array& multiplier, const Stream& stream) const;
  // The load itself, with load_mutex_ held: it alone writes the resources below.
  Result<void> load_locked() const;
  // Whether a load has installed the weights; what it installed is only read from then on.
  bool resources_ready() const { return loaded_.load(std::memory_order_acquire); }
  // The load's cache step: every quantised matrix of the file, the token embedding, the
  // encoder's float32 vectors, then the time conditioning. An entry that fails to build is
  // left out; its accessor reports the failure when a call asks for it.
  void build_weight_caches() const;
  // The multipliers (and, with folding on, the folded norms) of every layer for the delay the
  // streams decode with, in the dtypes the decoder paths run in.
  void build_time_conditioning_caches() const;
  // The native plan step of load(): builds the plan (and warms it up when switched on).
  Result<void> prepare_native_decoder_plan_after_load() const;

  RuntimeConfigState config_;

  // Model resources: written only by a load (load() or the first call needing them, under
  // load_mutex_) and by set_stream_prompt before the first stream, then only read. They are
  // mutable because the first call that needs them may be a const one.
  mutable std::recursive_mutex load_mutex_;
  mutable std::atomic<bool> loaded_{false};
  mutable std::optional<ArrayMap> weights_;
  // Present only while an aligned copy is mapped; declared after the array map and before every
  // cache and the plan, so it outlives all arrays made over it.
  mutable std::shared_ptr<parly_mlx::MmapSafetensors> mmap_weights_;
  mutable std::optional<std::filesystem::path> mmap_weights_path_;
  mutable std::optional<RuntimeNativeDecoderPlan> native_decoder_plan_;
  mutable std::map<std::string, RuntimeQuantizedLinearWeight, std::less<>> quantized_linear_cache_;
  mutable std::map<std::string, RuntimeQuantizedEmbeddingWeight, std::less<>> quantized_embedding_cache_;
  mutable std::map<std::string, Array, std::less<>> decoder_ada_multiplier_cache_;
  mutable std::map<std::string, Array, std::less<>> decoder_folded_ffn_norm_cache_;
  mutable std::map<std::string, std::optional<Array>, std::less<>> float32_vector_cache_;
  // The tokenizer loads on its first use (a file that does not load is tried again on the next);
  // its calls take tokenizer_mutex_.
  mutable std::mutex tokenizer_mutex_;
  mutable TokenizerSlot tokenizer_;

  StreamPrompt stream_prompt_;
  mutable std::atomic<std::size_t> open_streams_{0};

  friend class RealtimeStream;
  void stream_closed() const;
};

}  // namespace voxparly
