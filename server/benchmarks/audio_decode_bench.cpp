// Speed of the upload path at its limit: ten minutes of audio through the mixdown, the linear
// resampler and the whole decode of a WAV file held in memory.
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "serve/audio_decode/audio_decode.h"

namespace {

namespace ad = serve::audio_decode;

constexpr std::size_t kSeconds = 600;

// Called outside the timed loops, so the cost of the sine is not part of any result.
std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate);
  return out;
}

void BM_MixdownStereoBlocks(benchmark::State& state) {
  const std::vector<float> block = tone(2 * 1152, 44100);  // one MP3 frame of stereo
  // Integer division drops the last partial block: 26,460,000 / 1152 is 22968.75, so 22968 blocks
  // are mixed.
  const std::size_t blocks = kSeconds * 44100 / 1152;
  for (auto _ : state) {
    // Starts empty in every iteration, so the growth of the output vector is part of the measured
    // time.
    std::vector<float> mono;
    for (std::size_t b = 0; b < blocks; ++b) ad::append_interleaved_raw_mono(block, 2, mono);
    benchmark::DoNotOptimize(mono.data());
  }
}
BENCHMARK(BM_MixdownStereoBlocks)->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<float> signal = tone(kSeconds * rate, rate);
  for (auto _ : state) {
    auto pcm = ad::resample_to_pcm16_mono(signal, rate);
    benchmark::DoNotOptimize(pcm.data());
  }
}
BENCHMARK(BM_Resample)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> wav(std::size_t samples) {
  std::vector<std::uint8_t> out;
  // Shifting the bytes out lowest first gives the little-endian order WAV needs, whatever the
  // host's own order.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Copies exactly four characters, so each tag must have four; "fmt " needs its trailing space.
  auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  // Two bytes per 16-bit mono sample: 600 s at 16000 Hz gives 19,200,000 bytes. The RIFF size adds
  // 36, the header bytes that follow the size field itself.
  const auto data = static_cast<std::uint32_t>(samples * 2);
  text("RIFF");
  put32(36 + data);
  text("WAVE");
  text("fmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  text("data");
  put32(data);
  // The modulus keeps samples within 0 to 1999, which fits a signed 16-bit value.
  for (std::size_t i = 0; i < samples; ++i) put16(static_cast<std::uint16_t>((i * 37) % 2000));
  return out;
}

void BM_DecodeWavUpload(benchmark::State& state) {
  const auto bytes = wav(kSeconds * 16000);
  for (auto _ : state) {
    auto pcm = ad::decode_upload(bytes, "long.wav", "audio/wav");
    benchmark::DoNotOptimize(pcm);
  }
}
BENCHMARK(BM_DecodeWavUpload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
