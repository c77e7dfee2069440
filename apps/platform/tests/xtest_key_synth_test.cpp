// XTest keys into real Qt widgets: characters on the keymap, characters through spare keycodes,
// BackSpace, the keymap unchanged afterwards, and every event reported.
#include "parly_platform/desktop/linux/xtest_key_synth.h"

#include <vector>

#include "desktop_fixture.h"
// Xlib last: its macros clash with Qt and GoogleTest names.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace parly::platform {
namespace {

std::vector<KeySym> keymap() {
  Display* d = XOpenDisplay(nullptr);
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
  std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

TEST(KeysymTest, LatinOneDirectlyEverythingElseInTheUnicodeRange) {
  EXPECT_EQ(keysymForCodePoint(U'a'), 0x61UL);
  EXPECT_EQ(keysymForCodePoint(U'\u00e9'), 0xe9UL);
  EXPECT_EQ(keysymForCodePoint(U'\u0436'), 0x01000436UL);
  EXPECT_EQ(keysymForCodePoint(U'\U0001F44D'), 0x0101F44DUL);
}

class XTestTypingTest : public LinuxDesktopTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(XTestTypingTest, TypesIntoBothWidgetsAndLeavesTheKeymapAsItWas) {
  const QString field = GetParam();
  ASSERT_TRUE(keys->available());
  const auto before = keymap();
  auto target = startTarget({"--line", "x", "--text", "x", "--focus", field});
  int events = 0;
  keys->setKeyEventObserver([&](unsigned, bool) { ++events; });
  const QString words = QString::fromUtf8(" Hello, Grüße ÀÿΩ жук 漢字 👍!");
  const auto points = words.toUcs4();
  ASSERT_TRUE(keys->typeText(std::u32string(points.begin(), points.end())));
  const char* name = field == "text" ? "text" : "line";
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target->text(name).size() >= 1 + words.size(); }));
  EXPECT_EQ(target->text(name), "x" + words);
  ASSERT_TRUE(keys->backspace(3));
  const QString rest = QString::fromUtf8("x Hello, Grüße ÀÿΩ жук 漢字");
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target->text(name).size() <= rest.size(); }));
  EXPECT_EQ(target->text(name), rest);
  EXPECT_GE(events, 2 * (int(points.size()) + 3));
  // The same characters again, on the keycodes still mapped to them.
  const QString again = QString::fromUtf8("ж👍");
  const auto againPoints = again.toUcs4();
  ASSERT_TRUE(keys->typeText(std::u32string(againPoints.begin(), againPoints.end())));
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return target->text(name).size() >= rest.size() + again.size(); }));
  EXPECT_EQ(target->text(name), rest + again);
  // The synth puts every keycode it mapped back when it goes.
  keys.reset();
  EXPECT_EQ(keymap(), before);
}

INSTANTIATE_TEST_SUITE_P(Widgets, XTestTypingTest, ::testing::Values("line", "text"));

}  // namespace
}  // namespace parly::platform
