/*
 * Turns a client's text into a JSON document while enforcing limits as it reads.
 * parse_client_event() hands the text to a streaming parser, which calls the builder for each
 * value; a callback that returns false ends the parse, and the builder keeps the reason. The size
 * limit depends on the event's type, so it is judged when a top-level type string is read and
 * again on the finished document. The reason is then turned into the error message.
 */
#include "serve/session/event_parse.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace serve::session {
namespace {

using nlohmann::json;

// `invalid` covers both broken JSON and nesting that is too deep.
enum class Refusal { invalid, elements, size };

// Builds the document value by value and stops at the first one beyond a limit. The open
// containers are kept as pointers: a value is only ever added to the innermost one, so none of
// them moves while it is open.
class BoundedEventBuilder {
 public:
  explicit BoundedEventBuilder(std::size_t text_bytes) : text_bytes_(text_bytes) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
  bool binary(json::binary_t& value) { return add(json(std::move(value))); }
  bool string(json::string_t& value) {
    // The root's type is judged as soon as it is read, so a large event that is no append ends
    // here instead of being parsed to its end.
    if (type_value_next_) {
      type_value_next_ = false;
      // The text's whole length is known from the start, so a 2 MiB event whose type comes first
      // is refused here, with the rest unread. Exactly 1 MiB still passes.
      if (text_bytes_ > kMaxEventBytesWithoutAudio && value != kAppendEventType) {
        refused_type_ = shown_event_type(value);
        return refuse(Refusal::size);
      }
    }
    return add(json(std::move(value)));
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    // One open container means the key belongs to the root object; a "type" key deeper down is
    // ordinary data.
    type_value_next_ = open_.size() == 1 && name == "type";
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    // A reason already recorded is kept, so a limit is not reported as broken JSON.
    if (!refusal_) refusal_ = Refusal::invalid;
    return false;
  }

  std::optional<Refusal> refusal() const { return refusal_; }
  const std::string& refused_type() const { return refused_type_; }
  json take() { return std::move(root_); }

 private:
  bool refuse(Refusal why) {
    refusal_ = why;
    return false;
  }

  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A type that is a number or a container also uses up the flag, so no later string is mistaken
    // for the type.
    type_value_next_ = false;
    // A repeated key overwrites the earlier value, so the last one stays in the document.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool counted() {
    // Keys are not counted, containers are: {"a":[1,2]} makes 4. The 100,000th value passes and
    // the next is refused.
    if (++elements_ > kMaxEventElements) return refuse(Refusal::elements);
    return true;
  }

  bool add(json value) {
    if (!counted()) return false;
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (!counted()) return false;
    // Tested before the new container is opened: 128 may be open at once, the 129th is refused.
    if (open_.size() >= kMaxEventNesting) return refuse(Refusal::invalid);
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t text_bytes_;
  std::size_t elements_ = 0;
  json root_;
  std::vector<json*> open_;
  json::string_t key_;
  bool type_value_next_ = false;
  std::optional<Refusal> refusal_;
  std::string refused_type_;
};

std::string size_refusal(std::string_view type) {
  const std::string what = type.empty() ? "event without a type" : std::string(type) + " event";
  return fmt::format("{} is larger than the limit of 1 MiB; only {} may be larger", what, kAppendEventType);
}

}  // namespace

std::string shown_event_type(std::string_view type) {
  constexpr std::size_t kShownBytes = 64;
  // 64 bytes are shown whole; 65 become the first 64 and the dots.
  std::string shown(type.substr(0, kShownBytes));
  if (type.size() > kShownBytes) shown += "...";
  return shown;
}

std::expected<json, Error> parse_client_event(std::string_view text) {
  BoundedEventBuilder builder(text.size());
  const bool parsed = json::sax_parse(text, &builder);
  if (!parsed || builder.refusal()) {
    switch (builder.refusal().value_or(Refusal::invalid)) {
      case Refusal::invalid:
        return std::unexpected(Error("invalid JSON event"));
      case Refusal::elements:
        return std::unexpected(
            Error(fmt::format("event has more than the limit of {} JSON values", kMaxEventElements)));
      case Refusal::size:
        return std::unexpected(Error(size_refusal(builder.refused_type())));
    }
  }
  json event = builder.take();
  if (text.size() > kMaxEventBytesWithoutAudio) {
    // The type came late, or is no text: judged on the whole event.
    const auto type = event.is_object() ? event.find("type") : event.end();
    // This also settles repeated type keys, since it sees the value that stayed: an append type
    // later overwritten by a number is refused here.
    const bool append = event.is_object() && type != event.end() && type->is_string() &&
                        type->get_ref<const std::string&>() == kAppendEventType;
    if (!append) {
      // A root that is no object, a missing type and a type that is no string all give an empty
      // name, which size_refusal() words as an event without a type.
      const std::string shown = event.is_object() && type != event.end() && type->is_string()
                                    ? shown_event_type(type->get_ref<const std::string&>())
                                    : std::string();
      return std::unexpected(Error(size_refusal(shown)));
    }
  }
  return event;
}

}  // namespace serve::session
