// Reading the prompt's special tokens and audio settings from `tekken.json`. Only the members the
// prompt needs are built from the file (its vocabulary can run to megabytes), but the whole file
// is still checked: malformed JSON or a key given twice anywhere fails the read.

#include "host/voxparly/config/tekken_prompt.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/strict_json.h"
#include "host/voxparly/config/json_shape.h"

namespace voxparly::config {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A layout error (reported as a parsing failure) or a missing special token (reported alone).
struct LayoutError {
  std::string message;
};
struct MissingToken {
  std::string message;
};
using ReadFailure = std::variant<LayoutError, MissingToken>;

std::expected<std::uint32_t, LayoutError> read_u32(const nlohmann::json& value, const std::string& where) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kU32Max) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    // Negative, or beyond 32 bits.
    return std::unexpected(
        LayoutError{detail::at_location("invalid value: integer `" + value.dump() + "`, expected u32", where)});
  }
  return std::unexpected(LayoutError{detail::invalid_type(value, "u32", where)});
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<std::optional<TekkenAudioConfig>, LayoutError> read_audio(const nlohmann::json* audio) {
  if (!audio || audio->is_null()) return std::nullopt;
  if (!audio->is_object()) {
    return std::unexpected(LayoutError{detail::invalid_type(*audio, "struct TekkenAudioConfig", "audio")});
  }
  TekkenAudioConfig config;
  if (const auto* delay = member(*audio, "transcription_delay_ms"); delay && !delay->is_null()) {
    if (!delay->is_number()) {
      return std::unexpected(LayoutError{detail::invalid_type(*delay, "f32", "audio.transcription_delay_ms")});
    }
    config.transcription_delay_ms = delay->get<float>();
  }
  if (const auto* left = member(*audio, "streaming_n_left_pad_tokens"); left && !left->is_null()) {
    auto value = read_u32(*left, "audio.streaming_n_left_pad_tokens");
    if (!value) return std::unexpected(value.error());
    config.streaming_n_left_pad_tokens = *value;
  }
  return config;
}

std::expected<TekkenPromptInfo, ReadFailure> prompt_info_from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return std::unexpected(LayoutError{detail::invalid_type(doc, "struct TekkenFile", "")});
  }
  const auto* special = member(doc, "special_tokens");
  if (!special) return std::unexpected(LayoutError{"missing field `special_tokens`"});
  if (!special->is_array()) {
    return std::unexpected(LayoutError{detail::invalid_type(*special, "a sequence", "special_tokens")});
  }

  // Later entries win when two share a text.
  std::unordered_map<std::string, std::uint32_t> rank_by_text;
  for (std::size_t i = 0; i < special->size(); ++i) {
    const auto& entry = (*special)[i];
    const std::string where = "special_tokens[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      return std::unexpected(LayoutError{detail::invalid_type(entry, "struct TekkenSpecialToken", where)});
    }
    const auto* rank = member(entry, "rank");
    if (!rank) return std::unexpected(LayoutError{detail::at_location("missing field `rank`", where)});
    auto rank_value = read_u32(*rank, where + ".rank");
    if (!rank_value) return std::unexpected(rank_value.error());
    const auto* text = member(entry, "token_str");
    if (!text) {
      return std::unexpected(LayoutError{detail::at_location("missing field `token_str`", where)});
    }
    if (!text->is_string()) {
      return std::unexpected(LayoutError{detail::invalid_type(*text, "a string", where + ".token_str")});
    }
    rank_by_text[text->get<std::string>()] = *rank_value;
  }

  auto audio = read_audio(member(doc, "audio"));
  if (!audio) return std::unexpected(audio.error());

  TekkenPromptInfo info;
  const auto bos = rank_by_text.find("<s>");
  if (bos == rank_by_text.end()) {
    return std::unexpected(MissingToken{"tekken special token <s> not found"});
  }
  const auto pad = rank_by_text.find("[STREAMING_PAD]");
  if (pad == rank_by_text.end()) {
    return std::unexpected(MissingToken{"tekken special token [STREAMING_PAD] not found"});
  }
  info.bos_id = bos->second;
  info.streaming_pad_id = pad->second;
  info.audio = std::move(*audio);
  return info;
}

std::string invalid_delay_message(std::uint32_t value) {
  return "invalid transcription delay ms=" + std::to_string(value) +
         "; expected multiples of 80 in [80..1200], or 2400";
}

// The tokenizer's delay when it is a whole number of milliseconds (within 0.001) that the model
// supports; anything else is ignored without a word.
std::optional<std::uint32_t> usable_tokenizer_delay(float value) {
  const float nearest = std::round(value);                           // halves away from zero
  if (!(std::fabs(value - nearest) <= 0.001f)) return std::nullopt;  // also NaN and infinities
  std::uint32_t ms = 0;
  if (nearest >= 4294967296.0f) {
    ms = std::numeric_limits<std::uint32_t>::max();
  } else if (nearest > 0.0f) {
    ms = static_cast<std::uint32_t>(nearest);
  }
  if (!is_supported_transcription_delay_ms(ms)) return std::nullopt;
  return ms;
}

}  // namespace

std::expected<TekkenPromptInfo, parly::common::Error> load_tekken_prompt_info(const std::filesystem::path& path) {
  parly::common::StrictJsonOptions options;
  options.keep_top_level_keys = {"special_tokens", "audio"};
  auto document = parly::common::read_json_file_strict(path, options);
  if (!document) {
    const char* what = document.error().is_unreadable() ? "failed reading tekken file " : "failed parsing tekken JSON ";
    return std::unexpected(parly::common::Error{what + path.string() + ": " + document.error().message});
  }
  auto info = prompt_info_from_json(*document);
  if (!info) {
    if (const auto* layout = std::get_if<LayoutError>(&info.error())) {
      return std::unexpected(
          parly::common::Error{"failed parsing tekken JSON " + path.string() + ": " + layout->message});
    }
    return std::unexpected(parly::common::Error{std::get<MissingToken>(info.error()).message});
  }
  return std::move(*info);
}

bool is_supported_transcription_delay_ms(std::uint32_t delay_ms) {
  return (delay_ms >= 80 && delay_ms <= 1200 && delay_ms % 80 == 0) || delay_ms == 2400;
}

std::expected<std::uint32_t, parly::common::Error> resolve_transcription_delay_ms(
    std::optional<std::uint32_t> explicit_ms, std::optional<float> tokenizer_ms, std::uint32_t default_ms) {
  if (explicit_ms) {
    if (is_supported_transcription_delay_ms(*explicit_ms)) return *explicit_ms;
    return std::unexpected(parly::common::Error{invalid_delay_message(*explicit_ms)});
  }
  if (tokenizer_ms) {
    if (auto ms = usable_tokenizer_delay(*tokenizer_ms)) return *ms;
  }
  if (is_supported_transcription_delay_ms(default_ms)) return default_ms;
  return std::unexpected(parly::common::Error{invalid_delay_message(default_ms)});
}

}  // namespace voxparly::config
