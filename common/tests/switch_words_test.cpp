// The switch words and their two matching modes; trimming is the caller's business, so padded
// words must not match here.

#include "common/switch_words.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using parly::common::is_false_word;
using parly::common::is_true_word;
using parly::common::parse_switch_word;
using parly::common::WordCase;

// An empty optional means that the text is no switch word, which is different from a word that
// means off. The two columns differ only in the rows with capital letters.
TEST(SwitchWords, ParsesWordsInBothCaseModes) {
  struct Case {
    const char* word;
    std::optional<bool> insensitive;
    std::optional<bool> exact;
  };
  const Case cases[] = {
      {"1", true, true},
      {"on", true, true},
      {"yes", true, true},
      {"true", true, true},
      {"0", false, false},
      {"no", false, false},
      {"off", false, false},
      {"false", false, false},
      {"YES", true, std::nullopt},
      {"True", true, std::nullopt},
      {"oFf", false, std::nullopt},
      {"FALSE", false, std::nullopt},
      {" yes", std::nullopt, std::nullopt},
      {"yes ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"y", std::nullopt, std::nullopt},
      {"yess", std::nullopt, std::nullopt},
      {"2", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"enabled", std::nullopt, std::nullopt},
      // A non-ASCII letter must not fold into an ASCII one.
      {"\xc4\xb0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without a second argument, letter case is ignored.
    EXPECT_EQ(parse_switch_word(c.word), c.insensitive) << '"' << c.word << '"';
    EXPECT_EQ(parse_switch_word(c.word, WordCase::Exact), c.exact) << '"' << c.word << '"';
    // An empty optional equals neither true nor false, so for a word such as `maybe` or `2` both
    // is_true_word() and is_false_word() must answer false; neither is the negation of the other.
    EXPECT_EQ(is_true_word(c.word), c.insensitive == true) << c.word;
    EXPECT_EQ(is_false_word(c.word), c.insensitive == false) << c.word;
    EXPECT_EQ(is_true_word(c.word, WordCase::Exact), c.exact == true) << c.word;
    EXPECT_EQ(is_false_word(c.word, WordCase::Exact), c.exact == false) << c.word;
  }
}

TEST(SwitchWords, EmbeddedNulIsNotAWord) {
  // The explicit length of 4 keeps the NUL in the view. Built from the literal alone, the view
  // would end before it and hold the valid word `yes`.
  EXPECT_EQ(parse_switch_word(std::string_view("yes\0", 4)), std::nullopt);
}

}  // namespace
