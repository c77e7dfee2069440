// The shared record writer and reader: float texts, the pretty layout, positions in errors and
// the reader's bounds.
#include "common/records/record_codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace parly::records::codec {
namespace {

// Whole numbers keep a `.0`, small ones use an exponent, and the values JSON cannot express become
// null.
TEST(RecordCodec, FloatTexts) {
  const std::pair<float, const char*> singles[] = {{0.1f, "0.1"},
                                                   {-120.0f, "-120.0"},
                                                   {1.0f, "1.0"},
                                                   {0.0f, "0.0"},
                                                   {0.75f, "0.75"},
                                                   {0.008f, "0.008"},
                                                   {1e-5f, "1e-05"},
                                                   {std::numeric_limits<float>::quiet_NaN(), "null"},
                                                   {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& [value, text] : singles) EXPECT_EQ(format_f32(value), text);
  EXPECT_EQ(format_f64(0.1), "0.1");
  // The same 0.1f is `0.1` from the 32-bit formatter. Once widened, the value is a different
  // double from 0.1, so more digits are needed; the formatter has to match the member's own type.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "null");
}

// The writer is driven by hand: inside an object a key precedes each value, array elements have
// none, and each begin needs its end before the text is taken.
TEST(RecordCodec, PrettyLayoutMatchesTheValueTreeWriter) {
  JsonWriter w(true);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.begin_array();
  w.number(1);
  w.begin_object();
  w.key("d");
  // The line feed must be escaped, whereas the accented letter passes through unchanged.
  w.string("line\nfeed \u00e9");
  w.end_object();
  w.end_array();
  w.key("e");
  w.null();
  w.end_object();
  const std::string text = w.take();
  EXPECT_EQ(
      text,
      "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"line\\nfeed \u00e9\"\n    }\n  ],\n"
      "  \"e\": null\n}");
  // Parsing the text and laying it out from the tree must give the same bytes, so the two pretty
  // writers cannot drift apart.
  EXPECT_EQ(pretty_tree(Tree::parse(text)), text);
}

TEST(RecordCodec, DocumentPositionsAndBounds) {
  const auto tree = parse_document("{\n  \"k\": [1, -2, 2.5, \"s\", true, null]\n}");
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->keys, std::vector<std::string>{"k"});
  // Keys and values are kept in parallel lists: `items[0]` is the value of `keys[0]`.
  const Node& items = tree->items[0];
  ASSERT_EQ(items.items.size(), 6u);
  EXPECT_EQ(items.items[1].kind, Node::Kind::negative);
  EXPECT_EQ(items.items[2].kind, Node::Kind::floating);
  EXPECT_EQ(items.items[3].end.line, 2u);
  EXPECT_EQ(items.items[3].end.column, 23u) << "just past the string's closing quote";
  EXPECT_EQ(tree->end.line, 3u);

  std::uint64_t value = 0;
  const auto failure = read_value(items.items[3], value);
  // Here a value means failure: `read_value` returns the error, if there is one, and delivers its
  // result through the second argument.
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text(), "invalid type: string \"s\", expected u64 at line 2 column 23");

  // The 257th bracket exceeds the nesting limit, so the parser stops there and never reaches the
  // closing ones.
  const auto deep = parse_document(std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded at line 1 column 257"));

  const auto truncated = parse_document("{\"k\":");
  ASSERT_FALSE(truncated.has_value());
  // The text has five characters, so column 6 is where the missing value would begin. A syntax
  // error puts its position first, unlike the errors that end with it.
  EXPECT_TRUE(truncated.error().text().starts_with("parse error at line 1, column 6:")) << truncated.error().text();
}

}  // namespace
}  // namespace parly::records::codec
