// The front of a safetensors file: an 8-byte little-endian length, then that many bytes of JSON.
// The steps are separate so each reader keeps its own order of checks and its own messages; none
// of them needs the tensor runtime, so the server's quick look at a model folder can use them too.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_descriptor.h"

namespace parly::common {

// Reads the 8 length bytes at the current position.
std::expected<std::uint64_t, ReadFailure> read_safetensors_header_length(int fd);

// Whether a header of `header_len` bytes after the length field fits in the file as it is now:
// the errno of a failed stat, or an early end when the file is too short. Checked before the
// header is read, so a forged length never turns into a huge allocation.
std::expected<void, ReadFailure> check_safetensors_header_fits(int fd, std::uint64_t header_len);

// Why read_safetensors_header_json failed: the read, or else the strict reader's message.
struct SafetensorsHeaderFailure {
  std::optional<ReadFailure> read;
  std::string json_message;

  // The same failure as the one error type: the read's (an early end is `corrupt`), else the
  // strict reader's message, of kind `corrupt`.
  Error as_error(std::string_view early_end) const;
};

// Reads `header_len` bytes at the current position and parses them strictly (a key given twice
// is refused). The caller bounds `header_len` by the file's size first.
std::expected<nlohmann::json, SafetensorsHeaderFailure> read_safetensors_header_json(int fd, std::uint64_t header_len);

}  // namespace parly::common
