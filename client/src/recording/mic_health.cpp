// The health analysis (all arithmetic in 32-bit float, as the thresholds were set).
#include "recording/mic_health.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace parly::recording {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr int kClippedAbove = 32699;
constexpr float kFloorDbfs = -120.0f;
constexpr float kSilentWindowDbfs = -50.0f;
constexpr float kActiveShare = 0.3f;
constexpr float kClippingRatioLimit = 0.001f;
constexpr float kClippingPeakDbfs = -0.5f;
constexpr float kSilentActiveDbfs = -45.0f;
constexpr float kSilentPeakDbfs = -35.0f;
constexpr float kGoodPeakDbfs = -24.0f;
constexpr float kGoodActiveDbfs = -36.0f;

float dbfs(float level) {
  return std::max(20.0f * std::log10(level), kFloorDbfs);
}

}  // namespace

MicHealth missing_input_mic_health() {
  return MicHealth{MicHealthState::missing_input, 0, kFloorDbfs, kFloorDbfs, 1.0f, 0.0f};
}

std::size_t active_window_count(std::size_t windows) {
  const float share = static_cast<float>(windows) * kActiveShare;
  return std::max<std::size_t>(static_cast<std::size_t>(std::ceil(share)), 1);
}

MicHealth analyze_mic_health(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                             std::uint64_t audio_duration_ms) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t n = samples.size();
  if (n < c || sample_rate == 0) {
    return MicHealth{MicHealthState::no_audio, audio_duration_ms, kFloorDbfs, kFloorDbfs, 1.0f, 0.0f};
  }

  // -32768 saturates to 32767, so every magnitude is on the same full scale.
  int largest = 0;
  std::size_t clipped = 0;
  for (const std::int16_t sample : samples) {
    const int magnitude = std::min(std::abs(static_cast<int>(sample)), 32767);
    largest = std::max(largest, magnitude);
    if (magnitude > kClippedAbove) ++clipped;
  }
  const float peak = static_cast<float>(largest) / kFullScale;

  const std::size_t window = c * std::max<std::size_t>(sample_rate / 10, 1);
  std::vector<float> levels;
  levels.reserve(n / window + 1);
  std::size_t silent = 0;
  for (std::size_t start = 0; start < n; start += window) {
    const std::size_t end = std::min(n, start + window);
    float sum = 0;
    for (std::size_t i = start; i < end; ++i) {
      const float x = static_cast<float>(samples[i]) / kFullScale;
      sum += x * x;
    }
    const float rms = std::sqrt(sum / static_cast<float>(end - start));
    if (rms <= 0.0f || dbfs(rms) <= kSilentWindowDbfs) ++silent;
    levels.push_back(rms);
  }

  std::sort(levels.begin(), levels.end());
  const std::size_t k = active_window_count(levels.size());
  float loud = 0;
  for (std::size_t i = levels.size() - k; i < levels.size(); ++i) loud += levels[i] * levels[i];
  const float mean = loud / static_cast<float>(k);

  MicHealth health;
  health.duration_ms = audio_duration_ms;
  health.active_rms_dbfs = mean == 0.0f ? kFloorDbfs : dbfs(std::sqrt(mean));
  health.peak_dbfs = peak > 0.0f ? dbfs(peak) : kFloorDbfs;
  health.clipping_ratio = static_cast<float>(clipped) / static_cast<float>(n);
  health.silence_ratio = static_cast<float>(silent) / static_cast<float>(levels.size());

  if (health.clipping_ratio >= kClippingRatioLimit || health.peak_dbfs >= kClippingPeakDbfs) {
    health.state = MicHealthState::clipping;
  } else if (health.active_rms_dbfs <= kSilentActiveDbfs || health.peak_dbfs <= kSilentPeakDbfs) {
    health.state = MicHealthState::silent;
  } else if (health.peak_dbfs > kGoodPeakDbfs && health.active_rms_dbfs > kGoodActiveDbfs) {
    health.state = MicHealthState::good;
  } else {
    health.state = MicHealthState::too_quiet;
  }
  return health;
}

}  // namespace parly::recording
