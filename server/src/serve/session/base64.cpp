// Strict base64 decoding. Hand-written because the usual decoders accept missing padding or
// non-zero trailing bits, and a client must not be able to smuggle bytes past either rule.
#include "serve/session/base64.h"

#include <array>

#include <fmt/format.h>

namespace serve::session {
namespace {

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kTable = make_table();

std::unexpected<Error> invalid(std::string text) {
  return std::unexpected(Error(std::move(text), parly::common::ErrorKind::invalid_input));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return invalid(fmt::format("Invalid input length: {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t block = 0; block < text.size(); block += 4) {
    const bool last = block + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[block + 3] == '=') padding = text[block + 2] == '=' ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t offset = block + i;
      const unsigned char c = static_cast<unsigned char>(text[offset]);
      if (i >= 4 - padding) continue;  // a padding symbol of the last block
      if (c == '=') return invalid(fmt::format("Invalid padding at offset {}", offset));
      const std::uint8_t value = kTable[c];
      if (value == kInvalid) return invalid(fmt::format("Invalid symbol {}, offset {}.", c, offset));
      bits |= static_cast<std::uint32_t>(value) << (18 - 6 * i);
    }
    // The bits below the last whole byte must be zero: "QR==" and "QQ==" must not both mean "A".
    const std::uint32_t stray_mask = padding == 2 ? 0xffffu : padding == 1 ? 0xffu : 0u;
    if (bits & stray_mask) {
      const std::size_t offset = block + 3 - padding;
      return invalid(fmt::format("Invalid last symbol {}, offset {}.",
                                 static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset));
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

}  // namespace serve::session
