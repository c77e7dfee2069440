/*
 * Drives HotkeyEventSuppressor through fake grabs, fake raw key events and a hand-moved clock, and
 * checks what it claims, logs and fires. An update() call hands over the wanted entries and
 * returns the ids it claimed. Key events then arrive either through the grab or as raw events, and
 * a trigger reaches the fired list only when clock.runDue() runs the queued work. The log file is
 * the second witness: tests compare its lines, so the wording and order of log messages are part
 * of what is fixed here. Time moves only when a test advances the clock, which makes gesture
 * timing exact.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_event_suppressor.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/fake_hotkeys.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

using platform::RawKeyDirection;
using platform::RawKeyEvent;
using Entry = HotkeyEventSuppressor::Entry;

constexpr std::int64_t kK = 40;
// As decimal this is the 6144 seen in the expected log lines: 0x1000 + 0x800 = 4096 + 2048.
constexpr std::int64_t kControlOption = 0x1800;

// Builds an ordinary key event; modifierKey keeps its default, which is what tells it apart from
// the events of modifiers().
RawKeyEvent key(RawKeyDirection d, std::int64_t code, std::uint32_t word) {
  RawKeyEvent e;
  e.direction = d;
  e.carbonKeyCode = code;
  e.modifierWord = word;
  return e;
}
// Here modifierWord carries the modifier state reported with the event: a press of control brings
// 0x1001, the release that lets it go brings 0.
RawKeyEvent modifiers(RawKeyDirection d, std::uint32_t word) {
  RawKeyEvent e;
  e.direction = d;
  e.modifierKey = true;
  e.modifierWord = word;
  return e;
}

Entry keyEntry(std::string id, std::int64_t code, std::int64_t mods) {
  return Entry{std::move(id), code, mods, {}};
}
Entry gestureEntry(std::string id, HotkeyGestureModifier m) {
  return Entry{std::move(id), {}, {}, HotkeyGesture{HotkeyGestureKind::doubleModifier, m}};
}

class HotkeyEventSuppressorTest : public ::testing::Test {
 protected:
  // The log must be flushed before it is read back through a second stream. Each line loses the
  // text up to its first space, so comparisons don't depend on the leading field. A line without a
  // space stays whole, because npos + 1 wraps to 0.
  std::vector<std::string> logLines() {
    log.flush();
    std::vector<std::string> lines;
    std::ifstream in(log.fileURL());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  int countLines(std::string_view prefix) {
    int n = 0;
    for (const auto& l : logLines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Declaration order matters: the suppressor keeps working with the log, the fakes, the clock and
  // the fired list, so it comes last and is destroyed first. The temp home comes first so that it
  // exists before the log file is created.
  parly_app_testing::TempHome home;
  platform::ManualClock clock;
  FileLogWriter log{"parly-cli.log", clock};
  platform::FakeGlobalHotkeys hotkeys;
  platform::FakeRawKeyEvents raw;
  std::vector<std::string> fired;
  HotkeyEventSuppressor suppressor{log,  [this](const std::string& id) { fired.push_back(id); }, hotkeys, raw, clock,
                                   clock};
};

TEST_F(HotkeyEventSuppressorTest, NoEntriesInstallNothing) {
  EXPECT_TRUE(suppressor.update({}).empty());
  EXPECT_TRUE(suppressor.update({Entry{"x", kK, {}, {}}}).empty());  // a key code without modifiers
  EXPECT_EQ(raw.listenerCount(), 0u);
  EXPECT_EQ(hotkeys.attempts(), 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(HotkeyEventSuppressorTest, GestureEntriesOnlyTapButGrabNothing) {
  const auto claimed = suppressor.update({gestureEntry("insert", HotkeyGestureModifier::control)});
  EXPECT_EQ(claimed, (std::set<std::string>{"insert"}));
  EXPECT_EQ(raw.listenerCount(), 1u);
  EXPECT_EQ(hotkeys.attempts(), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"hotkey suppressor tap enabled label=xi2 matches="}));

  // Two taps of 80 ms with a 150 ms gap: the second press comes 230 ms after the first, and the
  // gesture completes at the second release, 310 ms in.
  raw.send(modifiers(RawKeyDirection::press, 0x1001));
  clock.advance(std::chrono::milliseconds(80));
  raw.send(modifiers(RawKeyDirection::release, 0));
  clock.advance(std::chrono::milliseconds(150));
  raw.send(modifiers(RawKeyDirection::press, 0x1001));
  clock.advance(std::chrono::milliseconds(80));
  raw.send(modifiers(RawKeyDirection::release, 0));
  EXPECT_TRUE(fired.empty());  // delivered later, on the main thread
  clock.runDue();
  EXPECT_EQ(fired, (std::vector<std::string>{"insert"}));
  EXPECT_EQ(countLines("hotkey suppressor modifier gesture triggered id=insert"), 1);
}

TEST_F(HotkeyEventSuppressorTest, GrabbedKeysAreClaimedAndFireThroughTheGrab) {
  // The extra 0x1 stands for a device-side bit, so the entry asks for 0x1801 while the match and
  // the grab use 0x1800.
  const auto claimed = suppressor.update(
      {keyEntry("custom", kK, kControlOption | 0x1), gestureEntry("insert", HotkeyGestureModifier::control)});
  EXPECT_EQ(claimed, (std::set<std::string>{"custom", "insert"}));
  ASSERT_EQ(suppressor.matches().size(), 1u);
  EXPECT_EQ(suppressor.matches()[0].modifiers, kControlOption);  // device-side bit masked off
  // Only the key entry shows up under matches=; the gesture entry is counted on its own line.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"hotkey suppressor tap enabled label=xi2 matches=custom:40:6144",
                                                  "hotkey suppressor enabled exclusive count=1",
                                                  "hotkey suppressor enabled gesture count=1"}));
  // The raw events of a grabbed key trigger nothing themselves.
  raw.send(key(RawKeyDirection::press, kK, 0x1801));
  raw.send(key(RawKeyDirection::release, kK, 0x1801));
  // The fake grab's release is what fires the entry. Had the raw press and release above also
  // counted, the list would hold "custom" twice.
  EXPECT_TRUE(hotkeys.release(kK, kControlOption));
  clock.runDue();
  EXPECT_EQ(fired, (std::vector<std::string>{"custom"}));

  // An empty update must undo the previous one, both the grab and the raw listener; otherwise the
  // key would stay taken after its entry is gone.
  suppressor.update({});
  EXPECT_TRUE(hotkeys.registrations().empty());
  EXPECT_EQ(raw.listenerCount(), 0u);
}

TEST_F(HotkeyEventSuppressorTest, AFailedGrabIsLoggedUnclaimedAndStillTriggersFromRawKeys) {
  // The status given here comes back as status=10 in the failure line. The match stays in place
  // although the id is not claimed, and that is what lets raw events take over.
  hotkeys.refuse(kK, kControlOption, 10);
  const auto claimed = suppressor.update({keyEntry("custom", kK, kControlOption)});
  EXPECT_TRUE(claimed.empty());
  ASSERT_EQ(suppressor.matches().size(), 1u);
  const auto lines = logLines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "hotkey suppressor tap enabled label=xi2 matches=custom:40:6144",
                       "hotkey suppressor exclusive registration failed id=custom keyCode=40 modifiers=6144 status=10",
                   }));

  // The second press without a release between them is a key repeat: it gets its own log line but
  // no trigger. The entry fires once, on the release, even though that release has modifier word
  // 0. The down line logs 6145 (0x1801), so the log shows the word before masking.
  raw.send(key(RawKeyDirection::press, kK, 0x1801));
  raw.send(key(RawKeyDirection::press, kK, 0x1801));
  raw.send(key(RawKeyDirection::release, kK, 0));  // modifiers let go first: still the same shortcut
  clock.runDue();
  EXPECT_EQ(fired, (std::vector<std::string>{"custom"}));
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed down id=custom keyCode=40 modifiers=6145"), 1);
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed repeat id=custom"), 1);
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed up id=custom keyCode=40 modifiers=0 action=triggered"), 1);

  // A release whose press came before the tap: "unmatched up".
  raw.send(key(RawKeyDirection::release, kK, 0x1800));
  clock.runDue();
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed unmatched up id=custom"), 1);

  // Other keys are never logged.
  raw.send(key(RawKeyDirection::press, 0, 0));
  raw.send(key(RawKeyDirection::release, 0, 0));
  clock.runDue();
  // Two set-up lines, then down, repeat, up and unmatched up make six; key code 0 added none.
  EXPECT_EQ(logLines().size(), 6u);
}

TEST_F(HotkeyEventSuppressorTest, WithoutADisplayOnlyGesturesAreClaimed) {
  // With both the grabs and the raw tap gone, a key entry has no way to be claimed, but the
  // gesture id is still returned. Each missing part gives one log line, the tap first.
  hotkeys.setAvailable(false);
  raw.setUnavailable(platform::RawInputUnavailable::noDisplay);
  const auto claimed = suppressor.update(
      {keyEntry("custom", kK, kControlOption), gestureEntry("insert", HotkeyGestureModifier::control)});
  EXPECT_EQ(claimed, (std::set<std::string>{"insert"}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"hotkey suppressor tap unavailable: failed to create event tap",
                                                  "hotkey suppressor unavailable: missing event dispatcher"}));
}

TEST_F(HotkeyEventSuppressorTest, TheTapLogStopsAfterFortyLinesForGood) {
  hotkeys.refuse(kK, kControlOption);
  suppressor.update({keyEntry("custom", kK, kControlOption)});
  // Each round logs one down and one up line, so 30 rounds would give 60. The cap of 40 is reached
  // after round 20, while rounds 21 to 30 still fire.
  for (int i = 0; i < 30; ++i) {
    raw.send(key(RawKeyDirection::press, kK, 0x1800));
    raw.send(key(RawKeyDirection::release, kK, 0x1800));
  }
  clock.runDue();
  EXPECT_EQ(fired.size(), 30u);
  EXPECT_EQ(suppressor.tapLogCount(), 40);
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed"), 40);

  // A new update() must not restart the budget: the entry fires a 31st time, but no further
  // swallowed line is written.
  suppressor.update({keyEntry("custom", kK, kControlOption)});
  raw.send(key(RawKeyDirection::press, kK, 0x1800));
  raw.send(key(RawKeyDirection::release, kK, 0x1800));
  clock.runDue();
  EXPECT_EQ(fired.size(), 31u);
  EXPECT_EQ(countLines("hotkey suppressor tap swallowed"), 40);
  EXPECT_EQ(countLines("hotkey suppressor tap enabled"), 2);  // set-up lines are not counted
}

TEST(HotkeyEventSuppressorStaticTest, CarbonModifiersKeepTheCarbonAndDeviceBits) {
  RawKeyEvent e;
  e.modifierWord = 0xFFFFFFFF;
  // With every input bit set, the result shows exactly which bits pass. 0x400, the caps lock bit,
  // is among those dropped.
  EXPECT_EQ(HotkeyEventSuppressor::carbonModifiers(e), 0x23B19u);
  e.modifierWord = 0x1001;
  // The device-side bit 0x1 survives here, unlike in matches(), where it is masked off.
  EXPECT_EQ(HotkeyEventSuppressor::carbonModifiers(e), 0x1001u);
}

}  // namespace
}  // namespace parly::app
