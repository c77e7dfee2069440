// The JSON form of the records the daemon and its clients exchange. One writer keeps a record's
// declared member order in compact or pretty text (32-bit floats in their own shortest form) or
// builds a value tree (floats widened); one reader decodes every record by the same rules: keys in
// any order, unknown keys skipped, a known key twice or a required key missing refused, values
// checked against their kind, the positional array form accepted, each failure with its line and
// column.
//
// A record type opts in with a `RecordName<T>` entry and a `visit_fields(record, visitor)` function
// that calls `visitor("key", member)` for each member in order (optional members, std::optional,
// are the ones that may be missing), both beside its codec, and declares in its own namespace the
// three overloads `read_value`, `write_value` and `tree_value` that forward to `read_record`,
// `write_record_value` and `tree_record`, so that records nest in one another
// (`PARLY_RECORD_CODEC_DECLARATIONS` and `PARLY_RECORD_CODEC_DEFINITIONS` write them). A record
// may list its members once in a list macro and have both its struct and its `visit_fields` made
// from it (`PARLY_RECORD_DECLARE_MEMBER`, `PARLY_RECORD_VISIT_FIELDS`).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace parly::records::codec {

// ---- writing -------------------------------------------------------------------------------

// The shortest text that reads back to the same value at the float's own width, with ".0" on an
// integral value ("0.1", "-120.0", "1e-05"); "null" when the value is not finite.
std::string format_f32(float value);
std::string format_f64(double value);

// Streams JSON text: compact (no blanks) or pretty (one member or element per line, two blanks
// per level, one blank after a colon, empty containers as "[]" and "{}").
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void number(std::uint64_t value);
  void f32(float value) { raw(format_f32(value)); }
  void f64(double value) { raw(format_f64(value)); }
  void string(std::string_view text);

  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void raw(std::string_view text);
  void before_value();
  void newline_indent(std::size_t depth);

  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // one entry per open container: nothing written into it yet
  std::string out_;
};

// The JSON text of a string (escaped, UTF-8 kept; invalid bytes replaced).
std::string quote_json(std::string_view text);

// ---- the document tree the reader decodes ----------------------------------------------------

// Line from 1, column in bytes from the line's start, as far as the reader had read.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Node {
  enum class Kind { null, boolean, negative, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;                     // a string's value
  std::vector<Node> items;              // array elements, or object values
  std::vector<std::string> keys;        // object keys, duplicates kept, parallel to items
  std::vector<Position> key_positions;  // where each key ended
  Position end;                         // where the value ended
};

// A decoding failure: the message and where it was found.
struct Failure {
  std::string message;
  Position at;
  bool position_in_message = false;  // the JSON parser's own messages already name it

  // "message at line L column C"
  std::string text() const;
};

// One JSON value; only white space may follow it. Syntax errors carry the parser's own position.
std::expected<Node, Failure> parse_document(std::string_view text);

// ---- reading values ------------------------------------------------------------------------

using ReadResult = std::optional<Failure>;  // nothing: the value was read

Failure invalid_type(const Node& node, std::string_view expected);
Failure invalid_value(const Node& node, std::string_view expected);

ReadResult read_value(const Node& node, bool& out);
ReadResult read_value(const Node& node, std::uint64_t& out);
ReadResult read_value(const Node& node, std::uint32_t& out);
ReadResult read_value(const Node& node, double& out);
ReadResult read_value(const Node& node, float& out);
ReadResult read_value(const Node& node, std::string& out);

template <class T>
ReadResult read_value(const Node& node, std::optional<T>& out) {
  if (node.kind == Node::Kind::null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto failure = read_value(node, value)) return failure;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
ReadResult read_value(const Node& node, std::vector<T>& out) {
  if (node.kind != Node::Kind::array) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    T value{};
    if (auto failure = read_value(item, value)) return failure;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// ---- records -------------------------------------------------------------------------------

// Each record type names itself for the error texts ("struct DaemonRequest ...") and says
// whether its positional form may leave off trailing optional values.
template <class T>
struct RecordName;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct RecordShape {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<bool> required;
  bool short_positional_form = false;  // only the leading required values must be present
};

template <class R>
const RecordShape& record_shape() {
  static const RecordShape shape = [] {
    RecordShape s;
    s.name = RecordName<R>::name;
    s.short_positional_form = RecordName<R>::short_positional_form;
    R dummy{};
    visit_fields(dummy, [&](std::string_view key, auto& member) {
      s.keys.push_back(key);
      s.required.push_back(!IsOptional<std::remove_cvref_t<decltype(member)>>::value);
    });
    return s;
  }();
  return shape;
}

// One node per member (null pointer: the key was missing, or left off a short positional form),
// after the shape's rules on duplicates, missing keys, lengths and the record's JSON kind.
std::expected<std::vector<const Node*>, Failure> record_slots(const Node& node, const RecordShape& shape);

template <class R>
ReadResult read_record(const Node& node, R& out) {
  auto slot_nodes = record_slots(node, record_shape<R>());
  if (!slot_nodes) return std::move(slot_nodes.error());
  std::size_t index = 0;
  ReadResult failure;
  visit_fields(out, [&](std::string_view, auto& member) {
    const Node* slot = (*slot_nodes)[index++];
    if (failure || slot == nullptr) return;
    failure = read_value(*slot, member);
  });
  return failure;
}

// Decodes one record from a whole text; the error (of kind invalid_input) is the failure's text
// with its position.
template <class R>
std::expected<R, common::Error> decode_record(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(common::Error(document.error().text(), common::ErrorKind::invalid_input));
  R record{};
  if (auto failure = read_value(*document, record))
    return std::unexpected(common::Error(failure->text(), common::ErrorKind::invalid_input));
  return record;
}

// ---- writing values ------------------------------------------------------------------------

inline void write_value(JsonWriter& w, bool value) {
  w.boolean(value);
}
inline void write_value(JsonWriter& w, std::uint64_t value) {
  w.number(value);
}
inline void write_value(JsonWriter& w, std::uint32_t value) {
  w.number(value);
}
inline void write_value(JsonWriter& w, double value) {
  w.f64(value);
}
inline void write_value(JsonWriter& w, float value) {
  w.f32(value);
}
inline void write_value(JsonWriter& w, const std::string& value) {
  w.string(value);
}

template <class T>
void write_value(JsonWriter& w, const std::optional<T>& value) {
  if (value) {
    write_value(w, *value);
  } else {
    w.null();
  }
}

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& value : values) write_value(w, value);
  w.end_array();
}

template <class R>
void write_record_value(JsonWriter& w, const R& record) {
  w.begin_object();
  visit_fields(record, [&](std::string_view key, const auto& member) {
    w.key(key);
    write_value(w, member);
  });
  w.end_object();
}

template <class R>
std::string write_record(const R& record, bool pretty) {
  JsonWriter w(pretty);
  write_value(w, record);
  return w.take();
}

// ---- value trees ---------------------------------------------------------------------------

using Tree = nlohmann::ordered_json;

inline Tree tree_value(bool value) {
  return value;
}
inline Tree tree_value(std::uint64_t value) {
  return value;
}
inline Tree tree_value(std::uint32_t value) {
  return value;
}
Tree tree_value(double value);
// Widened: 0.1f becomes 0.10000000149011612 in the tree's printed form.
inline Tree tree_value(float value) {
  return tree_value(static_cast<double>(value));
}
inline Tree tree_value(const std::string& value) {
  return value;
}

template <class T>
Tree tree_value(const std::optional<T>& value) {
  return value ? tree_value(*value) : Tree(nullptr);
}

template <class T>
Tree tree_value(const std::vector<T>& values) {
  Tree array = Tree::array();
  for (const T& value : values) array.push_back(tree_value(value));
  return array;
}

template <class R>
Tree tree_record(const R& record) {
  Tree object = Tree::object();
  visit_fields(record,
               [&](std::string_view key, const auto& member) { object[std::string(key)] = tree_value(member); });
  return object;
}

// The pretty text of a value tree, in the same layout as the pretty record writer.
std::string pretty_tree(const Tree& tree);

}  // namespace parly::records::codec

// ---- declaring a record ----------------------------------------------------------------------

// A member list is a macro taking one argument M and writing `M(type, name)` or
// `M(type, name, initial value)` once per member, in wire order. The struct declares its members
// with `LIST(PARLY_RECORD_DECLARE_MEMBER)`; `PARLY_RECORD_VISIT_FIELDS(Record, LIST)` makes its
// `visit_fields` from the same list, so no member is declared and left off the wire.
#define PARLY_RECORD_DECLARE_MEMBER(type, name, ...) type name{__VA_ARGS__};
#define PARLY_RECORD_VISIT_MEMBER(type, name, ...) v(#name, r.name);
#define PARLY_RECORD_VISIT_FIELDS(Record, LIST)         \
  template <class R, class V>                           \
  requires std::same_as<std::remove_const_t<R>, Record> \
  void visit_fields(R& r, V&& v) {                      \
    LIST(PARLY_RECORD_VISIT_MEMBER)                     \
  }

// The three codec overloads of a record, in the record's own namespace: declared beside it, and
// defined in its source file after its `RecordName` entry.
#define PARLY_RECORD_CODEC_DECLARATIONS(Record)                                                           \
  ::parly::records::codec::ReadResult read_value(const ::parly::records::codec::Node& node, Record& out); \
  void write_value(::parly::records::codec::JsonWriter& w, const Record& record);                         \
  ::parly::records::codec::Tree tree_value(const Record& record)
#define PARLY_RECORD_CODEC_DEFINITIONS(Record)                                                             \
  ::parly::records::codec::ReadResult read_value(const ::parly::records::codec::Node& node, Record& out) { \
    return ::parly::records::codec::read_record(node, out);                                                \
  }                                                                                                        \
  void write_value(::parly::records::codec::JsonWriter& w, const Record& record) {                         \
    ::parly::records::codec::write_record_value(w, record);                                                \
  }                                                                                                        \
  ::parly::records::codec::Tree tree_value(const Record& record) {                                         \
    return ::parly::records::codec::tree_record(record);                                                   \
  }

// The `RecordName` entry of a record of parly::records, inside namespace parly::records::codec:
// named as it is spelt, its positional form complete.
#define PARLY_RECORD_NAME(Record)                        \
  template <>                                            \
  struct RecordName<Record> {                            \
    static constexpr std::string_view name = #Record;    \
    static constexpr bool short_positional_form = false; \
  }
