// The speech backend over the streaming engine: it owns the one loaded model and the streams open
// on it, and hands the server's verbs to the engine. Kept apart from the server core because it
// needs the tensor runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "serve/backend.h"
#include "tensor/voxparly/runtime.h"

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
  static std::expected<std::unique_ptr<VoxparlyBackend>, Error> create(
      VoxparlySettings settings, const AlignedCopyLookup& aligned = existing_aligned_copy);
  ~VoxparlyBackend() override;

  std::string_view name() const override { return "voxparly"; }
  std::size_t left_pad_tokens() const override { return runtime_->stream_prompt().left_pad_tokens; }
  std::size_t right_pad_tokens() const override { return runtime_->stream_prompt().right_pad_tokens; }
  std::optional<std::size_t> prompt_prefix_len() const override { return runtime_->stream_prompt().prefix_len(); }
  std::optional<nlohmann::json> debug_stats(StreamId stream) const override;
  std::optional<std::uint64_t> realtime_engine_total_us(StreamId stream) const override;
  bool wants_realtime_ingest() const override { return true; }
  bool runs_model_folder() const override { return true; }
  std::optional<std::pair<std::string, std::string>> cpu_target() const override;
  bool last_decode_ended_between_words(StreamId stream) const override;
  std::expected<StreamId, Error> open_stream() override;
  void close_stream(StreamId stream) override;
  void reset_stream(StreamId stream) override;
  std::optional<std::uint32_t> transcription_delay_ms() const override { return transcription_delay_ms_; }
  std::expected<void, Error> append_audio(StreamId stream, std::span<const std::int16_t> pcm) override;
  TranscribeResult decode_partial(StreamId stream, std::size_t budget, std::optional<std::size_t> window) override;
  TranscribeResult decode_final(StreamId stream, std::size_t budget, std::optional<std::size_t> window) override;
  TranscribeResult transcribe_recording(StreamId stream, std::span<const std::int16_t> pcm, std::size_t budget,
                                        const CancelFlag* cancel = nullptr) override;

  // For tests and statistics.
  std::size_t delay_tokens() const { return runtime_->stream_prompt().delay_tokens; }
  std::size_t open_stream_count() const { return runtime_->open_stream_count(); }
  // The stream's own state; none for a number no open stream has.
  const voxparly::RealtimeStream* stream(StreamId id) const;
  voxparly::MlxRealtimeRuntime& runtime() { return *runtime_; }

 private:
  VoxparlyBackend(VoxparlySettings settings, std::unique_ptr<voxparly::MlxRealtimeRuntime> runtime);
  std::expected<voxparly::RealtimeStream*, Error> find(StreamId id) const;

  std::unique_ptr<voxparly::MlxRealtimeRuntime> runtime_;
  // Declared after the runtime, so every stream is dropped before the model it belongs to.
  std::map<StreamId, std::unique_ptr<voxparly::RealtimeStream>> streams_;
  StreamId last_stream_ = 0;
  std::uint32_t transcription_delay_ms_;
};

// The factory start-up uses.
std::expected<std::unique_ptr<RealtimeBackend>, Error> make_voxparly_backend(VoxparlySettings settings);

}  // namespace serve
