// Strict JSON parsing through nlohmann's SAX interface: the tree is built here so that every
// object can check its keys as they arrive, and the first duplicate stops the parse with the key's
// name and the object's location.

#include "common/strict_json.h"

#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text_file.h"

namespace parly::common {
namespace {

// Escapes one JSON pointer token (RFC 6901).
std::string pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Drops nlohmann's "[json.exception.parse_error.101] " tag: callers want the readable part,
// which keeps the line and column.
std::string readable_parse_message(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

template <class Json>
class StrictDomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictDomBuilder(const StrictJsonOptions& options)
      : max_depth_(options.max_depth), keep_(options.keep_top_level_keys.begin(), options.keep_top_level_keys.end()) {}

  bool null() { return add_value(Json(nullptr)); }
  bool boolean(bool v) { return add_value(Json(v)); }
  bool number_integer(number_integer_t v) { return add_value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add_value(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return add_value(Json(v)); }
  bool string(string_t& v) { return add_value(Json(std::move(v))); }
  bool binary(binary_t& v) { return add_value(Json::binary(std::move(v))); }

  bool start_object(std::size_t /*elements*/) { return open(/*is_array=*/false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(/*is_array=*/true); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      std::string message = "duplicate key `" + name + "`";
      if (frames_.size() > 1) message += " in object `" + location() + "`";
      fail(JsonReadError::Kind::DuplicateKey, std::move(message));
      return false;
    }
    frame.current_key = std::move(name);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& ex) {
    fail(JsonReadError::Kind::Syntax, readable_parse_message(ex.what()));
    return false;
  }

  std::optional<JsonReadError>& error() { return error_; }
  Json& root() { return root_; }

 private:
  struct Frame {
    Json* value;  // null while inside a member the caller did not ask for
    bool is_array;
    std::size_t elements = 0;              // arrays only
    std::unordered_set<std::string> keys;  // objects only
    std::string current_key;               // objects only: the key awaiting its value
  };

  // Where the next value goes: the root, the end of the open array, the open object's member
  // named by the last key, or nowhere (null) when the value is being skipped.
  Json* slot() {
    if (frames_.empty()) return &root_;
    Frame& frame = frames_.back();
    if (frame.is_array) ++frame.elements;
    if (frame.value == nullptr) return nullptr;
    if (frame.is_array) {
      frame.value->push_back(Json());
      return &frame.value->back();
    }
    if (frames_.size() == 1 && !keep_.empty() && !keep_.contains(frame.current_key)) {
      return nullptr;
    }
    return &(*frame.value)[frame.current_key];
  }

  bool add_value(Json&& value) {
    if (Json* target = slot()) *target = std::move(value);
    return true;
  }

  bool open(bool is_array) {
    if (frames_.size() >= max_depth_) {
      fail(JsonReadError::Kind::TooLarge, "nesting deeper than " + std::to_string(max_depth_) + " levels");
      return false;
    }
    Json* target = slot();
    if (target) *target = is_array ? Json::array() : Json::object();
    // A container's own storage is on the heap; `target` stays put while it is open because
    // its parent cannot gain members until it is closed.
    frames_.push_back(Frame{target, is_array, 0, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // JSON pointer of the innermost open container.
  std::string location() const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Frame& parent = frames_[i - 1];
      out += '/';
      if (parent.is_array) {
        out += std::to_string(parent.elements - 1);
      } else {
        out += pointer_token(parent.current_key);
      }
    }
    return out;
  }

  void fail(JsonReadError::Kind kind, std::string message) {
    if (!error_) error_ = JsonReadError{kind, std::move(message)};
  }

  std::size_t max_depth_;
  std::unordered_set<std::string> keep_;
  Json root_;
  std::vector<Frame> frames_;
  std::optional<JsonReadError> error_;
};

template <class Json>
std::expected<Json, JsonReadError> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  try {
    StrictDomBuilder<Json> builder(options);
    const bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false);
    if (auto& error = builder.error()) return std::unexpected(std::move(*error));
    if (!ok) {
      return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, "invalid JSON"});
    }
    return std::move(builder.root());
  } catch (const std::bad_alloc&) {
    return std::unexpected(JsonReadError{JsonReadError::Kind::TooLarge, "out of memory while parsing JSON"});
  } catch (const std::exception& ex) {
    return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, readable_parse_message(ex.what())});
  }
}

}  // namespace

ErrorKind JsonReadError::error_kind() const {
  switch (kind) {
    case Kind::Unreadable:
      return unreadable_kind;
    case Kind::TooLarge:
      return ErrorKind::too_large;
    case Kind::Syntax:
    case Kind::DuplicateKey:
      break;
  }
  return ErrorKind::corrupt;
}

std::expected<nlohmann::json, JsonReadError> parse_json_strict(std::string_view text,
                                                               const StrictJsonOptions& options) {
  return parse_strict<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, JsonReadError> parse_ordered_json_strict(std::string_view text,
                                                                               const StrictJsonOptions& options) {
  return parse_strict<nlohmann::ordered_json>(text, options);
}

std::expected<nlohmann::json, JsonReadError> read_json_file_strict(const std::filesystem::path& path,
                                                                   const StrictJsonOptions& options) {
  auto text = read_regular_text_file(path);
  if (!text) {
    return std::unexpected(
        JsonReadError{JsonReadError::Kind::Unreadable, std::move(text.error().message), text.error().kind});
  }
  return parse_json_strict(*text, options);
}

}  // namespace parly::common
