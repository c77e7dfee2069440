// The one JSON reader for documents the system takes in (model configuration, tokenizer files,
// safetensors headers, HTTP bodies): nlohmann-json underneath, but a key given twice in any object
// is refused instead of silently keeping the last value, and no exception ever leaves it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parly::common {

struct JsonReadError {
  enum class Kind {
    Unreadable,    // the file could not be read, or is not UTF-8 text
    Syntax,        // malformed or truncated JSON, or text after the value
    DuplicateKey,  // an object names the same key twice
    TooLarge,      // nesting beyond the configured depth, or out of memory
  };
  Kind kind;
  // The reader's own text, without a prefix naming the document: e.g. "parse error at line 1,
  // column 9: syntax error while parsing object - unexpected end of input; expected '}'",
  // "duplicate key `dim`", "duplicate key `dim` in object `/decoder`". Callers wrap it in their
  // own message ("failed parsing model config {path}: {message}").
  std::string message;
  // For an unreadable file, the read's own kind (`not_found` for a missing file).
  ErrorKind unreadable_kind = ErrorKind::general;

  bool is_unreadable() const { return kind == Kind::Unreadable; }
  // The kind of the one error type: the read's for an unreadable file, `too_large` beyond the
  // bounds, else `corrupt` (the text is not the JSON it should be).
  ErrorKind error_kind() const;
  // The same failure as the one error type, with the reader's message.
  Error error() const { return Error(message, error_kind()); }
};

struct StrictJsonOptions {
  // Documents of this system nest a handful of levels; the bound keeps a hostile body from
  // building a tree that later recursive code (printing, comparing) could not walk.
  std::size_t max_depth = 512;
  // When not empty, only these members of a top-level object are kept in the result; the others
  // are still checked in full (syntax, duplicate keys, depth) but never built, which keeps a
  // large document cheap when the caller needs a small part of it.
  std::vector<std::string> keep_top_level_keys;
};

// Parses exactly one JSON value; only white space may follow it.
std::expected<nlohmann::json, JsonReadError> parse_json_strict(std::string_view text,
                                                               const StrictJsonOptions& options = {});

// The same, keeping object members in document order.
std::expected<nlohmann::ordered_json, JsonReadError> parse_ordered_json_strict(std::string_view text,
                                                                               const StrictJsonOptions& options = {});

// Reads the whole file as UTF-8 text, then parses it strictly. The file must be a regular file
// (a FIFO or a device is refused unread, see open_regular_file). A file that cannot be read comes
// back as Kind::Unreadable with the system's error text.
std::expected<nlohmann::json, JsonReadError> read_json_file_strict(const std::filesystem::path& path,
                                                                   const StrictJsonOptions& options = {});

}  // namespace parly::common
