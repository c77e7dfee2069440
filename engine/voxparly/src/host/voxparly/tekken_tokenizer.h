// Our reader of Tekken tokenizer files (`tekken.json`): control tokens by text, and the text of a
// list of token ids with control tokens left out. Ids below the special-token count are control
// tokens; every other id names a vocabulary entry whose bytes are stored in base64, so one
// character may be split over several tokens and is only whole once their bytes are joined.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace voxparly {

using parly::common::Error;

class TekkenTokenizer {
 public:
  // Reads and parses a Tekken file. Errors: "failed reading tokenizer file {path}: {error}" and
  // "failed parsing tokenizer file {path}: {error}".
  static std::expected<TekkenTokenizer, Error> from_file(const std::filesystem::path& path);
  // Builds the tokenizer from a parsed document; the error is the reason alone.
  static std::expected<TekkenTokenizer, Error> from_json(const nlohmann::json& document);

  // The id of a special token given its text; an error when the file has none.
  std::expected<std::uint32_t, Error> control_token_id(std::string_view text) const;

  // The text of the ids, control tokens contributing nothing. The joined bytes are read as
  // UTF-8, each malformed sequence becoming U+FFFD. An id outside the vocabulary is an error.
  std::expected<std::string, Error> decode(std::span<const std::uint32_t> ids) const;

  // The stored bytes of an ordinary token; none for control tokens and unknown ids.
  std::optional<std::string_view> token_bytes(std::uint32_t id) const;

  bool is_control(std::uint32_t id) const { return id < num_special_tokens_; }
  std::uint32_t num_special_tokens() const { return num_special_tokens_; }
  // Special tokens plus the vocabulary's capacity: every id below it is a valid id.
  std::uint64_t vocab_size() const { return num_special_tokens_ + capacity_; }

 private:
  std::uint32_t num_special_tokens_ = 0;
  std::uint64_t capacity_ = 0;
  // Indexed by rank (id minus the special-token count); a rank the file skips stays empty.
  std::vector<std::optional<std::string>> vocab_;
  std::unordered_map<std::string, std::uint32_t> special_by_text_;
};

// Bytes read as UTF-8 with every malformed sequence (its maximal valid prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Standard base64 with padding; none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace voxparly
