// The adapter and the tail edit against the in-memory field: the UTF-16 arithmetic, the switch to
// synthetic keys, the focus rule, the guarded restore and the log lines (lengths, never words).
#include "parly_app/insertion/insertion_adapter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/live_insert/apply_delta.h"
#include "parly_app/insertion/text_characters.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/fake/fake_key_synth.h"
#include "parly_platform/desktop/fake/fake_windows.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_app/shell/app_build_info.h"

namespace parly::app {
namespace {

using platform::FakeFocusedText;
using platform::FakeKeySynth;
using platform::FakeTextElement;
using platform::FakeWindows;
using platform::TextSpan;

QString u(const char* utf8) {
  return QString::fromUtf8(utf8);
}

class InsertionFixture : public ::testing::Test {
 protected:
  // An active window is set from the start because synthetic keys are held back without one at
  // capture. With keys.field null, typed keys are recorded but reach no field; tests that need
  // them to land point it at their element.
  InsertionFixture() {
    windows.active = platform::ActiveWindow{42, 1234, "Target"};
    keys.field = nullptr;
  }

  // A missing text stands for an element without a text value, such as a button. Without a
  // selection the caret starts at the end of the text: "abc" gives {3, 0}.
  std::shared_ptr<FakeTextElement> focus(std::optional<QString> text,
                                         std::optional<TextSpan> selection = std::nullopt) {
    auto element = std::make_shared<FakeTextElement>(std::move(text), selection);
    focused.element = element;
    return element;
  }
  std::unique_ptr<InsertionAdapter> capture() {
    return InsertionAdapter::capture(log, InsertionDesktop{focused, keys, windows}, "abcd1234");
  }
  // The counters live in the fixture and carry over between calls: lastEmitted is the text the
  // next one is compared with. A test that starts a second dictation has to reset them, or its
  // first text would be taken as a revision of the old one.
  std::optional<DeltaApplicationStats> apply(InsertionAdapter* adapter, const QString& text) {
    return applyDelta(adapter, counters, text, DeltaBadgeHooks{}, DeltaLogContext{});
  }
  // Flushes first, so that lines still held by the writer are in the file when it is read.
  std::string logText() {
    log.flush();
    std::ifstream in(log.fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before the log, so the temporary home is in place when the log writer is built and
  // outlives it.
  parly_app_testing::TempHome home;
  FileLogWriter log{"live-insert.log"};
  FakeFocusedText focused;
  FakeKeySynth keys;
  FakeWindows windows;
  DeltaCounters counters;
};

TEST(CharactersTest, CountsGraphemesAndComparesCanonically) {
  // The emoji takes two UTF-16 units but counts as one character: o, k, space and the emoji make
  // 4.
  EXPECT_EQ(characterCount(u("ok 👍")), 4);
  EXPECT_EQ(characterCount(u("e\u0301")), 1);
  EXPECT_EQ(characterCount(u("🇩🇪")), 1);
  // The precomposed letter equals the letter with a combining accent, so four characters match
  // before "!" meets "?".
  EXPECT_EQ(commonPrefixLength(u("caf\u00e9!"), u("cafe\u0301?")), 4);
  EXPECT_EQ(commonPrefixLength(u("hello world"), u("hello")), 5);
  EXPECT_EQ(commonPrefixLength(u(""), u("abc")), 0);
}

struct DeltaCase {
  const char* name;
  const char* before;
  const char* after;
  // In order: changed, previous length, new length, common prefix, characters deleted, characters
  // inserted. "hello world" to "hello" gives 11, 5, 5, 6, 0.
  DeltaApplicationStats stats;
  const char* field;
};

void PrintTo(const DeltaCase& c, std::ostream* os) {
  *os << c.name;
}

class DeltaTableTest : public InsertionFixture, public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(DeltaTableTest, EditsTheFieldInPlaceThroughAccessibility) {
  const auto& c = GetParam();
  // The caret sits between the brackets, so an edit that reached past the dictated span would
  // damage one of them.
  auto field = focus(u("<>"), TextSpan{1, 0});
  auto adapter = capture();
  ASSERT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
  ASSERT_TRUE(apply(adapter.get(), u(c.before)));
  const int before = counters.deltaCount;
  const auto stats = apply(adapter.get(), u(c.after));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, c.stats);
  EXPECT_EQ(*field->currentText(), u(c.field));
  // A text equal to the last one is not counted as a delta.
  EXPECT_EQ(counters.deltaCount, before + (c.stats.changed ? 1 : 0));
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
  EXPECT_EQ(logText().find(c.before), std::string::npos);
}

// In the emoji case lengths are in characters: three are shared, one is deleted and one inserted.
// In the canonical case the two spellings compare equal, so nothing is written and the field keeps
// the precomposed letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaTableTest,
    ::testing::Values(DeltaCase{"shorter", "hello world", "hello", {true, 11, 5, 5, 6, 0}, "<hello>"},
                      DeltaCase{"emptied", "xyz", "", {true, 3, 0, 0, 3, 0}, "<>"},
                      DeltaCase{"same", "same text", "same text", {false, 9, 9, 9, 0, 0}, "<same text>"},
                      DeltaCase{"emoji", "ok 👍", "ok 👌", {true, 4, 4, 3, 1, 1}, "<ok 👌>"},
                      DeltaCase{"canonical", "caf\u00e9", "cafe\u0301", {false, 4, 4, 4, 0, 0}, "<caf\u00e9>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InsertionFixture, EmojiDeletionRemovesBothCodeUnits) {
  auto field = focus(u(""));
  auto adapter = capture();
  apply(adapter.get(), u("ok 👍"));
  // Offsets are in UTF-16 units: "ok " takes 3 and the emoji 2. Removing one character here must
  // take away both units, or half of a surrogate pair would stay in the field.
  EXPECT_EQ(adapter->selectedRange(), (TextRange{5, 0}));
  apply(adapter.get(), u("ok 👌"));
  EXPECT_EQ(*field->currentText(), u("ok 👌"));
  EXPECT_EQ(field->currentSelection(), (TextSpan{5, 0}));
}

TEST_F(InsertionFixture, FirstTextReplacesTheSelectionAndTheCaretEndsAfterIt) {
  auto field = focus(u("one two three"), TextSpan{4, 3});
  auto adapter = capture();
  // The range {4, 3} covers "two". The replacement already has a space on both sides, so none is
  // added, and the caret ends at 4 + 1 = 5.
  EXPECT_EQ(adapter->snapshotRange(), (TextRange{4, 3}));
  apply(adapter.get(), u("2"));
  EXPECT_EQ(*field->currentText(), u("one 2 three"));
  EXPECT_EQ(field->currentSelection(), (TextSpan{5, 0}));
  EXPECT_NE(logText().find("snapshot valueLen=13 range=4:3"), std::string::npos);
}

TEST_F(InsertionFixture, CodePointTargetsGetTheirOwnOffsets) {
  auto element = std::make_shared<FakeTextElement>(u("😀 x"), TextSpan{3, 0}, platform::OffsetUnit::codePoint);
  focused.element = element;
  auto adapter = capture();
  // The element counts code points and has its caret at 3, behind the emoji, the space and the x.
  // The adapter works in UTF-16, where the same place is 4.
  EXPECT_EQ(adapter->selectedRange(), (TextRange{4, 0}));
  apply(adapter.get(), u("ab"));
  apply(adapter.get(), u("a😊"));
  EXPECT_EQ(*element->currentText(), u("😀 x a😊"));
  // Back in code points: the emoji, a space, x, the added space, a and the new emoji make 6,
  // although the text is 8 UTF-16 units long.
  EXPECT_EQ(element->currentSelection(), (TextSpan{6, 0}));
}

TEST_F(InsertionFixture, TextChangedElsewhereInTheFieldSurvivesTheEdits) {
  auto field = focus(u("abc"), TextSpan{3, 0});
  auto adapter = capture();
  apply(adapter.get(), u(" one"));
  // The user's words come after the span and are not in the text the adapter last wrote. The next
  // edit has to work from the field as it is now, or it would overwrite them.
  field->setTextDirectly(*field->currentText() + u(" [user]"));
  apply(adapter.get(), u(" one two"));
  EXPECT_EQ(*field->currentText(), u("abc one two [user]"));
}

// The user edits the field between two texts of the dictation: what the user typed stays exactly
// where it was typed, the dictation goes on in its own span, and the caret stays with the user.
struct UserEditCase {
  const char* name;
  qsizetype at;  // where the user types, in the field "note: hello" (the dictation is "hello")
  const char* typed;
  const char* field;  // after the dictation revised "hello" to "hello world"
  // Where the user's caret must be after the revision. Typing "XY" at 11 leaves the caret at 13,
  // and the 6 units of " world" go in before it, so it ends at 19. Text typed ahead of the span is
  // not shifted: 4 + 2 = 6.
  qsizetype caret;
};

void PrintTo(const UserEditCase& c, std::ostream* os) {
  *os << c.name;
}

class UserEditTest : public InsertionFixture, public ::testing::WithParamInterface<UserEditCase> {};

TEST_P(UserEditTest, TheUsersTextSurvivesExactly) {
  const auto& c = GetParam();
  auto field = focus(u("note: "), TextSpan{6, 0});
  auto adapter = capture();
  apply(adapter.get(), u("hello"));
  ASSERT_EQ(*field->currentText(), u("note: hello"));
  QString text = *field->currentText();
  text.insert(c.at, u(c.typed));
  field->setTextDirectly(text);
  // Puts the caret just behind the typed text, as real typing would, so that the edit has a user's
  // caret to preserve.
  field->setSelectionDirectly(TextSpan{c.at + QString(u(c.typed)).size(), 0});
  apply(adapter.get(), u("hello world"));
  EXPECT_EQ(*field->currentText(), u(c.field));
  EXPECT_EQ(field->currentSelection(), (TextSpan{c.caret, 0}));
  EXPECT_FALSE(adapter->spanLost());
  EXPECT_EQ(logText().find("hello"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserEditTest,
                         ::testing::Values(UserEditCase{"at_home", 0, "ABC", "ABCnote: hello world", 3},
                                           UserEditCase{"before_span", 4, "XY", "noteXY: hello world", 6},
                                           UserEditCase{"right_after_span", 11, "XY", "note: hello worldXY", 19},
                                           UserEditCase{"right_before_span", 6, "XY", "note: XYhello world", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The spacing rule as live typing meets it: the field's text, the caret, and what the field holds
// once the dictation has typed "look at this" and then corrected it to "look at this picture".
TEST_F(InsertionFixture, LiveTypingSpacesTheDictationFromTheTextAroundIt) {
  struct Case {
    const char* field;
    qsizetype caret;
    const char* expected;
  };
  // Spaces can be needed on either side: "Hello,home" with the caret at 6 gets one before and one
  // after. None is added where a space already stands, after an opening bracket or before a full
  // stop.
  const Case cases[] = {
      {"", 0, "look at this picture"},
      {"We went home.", 13, "We went home. look at this picture"},
      {"Hello,", 6, "Hello, look at this picture"},
      {"hello", 5, "hello look at this picture"},
      {"Note: ", 6, "Note: look at this picture"},
      {"home", 0, "look at this picture home"},
      {"Hello,home", 6, "Hello, look at this picture home"},
      {"say .", 4, "say look at this picture."},
      {"(", 1, "(look at this picture"},
  };
  for (const Case& c : cases) {
    auto field = focus(u(c.field), TextSpan{c.caret, 0});
    // The keys write to the same field, so the expected text does not depend on which strategy
    // made the edit.
    keys.field = field;
    counters = {};
    auto adapter = capture();
    apply(adapter.get(), u("look at"));
    apply(adapter.get(), u("look at this"));
    apply(adapter.get(), u("look at this picture"));
    EXPECT_EQ(field->currentText()->toStdString(), c.expected) << c.field;
  }
}

// Inside the span, with the text around it unchanged: the dictated words after the user's edit stay
// the span, so later words (and corrections of those words) go after the edit.
TEST_F(InsertionFixture, TextTypedInsideTheSpanIsFollowedByTheRestOfTheDictation) {
  auto field = focus(u("note: "), TextSpan{6, 0});
  keys.field = field;
  auto adapter = capture();
  apply(adapter.get(), u("hello world"));
  // The text before the span is unchanged, so the span can still be found. Of its 11 units the
  // last 6, " world", follow the user's edit and remain the dictation's own. The next text shares
  // "hello " with the last one, so just "world" is replaced by "there".
  field->setTextDirectly(u("note: helloXY world"));
  const auto stats = apply(adapter.get(), u("hello there"));
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->changed);
  EXPECT_FALSE(adapter->spanLost());
  apply(adapter.get(), u("hello there friend"));
  EXPECT_EQ(*field->currentText(), u("note: helloXY there friend"));
  // The edits went through accessibility, with no switch to keys.
  EXPECT_TRUE(keys.typed.empty());
  const auto text = logText();
  EXPECT_NE(text.find("dictated span edited inside; continuing after the edit spanLen=11 keptLen=6 fieldLen=19"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hello"), std::string::npos);
}

// Inside the span and in the text before it: where the dictation ends can no longer be told, so
// the field is left as the user made it.
TEST_F(InsertionFixture, TextEditedInsideAndAroundTheSpanStopsTheEdits) {
  auto field = focus(u("note: "), TextSpan{6, 0});
  keys.field = field;
  auto adapter = capture();
  apply(adapter.get(), u("hello world"));
  // Both "note: " and the span's inside differ now, so neither gives a fixed point from which to
  // find the other.
  field->setTextDirectly(u("Note - helloXY world"));
  const auto stats = apply(adapter.get(), u("hello there"));
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->changed);
  EXPECT_TRUE(adapter->spanLost());
  // The loss is lasting: later texts are dropped too, and the keys are not used in place of the
  // refused edit.
  apply(adapter.get(), u("hello there friend"));
  EXPECT_EQ(*field->currentText(), u("Note - helloXY world"));
  EXPECT_TRUE(keys.typed.empty());
  EXPECT_EQ(keys.backspaces, 0);
  const auto text = logText();
  EXPECT_NE(text.find("dictated span lost; field left alone reason=span_not_found spanLen=11 fieldLen=20"),
            std::string::npos);
  EXPECT_EQ(text.find("hello"), std::string::npos);
}

TEST_F(InsertionFixture, AFieldThatCannotBeReadIsLeftAlone) {
  auto field = focus(u("abc "), TextSpan{4, 0});
  auto adapter = capture();
  apply(adapter.get(), u("one"));
  field->failReads = true;
  apply(adapter.get(), u("one two"));
  field->failReads = false;
  // Reads work again at this point, but the span stays lost once a read has failed during an edit.
  EXPECT_TRUE(adapter->spanLost());
  EXPECT_EQ(*field->currentText(), u("abc one"));
  EXPECT_NE(logText().find("reason=read_failed"), std::string::npos);
}

struct SpacingCase {
  const char* field;
  qsizetype caret;
  const char* text;
  const char* result;
};

TEST_F(InsertionFixture, ADictationAfterAWordGetsOneSeparatingSpace) {
  const SpacingCase cases[] = {{"today", 5, "she said yes", "today she said yes"},
                               {"today ", 6, "she said yes", "today she said yes"},
                               {"", 0, "she said yes", "she said yes"},
                               {"today", 5, ", and yes", "today, and yes"},
                               {"today", 5, " she", "today she"},
                               {"to day", 2, "morrow", "to morrow day"}};
  for (const auto& c : cases) {
    auto field = focus(u(c.field), TextSpan{c.caret, 0});
    auto adapter = capture();
    // A new case is a new dictation. Without the reset its first text would be compared with the
    // previous case's words.
    counters = {};
    apply(adapter.get(), u(c.text));
    // Revisions never touch the separating space.
    apply(adapter.get(), u(""));
    // Going back from empty to the full text must not add a second space: "today" still ends as
    // "today she said yes". For "to day" the space after the caret is already there, so one is
    // added in front alone.
    apply(adapter.get(), u(c.text));
    EXPECT_EQ(*field->currentText(), u(c.result)) << c.field << "|" << c.text;
  }
}

TEST_F(InsertionFixture, ACommittedPrefixStaysAndTheNextWordsAreSpaced) {
  auto field = focus(u(""), TextSpan{0, 0});
  auto adapter = capture();
  apply(adapter.get(), u("today"));
  // The 5 characters of "today" are now fixed text outside the span. Clearing lastEmitted goes
  // with it: the next text is then a fresh insertion with its own separating space, not a revision
  // that would delete "today".
  adapter->commitTypedPrefix(5);
  counters.lastEmitted.clear();
  apply(adapter.get(), u("the old man"));
  apply(adapter.get(), u("the old"));
  EXPECT_EQ(*field->currentText(), u("today the old"));
}

TEST_F(InsertionFixture, KeysGetTheSeparatingSpaceFromTheLastReadText) {
  auto field = focus(u("today"), TextSpan{5, 0});
  // The field can be read but not written, so the space has to be worked out from the text read
  // before the switch to keys.
  field->failWrites = true;
  keys.field = field;
  auto adapter = capture();
  apply(adapter.get(), u("she"));
  EXPECT_EQ(*field->currentText(), u("today she"));
}

TEST_F(InsertionFixture, ARefusedWriteSwitchesToKeysOnceForTheRestOfTheDictation) {
  auto field = focus(u("x"));
  field->failWrites = true;
  field->writeStatus = 13;
  keys.field = field;
  auto adapter = capture();
  apply(adapter.get(), u("hi"));
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::keyEvents);
  // From "hi" to "hey" the common prefix is "h", so the keys send one backspace and then "ey".
  apply(adapter.get(), u("hey"));
  EXPECT_EQ(*field->currentText(), u("x hey"));
  EXPECT_EQ(keys.backspaces, 1);
  const auto text = logText();
  EXPECT_NE(text.find("session=abcd1234 AX set value failed status=13"), std::string::npos);
  EXPECT_NE(text.find("switching to key-event insert fallback"), std::string::npos);
  // The failure is logged once: after the switch, accessibility writes are not tried again.
  EXPECT_EQ(text.find("AX set value failed", text.find("AX set value failed") + 1), std::string::npos);
}

TEST_F(InsertionFixture, AFailedDeletionFallsBackToBackspaceKeys) {
  auto field = focus(u(""));
  keys.field = field;
  auto adapter = capture();
  apply(adapter.get(), u("abc"));
  // The first insertion went through accessibility; the deletion is the first write to fail, and
  // it has its own fallback line in the log.
  field->failWrites = true;
  apply(adapter.get(), u("ab"));
  EXPECT_EQ(keys.backspaces, 1);
  EXPECT_NE(logText().find("switching to key-event backspace fallback"), std::string::npos);
}

TEST_F(InsertionFixture, AWriteThatFailsAfterAReadLeavesTheCopyUnchanged) {
  auto field = focus(u("abc"));
  auto adapter = capture();
  field->failWrites = true;
  // axInsert just reports the failure. The adapter's copy of the text and caret must stay as the
  // field really is, and the strategy is not changed at this level.
  EXPECT_FALSE(adapter->axInsert(u("z")));
  EXPECT_EQ(adapter->value(), u("abc"));
  EXPECT_EQ(adapter->selectedRange(), (TextRange{3, 0}));
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
}

TEST_F(InsertionFixture, AFailedCaretMoveIsOnlyLogged) {
  auto field = focus(u(""));
  // The text is already in the field when the caret move fails, so this is no reason to switch;
  // typing it again by keys would enter it twice.
  field->failCaret = true;
  auto adapter = capture();
  apply(adapter.get(), u("ab"));
  EXPECT_EQ(*field->currentText(), u("ab"));
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
  EXPECT_NE(logText().find("AX set range failed status=7"), std::string::npos);
}

TEST_F(InsertionFixture, EmptySuffixNeverChangesTheStrategy) {
  auto field = focus(u("x"));
  auto adapter = capture();
  field->failWrites = true;
  // There is nothing to write, so the insertion succeeds even though the field refuses writes.
  EXPECT_TRUE(adapter->insert(u("")));
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::accessibility);
}

TEST_F(InsertionFixture, AButtonGetsKeysAndNothingToRestore) {
  focus(std::nullopt);
  auto adapter = capture();
  EXPECT_EQ(adapter->strategy(), InsertionAdapter::Strategy::keyEvents);
  // No text value was captured, so the later restore has nothing to put back and is skipped with a
  // log line.
  EXPECT_FALSE(adapter->snapshotValue());
  apply(adapter.get(), u("go"));
  EXPECT_EQ(keys.typed, U"go");
  adapter->restoreSnapshot();
  const auto text = logText();
  EXPECT_NE(text.find("focused element has no text value; using key-event fallback"), std::string::npos);
  EXPECT_NE(text.find("snapshot restore skipped"), std::string::npos);
}

TEST_F(InsertionFixture, NoFocusedElementTypesByKeys) {
  // No element is focused in this test, so the adapter has none and goes straight to keys.
  focused.missingStatus = 3;
  auto adapter = capture();
  EXPECT_FALSE(adapter->element());
  apply(adapter.get(), u("a"));
  EXPECT_EQ(keys.typed, U"a");
  EXPECT_NE(logText().find("focused element missing status=3; using key-event fallback"), std::string::npos);
}

TEST_F(InsertionFixture, KeysAreHeldBackWhileAnotherWindowIsActive) {
  focus(std::nullopt);
  auto adapter = capture();
  apply(adapter.get(), u("one"));
  windows.active = platform::ActiveWindow{77, 999, "Chat"};
  const auto stats = apply(adapter.get(), u("one two"));
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->changed);
  EXPECT_EQ(keys.typed, U"one");
  // lastEmitted must stay at what was really typed. When the target is active again the next text
  // is compared with "one", so " two three" is sent whole and the held back word is not lost.
  EXPECT_EQ(counters.lastEmitted, u("one"));
  windows.active = platform::ActiveWindow{42, 1234, "Target"};
  apply(adapter.get(), u("one two three"));
  EXPECT_EQ(keys.typed, U"one two three");
  const auto text = logText();
  // The length is that of the skipped " two", space included.
  EXPECT_NE(text.find("synthetic edit skipped reason=focus_changed len=4"), std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
}

TEST_F(InsertionFixture, WithoutAWindowAtCaptureKeysAreNeverTyped) {
  // With no window known at capture there is nothing to compare the active window with later, so
  // no keys are sent.
  windows.active.reset();
  focus(std::nullopt);
  auto adapter = capture();
  apply(adapter.get(), u("x"));
  EXPECT_TRUE(keys.typed.empty());
  EXPECT_TRUE(counters.lastEmitted.isEmpty());
  EXPECT_TRUE(adapter->typingImpossible());
}

// Keys that could not be sent are no typed characters: the counters say nothing was typed, the log
// says why, and the user is to be told.
TEST_F(InsertionFixture, KeysThatCannotBeSentCountAsNothingTyped) {
  focus(std::nullopt);
  keys.isAvailable = false;
  auto adapter = capture();
  const auto stats = apply(adapter.get(), u("twenty four"));
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->changed);
  EXPECT_EQ(counters.insertedCharacterCount, 0);
  EXPECT_TRUE(counters.lastEmitted.isEmpty());
  EXPECT_TRUE(adapter->typingImpossible());
  EXPECT_NE(logText().find("synthetic edit failed reason=keys_unavailable len=11"), std::string::npos);
}

TEST_F(InsertionFixture, RestorePutsTheSnapshotBackOnlyWhileTheFieldHoldsWhatWasTyped) {
  // The whole text is selected, so the first words replace it, and the restore has to bring back
  // both the text and the selection.
  auto field = focus(u("start"), TextSpan{0, 5});
  auto adapter = capture();
  apply(adapter.get(), u("new words"));
  adapter->restoreSnapshot();
  EXPECT_EQ(*field->currentText(), u("start"));
  EXPECT_EQ(field->currentSelection(), (TextSpan{0, 5}));

  auto other = focus(u("start"));
  auto second = capture();
  counters = {};
  apply(second.get(), u(" more"));
  // The field no longer holds the "start more" that was typed, so putting the snapshot back would
  // throw away the user's change.
  other->setTextDirectly(u("start more, edited"));
  second->restoreSnapshot();
  EXPECT_EQ(*other->currentText(), u("start more, edited"));
  const auto text = logText();
  EXPECT_NE(text.find("snapshot restored"), std::string::npos);
  EXPECT_NE(text.find("snapshot restore skipped reason=field_changed"), std::string::npos);
}

TEST_F(InsertionFixture, RestoreFocusGrabsTheCapturedElement) {
  auto field = focus(u(""));
  capture()->restoreFocus();
  EXPECT_EQ(field->focusGrabs, 1);
}

TEST_F(InsertionFixture, CountersAndTheVerboseLine) {
  auto field = focus(u(""));
  auto adapter = capture();
  int hidden = 0, scheduled = 0, cancelled = 0;
  // The first value is anchored, followed by the hooks to hide, schedule and cancel. Over one
  // insertion and one pure deletion, hide runs twice and the other two once each; an anchored
  // badge is not hidden.
  DeltaBadgeHooks badge{false, [&] { ++hidden; }, [&] { ++scheduled; }, [&] { ++cancelled; }};
  platform::ManualClock clock;
  // The start time is taken before the clock moves on, which gives the elapsedMs=250 in the log.
  DeltaLogContext context{&log, "abcd1234", &clock, clock.monotonicNow(), true, false, ""};
  clock.advance(std::chrono::milliseconds(250));
  applyDelta(adapter.get(), counters, u("hello world"), badge, context);
  applyDelta(adapter.get(), counters, u("hello"), badge, context);
  EXPECT_EQ(counters.deltaCount, 2);
  EXPECT_EQ(counters.finalTextLength, 5);
  // This adds up inserted characters and is not lowered by deletions: 11 stay counted, while
  // finalTextLength follows the latest text, 5.
  EXPECT_EQ(counters.insertedCharacterCount, 11);
  EXPECT_EQ(hidden, 2);
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(cancelled, 1);
  badge.anchored = true;
  applyDelta(adapter.get(), counters, u("hello!"), badge, context);
  EXPECT_EQ(hidden, 2);
  EXPECT_NE(logText().find("session=abcd1234 delta elapsedMs=250 previewLen=5 previousLen=11 common=5 backspaces=6 "
                           "insertedLen=0 strategy=accessibility"),
            std::string::npos);
  EXPECT_EQ(logText().find("hello"), std::string::npos);
}

TEST_F(InsertionFixture, NoAdapterGivesNothing) {
  // Without an adapter the result is empty, which callers can tell from stats that say nothing
  // changed.
  EXPECT_FALSE(apply(nullptr, u("x")));
}

TEST(VerboseLogTest, FollowsTheSwitchOutsideProductionBuilds) {
  parly_app_testing::TempHome home;
  home.set("PARLY_VERBOSE_LIVE_INSERT_LOG", "1");
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "development"}});
  EXPECT_TRUE(shouldLogVerboseLiveInsert());
  // The switch is still on here, so the production channel alone turns the verbose line off.
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "production"}});
  EXPECT_FALSE(shouldLogVerboseLiveInsert());
  // The table is static and would otherwise keep this test's channel for the tests that run after
  // it.
  AppBuildInfo::setTableForTesting(std::nullopt);
  home.set("PARLY_VERBOSE_LIVE_INSERT_LOG", "0");
  EXPECT_FALSE(shouldLogVerboseLiveInsert());
}

}  // namespace
}  // namespace parly::app
