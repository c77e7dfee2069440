// The one reading rule of a bearer key (see api_key.h).
#include "common/api_key.h"

#include "common/ascii.h"

namespace parly::common {

// Trims first, so a key pasted with a line break passes, while a tab or line break inside it is
// refused because both are below 0x20. Inner blanks (0x20) are kept.
std::expected<ApiKey, Error> ApiKey::parse(std::string_view text) {
  const std::string_view key = ascii_trim(text);
  if (key.empty()) {
    return std::unexpected(Error("the API key is empty or blank; give a key of visible ASCII characters"));
  }
  for (const char c : key) {
    // Where char is signed, bytes from 0x80 up would be negative; the unsigned copy puts them
    // above 0x7E.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) {
      return std::unexpected(
          Error("the API key holds characters other than visible ASCII, which no client can send in a header"));
    }
  }
  return ApiKey(std::string(key));
}

// Tests the untrimmed text, so "" means no key while "  " reaches parse and is refused as blank.
std::expected<std::optional<ApiKey>, Error> ApiKey::from_setting(std::string_view text) {
  if (text.empty()) return std::optional<ApiKey>();
  auto key = parse(text);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<ApiKey>(std::move(*key));
}

std::expected<std::optional<ApiKey>, Error> ApiKey::from_optional_setting(const std::optional<std::string>& text) {
  if (!text) return std::optional<ApiKey>();
  return from_setting(std::string_view(*text));
}

}  // namespace parly::common
