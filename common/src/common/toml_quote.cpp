/*
 * Turns text into TOML basic strings and keys: the bytes are first made valid UTF-8, then escaped
 * one at a time, and a key takes that same path only when it cannot stand bare.
 */
#include "common/toml_quote.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace parly::common {

std::string toml_quoted(std::string_view value) {
  const std::string text = lossy_utf8(value);
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below, breaking up the character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

bool toml_is_bare_key(std::string_view key) {
  // An empty key has no bare form, so toml_key prints it as a pair of quotes.
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string toml_key(std::string_view key) {
  return toml_is_bare_key(key) ? std::string(key) : toml_quoted(key);
}

}  // namespace parly::common
