// The strict reader must refuse what nlohmann-json alone would accept silently (a key given twice)
// and turn every malformed document into an error value.

#include "common/strict_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using parly::common::JsonReadError;
using parly::common::parse_json_strict;
using parly::common::parse_ordered_json_strict;
using parly::common::read_json_file_strict;
using Kind = JsonReadError::Kind;
using parly::common::ErrorKind;

TEST(StrictJson, AcceptsWellFormedDocuments) {
  struct Case {
    const char* text;
    const char* expected_dump;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [1, 2, {"c": null}]})", R"({"a":1,"b":[1,2,{"c":null}]})"},
      // The same key in sibling or nested objects is not a duplicate.
      {R"({"a": {"a": 1}, "b": {"a": 2}})", R"({"a":{"a":1},"b":{"a":2}})"},
      {R"([{"k": 1}, {"k": 2}])", R"([{"k":1},{"k":2}])"},
      {" \t\r\n{\"x\": true} \n\t ", R"({"x":true})"},
      {"\"text\"", "\"text\""},
      {"0", "0"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"": 1})", R"({"":1})"},
      {R"({"\u00e9": "\u20ac"})", "{\"\xc3\xa9\":\"\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    // ASSERT leaves the test here, because the next line dereferences the result and an error
    // holds no document.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->dump(), c.expected_dump) << c.text;
  }
}

// Integers must keep their exact 64-bit value. 18446744073709551615 is 2^64 - 1 and still fits an
// unsigned integer; the number one above it does not, and is read as a float rather than refused
// or wrapped.
TEST(StrictJson, KeepsNumberForms) {
  auto parsed = parse_json_strict(
      R"({"u": 3072, "i": -1, "f": 3071.9, "z": -0, "big": 18446744073709551615,
            "huge": 18446744073709551616})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Indexing a const document cannot insert a key, so each key used below must be present in the
  // text above.
  const auto& doc = *parsed;
  EXPECT_TRUE(doc["u"].is_number_unsigned());
  // is_number_integer() is also true for unsigned numbers; only the second check shows that -1 is
  // stored as signed.
  EXPECT_TRUE(doc["i"].is_number_integer());
  EXPECT_FALSE(doc["i"].is_number_unsigned());
  EXPECT_TRUE(doc["f"].is_number_float());
  // Only the value of `-0` is fixed here, not whether it is stored as an integer or a float.
  EXPECT_EQ(doc["z"].get<std::int64_t>(), 0);
  EXPECT_EQ(doc["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(doc["huge"].is_number_float());
}

// The message names the repeated key and the JSON Pointer of the object that holds it; for the
// top-level object the pointer is left out.
TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Array positions count from zero, so in `[0, {...}]` under `a` the object is `/a/1`. In a
  // pointer `~` is written `~0` and `/` is written `~1`, which turns the keys `a/b` and `m~n` into
  // `/a~1b/m~0n`.
  const Case cases[] = {
      {R"({"x": 1, "x": 1})", "duplicate key `x`"},
      {R"({"x": 1, "y": 2, "x": 3})", "duplicate key `x`"},
      {R"({"decoder": {"dim": 1, "dim": 2}})", "duplicate key `dim` in object `/decoder`"},
      {R"({"a": [0, {"k": 1, "k": 2}]})", "duplicate key `k` in object `/a/1`"},
      {R"([{"ok": 1}, {"k": {}, "k": []}])", "duplicate key `k` in object `/1`"},
      {R"({"a/b": {"m~n": {"q": 1, "q": 1}}})", "duplicate key `q` in object `/a~1b/m~0n`"},
      // Escaped and literal spellings of one key are the same key.
      {R"({"\u0061": 1, "a": 2})", "duplicate key `a`"},
      // The first duplicate stops the parse even when the document is also malformed later.
      {R"({"x": 1, "x": 2, )", "duplicate key `x`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, Kind::DuplicateKey) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;

    // The ordered reader must refuse the same texts with the same words, so that callers can
    // switch between the two.
    auto ordered = parse_ordered_json_strict(c.text);
    ASSERT_FALSE(ordered.has_value()) << c.text;
    EXPECT_EQ(ordered.error().message, c.message) << c.text;
  }
}

// All of these share the kind Syntax: cut-off text, trailing commas, a second document, comments,
// lone surrogates and bytes that are not UTF-8.
TEST(StrictJson, MalformedTextIsAnErrorWithAPosition) {
  // The last row starts with two byte order marks. The parser skips one at most, so the second is
  // an unexpected character.
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"a": 1)",
      R"({"a": )",
      R"({"a": 1,})",
      R"([1, 2,])",
      R"({"a": 1} {"b": 2})",
      R"({"a": 1} x)",
      R"({'a': 1})",
      R"({"a": NaN})",
      R"({"a": 01})",
      R"({"a": 1 /* note */})",
      R"({"a": "unterminated)",
      R"({"a": "\ud800"})",
      "{\"a\": \"\xff\"}",
      "{\"a\": \"\xc0\xaf\"}",
      "\xef\xbb\xbf\xef\xbb\xbf{}",
  };
  for (const char* text : cases) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, Kind::Syntax) << text;
    // The message must say where the text failed, but without the library's own `[json.exception`
    // prefix, which would show users an internal name.
    EXPECT_NE(parsed.error().message.find("line"), std::string::npos) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find("[json.exception"), std::string::npos) << parsed.error().message;
  }
}

// Arrays and objects both count as levels, and a scalar adds none. `{"a":{"b":[{"c":1}]}}` opens
// two objects, an array and an object, which makes exactly 4 and passes; a fifth bracket fails.
TEST(StrictJson, BoundsNesting) {
  parly::common::StrictJsonOptions options;
  options.max_depth = 4;
  EXPECT_TRUE(parse_json_strict("[[[[1]]]]", options).has_value());
  EXPECT_TRUE(parse_json_strict(R"({"a":{"b":[{"c":1}]}})", options).has_value());
  auto deep = parse_json_strict("[[[[[1]]]]]", options);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::TooLarge);
  EXPECT_EQ(deep.error().message, "nesting deeper than 4 levels");

  // A hostile body of a hundred thousand brackets is refused under the default bound.
  const std::string hostile(100000, '[');
  // The brackets are never closed, yet the kind is TooLarge and not Syntax: the bound has to act
  // while the text is read, before its end is reached.
  auto refused = parse_json_strict(hostile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);
  EXPECT_EQ(refused.error().error_kind(), ErrorKind::too_large);
}

// Keys outside the keep list are dropped from the result, but their values are still read under
// every rule, so a filtered read accepts no document that a full read refuses.
TEST(StrictJson, KeptTopLevelKeysStillCheckTheRest) {
  parly::common::StrictJsonOptions options;
  options.keep_top_level_keys = {"special_tokens", "audio"};

  auto kept = parse_json_strict(
      R"({"vocab": [{"rank": 0, "bytes": "AA=="}, [1, {"x": 2}]], "audio": null,
            "special_tokens": [{"rank": 1}], "config": {"a": {"b": 1}}})",
      options);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  // `audio` stays although its value is null: a kept key with null is not the same as an absent
  // key.
  EXPECT_EQ(kept->dump(), R"({"audio":null,"special_tokens":[{"rank":1}]})");

  struct Case {
    const char* text;
    Kind kind;
    const char* message;  // nullptr: only the kind is checked
  };
  // Paths inside the dropped `vocab` must still be tracked: in the second row the repeated `k`
  // sits at index 1, then index 2, then `a`. A dropped key given twice is a duplicate as well.
  const Case cases[] = {
      {R"({"vocab": [{"rank": 0}, {"rank": 1, "rank": 2}]})", Kind::DuplicateKey,
       "duplicate key `rank` in object `/vocab/1`"},
      {R"({"vocab": [[], [0, 0, {"a": {"k": 1, "k": 1}}]]})", Kind::DuplicateKey,
       "duplicate key `k` in object `/vocab/1/2/a`"},
      {R"({"vocab": 1, "vocab": 2})", Kind::DuplicateKey, "duplicate key `vocab`"},
      {R"({"vocab": [1, 2,]})", Kind::Syntax, nullptr},
      {R"({"vocab": [[[[[[[[[[[[1]]]]]]]]]]]]})", Kind::TooLarge, nullptr},
  };
  // The second row nests five levels deep, so a bound of 8 leaves its duplicate to be found, while
  // the last row goes past the bound.
  options.max_depth = 8;
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text, options);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    // Comparing a string with a null pointer is undefined, so rows without a message must skip
    // this check.
    if (c.message) {
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }

  // The filter applies to a top-level object only; any other top-level value is kept whole.
  auto array = parse_json_strict(R"([{"vocab": 1}])", options);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->dump(), R"([{"vocab":1}])");
}

// Neither `z, a, m` nor the inner `y, b` is alphabetical, so a reader that sorts its keys would
// fail here.
TEST(StrictJson, OrderedParseKeepsDocumentOrder) {
  auto parsed = parse_ordered_json_strict(R"({"z": 1, "a": {"y": 2, "b": 3}, "m": [1]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":{"y":2,"b":3},"m":[1]})");
}

// Gives each test a fresh folder of its own, removed with its contents afterwards, so that tests
// running side by side cannot see each other's files.
class StrictJsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "strict-json-XXXXXX");
    // mkdtemp() writes the final name over the X characters in place, hence the mutable string. If
    // it fails, the test body does not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is handed to the reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(StrictJsonFile, ReadsAndClassifiesFailures) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: do not create the file
    bool ok;
    Kind kind;
    const char* message_part;
    ErrorKind error_kind;  // the kind of the one error type, which callers branch on
  };
  // Bytes that are not UTF-8 make a file Unreadable, whereas parse_json_strict() reports them as
  // Syntax. The kind alone does not settle the error kind: Unreadable gives not_found for the
  // missing file and corrupt for the badly encoded one.
  const Case cases[] = {
      {"good.json", R"({"dim": 64})", true, Kind::Syntax, "", ErrorKind::general},
      {"missing.json", nullptr, false, Kind::Unreadable, "No such file or directory", ErrorKind::not_found},
      {"latin1.json", "{\"name\": \"caf\xe9\"}", false, Kind::Unreadable, "UTF-8", ErrorKind::corrupt},
      {"empty.json", "", false, Kind::Syntax, "line 1", ErrorKind::corrupt},
      {"twice.json", "{\"a\": 1,\n \"a\": 2}", false, Kind::DuplicateKey, "duplicate key `a`", ErrorKind::corrupt},
  };
  for (const auto& c : cases) {
    const auto path = c.bytes ? write(c.name, c.bytes) : dir_ / c.name;
    auto parsed = read_json_file_strict(path);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    // There is no error to look at in a good row; its remaining columns are fillers.
    if (c.ok) continue;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.name;
    EXPECT_EQ(parsed.error().is_unreadable(), c.kind == Kind::Unreadable) << c.name;
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << parsed.error().message;
    EXPECT_EQ(parsed.error().error().kind(), c.error_kind) << c.name;
    EXPECT_EQ(parsed.error().error().message(), parsed.error().message) << c.name;
  }
}

// A directory is the third way to be Unreadable, and its error kind is general: the path exists,
// so it is not not_found, and no content was found corrupt.
TEST_F(StrictJsonFile, DirectoryIsUnreadable) {
  auto parsed = read_json_file_strict(dir_);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, Kind::Unreadable);
  EXPECT_EQ(parsed.error().message, "Is a directory");
  EXPECT_EQ(parsed.error().error_kind(), ErrorKind::general);
}

}  // namespace
