// UTF-8 validation and Unicode-aware trimming, written out by hand because they sit under every
// environment switch and file reader and must not pull a text library into the engine.

#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace parly::common {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed sequence at the start of `bytes`, or nothing.
std::optional<Decoded> decode_one(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min_cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
    min_cp = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    min_cp = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    min_cp = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 overlong lead or F5..FF
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends `text`, or 0. Walks back over continuation bytes
// to the lead byte, then decodes forward so that a malformed tail is never taken for white space.
std::size_t trailing_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t start = text.size() - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  const auto decoded = decode_one(text.substr(start));
  if (!decoded || start + decoded->length != text.size()) return 0;
  return is_unicode_whitespace(decoded->code_point) ? decoded->length : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are the common case in JSON and environment values.
    if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const auto decoded = decode_one(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_one(text);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (const std::size_t n = trailing_whitespace_length(text)) {
    text.remove_suffix(n);
  }
  return text;
}

bool is_whitespace_only(std::string_view text) {
  return trim_whitespace(text).empty();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Longest well-formed sequence starting here (1 to 4 bytes); otherwise one replacement.
    std::size_t taken = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
      if (is_valid_utf8(bytes.substr(i, len))) {
        taken = len;
        break;
      }
    }
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

}  // namespace parly::common
