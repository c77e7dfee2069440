// The speech backend over the streaming engine: it owns the engine object, the kept streaming
// log-mel front end and the prompt ids, and turns 16-bit PCM into engine calls. Kept apart from
// the server core because it needs the tensor runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "serve/backend.h"
#include "voxparly_backend/audio/log_mel.h"
#include "voxparly_backend/runtime.h"

namespace serve {

// Whether an up-to-date dtype-aligned copy of the weights file exists, so that loading at start
// costs a mapping rather than a read.
using AlignedCopyLookup =
    std::function<std::expected<std::optional<std::filesystem::path>, Error>(const std::filesystem::path& weights)>;

// The engine's own lookup: a valid aligned copy beside the weights (or named by the sidecar record).
std::expected<std::optional<std::filesystem::path>, Error> existing_aligned_copy(const std::filesystem::path& weights);

class VoxparlyBackend final : public RealtimeBackend {
 public:
  // Creates the engine (which reads nothing yet) and loads it now when the engine's weights
  // mapping mode says so: always in "force", in "auto" when an aligned copy exists.
  static std::expected<std::unique_ptr<VoxparlyBackend>, Error> create(VoxparlySettings settings,
                                                                       const AlignedCopyLookup& aligned = existing_aligned_copy);

  std::string_view name() const override { return "voxparly"; }
  std::size_t left_pad_tokens() const override { return left_pad_tokens_; }
  std::size_t right_pad_tokens() const override { return kDefaultRightPadTokens; }
  std::optional<std::size_t> prompt_prefix_len() const override { return left_pad_tokens_ + delay_tokens_ + 1; }
  std::optional<nlohmann::json> debug_stats() const override;
  std::optional<std::uint64_t> realtime_engine_total_us() const override;
  bool wants_realtime_ingest() const override { return true; }
  void reset_realtime_state() override;
  std::optional<std::uint32_t> transcription_delay_ms() const override { return transcription_delay_ms_; }
  TranscribeResult transcribe_pcm16(std::span<const std::int16_t> pcm, std::uint32_t sample_rate, bool is_final,
                                    std::size_t max_new_tokens) override;
  TranscribeResult transcribe_pcm16_with_options(std::span<const std::int16_t> pcm, std::uint32_t sample_rate,
                                                 bool is_final, std::size_t max_new_tokens,
                                                 const TranscribeOptions& options) override;

  // For tests and statistics.
  std::size_t delay_tokens() const { return delay_tokens_; }
  std::uint64_t mel_frames_total() const { return mel_frames_total_; }
  std::size_t mel_frames_last_chunk() const { return mel_frames_last_chunk_; }
  std::size_t mel_values_last_chunk() const { return mel_values_last_chunk_; }
  const voxparly_backend::audio::RealtimeAudioPreprocessor& preprocessor() const { return *preprocessor_; }
  voxparly_backend::MlxRealtimeRuntime& runtime() { return *runtime_; }

 private:
  VoxparlyBackend(VoxparlySettings settings, std::unique_ptr<voxparly_backend::MlxRealtimeRuntime> runtime);

  // A front end whose history is the 240 samples a window overlaps the previous hop by, in
  // place of its own start-up padding.
  static std::unique_ptr<voxparly_backend::audio::RealtimeAudioPreprocessor> fresh_front_end();
  void replace_front_end() { preprocessor_ = fresh_front_end(); }
  voxparly_backend::audio::LogMelChunk front_end_step(voxparly_backend::audio::RealtimeAudioPreprocessor& front,
                                                      std::span<const float> samples);
  std::expected<void, Error> ingest(std::span<const std::int16_t> pcm, std::size_t max_new_tokens);

  std::unique_ptr<voxparly_backend::MlxRealtimeRuntime> runtime_;
  std::unique_ptr<voxparly_backend::audio::RealtimeAudioPreprocessor> preprocessor_;
  std::size_t left_pad_tokens_;
  std::size_t delay_tokens_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prompt_token_ids_;
  std::uint32_t transcription_delay_ms_;
  std::uint64_t mel_frames_total_ = 0;
  std::size_t mel_frames_last_chunk_ = 0;
  std::size_t mel_values_last_chunk_ = 0;
};

// The factory start-up uses.
std::expected<std::unique_ptr<RealtimeBackend>, Error> make_voxparly_backend(VoxparlySettings settings);

}  // namespace serve
