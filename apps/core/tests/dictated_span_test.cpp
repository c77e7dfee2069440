// Finding the dictated span again after the user edited the field, and the separating-space rule.
#include "parly_app/insertion/dictated_span.h"

#include <gtest/gtest.h>

namespace parly::app {
namespace {

// Qt strings hold UTF-16, so the positions and lengths in these tests count UTF-16 units, not
// bytes.
QString u(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// One edit of the field between two looks at it. The name also becomes part of the test's name, so
// it must be unique and use only letters, digits and underscores.
struct LocateCase {
  const char* name;
  const char* before;  // the field when the span was last written
  qsizetype start;
  qsizetype length;
  const char* now;  // the field now
  // Where the span starts in the field now, or nullopt when it must not be found.
  std::optional<qsizetype> found;
};

// GoogleTest finds this by argument type and prints the name in messages instead of the struct's
// raw bytes.
void PrintTo(const LocateCase& c, std::ostream* os) {
  *os << c.name;
}

class LocateTest : public ::testing::TestWithParam<LocateCase> {};

// The span is captured from the old field alone and then looked for in the new one, so nothing
// tells the search what was typed. In typed_at_home, three characters in front move the start from
// 6 to 9. An empty span has no text of its own and is placed by its surroundings: "XX " moves it
// from 4 to 7.
TEST_P(LocateTest, FindsTheSpanOnlyWhereItsTextAndASideStillFit) {
  const auto& c = GetParam();
  const auto span = DictatedSpan::in(u(c.before), c.start, c.length);
  EXPECT_EQ(locateDictatedSpan(u(c.now), span), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocateTest,
    ::testing::Values(LocateCase{"unchanged", "note: hello", 6, 5, "note: hello", 6},
                      LocateCase{"typed_at_home", "note: hello", 6, 5, "ABCnote: hello", 9},
                      LocateCase{"typed_after", "note: hello", 6, 5, "note: helloXY", 6},
                      LocateCase{"typed_right_before", "note: hello", 6, 5, "note: XYhello", 8},
                      LocateCase{"typed_inside", "note: hello", 6, 5, "note: helXYlo", std::nullopt},
                      LocateCase{"deleted_inside", "note: hello", 6, 5, "note: helo", std::nullopt},
                      // The same words elsewhere in the user's text are not the dictation.
                      LocateCase{"same_words_elsewhere", "hello and more", 0, 5, "hello and hel-lo more", 0},
                      LocateCase{"inside_but_words_elsewhere", "x hello y hello", 10, 5, "x hello y helXlo",
                                 std::nullopt},
                      LocateCase{"nearest_of_two", "a b a b", 2, 1, "a b a b", 2},
                      LocateCase{"empty_at_end_after_home", "note: ", 6, 0, "ABCnote: ", 9},
                      LocateCase{"empty_mid_field", "one  two", 4, 0, "XX one  two", 7},
                      LocateCase{"empty_all_changed", "one two", 4, 0, "zzz", std::nullopt},
                      LocateCase{"field_emptied", "hello", 0, 5, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With 60 characters on each side, the kept context reaches neither end of the field. Text added
// at the far ends therefore does not matter, and two characters in front move the start from 60 to
// 62.
TEST(DictatedSpanTest, ALongFieldOnlyKeepsTheNearbyContext) {
  const QString field = QString(60, 'a') + u("hello") + QString(60, 'b');
  const auto span = DictatedSpan::in(field, 60, 5);
  EXPECT_EQ(span.before.size(), DictatedSpan::kContextLength);
  EXPECT_FALSE(span.beforeReachesStart);
  EXPECT_FALSE(span.afterReachesEnd);
  EXPECT_EQ(locateDictatedSpan(u("zz") + field + u("zz"), span), 62);
}

struct SpaceCase {
  const char* preceding;
  const char* text;
  bool space;
};

// The shared rule's own table is in common/spacing; these are the field's UTF-16 texts through it.
TEST(SeparatingSpaceTest, AfterAWordOrClosingPunctuationAndNeverBeforeBlankOrPunctuation) {
  // Non-ASCII letters and an emoji, which is two UTF-16 units, must count as text. Closing marks
  // such as "." and "," ask for a space after them, an opening "(" does not, and an empty string
  // on either side gives none.
  const SpaceCase cases[] = {{"today", "she said yes", true},
                             {"todaý", "the", true},
                             {"x9", "ok", true},
                             {"Grüße", "👍", true},
                             {"today ", "she", false},
                             {"today\n", "she", false},
                             {"", "she", false},
                             {"today", ", and", false},
                             {"today", ".", false},
                             {"today", " she", false},
                             {"today.", "She", true},
                             {"Hello,", "look", true},
                             {"(", "she", false},
                             {"today", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(needsSeparatingSpace(u(c.preceding), u(c.text)), c.space) << c.preceding << "|" << c.text;
  }
}

}  // namespace
}  // namespace parly::app
