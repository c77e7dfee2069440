// The record writer, the positioned document reader (nlohmann's SAX parser over a counting
// iterator) and the shared rules for record members.
#include "common/records/record_codec.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

namespace parly::records::codec {

namespace {

// Turns values into JSON text and JSON text into checked values. Writing goes through JsonWriter,
// which keeps one flag per open container to place commas and indentation. Reading has two stages:
// parse_document runs the SAX parser and builds a Node tree stamped with positions, then the
// read_value overloads and record_slots check those nodes against what a member expects. Iterator
// and tree builder share one Position, so at each event the builder knows how far the text has
// been read. Failures come back as values that carry such a position.
template <class F>
std::string shortest(F value) {
  // JSON has no NaN or infinity. Leaving early also keeps their names away from the ".0" step
  // below.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Keeps an integral value recognizable as a float: -120 comes out of to_chars as "-120" and
  // becomes "-120.0", while "1e-05" already has an exponent and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string format_f32(float value) {
  return shortest(value);
}
std::string format_f64(double value) {
  return shortest(value);
}

std::string quote_json(std::string_view text) {
  // The replace handler matters: with the library's default handler, dump throws on invalid UTF-8.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma and the indentation for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  // For [1,2], open() pushes true, so 1 gets no comma and clears the flag; 2 then finds it false
  // and is preceded by one.
  if (!empty_.back()) out_ += ',';
  if (pretty_) newline_indent(empty_.size());
  empty_.back() = false;
}

void JsonWriter::key(std::string_view name) {
  // Needs an open object, because back() on an empty stack is undefined.
  if (!empty_.back()) out_ += ',';
  if (pretty_) newline_indent(empty_.size());
  empty_.back() = false;
  out_ += quote_json(name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  // Has to run before the push, since the comma and the flag belong to the enclosing container.
  before_value();
  out_ += bracket;
  empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // The container is already popped, so the bracket lines up with the parent's level. An empty one
  // closes on the same line, as "[]".
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  out_ += bracket;
}

void JsonWriter::raw(std::string_view text) {
  before_value();
  out_ += text;
}

void JsonWriter::number(std::uint64_t value) {
  raw(std::to_string(value));
}

void JsonWriter::string(std::string_view text) {
  raw(quote_json(text));
}

std::string Failure::text() const {
  if (position_in_message) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

namespace {

// Counts lines and columns as nlohmann's lexer takes characters, so each SAX event knows how far
// the text has been read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share the Position, so an advance through any copy counts. Only one of them may walk
  // the text, or characters would be counted twice.
  CountingIterator(const char* at, Position* position) : at_(at), position_(position) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    if (*at_ == '\n') {
      ++position_->line;
      position_->column = 0;
    } else {
      ++position_->column;
    }
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  Position* position_;
};

// Deep enough for any record; a bound keeps hostile nesting from exhausting the stack when the
// tree is later walked or freed.
constexpr std::size_t kMaxDepth = 256;

// Builds the tree from SAX events. stack_ holds the containers still open, and a finished value is
// attached to the innermost one or becomes the root. A handler that returns false stops the
// parser, with the reason left in failure_.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  explicit TreeBuilder(const Position* position) : position_(position) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::boolean;
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node;
    // "-0" arrives here as 0 and is stored as unsigned, so an unsigned member accepts it.
    if (value >= 0) {
      node.kind = Node::Kind::unsigned_integer;
      node.unsigned_integer = static_cast<std::uint64_t>(value);
    } else {
      node.kind = Node::Kind::negative;
      node.negative = value;
    }
    return scalar(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::unsigned_integer;
    node.unsigned_integer = value;
    return scalar(std::move(node));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node node;
    node.kind = Node::Kind::floating;
    node.floating = value;
    return scalar(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node;
    node.kind = Node::Kind::string;
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(json::string_t& value) {
    // Duplicate keys are kept here; record_slots decides whether one is an error.
    stack_.back().keys.push_back(std::move(value));
    stack_.back().key_positions.push_back(*position_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string message = ex.what();
    if (const auto tag_end = message.find("] ");
        message.starts_with("[json.exception") && tag_end != std::string::npos) {
      message.erase(0, tag_end + 2);
    }
    // The flag stops Failure::text() from adding a second position to the parser's message.
    failure_ = Failure{std::move(message), *position_, true};
    return false;
  }

  std::optional<Failure>& failure() { return failure_; }
  Node& root() { return root_; }

 private:
  bool fail(std::string message) {
    failure_ = Failure{std::move(message), *position_};
    return false;
  }
  bool open(Node::Kind kind) {
    // 256 nested containers are accepted; opening the 257th fails.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Node node;
    node.kind = kind;
    stack_.push_back(std::move(node));
    return true;
  }
  bool close() {
    // Popped before it is attached, so that scalar() sees the parent. In {"a":[1]} the array
    // leaves the stack at "]" and joins the object's items at the index of key "a".
    Node node = std::move(stack_.back());
    stack_.pop_back();
    return scalar(std::move(node));
  }
  bool scalar(Node node) {
    // The lexer finds the end of a number by reading one character more, so in "[12," the 12 ends
    // at column 4, not 3.
    node.end = *position_;
    if (stack_.empty()) {
      root_ = std::move(node);
    } else {
      stack_.back().items.push_back(std::move(node));
    }
    return true;
  }

  const Position* position_;
  std::vector<Node> stack_;
  Node root_;
  std::optional<Failure> failure_;
};

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::negative:
      return fmt::format("integer `{}`", node.negative);
    case Node::Kind::unsigned_integer:
      return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", format_f64(node.floating));
    case Node::Kind::string:
      return fmt::format("string {}", quote_json(node.text));
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

std::expected<Node, Failure> parse_document(std::string_view text) {
  Position position;
  TreeBuilder builder(&position);
  const CountingIterator first(text.data(), &position);
  const CountingIterator last(text.data() + text.size(), &position);
  // The final argument makes the parser refuse anything but white space after the value.
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || builder.failure()) {
    if (builder.failure()) return std::unexpected(std::move(*builder.failure()));
    return std::unexpected(Failure{"invalid JSON", position});
  }
  return std::move(builder.root());
}

Failure invalid_type(const Node& node, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end};
}

// For a number of an acceptable kind but outside the range, such as -1 for a u64; invalid_type
// reports a wrong kind.
Failure invalid_value(const Node& node, std::string_view expected) {
  return Failure{fmt::format("invalid value: {}, expected {}", describe(node), expected), node.end};
}

ReadResult read_value(const Node& node, bool& out) {
  if (node.kind != Node::Kind::boolean) return invalid_type(node, "a boolean");
  out = node.boolean;
  return std::nullopt;
}

ReadResult read_value(const Node& node, std::uint64_t& out) {
  if (node.kind == Node::Kind::negative) return invalid_value(node, "u64");
  // Integral floats are not converted: 1.0 is refused as a floating point.
  if (node.kind != Node::Kind::unsigned_integer) return invalid_type(node, "u64");
  out = node.unsigned_integer;
  return std::nullopt;
}

ReadResult read_value(const Node& node, std::uint32_t& out) {
  if (node.kind == Node::Kind::negative) return invalid_value(node, "u32");
  if (node.kind != Node::Kind::unsigned_integer) return invalid_type(node, "u32");
  if (node.unsigned_integer > 0xFFFFFFFFull) return invalid_value(node, "u32");
  out = static_cast<std::uint32_t>(node.unsigned_integer);
  return std::nullopt;
}

ReadResult read_value(const Node& node, double& out) {
  switch (node.kind) {
    case Node::Kind::unsigned_integer:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(node.unsigned_integer);
      return std::nullopt;
    case Node::Kind::negative:
      out = static_cast<double>(node.negative);
      return std::nullopt;
    case Node::Kind::floating:
      out = node.floating;
      return std::nullopt;
    default:
      return invalid_type(node, "f64");
  }
}

ReadResult read_value(const Node& node, float& out) {
  double wide = 0;
  // The inner failure names f64, so it is replaced by one that names f32.
  if (read_value(node, wide)) return invalid_type(node, "f32");
  out = static_cast<float>(wide);
  return std::nullopt;
}

ReadResult read_value(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::string) return invalid_type(node, "a string");
  out = node.text;
  return std::nullopt;
}

// Slots follow the shape's key order, which is the visit_fields order, so read_record can pair
// them with members by index. They point into node, which must outlive them.
std::expected<std::vector<const Node*>, Failure> record_slots(const Node& node, const RecordShape& shape) {
  const std::size_t count = shape.keys.size();
  std::vector<const Node*> slots(count, nullptr);
  if (node.kind == Node::Kind::object) {
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      std::size_t j = 0;
      while (j < count && shape.keys[j] != node.keys[i]) ++j;
      if (j == count) continue;  // not ours: skipped with its value
      // A key given with null also fills its slot, so a later repeat is still a duplicate.
      if (slots[j] != nullptr) {
        return std::unexpected(Failure{fmt::format("duplicate field `{}`", node.keys[i]), node.key_positions[i]});
      }
      slots[j] = &node.items[i];
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (shape.required[j] && slots[j] == nullptr) {
        return std::unexpected(Failure{fmt::format("missing field `{}`", shape.keys[j]), node.end});
      }
    }
    return slots;
  }
  if (node.kind == Node::Kind::array) {
    std::size_t least = count;
    if (shape.short_positional_form) {
      // Counts the required members before the first optional one: with required, required,
      // optional, lengths 2 and 3 pass. An empty array is refused even when this count is 0.
      least = 0;
      while (least < count && shape.required[least]) ++least;
    }
    const std::size_t given = node.items.size();
    if (given < least || given > count || given == 0) {
      return std::unexpected(Failure{
          fmt::format("invalid length {}, expected struct {} with {} elements", given, shape.name, count), node.end});
    }
    for (std::size_t j = 0; j < given; ++j) slots[j] = &node.items[j];
    return slots;
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", shape.name)));
}

Tree tree_value(double value) {
  // Gives the tree the same null that the text writer prints for a value that is not finite.
  return std::isfinite(value) ? Tree(value) : Tree(nullptr);
}

std::string pretty_tree(const Tree& tree) {
  return tree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace parly::records::codec
