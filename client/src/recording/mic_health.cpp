// The health analysis (all arithmetic in 32-bit float, as the thresholds were set) and the
// record's JSON forms.
#include "recording/mic_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <vector>

namespace parly::records::codec {
template <>
struct RecordName<parly::recording::MicHealth> {
  static constexpr std::string_view name = "MicHealth";
  static constexpr bool short_positional_form = false;
};
}  // namespace parly::records::codec

namespace parly::recording {
namespace codec = parly::records::codec;

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"good",      "missing_input", "no_audio",
                                                         "too_quiet", "silent",        "clipping"};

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

std::string_view mic_health_state_name(MicHealthState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::expected<MicHealthState, parly::common::Error> parse_mic_health_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<MicHealthState>(i);
  }
  return std::unexpected(parly::common::Error(fmt::format(
      "unknown variant `{}`, expected one of `good`, `missing_input`, `no_audio`, `too_quiet`, `silent`, `clipping`",
      name)));
}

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

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, MicHealth>
void visit_fields(R& r, V&& v) {
  v("state", r.state);
  v("duration_ms", r.duration_ms);
  v("active_rms_dbfs", r.active_rms_dbfs);
  v("peak_dbfs", r.peak_dbfs);
  v("silence_ratio", r.silence_ratio);
  v("clipping_ratio", r.clipping_ratio);
}

codec::ReadResult read_value(const codec::Node& node, MicHealth& out) {
  return codec::read_record(node, out);
}

codec::ReadResult read_value(const codec::Node& node, MicHealthState& out) {
  if (node.kind != codec::Node::Kind::string) return codec::invalid_type(node, "variant identifier");
  auto state = parse_mic_health_state(node.text);
  if (!state) return codec::Failure{state.error().message(), node.end};
  out = *state;
  return std::nullopt;
}

void write_value(codec::JsonWriter& w, const MicHealth& health) {
  codec::write_record_value(w, health);
}
void write_value(codec::JsonWriter& w, MicHealthState state) {
  w.string(mic_health_state_name(state));
}
codec::Tree tree_value(const MicHealth& health) {
  return codec::tree_record(health);
}
codec::Tree tree_value(MicHealthState state) {
  return std::string(mic_health_state_name(state));
}

std::string to_json_text(const MicHealth& health, bool pretty) {
  return codec::write_record(health, pretty);
}
codec::Tree to_value_tree(const MicHealth& health) {
  return tree_value(health);
}
std::expected<MicHealth, std::string> decode_mic_health(std::string_view text) {
  return codec::decode_record<MicHealth>(text);
}

}  // namespace parly::recording
