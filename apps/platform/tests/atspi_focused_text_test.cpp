// The AT-SPI focused text against real Qt widgets: read text and selection, edit in place, the
// offset unit of an emoji, the caret rectangle, and a button without text.
#include "parly_platform/desktop/linux/atspi_focused_text.h"

#include <unistd.h>

#include "desktop_fixture.h"
#include "parly_platform/desktop/fake/fake_windows.h"

namespace parly::platform {
namespace {

TEST_F(LinuxDesktopTest, ReadsAndEditsTheFocusedLineEditInPlace) {
  auto target = startTarget({"--line", "hello world", "--select", "6,5"});
  auto element = focused->focusedElement();
  ASSERT_TRUE(element);
  auto& e = **element;
  EXPECT_EQ(e.offsetUnit(), OffsetUnit::utf16);
  EXPECT_EQ(e.text().value(), QString("hello world"));
  EXPECT_EQ(e.selection().value(), (TextSpan{6, 5}));
  ASSERT_TRUE(e.deleteText(6, 11));
  ASSERT_TRUE(e.insertText(6, QString::fromUtf8("there 👍")));
  ASSERT_TRUE(e.setCaret(14));
  EXPECT_EQ(target->text("line"), QString::fromUtf8("hello there 👍"));
  EXPECT_EQ(target->caret("line"), 14);
  ASSERT_TRUE(e.setTextContents("again"));
  EXPECT_EQ(target->text("line"), QString("again"));
}

TEST_F(LinuxDesktopTest, TheTextEditCountsAnEmojiAsTwoUnits) {
  auto target = startTarget({"--text", QString::fromUtf8("ok 👍"), "--focus", "text"});
  auto element = focused->focusedElement();
  ASSERT_TRUE(element);
  EXPECT_EQ((*element)->offsetUnit(), OffsetUnit::utf16);
  EXPECT_EQ((*element)->selection().value(), (TextSpan{5, 0}));
  ASSERT_TRUE((*element)->deleteText(3, 5));
  ASSERT_TRUE((*element)->insertText(3, QString::fromUtf8("👌!")));
  EXPECT_EQ(target->text("text"), QString::fromUtf8("ok 👌!"));
}

TEST_F(LinuxDesktopTest, TheCaretRectangleOfALineEdit) {
  auto target = startTarget({"--line", "abc"});
  auto element = focused->focusedElement();
  ASSERT_TRUE(element);
  const auto before = (*element)->characterExtents(2);
  ASSERT_TRUE(before);
  EXPECT_GT(before->height, 0);
  EXPECT_GT(before->x, 20);  // inside the window placed at x 20
  const auto first = (*element)->characterExtents(0);
  ASSERT_TRUE(first);
  EXPECT_LT(first->x, before->x);
}

TEST_F(LinuxDesktopTest, AButtonHasNoTextValue) {
  auto target = startTarget({"--focus", "button"}, false);
  auto element = focused->focusedElement();
  ASSERT_TRUE(element);
  auto text = (*element)->text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
  EXPECT_FALSE((*element)->insertText(0, "x"));
}

TEST_F(LinuxDesktopTest, TheKeysOnlyFieldRefusesWrites) {
  auto target = startTarget({"--keys", "abc", "--focus", "keys"}, false);
  auto element = focused->focusedElement();
  ASSERT_TRUE(element);
  EXPECT_FALSE((*element)->insertText(0, "x"));
  EXPECT_EQ(target->text("keys"), QString("abc"));
}

TEST_F(LinuxDesktopTest, OurOwnProcessIsNeverAsked) {
  FakeWindows own;
  own.active = ActiveWindow{1, std::int32_t(::getpid()), "self"};
  AtspiFocusedText self(own);
  auto element = self.focusedElement();
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().message, "the active window is our own");
}

}  // namespace
}  // namespace parly::platform
