// The streaming log-mel front end: how many frames each call yields and what it keeps for the
// next, that chunked input gives exactly the frames of one call, and that the values sit where
// they should (silence level, a tone's band, the first frame centred on the first sample).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tensor/voxparly/audio/log_mel.h"

namespace voxparly::audio {
namespace {

constexpr float kSilence = -0.625f;  // (-6.5 + 4) / 4

// Band b of frame t, from the time-major layout.
float at(const LogMelChunk& chunk, std::size_t band, std::size_t frame) {
  return chunk.values[frame * chunk.n_mels + band];
}

// The chunk's frames, each a list of 128 values.
std::vector<std::vector<float>> frames_of(const LogMelChunk& chunk) {
  std::vector<std::vector<float>> frames(chunk.n_frames, std::vector<float>(chunk.n_mels));
  for (std::size_t t = 0; t < chunk.n_frames; ++t) {
    for (std::size_t b = 0; b < chunk.n_mels; ++b) {
      frames[t][b] = at(chunk, b, t);
    }
  }
  return frames;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& x : out) x = dist(rng);
  return out;
}

std::vector<float> tone(float hz, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 16000.0));
  }
  return out;
}

struct CountCase {
  const char* name;
  std::vector<std::size_t> calls;  // input lengths, one call each, on a new preprocessor
  std::vector<std::size_t> frames;
  std::vector<std::size_t> tails;
};

class LogMelCountTest : public ::testing::TestWithParam<CountCase> {};

const CountCase kCountCases[] = {
    // The next frame starts one hop after the last: 400 - 160 samples stay for it.
    {"half_window_makes_one_frame", {200}, {1}, {240}},
    {"one_short_keeps_everything", {199}, {0}, {399}},
    {"one_over_half_window", {201}, {1}, {241}},
    {"two_frames_exactly", {360}, {2}, {240}},
    {"one_short_of_two", {359}, {1}, {399}},
    {"audio_tokens", {1280, 1280, 1280, 1280}, {7, 8, 8, 8}, {360, 360, 360, 360}},
    {"leading_zeros_come_once", {0, 0, 200}, {0, 0, 1}, {200, 200, 240}},
    {"tiny_pieces", {100, 50, 49, 1, 160}, {0, 0, 0, 1, 1}, {300, 350, 399, 240, 240}},
};

TEST_P(LogMelCountTest, FramesAndTails) {
  const CountCase& c = GetParam();
  RealtimeAudioPreprocessor pre;
  EXPECT_FALSE(pre.sample_tail().has_value());
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const auto chunk = pre.log_mel_spectrogram_step(noise(c.calls[i], 7 + i));
    EXPECT_EQ(chunk.n_mels, 128u);
    EXPECT_EQ(chunk.n_frames, c.frames[i]) << "call " << i;
    EXPECT_EQ(chunk.values.size(), 128u * c.frames[i]) << "call " << i;
    ASSERT_TRUE(pre.sample_tail().has_value());
    EXPECT_EQ(pre.sample_tail()->size(), c.tails[i]) << "call " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, LogMelCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogMelTest, ShortFirstCallKeepsLeadingZerosAndSamples) {
  RealtimeAudioPreprocessor pre;
  const auto samples = noise(199, 3);
  const auto chunk = pre.log_mel_spectrogram_step(samples);
  EXPECT_EQ(chunk.n_frames, 0u);
  EXPECT_TRUE(chunk.values.empty());
  std::vector<float> expected(200, 0.0f);
  expected.insert(expected.end(), samples.begin(), samples.end());
  EXPECT_EQ(pre.sample_tail(), expected);
}

TEST(LogMelTest, SilenceIsTheClampLevelEverywhere) {
  RealtimeAudioPreprocessor pre;
  const auto chunk = pre.log_mel_spectrogram_step(std::vector<float>(1280 * 3, 0.0f));
  ASSERT_EQ(chunk.n_frames, 23u);
  EXPECT_THAT(chunk.values, ::testing::Each(kSilence));
}

TEST(LogMelTest, AnySplitGivesTheFramesOfOneCall) {
  const auto signal = noise(16000 + 77, 11);
  RealtimeAudioPreprocessor whole;
  const auto expected = frames_of(whole.log_mel_spectrogram_step(signal));
  ASSERT_EQ(expected.size(), (16000 + 77 + 200 - 400) / 160 + 1);

  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    // Pieces from empty up to a few windows long, so calls both with and without new frames
    // and with several at once occur.
    std::uniform_int_distribution<std::size_t> piece(0, seed == 1 ? 170 : 1300);
    RealtimeAudioPreprocessor pre;
    std::vector<std::vector<float>> got;
    std::size_t pos = 0;
    while (pos < signal.size()) {
      const std::size_t n = std::min(piece(rng), signal.size() - pos);
      const auto chunk = pre.log_mel_spectrogram_step(std::span<const float>(signal).subspan(pos, n));
      for (auto& f : frames_of(chunk)) got.push_back(std::move(f));
      pos += n;
    }
    ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
    for (std::size_t t = 0; t < got.size(); ++t) {
      ASSERT_EQ(got[t], expected[t]) << "seed " << seed << ", frame " << t;
    }
  }
}

// Slaney mel scale in double precision, independent of the filter bank's own arithmetic.
double hz_to_mel(double hz) {
  return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) * 27.0 / std::log(6.4);
}

TEST(LogMelTest, PureTonePeaksInTheBandCentredOnIt) {
  // Band b is centred on mel point b + 1 of 130 evenly spaced points from 0 to mel(8000). The
  // tones lie well inside a band's half-step around its centre, so the nearest band is clear.
  const double step = hz_to_mel(8000.0) / 129.0;
  for (float hz : {440.0f, 1000.0f, 2500.0f, 3000.0f, 6000.0f}) {
    const auto expected_band = static_cast<std::size_t>(std::lround(hz_to_mel(hz) / step - 1.0));
    RealtimeAudioPreprocessor pre;
    const auto chunk = pre.log_mel_spectrogram_step(tone(hz, 4000));
    ASSERT_GT(chunk.n_frames, 4u);
    // Interior frames only: the first two see the leading zeros.
    for (std::size_t t = 2; t < chunk.n_frames; ++t) {
      std::size_t best = 0;
      for (std::size_t b = 1; b < 128; ++b) {
        if (at(chunk, b, t) > at(chunk, best, t)) best = b;
      }
      EXPECT_EQ(best, expected_band) << hz << " Hz, frame " << t;
      EXPECT_GT(at(chunk, best, t), 0.5f) << hz << " Hz, frame " << t;
    }
  }
}

TEST(LogMelTest, FirstFrameIsCentredOnTheFirstSample) {
  // An impulse at the stream's first sample sits at the centre of frame 0's window, near the
  // edge of frame 1's, and outside frame 2's.
  std::vector<float> impulse(800, 0.0f);
  impulse[0] = 1.0f;
  RealtimeAudioPreprocessor pre;
  const auto chunk = pre.log_mel_spectrogram_step(impulse);
  ASSERT_GE(chunk.n_frames, 3u);
  for (std::size_t b = 0; b < 128; ++b) {
    EXPECT_GT(at(chunk, b, 0), at(chunk, b, 1)) << "band " << b;
    EXPECT_GT(at(chunk, b, 1), kSilence) << "band " << b;
    EXPECT_EQ(at(chunk, b, 2), kSilence) << "band " << b;
  }
}

TEST(LogMelTest, HostFallbackMatchesTheArrayPath) {
  const auto signal = noise(2400, 5);
  RealtimeAudioPreprocessor pre;
  const auto chunk = pre.log_mel_spectrogram_step(signal);

  std::vector<float> working(200, 0.0f);
  working.insert(working.end(), signal.begin(), signal.end());
  const auto host = log_mel_frames_on_host(pre.mel_filters(), pre.window(), working, chunk.n_frames);
  ASSERT_EQ(host.size(), chunk.values.size());
  for (std::size_t t = 0; t < chunk.n_frames; ++t) {
    for (std::size_t b = 0; b < 128; ++b) {
      EXPECT_NEAR(host[t * 128 + b], at(chunk, b, t), 1e-4f) << "frame " << t << " band " << b;
    }
  }
}

TEST(LogMelTest, FilterBankShape) {
  const auto bank = mel_filter_bank();
  ASSERT_EQ(bank.size(), 128u * 201u);
  EXPECT_THAT(bank, ::testing::Each(::testing::Ge(0.0f)));
}

}  // namespace
}  // namespace voxparly::audio
