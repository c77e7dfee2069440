// The bearer key shared by the server, the client, the daemon's managed server and the
// application's client configuration: read once, by one rule, so every program that holds a key
// holds the same bytes.
//
// The rule: ASCII white space at both ends is dropped (a key pasted with a line break or blanks
// around it still works); what is left must be visible ASCII (blanks allowed inside), which is what
// an HTTP header can carry. Error texts describe what is wrong and never hold the key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parly::common {

class ApiKey {
 public:
  // A key that must be there: empty or blank text is refused, like text that is not visible ASCII.
  static std::expected<ApiKey, Error> parse(std::string_view text);
  // A key setting where the empty text means "no key" (the client's `server.apiKey = ""`, an unset
  // application setting); blank-only or non-ASCII text is refused.
  static std::expected<std::optional<ApiKey>, Error> from_setting(std::string_view text);
  static std::expected<std::optional<ApiKey>, Error> from_optional_setting(const std::optional<std::string>& text);

  const std::string& text() const { return text_; }
  // "Bearer " and the key: the Authorization header's value.
  std::string bearer() const { return "Bearer " + text_; }

  friend bool operator==(const ApiKey&, const ApiKey&) = default;

 private:
  explicit ApiKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The key's text, or the empty text for no key.
inline std::string api_key_text(const std::optional<ApiKey>& key) {
  return key ? key->text() : std::string();
}

}  // namespace parly::common
