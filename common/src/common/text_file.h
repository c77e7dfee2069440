// Reading a whole small file (configurations, tokenizer files, request bodies on disk) as UTF-8
// text. Failures are values carrying the system's own error text, ready to be wrapped by the
// caller into its own message.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace parly::common {

struct FileReadError {
  std::string message;  // e.g. "No such file or directory", "file is not valid UTF-8 text"
  // `not_found` for a missing file, `corrupt` for bytes that are not UTF-8 text, else `general`.
  ErrorKind kind = ErrorKind::general;

  // The same failure as the one error type, for a caller that passes it on.
  Error error() const { return Error(message, kind); }
};

// The file's bytes, checked to be well-formed UTF-8.
std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path);

// The same for a file that must be a regular file (a model's configuration or tokenizer): a FIFO,
// a device or a folder is refused before any read (see open_regular_file).
std::expected<std::string, FileReadError> read_regular_text_file(const std::filesystem::path& path);

}  // namespace parly::common
