// The signal arithmetic of uploaded audio: mixdown to mono, linear resampling to 16 kHz and the
// 16-bit conversion. Kept free of any codec library so every value can be checked by hand.
#include <algorithm>
#include <cmath>

#include "serve/audio_decode/audio_decode.h"

namespace serve::audio_decode {
namespace {

// std::clamp would pass a NaN through unchanged as well; written out so that is visible.
float clamp_unit(float x) {
  return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

}  // namespace

void append_interleaved_raw_mono(std::span<const float> interleaved, unsigned channels, std::vector<float>& mono) {
  // No reserve here: blocks arrive one by one, and an exact reserve per block would defeat the
  // vector's geometric growth and copy the whole signal on every block.
  if (channels <= 1) {
    for (const float x : interleaved) mono.push_back(clamp_unit(x));
    return;
  }
  for (std::size_t start = 0; start < interleaved.size(); start += channels) {
    const std::size_t count = std::min<std::size_t>(channels, interleaved.size() - start);
    float sum = 0.0f;
    for (std::size_t c = 0; c < count; ++c) sum += interleaved[start + c];
    mono.push_back(clamp_unit(sum / static_cast<float>(count)));
  }
}

std::int16_t float_to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::round(clamp_unit(sample) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::vector<std::int16_t> resample_to_pcm16_mono(std::vector<float> mono, std::uint32_t sample_rate) {
  std::vector<std::int16_t> out;
  if (sample_rate == kTargetSampleRate || sample_rate == 0) {
    // A rate of 0 has no meaningful ratio; the decoder never passes one, and treating the
    // samples as 16 kHz is the harmless reading.
    out.reserve(mono.size());
    for (const float x : mono) out.push_back(float_to_pcm16(x));
    return out;
  }
  const std::size_t n = mono.size();
  if (n == 0) return out;
  // Positions are worked out in double: in single precision an index beyond 2^24 (six minutes of
  // 44.1 kHz audio) loses its fraction and the interpolation would pick the wrong neighbours. The
  // interpolation itself stays in single precision.
  const double ratio = static_cast<double>(kTargetSampleRate) / static_cast<double>(sample_rate);
  const double length = std::round(ratio * static_cast<double>(n));
  const std::size_t m = length > 0.0 ? static_cast<std::size_t>(length) : 0;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double p = static_cast<double>(i) / ratio;
    const double floor_p = std::floor(p);
    const auto k = static_cast<std::size_t>(floor_p);
    const float a = k < n ? mono[k] : 0.0f;
    const std::size_t next = std::min(k + 1, n - 1);
    const float b = next < n ? mono[next] : a;
    const auto frac = static_cast<float>(p - floor_p);
    out.push_back(float_to_pcm16(clamp_unit(a + frac * (b - a))));
  }
  return out;
}

Pcm16Resampler::Pcm16Resampler(std::uint32_t sample_rate)
    : sample_rate_(sample_rate),
      ratio_(static_cast<double>(kTargetSampleRate) /
             static_cast<double>(sample_rate == 0 ? kTargetSampleRate : sample_rate)) {}

bool Pcm16Resampler::direct() const {
  return sample_rate_ == kTargetSampleRate || sample_rate_ == 0;
}

void Pcm16Resampler::push(std::span<const float> mono) {
  if (direct()) {
    for (const float x : mono) out_.push_back(float_to_pcm16(x));
    received_ += mono.size();
    return;
  }
  window_.insert(window_.end(), mono.begin(), mono.end());
  received_ += mono.size();
  // Every output whose two neighbours are in and that is not past the end can be made now.
  for (;;) {
    const double p = static_cast<double>(next_) / ratio_;
    const double floor_p = std::floor(p);
    const auto k = static_cast<std::uint64_t>(floor_p);
    if (k + 1 >= received_) break;
    emit(p, floor_p, k, received_);
  }
  // What no later output needs is let go.
  const auto first_needed = static_cast<std::uint64_t>(std::floor(static_cast<double>(next_) / ratio_));
  if (first_needed > window_start_) {
    const std::uint64_t drop = std::min<std::uint64_t>(first_needed - window_start_, window_.size());
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    window_start_ += drop;
  }
}

void Pcm16Resampler::emit(double p, double floor_p, std::uint64_t k, std::uint64_t n) {
  const float a = k < n ? window_[k - window_start_] : 0.0f;
  const std::uint64_t next = std::min<std::uint64_t>(k + 1, n - 1);
  const float b = next < n ? window_[next - window_start_] : a;
  const auto frac = static_cast<float>(p - floor_p);
  out_.push_back(float_to_pcm16(clamp_unit(a + frac * (b - a))));
  ++next_;
}

std::vector<std::int16_t> Pcm16Resampler::finish() {
  if (direct() || received_ == 0) return std::move(out_);
  const double length = std::round(ratio_ * static_cast<double>(received_));
  const std::uint64_t m = length > 0.0 ? static_cast<std::uint64_t>(length) : 0;
  while (next_ < m) {
    const double p = static_cast<double>(next_) / ratio_;
    const double floor_p = std::floor(p);
    const auto k = static_cast<std::uint64_t>(floor_p);
    emit(p, floor_p, k, received_);
  }
  // Outputs made while streaming past the final count (never more than one) are not kept.
  if (out_.size() > m) out_.resize(m);
  return std::move(out_);
}

}  // namespace serve::audio_decode
