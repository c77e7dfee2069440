// Loading and decoding of Tekken tokenizer files. The file is checked once at load (ranks in
// range and unique, token bytes valid base64) so decoding is a lookup and a concatenation.
#include "host/voxparly/tekken_tokenizer.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "common/text_file.h"

namespace voxparly {

namespace {

// Turns a Tekken JSON document into two tables, special-token text to id and vocabulary rank to
// raw bytes, and decodes id lists against them. from_file reads and parses the text, then
// from_json settles the special-token count before it checks the entries, with decode_base64
// supplying the bytes to store. That count is also the boundary between the two id ranges:
// control_token_id returns a rank unchanged, while token_bytes subtracts the count to get back to
// a rank. decode joins the bytes of the ordinary tokens first and runs utf8_lossy once over the
// result.
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& object, const char* key,
                                                   std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected(fmt::format("{} has no `{}`", where, key));
  }
  // The type test comes first so that the 64-bit read only sees a non-negative integer; -1, 1.0
  // and "1" all end here, as does 4294967296.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return std::unexpected(fmt::format("`{}` of {} is not an integer from 0 to 4294967295", key, where));
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// An absent key and an explicit null both give an empty optional, which lets from_json fall back
// to the list sizes. A value that is present but malformed is still an error.
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(const nlohmann::json& object,
                                                                           const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::optional<std::uint32_t>{};
  }
  auto value = read_u32(object, key, where);
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::optional<std::uint32_t>{*value};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Plain char may be signed, and a byte such as 0xE2 would then compare as negative in the range
  // tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5 to FF, one U+FFFD for each such byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix of the sequence; a broken one becomes one U+FFFD.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char cc = byte(i + k);
      // Only the second byte has the narrowed range; later ones take the full 80 to BF. Thus E0 80
      // fails at k = 1, while E0 A0 80 passes.
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) {
        break;
      }
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // k is at least 1, so the loop always advances. The byte that broke a sequence is not consumed
    // and is read again as a possible start: E2 82 41 gives one U+FFFD and then "A".
    i += k;
  }
  return out;
}

// Length, alphabet and padding are checked here before OpenSSL sees the text, because its block
// decoder skips some surrounding white space and does not report how much padding there was.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding only at the very end, at most two characters.
      if (i + 2 < text.size()) {
        return std::nullopt;
      }
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) {
    return out;
  }
  // Four characters give three bytes, padding included: "TQ==" decodes to 3 bytes, and the resize
  // below drops 2 of them to leave "M".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
    return std::nullopt;
  }
  // The decoder counts the padding as zero bytes.
  out.resize(out.size() - padding);
  return out;
}

std::expected<TekkenTokenizer, Error> TekkenTokenizer::from_file(const std::filesystem::path& path) {
  auto text = parly::common::read_regular_text_file(path);
  if (!text) {
    return std::unexpected(Error(fmt::format("failed reading tokenizer file {}", path.string()), text.error().message));
  }
  parly::common::StrictJsonOptions options;
  // The file also carries settings of other readers (audio, pattern, image); skip building them.
  options.keep_top_level_keys = {"config", "vocab", "special_tokens"};
  auto doc = parly::common::parse_json_strict(*text, options);
  if (!doc) {
    return std::unexpected(Error(fmt::format("failed parsing tokenizer file {}", path.string()), doc.error().message));
  }
  auto tokenizer = from_json(*doc);
  if (!tokenizer) {
    return std::unexpected(
        std::move(tokenizer.error()).context(fmt::format("failed parsing tokenizer file {}", path.string())));
  }
  return tokenizer;
}

std::expected<TekkenTokenizer, Error> TekkenTokenizer::from_json(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return std::unexpected(Error("the tokenizer file is not a JSON object"));
  }
  const auto special = doc.find("special_tokens");
  if (special == doc.end() || !special->is_array()) {
    return std::unexpected(Error("`special_tokens` is missing or not a list"));
  }
  const auto vocab = doc.find("vocab");
  if (vocab == doc.end() || !vocab->is_array()) {
    return std::unexpected(Error("`vocab` is missing or not a list"));
  }
  std::optional<std::uint32_t> configured_special;
  std::optional<std::uint32_t> configured_vocab;
  if (const auto config = doc.find("config"); config != doc.end() && !config->is_null()) {
    if (!config->is_object()) {
      return std::unexpected(Error("`config` is not an object"));
    }
    auto s = read_optional_u32(*config, "default_num_special_tokens", "`config`");
    if (!s) return std::unexpected(Error(s.error()));
    auto v = read_optional_u32(*config, "default_vocab_size", "`config`");
    if (!v) return std::unexpected(Error(v.error()));
    configured_special = *s;
    configured_vocab = *v;
  }

  TekkenTokenizer t;
  // Settled before any entry is read, since both the rank check in the next loop and the
  // vocabulary capacity depend on it. A configured count wins over the length of the list.
  t.num_special_tokens_ =
      configured_special.value_or(static_cast<std::uint32_t>(std::min<std::size_t>(special->size(), 0xFFFFFFFFull)));
  for (std::size_t i = 0; i < special->size(); ++i) {
    const auto& entry = (*special)[i];
    const std::string where = fmt::format("special token {}", i);
    if (!entry.is_object()) {
      return std::unexpected(Error(where + " is not an object"));
    }
    auto rank = read_u32(entry, "rank", where);
    if (!rank) return std::unexpected(Error(rank.error()));
    const auto text = entry.find("token_str");
    if (text == entry.end() || !text->is_string()) {
      return std::unexpected(Error(where + " has no `token_str` text"));
    }
    if (*rank >= t.num_special_tokens_) {
      return std::unexpected(
          Error(fmt::format("special token rank {} is not below the special-token "
                            "count {}",
                            *rank, t.num_special_tokens_)));
    }
    // As in the prompt reader, a text given twice keeps the later rank.
    t.special_by_text_[text->get<std::string>()] = *rank;
  }

  // The vocabulary's capacity: the configured size less the special tokens, else the list.
  // Ranks are positions in the list, so the table never grows past the list whatever the
  // configured size claims.
  std::uint64_t capacity = vocab->size();
  if (configured_vocab) {
    if (*configured_vocab < t.num_special_tokens_) {
      return std::unexpected(Error(fmt::format("vocabulary size {} is below the special-token count {}",
                                               *configured_vocab, t.num_special_tokens_)));
    }
    // The check above keeps this unsigned subtraction from wrapping. A size of 1200 with 200
    // special tokens leaves room for 1000 vocabulary ranks.
    capacity = *configured_vocab - t.num_special_tokens_;
  }
  t.capacity_ = capacity;
  // The table has the smaller of the two sizes, while capacity_ keeps the configured one for
  // vocab_size(). Slots start empty, which is how a repeated rank is noticed below.
  t.vocab_.assign(std::min<std::uint64_t>(capacity, vocab->size()), std::nullopt);
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const auto& entry = (*vocab)[i];
    const std::string where = fmt::format("vocabulary entry {}", i);
    if (!entry.is_object()) {
      return std::unexpected(Error(where + " is not an object"));
    }
    auto rank = read_u32(entry, "rank", where);
    if (!rank) return std::unexpected(Error(rank.error()));
    const auto encoded = entry.find("token_bytes");
    if (encoded == entry.end() || !encoded->is_string()) {
      return std::unexpected(Error(where + " has no `token_bytes` text"));
    }
    // Tested before the cut-off, so a rank outside the list is an error even when the configured
    // size would have dropped it. Together the two tests keep the rank within vocab_.
    if (*rank >= vocab->size()) {
      return std::unexpected(
          Error(fmt::format("vocabulary rank {} is outside the list of {} entries", *rank, vocab->size())));
    }
    // Entries past the configured size are cut off, as the format intends.
    if (*rank >= capacity) {
      continue;
    }
    auto bytes = decode_base64(encoded->get_ref<const std::string&>());
    if (!bytes) {
      return std::unexpected(Error(where + " has `token_bytes` that are not base64"));
    }
    if (t.vocab_[*rank]) {
      return std::unexpected(Error(fmt::format("vocabulary rank {} is given twice", *rank)));
    }
    t.vocab_[*rank] = std::move(*bytes);
  }
  return t;
}

std::expected<std::uint32_t, Error> TekkenTokenizer::control_token_id(std::string_view text) const {
  // The map is keyed by std::string without transparent lookup, so the view has to be copied for
  // the search.
  const auto it = special_by_text_.find(std::string(text));
  if (it == special_by_text_.end()) {
    return std::unexpected(Error(fmt::format("no special token {}", text)));
  }
  return it->second;
}

// The view points into this tokenizer's own table and must not outlive it.
std::optional<std::string_view> TekkenTokenizer::token_bytes(std::uint32_t id) const {
  if (id < num_special_tokens_) {
    return std::nullopt;
  }
  // Cannot wrap, because smaller ids returned above. With 1000 special tokens, id 1005 is rank 5.
  const std::size_t rank = id - num_special_tokens_;
  // Covers both an id past the end of the table and a rank the file left out.
  if (rank >= vocab_.size() || !vocab_[rank]) {
    return std::nullopt;
  }
  return std::string_view(*vocab_[rank]);
}

std::expected<std::string, Error> TekkenTokenizer::decode(std::span<const std::uint32_t> ids) const {
  std::string bytes;
  for (const std::uint32_t id : ids) {
    if (is_control(id)) {
      continue;
    }
    const auto token = token_bytes(id);
    // One unknown id fails the whole call, and the text gathered so far is discarded.
    if (!token) {
      return std::unexpected(Error(fmt::format("token id {} is not in the vocabulary of {} tokens", id, vocab_size())));
    }
    bytes.append(*token);
  }
  // Converting per token would spoil split characters: C3 and A9 in two tokens form one letter
  // when joined, but two U+FFFD when read apart.
  return utf8_lossy(bytes);
}

}  // namespace voxparly
