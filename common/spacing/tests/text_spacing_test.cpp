// The spacing rule's case table: what the field holds before and after the insertion point, the
// dictated text, and whether a blank goes before and after it.
#include <gtest/gtest.h>

#include "common/text_spacing.h"

namespace parly::common {
namespace {

struct Case {
  std::string_view preceding;
  std::string_view text;
  std::string_view following;
  bool before;
  bool after;
};

// clang-format off
constexpr Case kCases[] = {
    // The field's start and end, and white space around the insertion point.
    {"", "look at this", "", false, false},
    {"Hello ", "look", "", false, false},
    {"Hello\n", "look", "", false, false},
    {"Hello\t", "look", " there", false, false},
    // After a word, a digit, a letter of another script, a combining mark.
    {"hello", "look at this picture", "", true, false},
    {"room 12", "look", "", true, false},
    {"Привет", "look", "", true, false},
    {"cafe\u0301", "look", "", true, false},
    // After sentence and clause punctuation, closing quotes and brackets.
    {"We went home.", "look", "", true, false},
    {"Hello,", "look", "", true, false},
    {"Really!", "look", "", true, false},
    {"Why?", "look", "", true, false},
    {"Note:", "look", "", true, false},
    {"one;", "look", "", true, false},
    {"wait\u2026", "look", "", true, false},
    {"(aside)", "look", "", true, false},
    {"[1]", "look", "", true, false},
    {"\u201cquoted\u201d", "look", "", true, false},
    {"it\u2019", "look", "", true, false},
    {"he said \"yes\"", "look", "", true, false},
    // An opening quote or bracket, a dash or a symbol before the text: no blank.
    {"he said \"", "look", "", false, false},
    {"(", "look", "", false, false},
    {"\u201c", "look", "", false, false},
    {"well -", "look", "", false, false},
    {"50%", "look", "", false, false},
    // Text that starts with white space or punctuation takes no blank; an opening one does.
    {"hello", " look", "", false, false},
    {"hello", ", look", "", false, false},
    {"hello", ". Look", "", false, false},
    {"hello", "(look)", "", true, false},
    {"hello", "\"look\"", "", true, false},
    // A word after the insertion point gets its blank; punctuation and white space do not.
    {"look at this ", "picture", "home", false, true},
    {"", "look at this picture", "home", false, true},
    {"", "look.", "Home", false, true},
    {"", "look", ".", false, false},
    {"", "look", ", then", false, false},
    {"", "look", " home", false, false},
    {"", "look ", "home", false, false},
    {"", "look (", "home", false, false},
    {"", "look", "12", false, true},
    // Both sides at once.
    {"Hello,", "look at this", "picture", true, true},
    // Nothing to insert, and bytes that are not UTF-8.
    {"hello", "", "home", false, false},
    {"hello\xff", "look", "", false, false},
    {"hello", "look", "\xffhome", true, false},
};
// clang-format on

TEST(TextSpacing, TheCaseTable) {
  for (const Case& c : kCases) {
    const TextSpacing got = text_spacing(c.preceding, c.text, c.following);
    EXPECT_EQ(got, (TextSpacing{c.before, c.after}))
        << "preceding=\"" << c.preceding << "\" text=\"" << c.text << "\" following=\"" << c.following << "\"";
  }
}

}  // namespace
}  // namespace parly::common
