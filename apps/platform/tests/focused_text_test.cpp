// Offset units: UTF-16 positions against code points, and the rule that pins an element's unit.
#include "parly_platform/desktop/focused_text.h"

#include <gtest/gtest.h>

namespace parly::platform {
namespace {

TEST(OffsetUnitTest, ConvertsBetweenUtf16AndCodePoints) {
  const QString text = QString::fromUtf8("a😀b");
  EXPECT_EQ(unitLength(text, OffsetUnit::utf16), 4);
  EXPECT_EQ(unitLength(text, OffsetUnit::codePoint), 3);
  EXPECT_EQ(utf16ToUnit(text, 3, OffsetUnit::codePoint), 2);
  EXPECT_EQ(unitToUtf16(text, 2, OffsetUnit::codePoint), 3);
  EXPECT_EQ(unitToUtf16(text, 9, OffsetUnit::codePoint), 4);
  EXPECT_EQ(utf16ToUnit(text, -1, OffsetUnit::utf16), 0);
}

TEST(OffsetUnitTest, TheCountDecidesOutsideTheBasicPlaneTheToolkitInside) {
  const QString emoji = QString::fromUtf8("ok 👍");
  const QString plain = QString::fromUtf8("caf\u00e9");
  EXPECT_EQ(chooseOffsetUnit(5, emoji, "GTK"), OffsetUnit::utf16);
  EXPECT_EQ(chooseOffsetUnit(4, emoji, "Qt"), OffsetUnit::codePoint);
  EXPECT_EQ(chooseOffsetUnit(4, plain, "Qt"), OffsetUnit::utf16);
  EXPECT_EQ(chooseOffsetUnit(4, plain, "GTK"), OffsetUnit::codePoint);
  EXPECT_EQ(chooseOffsetUnit(0, QString(), "Qt"), OffsetUnit::utf16);
}

}  // namespace
}  // namespace parly::platform
