// Strict base64 for audio payloads: the standard alphabet with canonical "=" padding and no stray
// bits in the last symbol, so one byte string has exactly one accepted spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "serve/error.h"

namespace serve::session {

// The decoded bytes, or a description of the first fault found (of kind `invalid_input`).
std::expected<std::vector<std::uint8_t>, Error> decode_base64_strict(std::string_view text);

}  // namespace serve::session
