// The arithmetic follows the recorder's contract to the bit: 32-bit float throughout, the input
// scaled by 2^-15 and the output by 32767, so a full-scale 32767 comes back as 32766.
#include "recording/pipeline.h"

#include <algorithm>
#include <cmath>

namespace parly::recording {
namespace {

constexpr float kInputScale = 1.0f / 32768.0f;

std::int16_t quantize(float v) {
  if (std::isnan(v)) return 0;
  const float q = std::round(v * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(q, -32768.0f, 32767.0f));
}

}  // namespace

AudioPipeline::AudioPipeline(std::uint32_t native_rate, std::uint16_t native_channels, std::uint32_t target_rate,
                             std::uint16_t target_channels)
    : input_channels_(std::max<std::uint16_t>(native_channels, 1)),
      output_channels_(std::max<std::uint16_t>(target_channels, 1)),
      step_(static_cast<double>(std::max<std::uint32_t>(native_rate, 1)) /
            static_cast<double>(std::max<std::uint32_t>(target_rate, 1))) {}

template <typename T, typename Convert>
void AudioPipeline::push_frames(std::span<const T> samples, Convert convert) {
  const std::size_t frames = samples.size() / input_channels_;
  pending_.reserve(pending_.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < input_channels_; ++c) sum += convert(samples[f * input_channels_ + c]);
    pending_.push_back(sum / static_cast<float>(input_channels_));
  }
}

void AudioPipeline::push_i16(std::span<const std::int16_t> samples) {
  push_frames(samples, [](std::int16_t x) { return static_cast<float>(x) * kInputScale; });
}

void AudioPipeline::push_u16(std::span<const std::uint16_t> samples) {
  push_frames(samples, [](std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * kInputScale; });
}

void AudioPipeline::push_f32(std::span<const float> samples) {
  push_frames(samples, [](float x) { return std::clamp(x, -1.0f, 1.0f); });
}

AudioChunk AudioPipeline::drain_resampled() {
  AudioChunk out;
  while (position_ + 1.0 < static_cast<double>(pending_.size())) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const float a = pending_[i];
    const float b = pending_[i + 1];
    const auto f = static_cast<float>(position_ - static_cast<double>(i));
    float v = a + (b - a) * f;
    v = std::clamp(v, -1.0f, 1.0f);
    const std::int16_t q = quantize(v);
    out.insert(out.end(), output_channels_, q);
    position_ += step_;
  }
  const double consumed = std::floor(position_);
  const std::size_t m =
      consumed >= static_cast<double>(pending_.size()) ? pending_.size() : static_cast<std::size_t>(consumed);
  if (m > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(m));
    position_ -= static_cast<double>(m);
  }
  return out;
}

void push_converted(AudioChunk chunk, SampleBuffer& buffer, const std::optional<ChunkSender>& sender,
                    const CaptureProgress& progress) {
  if (chunk.empty()) return;
  {
    std::lock_guard lock(buffer.mutex);
    if (!buffer.broken) buffer.samples.insert(buffer.samples.end(), chunk.begin(), chunk.end());
  }
  if (!sender) return;
  const std::size_t count = chunk.size();
  if (sender->send(std::move(chunk)) && progress) progress(count);
}

}  // namespace parly::recording
