// What the capture callback does with each device buffer: native samples to a mono float frame
// value, linear resampling to the target rate, scaling to 16-bit, and delivery of the one chunk
// per buffer to the recording's sample buffer, the chunk channel and the progress callback.
// Pure apart from the delivery, so every step is tested without a sound server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "recording/audio_host.h"
#include "recording/chunk_channel.h"

namespace parly::recording {

// Called with the sample count of each chunk the channel accepted.
using CaptureProgress = std::function<void(std::size_t samples)>;

// The recording's own samples, shared by the callback and the recorder. `broken` marks a buffer
// whose holder failed while holding the lock: appends skip it and stopping reports it.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  bool broken = false;
};

class AudioPipeline {
 public:
  AudioPipeline(std::uint32_t native_rate, std::uint16_t native_channels, std::uint32_t target_rate,
                std::uint16_t target_channels);

  // Whole frames of interleaved native samples become mono values in `pending`; a last partial
  // frame is ignored.
  void push_i16(std::span<const std::int16_t> samples);
  void push_u16(std::span<const std::uint16_t> samples);
  void push_f32(std::span<const float> samples);

  // The converted chunk for what `pending` holds, keeping the read position's phase.
  AudioChunk drain_resampled();

  double step() const { return step_; }
  double position() const { return position_; }
  const std::vector<float>& pending() const { return pending_; }
  std::uint16_t input_channels() const { return input_channels_; }
  std::uint16_t output_channels() const { return output_channels_; }

 private:
  template <typename T, typename Convert>
  void push_frames(std::span<const T> samples, Convert convert);

  std::vector<float> pending_;
  std::uint16_t input_channels_;
  std::uint16_t output_channels_;
  double step_;
  double position_ = 0.0;
};

// An empty chunk is dropped; otherwise it is appended (unless the buffer is broken), then sent,
// and progress is reported only for a chunk the channel accepted.
void push_converted(AudioChunk chunk, SampleBuffer& buffer, const std::optional<ChunkSender>& sender,
                    const CaptureProgress& progress);

}  // namespace parly::recording
