// The insertion adapter and the tail edit against real Qt fields in the private desktop session:
// through AT-SPI and through XTest, the keys-only field's switch to keys, the button, the guarded
// restore, text the user typed meanwhile, and the focus rule. Results are read from the program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/live_insert/apply_delta.h"
#include "parly_app/insertion/badge_anchor.h"
#include "parly_app/insertion/insertion_adapter.h"
#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/ewmh_windows.h"
#include "parly_platform/desktop/linux/xtest_key_synth.h"

// Xlib after Qt: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parly::app {
namespace {

using parly_app_testing::TextTarget;
using parly_app_testing::waitUntil;

// Literals are decoded as UTF-8, so an emoji in a test string becomes two QString units, a
// surrogate pair. Offsets and lengths in the tests count such units.
QString u(const char* s) {
  return QString::fromUtf8(s);
}

// SetUp builds focused from *windows, so windows has to come first there. Members are destroyed in
// reverse order of declaration, which takes focused away before windows.
class InsertionDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches the pointers while
    // they are still null.
    if (!parly_app_testing::DesktopSession::shared()) {
      GTEST_SKIP() << "no desktop session: " << parly_app_testing::DesktopSession::skipReason();
    }
    windows = std::make_unique<platform::EwmhWindows>();
    focused = std::make_unique<platform::AtspiFocusedText>(*windows);
    keys = std::make_unique<platform::XTestKeySynth>();
    // The window list may not be readable at once. A fatal failure here ends SetUp, and the body
    // is not run.
    ASSERT_TRUE(waitUntil([&] { return windows->windowList().has_value(); }));
    log = std::make_unique<FileLogWriter>("live-insert.log");
  }

  // Starts a program and returns once its window is active and an element has the focus on the
  // accessibility bus. The wait is an EXPECT because ASSERT needs a void function, so after a
  // timeout the target is still returned with the test marked as failed.
  std::unique_ptr<TextTarget> start(const QStringList& args, const char* program = PARLY_TEXT_TARGET) {
    auto target = std::make_unique<TextTarget>(args, "xcb", program);
    EXPECT_TRUE(waitUntil([&] {
      const auto active = windows->activeWindow();
      // The process id is compared first, so a focused element only counts when the window of this
      // program is the active one.
      return active && active->pid == target->pid() && focused->focusedElement().has_value();
    }));
    return target;
  }
  // Call it after start(), when the field to be dictated into has the focus. The counters begin
  // again at zero, so deltaCount covers only what was applied since the latest capture.
  std::unique_ptr<InsertionAdapter> capture() {
    counters = {};
    return InsertionAdapter::capture(*log, InsertionDesktop{*focused, *keys, *windows}, "s1");
  }
  // The text is the whole dictation so far, not an addition: "hello" followed by "hello wor"
  // leaves "hello wor" in the field, not both.
  void apply(InsertionAdapter* adapter, const QString& text) {
    applyDelta(adapter, counters, text, DeltaBadgeHooks{}, DeltaLogContext{});
  }
  // Keys are read by the program in its own time; the dump is taken once it shows the text.
  bool shows(TextTarget& target, const char* field, const QString& text) {
    return waitUntil([&] { return target.text(field) == text; });
  }
  // The flush comes before the file is opened, otherwise lines still held by the writer would be
  // missing. The result covers everything logged in the file so far, not just the last step.
  std::string logText() {
    log->flush();
    std::ifstream in(log->fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first, so the temporary home exists before the log and the desktop objects and is
  // destroyed after them.
  parly_app_testing::TempHome home;
  std::unique_ptr<platform::EwmhWindows> windows;
  std::unique_ptr<platform::AtspiFocusedText> focused;
  std::unique_ptr<platform::XTestKeySynth> keys;
  std::unique_ptr<FileLogWriter> log;
  DeltaCounters counters;
};

// Two successive states of one dictation: before is applied first, then after replaces it.
struct Row {
  const char* before;
  const char* after;
};
// The rows are a shortening, a deletion down to nothing, no change, and two Unicode cases. The two
// emoji share their first surrogate (D83D) and differ in the second, so a unit-by-unit comparison
// would split the character. The last row spells the same word with one composed character and
// with a combining accent.
const Row kRows[] = {
    {"hello world", "hello"}, {"abc", ""}, {"same", "same"}, {"ok 👍", "ok 👌"}, {"caf\u00e9", "cafe\u0301"}};

class DeltaOnWidgetsTest : public InsertionDesktopTest, public ::testing::WithParamInterface<const char*> {};

// One program serves all rows, so each row has to put the field back before the next begins. The
// "<" that the fields start with shows whether an edit reaches into text that was there before the
// dictation.
TEST_P(DeltaOnWidgetsTest, EveryRowLeavesTheFieldHoldingItsTextAndTheNewText) {
  const char* field = GetParam();
  auto target = start({"--line", "<", "--text", "<", "--focus", field});
  for (const auto& row : kRows) {
    auto adapter = capture();
    ASSERT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
    const QString before = target->text(field);
    apply(adapter.get(), u(row.before));
    ASSERT_TRUE(shows(*target, field, before + u(row.before)));
    // Taken after the first text, so the check below sees only what the second apply adds.
    const int deltas = counters.deltaCount;
    apply(adapter.get(), u(row.after));
    // Texts that are equal after NFC count as unchanged, and the field keeps the first spelling:
    // for the accent row the composed form stays. For "hello world" and "hello" the forms differ,
    // so the field must read "<hello".
    const QString expected = QString(u(row.after)).normalized(QString::NormalizationForm_C) ==
                                     QString(u(row.before)).normalized(QString::NormalizationForm_C)
                                 ? before + u(row.before)
                                 : before + u(row.after);
    EXPECT_TRUE(shows(*target, field, expected)) << row.before << " -> " << row.after;
    // This compares the raw strings, so it holds for the "same" row only. The accent row is
    // checked by its text but not by its delta count.
    if (QString(u(row.before)) == u(row.after)) {
      EXPECT_EQ(counters.deltaCount, deltas);
    }
    // Back to the field's text before the row, for the next one.
    adapter->restoreSnapshot();
    ASSERT_TRUE(shows(*target, field, before));
  }
  // The log spans all rows by now; dictated words must not appear in it.
  EXPECT_EQ(logText().find("hello"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Widgets, DeltaOnWidgetsTest, ::testing::Values("line", "text"));

class UserTextTest : public InsertionDesktopTest {
 protected:
  // The user types at an offset of the field while the dictation runs.
  void userTypes(TextTarget& target, const char* field, qsizetype at, const char* text) {
    // The offset is absolute in the field as it stands now, the user's earlier insertions
    // included. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(target.command(std::string("type ") + field + " " + std::to_string(at) + " " + text), "ok");
  }

  // The field holds "note: " with the caret at its end; the user types before, after and inside
  // the dictation while it runs.
  void userTextSurvivesExactly(TextTarget& target, const char* field) {
    // The steps build on each other: every offset below is counted from the text the previous step
    // left, so changing one string means recounting the later ones.
    auto adapter = capture();
    ASSERT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
    apply(adapter.get(), u("hello"));
    ASSERT_TRUE(shows(target, field, u("note: hello")));
    // At Home: the dictation goes on where it stands, the caret stays with the user.
    userTypes(target, field, 0, "ABC");
    apply(adapter.get(), u("hello wor"));
    EXPECT_TRUE(shows(target, field, u("ABCnote: hello wor")));
    // Three characters typed at 0 leave the caret at 3, although the new words were written at the
    // far end of the field.
    EXPECT_EQ(target.caret(field), 3);
    // Right after the dictation.
    userTypes(target, field, 18, "XY");
    // Offset 18 is the end of the dictation: 3 for "ABC", 6 for "note: " and 9 for "hello wor".
    // The new "ld" must go in front of "XY", so text typed exactly at the end is not taken for
    // dictation.
    apply(adapter.get(), u("hello world"));
    EXPECT_TRUE(shows(target, field, u("ABCnote: hello worldXY")));
    // Before it, inside the user's own text.
    userTypes(target, field, 3, "12");
    // The two characters typed at 3 move the start of the dictation from 9 to 11, and the next
    // edit has to follow that shift.
    apply(adapter.get(), u("hello world, again"));
    EXPECT_TRUE(shows(target, field, u("ABC12note: hello world, againXY")));
    // Inside the dictation: the words still to come go after the user's edit.
    userTypes(target, field, 14, "Q");
    // With the dictation starting at 11, offset 14 lies after "hel" and gives "helQlo world,
    // again". Going from "world, again" to "there" must then rewrite only what follows the Q.
    apply(adapter.get(), u("hello there"));
    apply(adapter.get(), u("hello there, friend"));
    // Read without waiting, so the edits have to be in the field by the time apply returns.
    EXPECT_EQ(target.text(field), u("ABC12note: helQlo there, friendXY"));
    // An edit inside the dictation does not give up the span; the log line below records that it
    // goes on after the edit.
    EXPECT_FALSE(adapter->spanLost());
    const auto text = logText();
    EXPECT_NE(text.find("dictated span edited inside; continuing after the edit"), std::string::npos);
    EXPECT_EQ(text.find("hello"), std::string::npos);
  }
};

class UserTextOnWidgetsTest : public UserTextTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserTextOnWidgetsTest, TextTypedBeforeAfterAndInsideTheDictationSurvivesExactly) {
  const char* field = GetParam();
  // The parameter names the field for --focus and, with two dashes, is the option that sets its
  // first text. "6,0" is a start and a length: no selection, caret after the six characters of
  // "note: ".
  const std::string flag = std::string("--") + field;
  auto target = start({QString::fromStdString(flag), "note: ", "--focus", field, "--select", "6,0"});
  userTextSurvivesExactly(*target, field);
}

// The same on a real GTK 3 entry.
TEST_F(UserTextTest, TextTypedAroundTheDictationInAGtkEntrySurvivesExactly) {
  // No --focus or --select is passed, so the helper relies on the entry opening with the focus and
  // the caret after "note: ".
  auto target = start({"--line", "note: "}, PARLY_GTK_TARGET);
  userTextSurvivesExactly(*target, "line");
}

TEST_P(UserTextOnWidgetsTest, ASecondDictationAfterAWordIsSpaced) {
  const char* field = GetParam();
  const std::string flag = std::string("--") + field;
  // "we need water today" has 19 characters, so the caret stands right after its last letter,
  // where a new word needs a blank.
  auto target = start({QString::fromStdString(flag), "we need water today", "--focus", field, "--select", "19,0"});
  auto adapter = capture();
  apply(adapter.get(), u("she"));
  // The added blank is not part of the dictated text, so it must neither double nor vanish when
  // "she" grows.
  apply(adapter.get(), u("she said yes"));
  EXPECT_TRUE(shows(*target, field, u("we need water today she said yes")));
  auto second = capture();
  // Text that begins with a comma goes directly after "yes"; the blank is added before a word, not
  // before this punctuation.
  apply(second.get(), u(", then"));
  EXPECT_TRUE(shows(*target, field, u("we need water today she said yes, then")));
}

INSTANTIATE_TEST_SUITE_P(Widgets, UserTextOnWidgetsTest, ::testing::Values("line", "text"));

// The badge of an empty field is placed at the field, inside its bounds, never above the window's
// content (the title bar).
TEST_F(InsertionDesktopTest, AnEmptyFieldPlacesTheBadgeAtTheField) {
  for (const char* field : {"line", "text"}) {
    const std::string flag = std::string("--") + field;
    auto target = start({QString::fromStdString(flag), "", "--focus", field});
    auto element = focused->focusedElement();
    ASSERT_TRUE(element.has_value());
    const auto bounds = (*element)->extents();
    ASSERT_TRUE(bounds.has_value());
    const auto caret = currentFocusedCaretScreenRect(*log, BadgeDesktop{*focused, *windows, {}, 0});
    ASSERT_TRUE(caret.has_value()) << field;
    // The whole caret rectangle has to lie inside the field, not just its corner; touching the
    // right or bottom edge is allowed.
    EXPECT_GE(caret->x, bounds->x) << field;
    EXPECT_GE(caret->y, bounds->y) << field;
    EXPECT_LE(caret->x + caret->width, bounds->x + bounds->width) << field;
    EXPECT_LE(caret->y + caret->height, bounds->y + bounds->height) << field;
  }
}

// Where the field gives no caret and no extents, the badge follows the pointer as the server
// reports it, and moves below the title bar when the pointer is on it.
TEST_F(InsertionDesktopTest, ThePointerSpotOfTheBadgeIsNeverOverTheTitleBar) {
  auto target = start({"--line", "abc"});
  const auto active = windows->activeWindow();
  ASSERT_TRUE(active.has_value());
  // The wait looks up the active window by id in the list and goes on until its frameTop is above
  // zero, because all positions below are worked out from the title bar's height.
  std::optional<platform::WindowInfo> frame;
  ASSERT_TRUE(waitUntil([&] {
    const auto list = windows->windowList();
    if (!list) return false;
    for (const auto& entry : *list) {
      if (entry.id == active->id && entry.bounds && entry.frameTop > 0) frame = entry;
    }
    return frame.has_value();
  }));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // XSync pushes the motion out of Xlib's buffer and waits until the server has handled it. The
  // position is then read through windows, the same object the badge code is given. A screen of -1
  // means the one the pointer is on.
  const auto moveTo = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    return waitUntil([&] { return windows->pointerPosition() == platform::DesktopPoint{double(x), double(y)}; });
  };
  const BadgeDesktop desktop{*focused, *windows, {}, 0};
  // These bounds include the title bar: it runs from bounds.y down to bounds.y + frameTop, and the
  // content starts there.
  const auto& bounds = *frame->bounds;
  const int x = static_cast<int>(bounds.x + bounds.width / 2);
  // On the title bar.
  ASSERT_TRUE(moveTo(x, static_cast<int>(bounds.y + frame->frameTop / 2)));
  auto spot = currentPointerBadgeRect(desktop);
  ASSERT_TRUE(spot.has_value());
  // On the title bar only the lower limit of y is fixed, while x keeps its usual offset of 12 from
  // the pointer.
  EXPECT_GE(spot->y, bounds.y + frame->frameTop);
  EXPECT_EQ(spot->x, x + 12);
  // In the content.
  const int y = static_cast<int>(bounds.y + frame->frameTop + 10);
  ASSERT_TRUE(moveTo(x, y));
  spot = currentPointerBadgeRect(desktop);
  ASSERT_TRUE(spot.has_value());
  EXPECT_EQ(spot->x, x + 12);
  EXPECT_EQ(spot->y, y + 12);
  XCloseDisplay(display);
}

TEST_F(InsertionDesktopTest, TheFirstTextReplacesTheSelection) {
  // "4,3" selects "two". The first text takes its place, and the caret ends after the "2", at 4 +
  // 1 = 5.
  auto target = start({"--line", "one two three", "--select", "4,3"});
  auto adapter = capture();
  apply(adapter.get(), u("2"));
  EXPECT_TRUE(shows(*target, "line", u("one 2 three")));
  EXPECT_EQ(target->caret("line"), 5);
}

TEST_F(InsertionDesktopTest, TextTypedByTheUserBetweenEditsSurvivesAndBlocksTheRestore) {
  auto target = start({"--line", "abc"});
  auto adapter = capture();
  apply(adapter.get(), u(" one"));
  // The user's text lands directly behind the dictation, at offset 7 of "abc one", so " two" has
  // to be inserted between the two.
  ASSERT_EQ(target->command("append line [user]"), "ok");
  apply(adapter.get(), u(" one two"));
  EXPECT_TRUE(shows(*target, "line", u("abc one two[user]")));
  // Restoring would put back "abc" and wipe out "[user]", so the adapter must notice the foreign
  // text and leave the field alone.
  adapter->restoreSnapshot();
  EXPECT_EQ(target->text("line"), u("abc one two[user]"));
  EXPECT_NE(logText().find("snapshot restore skipped reason=field_changed"), std::string::npos);
}

TEST_F(InsertionDesktopTest, TheKeysOnlyFieldGetsTheDictationByKeys) {
  auto target = start({"--keys", "k", "--focus", "keys"});
  auto adapter = capture();
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::keyEvents);
  apply(adapter.get(), u("hi there"));
  // Both texts share "hi th", so "ere" has to go and "é 👍" has to arrive by keys, characters
  // outside ASCII included. Unlike with accessible text, no blank is expected between the "k" and
  // the dictation.
  apply(adapter.get(), u("hi thé 👍"));
  EXPECT_TRUE(shows(*target, "keys", u("khi thé 👍")));
  EXPECT_EQ(counters.deltaCount, 2);
}

TEST_F(InsertionDesktopTest, AButtonGetsNoTextValueAndNoRestore) {
  auto target = start({"--focus", "button"});
  auto adapter = capture();
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::keyEvents);
  // Nothing was applied and a button has no text to put back, so the restore must end in a logged
  // skip.
  adapter->restoreSnapshot();
  const auto text = logText();
  EXPECT_NE(text.find("focused element has no text value; using key-event fallback"), std::string::npos);
  EXPECT_NE(text.find("snapshot restore skipped"), std::string::npos);
}

TEST_F(InsertionDesktopTest, KeysWaitForTheCapturedWindowToBeActiveAgain) {
  auto target = start({"--keys", "", "--focus", "keys"});
  auto adapter = capture();
  apply(adapter.get(), u("one"));
  ASSERT_TRUE(shows(*target, "keys", u("one")));
  const auto captured = windows->activeWindow();
  ASSERT_EQ(target->command("other"), "ok");
  ASSERT_TRUE(waitUntil([&] {
    const auto now = windows->activeWindow();
    return now && now->id != captured->id;
  }));
  // Another window is active now, so this edit must be dropped; keys sent at this point would be
  // typed into the wrong window.
  apply(adapter.get(), u("one two"));
  ASSERT_EQ(target->command("focus keys"), "ok");
  ASSERT_TRUE(waitUntil([&] {
    const auto now = windows->activeWindow();
    // The window manager's active window and the program's own view may change at different
    // moments, so both have to agree before keys are sent again.
    return now && now->id == captured->id && target->dump()["mainActive"].toBool();
  }));
  EXPECT_EQ(target->text("other"), u(""));
  // The skipped edit must not count as typed: the field still holds "one", and this update has to
  // bring " two three". If " two" were taken as done, the field would read "one three".
  apply(adapter.get(), u("one two three"));
  EXPECT_TRUE(shows(*target, "keys", u("one two three")));
  EXPECT_EQ(target->text("other"), u(""));
  EXPECT_NE(logText().find("synthetic edit skipped reason=focus_changed"), std::string::npos);
}

}  // namespace
}  // namespace parly::app
