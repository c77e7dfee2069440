// libFuzzer target for the upload decoder: any bytes, with one of a few file-name hints picked by
// the first byte, must end in 16 kHz samples or a decode error, never a crash, a leak or an
// out-of-bounds access. Built by CMake with -DPARLY_BUILD_FUZZERS=ON (GCC's comparison
// tracing, clang's libFuzzer runtime); scripts/fuzz.sh builds, seeds and runs every target.
//
// Seeds: bash server/fuzz/make_audio_seeds.sh CORPUS_DIR (small WAV, MP3, FLAC, Ogg/Opus, M4A...
// files written by the ffmpeg program).
//
//   ./build-fuzz/server/fuzz/audio_decode_fuzz -use_value_profile=1 -max_total_time=60
//     -max_len=65536 -rss_limit_mb=4096 CORPUS_DIR   (one command)
// An input that once failed belongs in server/tests/audio_upload_test.cpp as a case.
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "serve/audio_decode/audio_decode.h"

namespace {

constexpr std::array<std::optional<std::string_view>, 8> kNames = {
    std::nullopt, "a.wav", "a.mp3", "a.flac", "a.ogg", "a.m4a", "a.webm", "a.aac",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto name = kNames[data[0] % kNames.size()];
  // A short limit keeps inputs that claim hours of audio from exhausting memory.
  const serve::audio_decode::DecodeLimits limits{.max_seconds = 20};
  const auto pcm =
      serve::audio_decode::decode_upload(std::span<const uint8_t>(data + 1, size - 1), name, std::nullopt, limits);
  if (pcm && pcm->size() > 20u * 16000u + 16000u) std::abort();  // the limit did not hold
  return 0;
}
