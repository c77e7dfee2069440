// Client events parsed within their limits: nesting, the count of JSON values, and the size of
// events that carry no audio, judged from the root's type as soon as it is read.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/session/event_parse.h"

namespace {

using serve::session::kMaxEventBytesWithoutAudio;
using serve::session::kMaxEventElements;
using serve::session::kMaxEventNesting;
using serve::session::parse_client_event;

// `count` empty objects in an array: the array and its objects are count + 1 values.
std::string empty_objects(std::size_t count) {
  // A count of zero gives an empty array, which is one value by itself.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "{}" : ",{}";
  return out + "]";
}

// A string of `bytes` letters, quoted.
std::string text_of(std::size_t bytes) {
  // The quotes add two bytes, so a text of exactly the limit already makes its event exceed it.
  return "\"" + std::string(bytes, 'a') + "\"";
}

TEST(ClientEventParse, LimitsAndTheirMessages) {
  // The numbers are written out here while the inputs use the constants, so changing a limit means
  // changing these messages too.
  const std::string elements = "event has more than the limit of 100000 JSON values";
  const std::string too_large_update =
      "session.update event is larger than the limit of 1 MiB; only input_audio_buffer.append may be larger";
  const std::size_t big = kMaxEventBytesWithoutAudio;  // a string this long makes the event larger
  struct Case {
    std::string what;
    std::string text;
    std::string refusal;  // empty when the event is taken
  };
  // Keys do not count as values. In the second row the root, the type's string and the array are
  // three values, so kMaxEventElements - 3 objects reach the limit exactly and one more breaks it.
  // A size refusal needs the root's own type: a nested one does not count, a late one still does,
  // and an append type does not cover for a different type that follows it.
  const std::vector<Case> cases = {
      {"a plain update", R"({"type":"session.update","session":{"mode":"live"}})", ""},
      {"values up to the limit", R"({"type":"x","v":)" + empty_objects(kMaxEventElements - 3) + "}", ""},
      {"one value beyond the limit", R"({"type":"x","v":)" + empty_objects(kMaxEventElements - 2) + "}", elements},
      {"wide and without a type", empty_objects(kMaxEventElements * 3), elements},
      {"an append is held to the count as well",
       R"({"type":"input_audio_buffer.append","audio":)" + empty_objects(kMaxEventElements) + "}", elements},
      {"nesting up to the limit", std::string(kMaxEventNesting, '[') + std::string(kMaxEventNesting, ']'), ""},
      {"nesting beyond the limit", std::string(kMaxEventNesting + 1, '[') + std::string(kMaxEventNesting + 1, ']'),
       "invalid JSON event"},
      {"not JSON", "{\"type\":", "invalid JSON event"},
      {"a large append", R"({"type":"input_audio_buffer.append","audio":)" + text_of(big) + "}", ""},
      {"a large update, its type first", R"({"type":"session.update","pad":)" + text_of(big) + "}", too_large_update},
      {"a large update, its type last", R"({"pad":)" + text_of(big) + R"(,"type":"session.update"})", too_large_update},
      {"a large update whose type is given twice",
       R"({"type":"input_audio_buffer.append","pad":)" + text_of(big) + R"(,"type":"session.update"})",
       too_large_update},
      {"a large update, its type nested deeper",
       R"({"session":{"type":"input_audio_buffer.append"},"pad":)" + text_of(big) + "}",
       "event without a type is larger than the limit of 1 MiB; only input_audio_buffer.append may be larger"},
      {"a large event that is no object", "[" + text_of(big) + "]",
       "event without a type is larger than the limit of 1 MiB; only input_audio_buffer.append may be larger"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_client_event(c.text);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is never called on
      // a result that holds a value.
      EXPECT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().message();
    } else {
      // ASSERT is needed because error() on the next line requires a failed result. It ends the
      // whole test, so the rows after a wrongly accepted event are not run.
      ASSERT_FALSE(parsed.has_value()) << c.what;
      EXPECT_EQ(parsed.error().message(), c.refusal) << c.what;
    }
  }
}

TEST(ClientEventParse, TheDocumentIsTheOneJsonWouldBuild) {
  // The text mixes all kinds of JSON value and gives the key k twice. nlohmann::json keeps the
  // last value, 2, so the limited parser has to do the same for the two documents to be equal.
  const std::string text =
      R"({"type":"session.update","session":{"mode":"batch","n":[1,-2,3.5,true,null,"s",{}]},"k":1,"k":2})";
  const auto parsed = parse_client_event(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, nlohmann::json::parse(text));
}

}  // namespace
