// The microphone health verdict on synthetic recordings, and the JSON forms of the records it makes.
#include "recording/mic_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace parly::recording {
namespace {

// The shape of a captured recording, as the recorder hands it over.
struct Audio {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  std::uint64_t duration_ms = 0;
};

Audio recording(std::vector<std::int16_t> samples, std::uint16_t channels = 1, std::uint32_t rate = 16000) {
  Audio audio{std::move(samples), rate, channels, 0};
  if (rate != 0 && channels != 0) audio.duration_ms = audio.samples.size() / channels * 1000 / rate;
  return audio;
}

// A 1 kHz sine at the given share of full scale.
std::vector<std::int16_t> sine(double amplitude, std::size_t count, std::size_t rate = 16000) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate)));
  }
  return samples;
}

std::optional<MicHealth> judge(const Audio& audio) {
  return analyze_mic_health_if_ready(audio, audio.duration_ms);
}

TEST(MicHealth, ReadyFrom750Milliseconds) {
  const Audio short_one = recording(std::vector<std::int16_t>(11984));
  EXPECT_EQ(short_one.duration_ms, 749u);
  EXPECT_FALSE(judge(short_one).has_value());
  const Audio long_enough = recording(std::vector<std::int16_t>(12000));
  EXPECT_EQ(long_enough.duration_ms, 750u);
  const auto health = judge(long_enough);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->duration_ms, 750u);
}

TEST(MicHealth, VerdictTable) {
  const auto quiet_with = [](std::int16_t loud) {
    auto samples = sine(0.05, 16000);
    samples[8000] = loud;
    return samples;
  };
  const auto speech_then_silence = [] {
    auto samples = sine(0.1, 16000);
    std::fill(samples.begin() + 4800, samples.end(), 0);
    return samples;
  };
  const auto stereo_burst = [] {
    // 0.05 s of sine on both channels, then silence; one full-scale value on the right channel.
    std::vector<std::int16_t> samples(32000, 0);
    const auto burst = sine(0.1, 800);
    for (std::size_t i = 0; i < burst.size(); ++i) samples[2 * i] = samples[2 * i + 1] = burst[i];
    samples[1] = 32767;
    return samples;
  };
  struct Case {
    const char* label;
    Audio audio;
    MicHealthState state;
    std::optional<float> peak, active, silence, clipping;
  };
  const std::vector<Case> cases = {
      {"all zeros", recording(std::vector<std::int16_t>(16000)), MicHealthState::silent, -120.0f, -120.0f, 1.0f, 0.0f},
      {"sine at 0.1", recording(sine(0.1, 16000)), MicHealthState::good, -20.0f, -23.0f, 0.0f, 0.0f},
      {"sine at 0.05", recording(sine(0.05, 16000)), MicHealthState::too_quiet, -26.0f, {}, 0.0f, {}},
      {"sine at 0.015", recording(sine(0.015, 16000)), MicHealthState::silent, -36.5f, {}, {}, {}},
      {"one -32768 in quiet audio", recording(quiet_with(-32768)), MicHealthState::clipping, 0.0f, {}, {}, 0.0000625f},
      {"one 32767 in quiet audio", recording(quiet_with(32767)), MicHealthState::clipping, 0.0f, {}, {}, {}},
      {"one 30935", recording(quiet_with(30935)), MicHealthState::clipping, -0.5f, {}, {}, 0.0f},
      {"one 30934", recording(quiet_with(30934)), MicHealthState::good, -0.5f, {}, {}, 0.0f},
      {"32699 everywhere",
       recording(std::vector<std::int16_t>(16000, 32699)),
       MicHealthState::clipping,
       -0.018f,
       {},
       {},
       0.0f},
      {"speech then digital silence", recording(speech_then_silence()), MicHealthState::good, -20.0f, -23.0f, 0.7f,
       0.0f},
      {"stereo windows", recording(stereo_burst(), 2), MicHealthState::clipping, 0.0f, {}, 0.9f, 1.0f / 32000},
      {"no samples", Audio{{}, 16000, 1, 1000}, MicHealthState::no_audio, -120.0f, -120.0f, 1.0f, 0.0f},
      {"fewer samples than channels", Audio{{5}, 16000, 2, 1000}, MicHealthState::no_audio, -120.0f, -120.0f, 1.0f,
       0.0f},
      {"no sample rate", Audio{std::vector<std::int16_t>(16000, 100), 0, 1, 1000}, MicHealthState::no_audio, -120.0f,
       -120.0f, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const auto health = judge(c.audio);
    ASSERT_TRUE(health.has_value()) << c.label;
    EXPECT_EQ(health->state, c.state) << c.label;
    EXPECT_EQ(health->duration_ms, c.audio.duration_ms) << c.label;
    if (c.peak) {
      EXPECT_NEAR(health->peak_dbfs, *c.peak, 0.1f) << c.label;
    }
    if (c.active) {
      EXPECT_NEAR(health->active_rms_dbfs, *c.active, 0.1f) << c.label;
    }
    if (c.silence) {
      EXPECT_NEAR(health->silence_ratio, *c.silence, 1e-6f) << c.label;
    }
    if (c.clipping) {
      EXPECT_NEAR(health->clipping_ratio, *c.clipping, 1e-9f) << c.label;
    }
  }
  // The two sides of the peak limit, exactly.
  EXPECT_GE(judge(recording(quiet_with(30935)))->peak_dbfs, -0.5f);
  EXPECT_LT(judge(recording(quiet_with(30934)))->peak_dbfs, -0.5f);
  EXPECT_EQ(judge(recording(quiet_with(-32768)))->peak_dbfs, 0.0f);
}

TEST(MicHealth, ActiveWindowCount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 1}, {4, 2}, {10, 3}, {11, 4}, {100, 31}};
  for (const auto& [windows, k] : cases) EXPECT_EQ(active_window_count(windows), k) << windows;
}

TEST(MicHealth, MissingInputRecordAndItsTwoJsonForms) {
  const MicHealth missing = missing_input_mic_health();
  EXPECT_EQ(to_json_text(missing),
            "{\"state\":\"missing_input\",\"duration_ms\":0,\"active_rms_dbfs\":-120.0,\"peak_dbfs\":-120.0,"
            "\"silence_ratio\":1.0,\"clipping_ratio\":0.0}");
  EXPECT_EQ(to_json_text(missing, true),
            "{\n  \"state\": \"missing_input\",\n  \"duration_ms\": 0,\n  \"active_rms_dbfs\": -120.0,\n"
            "  \"peak_dbfs\": -120.0,\n  \"silence_ratio\": 1.0,\n  \"clipping_ratio\": 0.0\n}");

  const MicHealth measured{MicHealthState::too_quiet, 1000, -30.25f, -26.0f, 0.3f, 0.75f};
  EXPECT_EQ(to_json_text(measured),
            "{\"state\":\"too_quiet\",\"duration_ms\":1000,\"active_rms_dbfs\":-30.25,\"peak_dbfs\":-26.0,"
            "\"silence_ratio\":0.3,\"clipping_ratio\":0.75}");
  EXPECT_EQ(to_value_tree(measured).dump(),
            "{\"state\":\"too_quiet\",\"duration_ms\":1000,\"active_rms_dbfs\":-30.25,\"peak_dbfs\":-26.0,"
            "\"silence_ratio\":0.30000001192092896,\"clipping_ratio\":0.75}");
  const auto back = records::decode_mic_health(to_json_text(measured));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, measured);
}

}  // namespace
}  // namespace parly::recording
