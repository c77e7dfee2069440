// The bytes of a 16-bit mono PCM WAV file, for tests that upload or stream made-up recordings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

}  // namespace parly_testing
