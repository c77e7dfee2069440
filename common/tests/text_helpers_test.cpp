// The small text and counter helpers every program shares: ASCII folding and white-space tests,
// the Unicode blank test, lossy UTF-8, path text and saturating arithmetic.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/ascii.h"
#include "common/paths.h"
#include "common/saturating.h"
#include "common/utf8.h"

namespace {

// 2^64 - 1, the value at which the saturating helpers stop.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Ascii, LowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(parly::common::ascii_lower("MXFP8 Model-4Bit"), "mxfp8 model-4bit");
  EXPECT_EQ(parly::common::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": É stays
  EXPECT_EQ(parly::common::ascii_lower(""), "");
  EXPECT_EQ(parly::common::ascii_lower('Q'), 'q');
  // `@` is 0x40, directly below `A`, and guards the lower edge of the range that is folded.
  EXPECT_EQ(parly::common::ascii_lower('@'), '@');
}

TEST(Ascii, EqualsIgnoringAsciiCase) {
  EXPECT_TRUE(parly::common::ascii_iequals("WebSocket", "websocket"));
  EXPECT_TRUE(parly::common::ascii_iequals("", ""));
  EXPECT_FALSE(parly::common::ascii_iequals("chunked", "chunke"));
  // The two letters differ only in bit 0x20 of their second byte, the same bit that separates
  // ASCII cases, so a fold applied to all bytes would wrongly make them equal.
  EXPECT_FALSE(parly::common::ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ
}

TEST(Ascii, TrimTakesOnlyAsciiWhiteSpaceFromBothEnds) {
  EXPECT_EQ(parly::common::ascii_trim(" \t key\r\n"), "key");
  EXPECT_EQ(parly::common::ascii_trim("a b"), "a b");
  EXPECT_EQ(parly::common::ascii_trim(" \f\v "), "");
  EXPECT_EQ(parly::common::ascii_trim(""), "");
  EXPECT_EQ(parly::common::ascii_trim("\xC2\xA0key\xC2\xA0"), "\xC2\xA0key\xC2\xA0");  // U+00A0 stays
}

// The two tests part only on white space beyond ASCII. Empty text is blank under both, so callers
// need no separate check for it.
TEST(Blank, AsciiAndUnicodeRules) {
  struct Case {
    std::string text;
    bool ascii_blank;
    bool unicode_blank;
  };
  const Case cases[] = {
      {"", true, true},
      {" \t\r\n\f\v", true, true},
      {"\xC2\xA0", false, true},        // U+00A0 no-break space
      {" \xE3\x80\x80 ", false, true},  // U+3000 ideographic space
      {" a ", false, false},
      {"\xFF", false, false},  // not UTF-8: text, not white space
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parly::common::is_ascii_whitespace_only(tc.text), tc.ascii_blank) << tc.text;
    EXPECT_EQ(parly::common::is_whitespace_only(tc.text), tc.unicode_blank) << tc.text;
  }
}

// Each bad byte gives its own U+FFFD (EF BF BD): the cut-off sequence E2 82 becomes two of them,
// not one.
TEST(LossyUtf8, ReplacesEachBadByte) {
  EXPECT_EQ(parly::common::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(parly::common::lossy_utf8("a\xFF\xFE"
                                      "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(parly::common::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A path may hold bytes that are not UTF-8; its text form follows the same replacement rule, so it
// can always be shown, but it may no longer name the file.
TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(parly::common::path_text("/tmp/mod\xC3\xA9le"), "/tmp/mod\xC3\xA9le");
  EXPECT_EQ(parly::common::path_text("/tmp/a\xFF"
                                     "b"),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(parly::common::path_text("\xC3"), "\xEF\xBF\xBD");
}

TEST(Saturating, StopsAtTheTop) {
  static_assert(parly::common::saturating_add(kMax, 1) == kMax);
  EXPECT_EQ(parly::common::saturating_add(2, 3), 5u);
  // Reaches the top exactly, without overflow; the next line would wrap to 0.
  EXPECT_EQ(parly::common::saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(parly::common::saturating_add(1, kMax), kMax);
  EXPECT_EQ(parly::common::saturating_mul(6, 7), 42u);
  // A zero factor has to be handled before any overflow check that divides by it.
  EXPECT_EQ(parly::common::saturating_mul(0, kMax), 0u);
  EXPECT_EQ(parly::common::saturating_mul(kMax, 0), 0u);
  // kMax / 2 + 1 is 2^63, and twice that is 2^64, one past the top, which would wrap to 0.
  EXPECT_EQ(parly::common::saturating_mul(kMax / 2 + 1, 2), kMax);
}

}  // namespace
