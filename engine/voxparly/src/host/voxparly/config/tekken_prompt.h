// What the realtime prompt needs from the model's `tekken.json` (the ids of "<s>" and
// "[STREAMING_PAD]", the file's audio settings), and the choice of the transcription delay among
// an explicit setting, the file's value and a default.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace voxparly::config {

struct TekkenAudioConfig {
  std::optional<float> transcription_delay_ms;
  std::optional<std::uint32_t> streaming_n_left_pad_tokens;

  bool operator==(const TekkenAudioConfig&) const = default;
};

struct TekkenPromptInfo {
  std::uint32_t bos_id = 0;
  std::uint32_t streaming_pad_id = 0;
  std::optional<TekkenAudioConfig> audio;  // the file's `audio` object, when it has one

  std::optional<float> transcription_delay_ms() const { return audio ? audio->transcription_delay_ms : std::nullopt; }
  std::optional<std::uint32_t> streaming_n_left_pad_tokens() const {
    return audio ? audio->streaming_n_left_pad_tokens : std::nullopt;
  }
};

// Failures: "failed reading tekken file {path}: {error}", "failed parsing tekken JSON {path}:
// {error}", "tekken special token <s> not found", "tekken special token [STREAMING_PAD] not
// found" (in that order of checking).
std::expected<TekkenPromptInfo, parly::common::Error> load_tekken_prompt_info(const std::filesystem::path& path);

// 80 to 1200 ms in steps of 80, or exactly 2400.
bool is_supported_transcription_delay_ms(std::uint32_t delay_ms);

// An explicit value must be supported (it never falls back); otherwise the tokenizer's value when
// it lies within 0.001 of a supported whole number, otherwise the default, which must be
// supported. Failure: "invalid transcription delay ms={value}; expected multiples of 80 in
// [80..1200], or 2400".
std::expected<std::uint32_t, parly::common::Error> resolve_transcription_delay_ms(
    std::optional<std::uint32_t> explicit_ms, std::optional<float> tokenizer_ms, std::uint32_t default_ms);

}  // namespace voxparly::config
