// The speech engine as the server drives it: one loaded model (MlxRealtimeRuntime) and the
// streams opened over it, one per recording (RealtimeStream). Every call after the setup is
// const on the model: it reads the shared weights and changes only the stream it is given, so
// calls on different streams never see each other's state. The model's pieces, which the
// engine's tests drive one by one, are in model.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/voxparly/config/model_config.h"
#include "host/voxparly/switches/engine_switches.h"
#include "lib/error.h"

namespace voxparly {

using config::ModelConfigSummary;
using parly::common::Error;
using parly::common::ErrorKind;
using parly_mlx::Result;

// Set by a caller that no longer wants a decode's result (its client has gone): the decode ends
// at its next step boundary with an error whose message is kCancelled. Never set, it changes
// nothing a decode computes.
using CancelFlag = std::atomic<bool>;
inline constexpr const char* kCancelled = "cancelled";
inline bool cancel_requested(const CancelFlag* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// The fixed prompt and padding of the model's streams: from the tokenizer file and the delay.
struct StreamPrompt {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> token_ids;  // (bos, streaming pad)
  std::size_t left_pad_tokens = 32;
  std::size_t delay_tokens = 6;
  std::size_t right_pad_tokens = 17;

  std::size_t prefix_len() const { return left_pad_tokens + delay_tokens + 1; }
  // The BOS id then left pad + delay copies of the streaming-pad id, as signed ids. Fails with
  // "voxparly backend requires prompt token ids" without ids and "voxparly prompt token id out
  // of range: {}" for an id at or above 2^31.
  Result<std::vector<std::int32_t>> token_sequence() const;
};

// s / 32767 per sample, without clamping (so -32768 lands slightly below -1).
std::vector<float> pcm16_to_f32(std::span<const std::int16_t> pcm);

class Model;
struct RuntimeDecodeState;
namespace audio {
class RealtimeAudioPreprocessor;
struct LogMelChunk;
}  // namespace audio

// Everything one recording changes: its decode state (encoder carries and caches, audio
// embeddings, decoder state, last step records, counters), its front end with the samples it
// keeps, and its front-end figures. Opened by the model it belongs to and used only through it,
// one call at a time; the model hands its state to every piece of the call.
class RealtimeStream {
 public:
  ~RealtimeStream();
  RealtimeStream(const RealtimeStream&) = delete;
  RealtimeStream& operator=(const RealtimeStream&) = delete;

  // The full state (model.h); the two engine totals below are what the server reports of it.
  const RuntimeDecodeState& decode_state() const { return *state_; }
  std::uint64_t encoder_total_us() const;
  std::uint64_t decoder_total_us() const;
  std::uint64_t mel_frames_total() const { return mel_frames_total_; }
  std::size_t mel_frames_last_chunk() const { return mel_frames_last_chunk_; }
  std::size_t mel_values_last_chunk() const { return mel_values_last_chunk_; }
  // Absent until the stream's first audio.
  const audio::RealtimeAudioPreprocessor* front_end() const { return front_end_.get(); }

 private:
  friend class Model;
  explicit RealtimeStream(const Model& model);
  // Waits for queued work on the stream's arrays, then frees them and its native session.
  void release();
  audio::RealtimeAudioPreprocessor& front_end();
  audio::LogMelChunk front_end_step(audio::RealtimeAudioPreprocessor& front, std::span<const float> samples);

  const Model* model_;
  std::unique_ptr<RuntimeDecodeState> state_;
  std::unique_ptr<audio::RealtimeAudioPreprocessor> front_end_;
  std::uint64_t mel_frames_total_ = 0;
  std::size_t mel_frames_last_chunk_ = 0;
  std::size_t mel_values_last_chunk_ = 0;
};

// One loaded model: its weights, their caches and the native decoder plan, shared by every
// stream opened over it. The constructor, load() and set_stream_prompt() set it up; everything
// else is const.
class MlxRealtimeRuntime {
 public:
  // Stores the paths and the configuration summary; reads no file and cannot fail. Weights load
  // on the first call of load() or of anything that needs them.
  MlxRealtimeRuntime(std::optional<std::filesystem::path> weights_path,
                     std::optional<std::filesystem::path> config_path,
                     std::optional<std::filesystem::path> tokenizer_path,
                     std::optional<ModelConfigSummary> model_config);
  ~MlxRealtimeRuntime();
  MlxRealtimeRuntime(const MlxRealtimeRuntime&) = delete;
  MlxRealtimeRuntime& operator=(const MlxRealtimeRuntime&) = delete;

  // The weights mapping switch, read once per process.
  static switches::MmapWeightsMode mmap_weights_mode();
  // The path to map for these weights after a model is installed, creating the dtype-aligned
  // copy when needed; none for a sharded index.
  static Result<std::optional<std::filesystem::path>> prepare_mmap_weights_artifact(
      const std::filesystem::path& weights_path);

  // Loads the weights (and their caches, the tokenizer and, when switched on, the native plan)
  // now instead of on the first call that needs them.
  Result<void> load();
  // The prompt and padding every stream of this model uses; set once, before the first stream.
  void set_stream_prompt(StreamPrompt prompt);
  const StreamPrompt& stream_prompt() const;

  // A fresh stream: nothing is allocated for its arrays until its first call needs them. The
  // model must outlive it; dropping the last open stream empties the array runtime's block cache.
  std::unique_ptr<RealtimeStream> open_stream() const;
  std::size_t open_stream_count() const;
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
  // Whether the stream's last decode stopped between words (its last token the streaming pad,
  // or the end of the sequence): the last word of that decode's text is complete.
  bool last_decode_ended_between_words(const RealtimeStream& stream) const;
  // Forgets what the stream heard; other streams are not touched.
  void reset_stream(RealtimeStream& stream) const;
  // The statistics reports of one stream.
  nlohmann::json debug_stats(const RealtimeStream& stream) const;
  nlohmann::json summary_stats(const RealtimeStream& stream) const;

  // The model with all its pieces (model.h).
  const Model& model() const { return *model_; }

 private:
  std::unique_ptr<Model> model_;
};

}  // namespace voxparly
