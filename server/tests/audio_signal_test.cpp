// The arithmetic of uploaded audio against hand computations: mixdown, linear resampling, the
// 16-bit conversion, the probe hints, the generation budget of a whole-recording call and the
// call itself on a scripted backend.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/audio_decode/audio_decode.h"
#include "serve/audio_decode/batch.h"

namespace {

namespace ad = serve::audio_decode;

TEST(Mixdown, FramesBecomeTheirClampedMean) {
  struct Case {
    const char* what;
    std::vector<float> in;
    unsigned channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"stereo block", {0.5f, -0.5f, 1.0f, 1.0f}, 2, {0.0f, 1.0f}},
      {"short last frame is its own mean", {0.2f, 0.4f, 0.6f, 0.8f, -0.3f}, 2, {0.3f, 0.7f, -0.3f}},
      {"three channels", {0.3f, 0.3f, 0.6f}, 3, {0.4f}},
      {"mean above 1 is clamped", {1.5f, 1.0f}, 2, {1.0f}},
      {"mean below -1 is clamped", {-2.0f, -1.0f}, 2, {-1.0f}},
      {"mono samples are clamped", {1.25f, -7.0f, 0.25f}, 1, {1.0f, -1.0f, 0.25f}},
      {"no channels counts as mono", {0.5f, 2.0f}, 0, {0.5f, 1.0f}},
      {"nothing in, nothing out", {}, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> mono;
    ad::append_interleaved_raw_mono(c.in, c.channels, mono);
    ASSERT_EQ(mono.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.out[i]) << c.what << " at " << i;
  }
}

TEST(Mixdown, AppendsAfterWhatIsThere) {
  std::vector<float> mono = {0.125f};
  ad::append_interleaved_raw_mono(std::vector<float>{0.5f, 0.25f}, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.125f, 0.375f}));
}

TEST(Pcm16, ConversionRoundsHalvesAwayAndClamps) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16384},
      {-0.5f, -16384},
      {0.0f, 0},
      {2.0f, 32767},
      {-3.0f, -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      // 1/32767 is one step; a third of a step rounds to 0, two thirds to 1.
      {1.0f / 98301.0f, 0},
      {2.0f / 98301.0f, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::float_to_pcm16(c.in), c.out) << c.in;
}

TEST(Resample, LengthsAtCommonRates) {
  struct Case {
    std::uint32_t rate;
    std::size_t in;
    std::size_t out;
  };
  const Case cases[] = {
      {48000, 48000, 16000}, {8000, 8000, 16000}, {16000, 1234, 1234},
      {44100, 44100, 16000}, {22050, 3, 2},  // 3 × 0.7256 = 2.18
      {32000, 3, 2},                         // 1.5 rounds away from zero
      {32000, 1, 1},                         // 0.5 rounds away from zero
      {96000, 2, 0},                         // 0.33 rounds to nothing
      {48000, 0, 0},
  };
  for (const auto& c : cases) {
    const auto out = ad::resample_to_pcm16_mono(std::vector<float>(c.in, 0.25f), c.rate);
    EXPECT_EQ(out.size(), c.out) << c.rate << " Hz, " << c.in << " samples";
  }
}

TEST(Resample, InterpolatesLinearlyBetweenNeighbours) {
  // 8 kHz to 16 kHz: every other output sits halfway between two inputs; the last one lies past
  // the final input and repeats it.
  const auto up = ad::resample_to_pcm16_mono({0.0f, 0.5f, -0.5f}, 8000);
  EXPECT_EQ(up, (std::vector<std::int16_t>{0, 8192, 16384, 0, -16384, -16384}));

  // 48 kHz to 16 kHz takes every third sample (no anti-alias filter).
  const auto down = ad::resample_to_pcm16_mono({0.1f, 0.9f, 0.9f, -0.2f, 0.9f, 0.9f}, 48000);
  EXPECT_EQ(down, (std::vector<std::int16_t>{ad::float_to_pcm16(0.1f), ad::float_to_pcm16(-0.2f)}));

  // 32 kHz to 16 kHz for three samples gives two outputs (1.5 rounded away from zero).
  const auto odd = ad::resample_to_pcm16_mono({0.25f, 0.0f, -0.25f}, 32000);
  EXPECT_EQ(odd, (std::vector<std::int16_t>{8192, -8192}));

  // 12 kHz to 16 kHz: positions 0, 0.75, 1.5, 2.25 between 0, 0.4, 0.8 (and the held last value).
  const auto third = ad::resample_to_pcm16_mono({0.0f, 0.4f, 0.8f}, 12000);
  EXPECT_EQ(third, (std::vector<std::int16_t>{0, ad::float_to_pcm16(0.3f), ad::float_to_pcm16(0.6f),
                                              ad::float_to_pcm16(0.8f)}));
}

TEST(Resample, SixteenKilohertzOnlyConverts) {
  const auto out = ad::resample_to_pcm16_mono({0.5f, -0.5f, 1.0f, -1.0f}, 16000);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16384, -16384, 32767, -32767}));
}

TEST(Resample, LongRecordingsKeepTheirFractionalPositions) {
  // Ten minutes at 44.1 kHz: positions pass 2^24, where single precision has no fraction left and
  // would land on the wrong neighbour. Alternating 0 and 0.5 makes every fraction visible.
  constexpr std::size_t n = 44100 * 600;
  std::vector<float> signal(n);
  for (std::size_t k = 0; k < n; ++k) signal[k] = k % 2 == 1 ? 0.5f : 0.0f;
  const auto out = ad::resample_to_pcm16_mono(std::move(signal), 44100);
  ASSERT_EQ(out.size(), 16000u * 600u);
  for (const std::size_t i : {std::size_t{1'001}, std::size_t{9'000'001}, std::size_t{9'599'999}}) {
    const double position = static_cast<double>(i) * 44100.0 / 16000.0;
    const auto k = static_cast<std::size_t>(position);
    const double frac = position - static_cast<double>(k);
    const double expected = k % 2 == 1 ? 0.5 * (1.0 - frac) : 0.5 * frac;
    EXPECT_NEAR(out[i], expected * 32767.0, 1.0) << i;
  }
}

TEST(Resample, BlockByBlockEqualsTheWholeSignal) {
  // Every rate class (up, none, down by whole and by fractional ratios, the highest allowed) and
  // block sizes that split the signal at every kind of boundary: single samples, odd blocks, a
  // block longer than the signal.
  const std::uint32_t rates[] = {8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 96000, 384000};
  const std::size_t blocks[] = {1, 3, 160, 1021, 1u << 20};
  for (const std::uint32_t rate : rates) {
    const std::size_t n = rate / 3 + 7;  // a third of a second, not a whole number of outputs
    std::vector<float> signal(n);
    std::uint32_t noise = 12345;
    for (auto& x : signal) {
      noise = noise * 1664525u + 1013904223u;
      x = static_cast<float>(noise >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    const auto whole = ad::resample_to_pcm16_mono(signal, rate);
    for (const std::size_t block : blocks) {
      ad::Pcm16Resampler resampler(rate);
      for (std::size_t at = 0; at < n; at += block) {
        resampler.push(std::span<const float>(signal).subspan(at, std::min(block, n - at)));
      }
      EXPECT_EQ(resampler.received(), n);
      EXPECT_EQ(resampler.finish(), whole) << rate << " Hz in blocks of " << block;
    }
  }
}

TEST(ProbeHints, ExtensionAndMimeType) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string> extension;
  };
  const Case cases[] = {
      {"Speech.WAV", "wav"},   {"archive.tar.gz", "gz"}, {"noext", std::nullopt},      {"ends.", std::nullopt},
      {"spaced. Mp3 ", "mp3"}, {"dot. ", std::nullopt},  {std::nullopt, std::nullopt}, {".hidden", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(ad::extension_hint(c.name), c.extension) << c.name.value_or("(none)");

  EXPECT_EQ(ad::mime_hint(" audio/wav "), "audio/wav");
  EXPECT_EQ(ad::mime_hint("   "), std::nullopt);
  EXPECT_EQ(ad::mime_hint(std::nullopt), std::nullopt);
}

TEST(ProbeHints, OnlyAudioContainersAreAccepted) {
  for (const char* name :
       {"wav", "aiff", "caf", "mov,mp4,m4a,3gp,3g2,mj2", "ogg", "matroska,webm", "mp3", "flac", "aac"}) {
    EXPECT_TRUE(ad::is_audio_container(name)) << name;
  }
  for (const char* name : {"tty", "srt", "image2", "mpegts", "avi", "hls", "concat", "mov", "", "WAV"}) {
    EXPECT_FALSE(ad::is_audio_container(name)) << name;
  }
}

TEST(BatchBudget, TokensAfterThePromptPrefix) {
  struct Case {
    std::size_t left, right;
    std::optional<std::size_t> prefix;
    std::size_t samples;
    std::size_t budget;
  };
  const Case cases[] = {
      {32, 17, 39, 16000, 22},  // one second: 12 whole tokens, 61 in all
      {32, 17, 39, 1279, 10},   // a partial token counts for nothing
      {32, 17, std::nullopt, 16000, 0},
      {32, 17, 0, 16000, 0},
      {32, 17, 61, 16000, 0},  // prefix equal to the total
      {32, 17, 62, 16000, 0},  // prefix beyond the total
      {0, 0, 1, 1280, 0},
      {0, 0, 1, 2560, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::batch_max_new_tokens(c.left, c.right, c.prefix, c.samples), c.budget)
        << c.left << "+" << c.samples << "+" << c.right << " prefix " << c.prefix.value_or(0);
  }
}

// Records the call order: "open <id>", "call(<samples>,<budget>) on <id>", "close <id>".
class ScriptedBackend final : public serve::RealtimeBackend {
 public:
  std::vector<std::string> log;
  serve::TranscribeResult result = std::optional<std::string>("hello");
  bool throw_in_call = false;

  std::string_view name() const override { return "scripted"; }
  std::optional<std::size_t> prompt_prefix_len() const override { return 39; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    log.push_back("open " + std::to_string(++opened));
    return opened;
  }
  void close_stream(serve::StreamId stream) override { log.push_back("close " + std::to_string(stream)); }
  serve::TranscribeResult transcribe_recording(serve::StreamId stream, std::span<const std::int16_t> pcm,
                                               std::size_t budget, const serve::CancelFlag* = nullptr) override {
    log.push_back("call(" + std::to_string(pcm.size()) + "," + std::to_string(budget) + ") on " +
                  std::to_string(stream));
    if (throw_in_call) throw std::runtime_error("engine fell over");
    return result;
  }

 private:
  serve::StreamId opened = 0;
};

TEST(BatchTranscription, OneFinalCallOnAStreamOfItsOwn) {
  struct Case {
    const char* what;
    serve::TranscribeResult result;
    std::optional<std::string> text;  // none: the error is passed on
  };
  const Case cases[] = {
      {"transcript untrimmed", std::optional<std::string>(" hello world "), " hello world "},
      {"blank transcript", std::optional<std::string>(" \t\n "), ""},
      {"no transcript", std::optional<std::string>(), ""},
      {"failure", std::unexpected(serve::Error("decode failed", "out of memory")), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.result = c.result;
    const std::vector<std::int16_t> pcm(16000, 7);
    const auto text = ad::transcribe_batch_pcm16(backend, pcm);
    EXPECT_EQ(backend.log, (std::vector<std::string>{"open 1", "call(16000,22) on 1", "close 1"})) << c.what;
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.what;
      EXPECT_EQ(*text, *c.text) << c.what;
    } else {
      ASSERT_FALSE(text.has_value()) << c.what;
      EXPECT_EQ(text.error().chain(), "decode failed: out of memory");
    }
  }
}

TEST(BatchTranscription, ResetsEvenWhenTheCallThrows) {
  ScriptedBackend backend;
  backend.throw_in_call = true;
  const std::vector<std::int16_t> pcm(1280, 0);
  EXPECT_THROW((void)ad::transcribe_batch_pcm16(backend, pcm), std::runtime_error);
  EXPECT_EQ(backend.log, (std::vector<std::string>{"open 1", "call(1280,11) on 1", "close 1"}));
}

}  // namespace
