// The bytes of a 16-bit mono PCM WAV file, for tests that upload or stream made-up recordings, and
// the samples of one read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parly_testing {

inline std::string mono_wav(std::span<const std::int16_t> pcm, std::uint32_t rate = 16000) {
  std::string out;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
  };
  const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
  out += "RIFF";
  put32(36 + data);
  out += "WAVEfmt ";
  put32(16);  // format chunk size
  put16(1);   // PCM
  put16(1);   // one channel
  put32(rate);
  put32(rate * 2);
  put16(2);   // bytes per frame
  put16(16);  // bits per sample
  out += "data";
  put32(data);
  for (const std::int16_t s : pcm) put16(static_cast<std::uint16_t>(s));
  return out;
}

// The 16-bit samples of a WAV file's "data" chunk; none when it has no such chunk.
inline std::vector<std::int16_t> wav_samples(std::string_view wav) {
  // RIFF chunks after the 12-byte preamble, each padded to an even size.
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) {
      std::vector<std::int16_t> pcm(std::min<std::size_t>(size, wav.size() - at - 8) / 2);
      std::memcpy(pcm.data(), wav.data() + at + 8, pcm.size() * 2);
      return pcm;
    }
    at += 8 + std::size_t{size} + (size & 1);
  }
  return {};
}

}  // namespace parly_testing
