// The dictation badge's logic over fakes and the manual scheduler: where it is placed and what the
// placement line says, the three delayed re-shows and their generation, the reaction to the user's
// own input in every pause state, the suppressed shortcuts, the input monitor's classification and
// the workspace and focus observers. Rectangles are written y-down, in logical pixels.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app/live_insert/badge/badge_coordinator.h"
#include "parly_app/live_insert/badge/badge_geometry.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/fake/fake_windows.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/hotkeys/key_codes.h"
#include "parly_platform/input_monitor/fake/fake_input_monitor.h"

namespace parly::app {
namespace {

using namespace std::chrono_literals;
using platform::DesktopRect;
using platform::InputEvent;
using platform::InputEventType;

// ---------------------------------------------------------------- geometry

const std::vector<BadgeScreen> kOneScreen = {{{0, 0, 1280, 1024}, {0, 0, 1280, 1000}}};

// The badge is centred on the caret: 100 + 1/2 is 100.5, less half the badge width of 22, gives x
// 89.5. Vertically the caret's top, its height and a gap of one more caret height add up to 200 +
// 18 + 18 = 236.
TEST(BadgeGeometryTest, CaretBadgeHangsOneCaretHeightBelowTheCaret) {
  EXPECT_EQ(panelOrigin({100, 200, 1, 18}, kCaretBadgeSize, kOneScreen), (BadgePoint{100.5 - 11, 200 + 18 + 18}));
  // A caret 1 high: the gap is never under 2.
  EXPECT_EQ(panelOrigin({100, 200, 1, 1}, kCaretBadgeSize, kOneScreen), (BadgePoint{89.5, 203}));
}

// Each case puts the computed spot outside the visible frame. For the bottom one, 982 + 18 + 18 =
// 1018 is pulled back to 980, where the 16 high badge and the margin of 4 end exactly at 1000, the
// bottom of the visible frame and not of the 1024 high screen.
TEST(BadgeGeometryTest, ClampsToTheVisibleFrameWithAMargin) {
  // A caret 18 high at the bottom of the available area: pushed up to 4 inside it.
  EXPECT_EQ(panelOrigin({600, 982, 1, 18}, kCaretBadgeSize, kOneScreen).y, 1000 - 16 - 4);
  // At the left and right edges.
  EXPECT_EQ(panelOrigin({0, 100, 1, 18}, kCaretBadgeSize, kOneScreen).x, 4);
  // The centred x would be 1279.5 - 11 = 1268.5, so the badge would run past the screen; the right
  // bound brings it to 1254.
  EXPECT_EQ(panelOrigin({1279, 100, 1, 18}, kCaretBadgeSize, kOneScreen).x, 1280 - 22 - 4);
  // An area smaller than the badge: the right and top bounds win.
  const std::vector<BadgeScreen> tiny = {{{0, 0, 20, 10}, {0, 0, 20, 10}}};
  // The bounds cross here: the left one is 4 and the right one -6, the top one 4 and the bottom
  // one -10. The result (-6, 4) pins the order of clamping, right after left and top after bottom;
  // swapping either pair changes the answer.
  EXPECT_EQ(panelOrigin({5, 2, 1, 4}, kCaretBadgeSize, tiny), (BadgePoint{20 - 22 - 4, 4}));
  // No screen at all: as computed.
  EXPECT_EQ(panelOrigin({100, 200, 1, 18}, kCaretBadgeSize, {}), (BadgePoint{89.5, 236}));
}

// The caret picks the screen and that screen's own visible frame sets the limits. In the first
// case 5 + 2 + 2 = 9 lies above the second screen's visible top of 30, so y becomes 30 + 4 = 34;
// in the other, x 4989.5 is cut to the first screen's 974.
TEST(BadgeGeometryTest, ScreenIsTheOneUnderTheCaretElseTheFirst) {
  const std::vector<BadgeScreen> two = {{{0, 0, 1000, 800}, {0, 0, 1000, 780}},
                                        {{1000, 0, 800, 600}, {1000, 30, 800, 570}}};
  // On the second screen: its visible frame's top bound applies.
  EXPECT_EQ(panelOrigin({1500, 5, 1, 2}, kCaretBadgeSize, two).y, 34);
  // Off every screen: the first screen's bounds.
  EXPECT_EQ(panelOrigin({5000, 100, 1, 18}, kCaretBadgeSize, two).x, 1000 - 22 - 4);
}

// A 56 by 14 anchor becomes a 60 by 18 frame. The extra width goes to the right, so x stays 112,
// while the extra height is split above and below, so y goes from 111 to 109 and the vertical
// centre stays at 118.
TEST(BadgeGeometryTest, AnchoredFrameGrowsTheAnchorAndClampsToTheFullScreen) {
  EXPECT_EQ(anchoredFrame({112, 111, 56, 14}, kOneScreen), (BadgeRect{112, 109, 60, 18}));
  // Clamped to the full frame, not the visible one.
  EXPECT_EQ(anchoredFrame({1250, 1010, 56, 14}, kOneScreen), (BadgeRect{1280 - 60 - 4, 1024 - 18 - 4, 60, 18}));
  // Negative origins are brought to the margin on both axes, so an anchor partly off the top left
  // corner still gives a frame wholly on the screen.
  EXPECT_EQ(anchoredFrame({-20, -20, 56, 14}, kOneScreen), (BadgeRect{4, 4, 60, 18}));
}

// ---------------------------------------------------------------- suppressed shortcuts

TranscriptionShortcutEntry entry(std::string id, bool enabled, std::optional<std::int64_t> key,
                                 std::optional<std::int64_t> mods, bool gesture = false) {
  TranscriptionShortcutEntry e;
  e.id = std::move(id);
  e.enabled = enabled;
  e.carbonKeyCode = key;
  e.carbonModifiers = mods;
  // The gesture is independent of the key and modifiers, which is how a case can describe an entry
  // that has a gesture and no key to match.
  if (gesture) e.gesture = HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control};
  return e;
}

// An entry has to be enabled and have both a key and modifiers to reach the list; lacking one of
// these drops it without affecting its neighbours, and the kept entries stay in their given order.
TEST(SuppressedHotkeysTest, KeepsEnabledEntriesWithKeyAndModifiersMasked) {
  const auto list = inputMonitorSuppressedHotkeys({
      entry("insert", true, std::nullopt, std::nullopt, true),  // gesture only
      entry("a", true, 49, 0x100 | 0x10000),                    // caps lock bit masked away
      entry("b", false, 40, 0x1000),                            // disabled
      entry("c", true, 40, std::nullopt),                       // no modifiers
      entry("d", true, 12, 0x800 | 0x200),
  });
  // Masking turns 0x10100 into 0x100, so a shortcut stored with the caps lock bit still equals
  // what a key press is compared with. The last entry keeps both of its modifier bits: 0x800 |
  // 0x200 is 0xA00.
  EXPECT_EQ(list, (std::vector<InputMonitorSuppressedHotkey>{{49, 0x100}, {12, 0xA00}}));
}

// Matching needs the same key and, once the device bits are dropped, exactly the same modifiers.
TEST(SuppressedHotkeysTest, SuppressesTheShortcutAndNotTheSameKeyWithAnotherModifier) {
  const std::vector<InputMonitorSuppressedHotkey> list = {{49, 0x100}};
  // The modifier word's device bits (left command) do not matter.
  EXPECT_TRUE(shouldSuppressDirtyInputHotkey(list, 49, 0x100 | platform::kLeftCommandDeviceBit));
  // 0x300 contains the listed 0x100 but is not equal to it. A test for contained bits would
  // swallow this key press, which has to count as the user's own input.
  EXPECT_FALSE(shouldSuppressDirtyInputHotkey(list, 49, 0x100 | 0x200));
  EXPECT_FALSE(shouldSuppressDirtyInputHotkey(list, 49, 0));
  EXPECT_FALSE(shouldSuppressDirtyInputHotkey(list, 48, 0x100));
  // An event without a key code, such as a modifier pressed alone, can match no entry even when
  // its modifiers are those of one.
  EXPECT_FALSE(shouldSuppressDirtyInputHotkey(list, std::nullopt, 0x100));
}

// ---------------------------------------------------------------- fixture

class RecordingBadge final : public CaretMicBadgeView {
 public:
  // A call without a rectangle is recorded under its own name, so a test expecting "show" fails if
  // the caret position got lost on the way.
  void show(const std::optional<BadgeRect>& near) override {
    calls.push_back(near ? "show" : "show nil");
    lastCaret = near;
  }
  // The animate flag is folded into the recorded name, which lets one list comparison check both
  // the order of calls and whether the badge popped in or was redrawn in place.
  void showAnchored(const BadgeRect& over, bool animate) override {
    calls.push_back(animate ? "anchored pop" : "anchored still");
    lastAnchor = over;
  }
  void hide() override { calls.push_back("hide"); }
  void dismiss() override { calls.push_back("dismiss"); }
  // Holds the calls in order since the last clear. Tests clear it after their setup placement, so
  // that later expectations cover just the step under test.
  std::vector<std::string> calls;
  std::optional<BadgeRect> lastCaret;
  std::optional<BadgeRect> lastAnchor;
};

class FakeHost final : public LiveInsertBadgeHost {
 public:
  bool isActive() const override { return active; }
  bool stopping() const override { return isStopping; }
  std::string sessionID() const override { return "abcd1234"; }
  bool inputPaused() const override { return paused; }
  bool pausedInputDirty() const override { return dirty; }
  void setPausedInputDirty(bool d) override { dirty = d; }
  bool noApplyCloseInProgress() const override { return noApplyClose; }
  bool liveMetricsLoggingEnabled() const override { return metrics; }
  // Records the request and then reports a close in progress through noApplyCloseInProgress(), as
  // a host would whose stream is closing. Tests that go through several rounds must lower the flag
  // again themselves.
  void hardCloseLiveStreamWithoutApplyingFinal(const std::string& id, const std::string& reason) override {
    closes.push_back(id + " " + reason);
    noApplyClose = true;
  }
  // The defaults describe a running dictation that is neither paused nor stopping, with the short
  // log lines; a test changes just the flag it is about.
  bool active = true, isStopping = false, paused = false, dirty = false, noApplyClose = false, metrics = false;
  std::vector<std::string> closes;
};

constexpr std::int32_t kPid = 4711;

// Runs the real coordinator against fakes. A test sets the desktop with setCaret, noCaret and
// setWindow, triggers the coordinator directly or through an event source, moves the manual clock,
// and then reads the badge's calls, the host's flags or the log. No real time passes, so delays
// can be checked to the millisecond.
class BadgeCoordinatorTest : public ::testing::Test {
 protected:
  BadgeCoordinatorTest() {
    // The desktop is passed as a function over the fixture's fakes, so a caret or window changed
    // between two steps is seen at the next placement without making a new coordinator.
    coordinator = std::make_unique<LiveInsertBadgeCoordinator>(
        host, LiveInsertBadgeServices{badge, clock, log,
                                      [this] {
                                        return BadgeDesktop{focused, windows, {}, 99};
                                      },
                                      &input, &workspace, &focus, [] { return false; }});
  }

  // The focused element is replaced by a new one whose selection is empty and stands at the end of
  // "hello", at offset 5 with length 0. The rectangle is what the fake gives for that empty range,
  // and so becomes the caret's place.
  void setCaret(DesktopRect rect) {
    auto element = std::make_shared<platform::FakeTextElement>(QString("hello"), platform::TextSpan{5, 0});
    element->emptyRangeRect = rect;
    focused.element = element;
  }
  // With no focused element there is no caret rectangle to use, which leaves the window set by
  // setWindow as the place to anchor to.
  void noCaret() { focused.element.reset(); }
  // The active window and the window list are separate sources and must agree on the process for
  // an anchored placement, so both are set here together. Setting one alone describes a different
  // desktop.
  void setWindow(DesktopRect rect, std::int32_t pid = kPid) {
    windows.active = platform::ActiveWindow{1, pid, "target"};
    windows.list = std::vector<platform::WindowInfo>{{1, pid, 0, rect}};
  }
  // The writer is flushed first so that lines logged just before the call are in the file when it
  // is read.
  std::string logText() {
    log.flush();
    std::ifstream in(log.fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  parly_app_testing::TempHome home;
  platform::ManualClock clock;
  // Takes the clock by constructor argument, so it must stay declared after it; members are built
  // in the order written here.
  FileLogWriter log{"live-insert.log", clock};
  platform::FakeFocusedText focused;
  platform::FakeWindows windows;
  platform::FakeInputMonitor input;
  platform::FakeWorkspaceEvents workspace;
  platform::FakeFocusEvents focus;
  RecordingBadge badge;
  FakeHost host;
  // Declared last so that it is destroyed first: it works with the badge, host, clock, log and
  // event sources above, and its destructor must still find them alive.
  std::unique_ptr<LiveInsertBadgeCoordinator> coordinator;
};

// ---------------------------------------------------------------- placement

TEST_F(BadgeCoordinatorTest, CaretPlacementShowsTheBadgeBelowTheCaretAndLogsIt) {
  setCaret({300, 400, 1, 18});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"show"});
  EXPECT_EQ(badge.lastCaret, (BadgeRect{300, 400, 1, 18}));
  EXPECT_TRUE(coordinator->caretMicBadgeVisible());
  EXPECT_FALSE(coordinator->caretMicBadgeAnchored());
  // With metrics logging on, the same placement also writes its rectangles. The first expected
  // text ends in a line break right after mode=caret, which proves that the earlier line carried
  // none.
  host.metrics = true;
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  const auto text = logText();
  EXPECT_NE(text.find("session=abcd1234 badge placement mode=caret\n"), std::string::npos) << text;
  EXPECT_NE(text.find("session=abcd1234 badge placement mode=caret caretRect="), std::string::npos) << text;
}

// Without a caret the badge goes to a spot on the active window. The pop animation marks a new
// place; repeating it for an unmoved window would make the badge flicker at each re-placement.
TEST_F(BadgeCoordinatorTest, AnchoredPlacementPopsInOnlyWhenTheWindowMoved) {
  noCaret();
  setWindow({100, 100, 400, 300});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  ASSERT_EQ(badge.calls, std::vector<std::string>{"anchored pop"});
  // The expected spot comes from the same helper the application has, so this checks that the spot
  // reaches the badge unchanged, not what its numbers are.
  EXPECT_EQ(badge.lastAnchor, nominalBadgeSpot({100, 100, 400, 300}));
  EXPECT_TRUE(coordinator->caretMicBadgeAnchored());
  EXPECT_EQ(coordinator->anchoredWindowRect(), (BadgeRect{100, 100, 400, 300}));
  // Half a pixel on each axis still counts as the same place and gives a still redraw, while the
  // next move of about 40 pixels along x pops again.
  setWindow({100.5, 100.5, 400, 300});  // within a pixel
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  setWindow({140, 100, 400, 300});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"anchored pop", "anchored still", "anchored pop"}));
  EXPECT_NE(logText().find("badge placement mode=anchored source=window_top_left"), std::string::npos);
}

TEST_F(BadgeCoordinatorTest, MissingFrontmostProcessRetriesOnceAfter120ms) {
  host.metrics = true;
  noCaret();
  // Neither an active window nor a window list can be had, so the first attempt finds no frontmost
  // process and schedules a retry.
  windows.active.reset();
  windows.list.reset();
  // Visibility is set beforehand so that the check below can tell "left alone" from "hidden": the
  // first attempt must not touch the badge while a retry is due.
  coordinator->setCaretMicBadgeVisible(true);
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  EXPECT_TRUE(badge.calls.empty());
  EXPECT_TRUE(coordinator->caretMicBadgeVisible());  // nothing changed
  EXPECT_TRUE(coordinator->hasPendingReappear());
  auto text = logText();
  EXPECT_NE(text.find("session=abcd1234 badge anchor retry scheduled reason=frontmost_pid_absent"), std::string::npos);
  EXPECT_EQ(text.find("badge placement"), std::string::npos);

  clock.advance(119ms);
  EXPECT_TRUE(badge.calls.empty());
  clock.advance(1ms);
  // The retry finds the desktop unchanged and settles the matter by hiding the badge. It must not
  // schedule another retry, or a desktop that never answers would be polled for the whole
  // dictation; the single "retry scheduled" line counted below confirms it.
  EXPECT_EQ(badge.calls, std::vector<std::string>{"hide"});
  EXPECT_FALSE(coordinator->caretMicBadgeVisible());
  EXPECT_FALSE(coordinator->hasPendingReappear());
  text = logText();
  EXPECT_NE(text.find("badge placement mode=hidden reason=top_window_list_unavailable caretRect=nil anchorRect=nil"),
            std::string::npos)
      << text;
  EXPECT_EQ(count(text, "retry scheduled"), 1);
}

// ---------------------------------------------------------------- delayed re-shows

TEST_F(BadgeCoordinatorTest, ReappearWaitsWhileAButtonIsHeld) {
  setCaret({300, 400, 1, 18});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  badge.calls.clear();
  coordinator->handleUserInput(LiveInsertInputKind::key);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"hide"});
  // The button is down at the moment the delay ends. The re-show is then not dropped but waits
  // another full 1200 ms, so the badge comes 2400 ms after the key and not as soon as the button
  // is released.
  input.buttonHeld = true;
  clock.advance(1200ms);
  EXPECT_EQ(badge.calls.size(), 1u);
  EXPECT_TRUE(coordinator->hasPendingReappear());
  input.buttonHeld = false;
  clock.advance(1199ms);
  EXPECT_EQ(badge.calls.size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"hide", "show"}));
  EXPECT_FALSE(coordinator->hasPendingReappear());
}

// Probes run every 80 ms and place the badge when two in a row see the same frame, so a resting
// window gets it after 160 ms at the earliest.
TEST_F(BadgeCoordinatorTest, SettleProbePlacesOnceTheWindowStopsOrAfterTheFourteenthProbe) {
  noCaret();
  setWindow({100, 100, 400, 300});
  coordinator->scheduleSettledAnchoredReappear();
  clock.advance(80ms);
  EXPECT_TRUE(badge.calls.empty());  // the first probe only remembers the frame
  clock.advance(80ms);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"anchored pop"});

  // Dragged without pause: every probe sees a new frame.
  badge.calls.clear();
  coordinator->scheduleSettledAnchoredReappear();
  // Thirteen probes see x go from 110 to 230 in steps of 10, so no two frames agree and nothing is
  // placed.
  for (int probe = 1; probe <= 13; ++probe) {
    setWindow({100.0 + probe * 10, 100, 400, 300});
    clock.advance(80ms);
  }
  EXPECT_TRUE(badge.calls.empty());
  // The fourteenth probe also sees a new frame, yet it places the badge: after 14 * 80 = 1120 ms
  // the wait ends whatever the window does. The empty schedule afterwards shows that no fifteenth
  // probe follows.
  setWindow({300, 100, 400, 300});
  clock.advance(80ms);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"anchored pop"});
  EXPECT_EQ(clock.pendingCount(), 0u);
}

// The probe at 160 ms finds the button down and discards the frame remembered at 80 ms. The one at
// 240 ms therefore only remembers again and the one at 320 ms places; had the frame been kept, the
// badge would have come at 240 ms, in the middle of a possible drag.
TEST_F(BadgeCoordinatorTest, AButtonHeldDuringAProbeForgetsTheFrame) {
  noCaret();
  setWindow({100, 100, 400, 300});
  coordinator->scheduleSettledAnchoredReappear();
  clock.advance(80ms);
  input.buttonHeld = true;
  clock.advance(80ms);
  input.buttonHeld = false;
  clock.advance(80ms);
  EXPECT_TRUE(badge.calls.empty());
  clock.advance(80ms);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"anchored pop"});
}

// Scheduling again replaces what was scheduled before. The first re-show would be due at 1200 ms
// and the second, asked for at 600 ms, at 1800 ms; just the second one shows the badge.
TEST_F(BadgeCoordinatorTest, AnOlderGenerationOrAnEndedDictationNeverMovesTheBadge) {
  setCaret({300, 400, 1, 18});
  coordinator->scheduleCaretMicBadgeReappear(1200ms);
  const auto first = coordinator->caretMicBadgeGeneration();
  clock.advance(600ms);
  coordinator->scheduleCaretMicBadgeReappear(1200ms);
  EXPECT_GT(coordinator->caretMicBadgeGeneration(), first);
  clock.advance(600ms);
  EXPECT_TRUE(badge.calls.empty());  // the first one is gone
  clock.advance(600ms);
  EXPECT_EQ(badge.calls.size(), 1u);

  badge.calls.clear();
  coordinator->scheduleSettledAnchoredReappear();
  coordinator->cancelCaretMicBadgeReappear();
  EXPECT_FALSE(coordinator->hasPendingReappear());
  clock.advance(2s);
  EXPECT_TRUE(badge.calls.empty());

  coordinator->scheduleCaretMicBadgeReappear(1200ms);
  // The dictation ends after the re-show was scheduled, so the host's state has to be looked at
  // when the delay runs out and not only when it begins. The missing-frontmost retry is held to
  // the same rule with a stopping dictation.
  host.active = false;
  clock.advance(2s);
  host.active = true;
  coordinator->scheduleMissingFrontmostBadgeAnchorRetry();
  host.isStopping = true;
  clock.advance(2s);
  EXPECT_TRUE(badge.calls.empty());

  // A coordinator that is gone leaves nothing scheduled.
  host.isStopping = false;
  coordinator->scheduleCaretMicBadgeReappear(1200ms);
  // Destroying the coordinator must cancel its delayed work, since a callback left in the clock
  // would run on a destroyed object.
  coordinator.reset();
  EXPECT_EQ(clock.pendingCount(), 0u);
}

// ---------------------------------------------------------------- user input

TEST_F(BadgeCoordinatorTest, PausedInputOfEveryKindClosesWithoutWritingOnce) {
  for (const auto kind : {LiveInsertInputKind::key, LiveInsertInputKind::mouseDown, LiveInsertInputKind::mouseDrag,
                          LiveInsertInputKind::mouseUp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The host keeps its flags and records from the previous kind, so each round starts by putting
    // them back; otherwise the later kinds would find the input already dirty.
    host.paused = true;
    host.dirty = false;
    host.noApplyClose = false;
    host.closes.clear();
    coordinator->handleUserInput(kind);
    // The second input of the same kind arrives with the input dirty and a close under way, and
    // must add neither a close request nor a log line. That is why four kinds with two inputs each
    // leave four lines in the log.
    coordinator->handleUserInput(kind);
    EXPECT_TRUE(host.dirty);
    EXPECT_EQ(host.closes, std::vector<std::string>{"abcd1234 paused_user_input"});
  }
  EXPECT_EQ(count(logText(), "session=abcd1234 paused input marked dirty"), 4);
  EXPECT_TRUE(badge.calls.empty());
}

// The input is marked as paused so that a missed check would show up as a dirty flag or a close.
// The inactive and the stopping state are tried one after the other, each on its own.
TEST_F(BadgeCoordinatorTest, InputOutsideAnActiveDictationDoesNothing) {
  host.paused = true;
  host.active = false;
  coordinator->handleUserInput(LiveInsertInputKind::key);
  host.active = true;
  host.isStopping = true;
  coordinator->handleUserInput(LiveInsertInputKind::key);
  EXPECT_FALSE(host.dirty);
  EXPECT_TRUE(host.closes.empty());
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(BadgeCoordinatorTest, SteadyTypingKeepsTheCaretBadgeHidden) {
  setCaret({300, 400, 1, 18});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  badge.calls.clear();
  // Inputs come at 0, 500 and so on up to 4500 ms, each restarting the 1200 ms wait. The first
  // hides the badge and the others find it hidden already, hence one "hide". The loop ends at 5000
  // ms, so 700 ms more reaches 4500 + 1200.
  for (int i = 0; i < 10; ++i) {
    coordinator->handleUserInput(i % 2 ? LiveInsertInputKind::key : LiveInsertInputKind::mouseDown);
    clock.advance(500ms);
  }
  EXPECT_EQ(badge.calls, std::vector<std::string>{"hide"});
  clock.advance(700ms);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"hide", "show"}));
}

// An anchored badge does not cover the text being typed, so keys and clicks leave it in place. A
// drag matters only through the window's frame: an offset of 2 pixels is tolerated, one of 3 hides
// the badge.
TEST_F(BadgeCoordinatorTest, AnAnchoredBadgeIgnoresKeysAndClicksAndHidesOnADragThatMovesItsWindow) {
  noCaret();
  setWindow({100, 100, 400, 300});
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  badge.calls.clear();
  for (const auto kind : {LiveInsertInputKind::key, LiveInsertInputKind::mouseDown, LiveInsertInputKind::mouseUp}) {
    coordinator->handleUserInput(kind);
  }
  setWindow({102, 98, 400, 300});  // within 2 pixels
  coordinator->handleUserInput(LiveInsertInputKind::mouseDrag);
  EXPECT_TRUE(badge.calls.empty());
  EXPECT_EQ(clock.pendingCount(), 0u);

  setWindow({103, 100, 400, 300});
  coordinator->handleUserInput(LiveInsertInputKind::mouseDrag);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"hide"});
  EXPECT_FALSE(coordinator->caretMicBadgeVisible());
  EXPECT_TRUE(coordinator->hasPendingReappear());
  // The release of the drag starts the settled re-show instead of the 1.2 s wait.
  coordinator->handleUserInput(LiveInsertInputKind::mouseUp);
  clock.advance(160ms);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"hide", "anchored pop"}));
}

// ---------------------------------------------------------------- input monitor

TEST_F(BadgeCoordinatorTest, InputMonitorCountsTheUsersKeysAndClicksOnALaterTurn) {
  coordinator->setInputMonitorSuppressedHotkeys({{49, 0x100}});
  coordinator->startInputMonitor();
  ASSERT_TRUE(coordinator->hasInputMonitor());
  // While the input is paused, any counted event marks it dirty, which makes the host's flag the
  // sign that an event got through the monitor.
  host.paused = true;

  input.key(std::nullopt, platform::kCarbonControlBit, true);  // Control alone
  input.key(49, 0x100 | platform::kLeftCommandDeviceBit);      // the shortcut
  InputEvent own;
  own.carbonKeyCode = 0;
  own.ownEvent = true;  // the application's own typing
  input.send(own);
  input.button(InputEventType::buttonPress, 2);  // the middle button
  input.button(InputEventType::buttonRelease, 2);
  input.motion();  // no button held: not a drag
  // Runs whatever the events above may have handed over. Without this the check would pass even if
  // one of them had been counted, because the hand-over happens on a later turn.
  clock.runDue();
  EXPECT_FALSE(host.dirty);

  input.key(49, 0x100 | 0x200);  // the shortcut's key with another modifier
  EXPECT_FALSE(host.dirty);      // handed over later, never inside the event's callback
  clock.runDue();
  EXPECT_TRUE(host.dirty);
  EXPECT_EQ(host.closes, std::vector<std::string>{"abcd1234 paused_user_input"});

  // Stopping must also take the listener off the event source, or events would go on reaching a
  // monitor that is no longer in use.
  coordinator->stopInputMonitor();
  EXPECT_EQ(input.listenerCount(), 0u);
}

TEST(LiveInsertInputMonitorTest, ClassifiesEachEvent) {
  parly_app_testing::TempHome home;
  platform::ManualClock clock;
  FileLogWriter log("live-insert.log", clock);
  platform::FakeInputMonitor input;
  // The suppression test here is a plain comparison with key 49, and the handler does nothing
  // because classify is called directly and its result read.
  auto monitor = LiveInsertInputMonitor::create(
      log, "s", &input, clock, [](const InputEvent& e) { return e.carbonKeyCode == 49; }, [](LiveInsertInputKind) {});
  ASSERT_NE(monitor, nullptr);
  // Builds an event with key code 0, which the suppression test above does not match, so a key
  // press is judged by its type alone unless a case sets another code.
  const auto ev = [](InputEventType type, int button = 0, bool held = false) {
    InputEvent e;
    e.type = type;
    e.button = button;
    e.buttonHeld = held;
    e.carbonKeyCode = 0;
    return e;
  };
  using K = LiveInsertInputKind;
  EXPECT_EQ(monitor->classify(ev(InputEventType::keyPress)), K::key);
  EXPECT_EQ(monitor->classify(ev(InputEventType::keyRelease)), std::nullopt);
  EXPECT_EQ(monitor->classify(ev(InputEventType::buttonPress, 1)), K::mouseDown);
  EXPECT_EQ(monitor->classify(ev(InputEventType::buttonPress, 3)), K::mouseDown);
  // In X11, buttons 4 and up carry scroll wheel steps, which arrive as presses but are not clicks.
  EXPECT_EQ(monitor->classify(ev(InputEventType::buttonPress, 4)), std::nullopt);
  EXPECT_EQ(monitor->classify(ev(InputEventType::buttonRelease, 1)), K::mouseUp);
  // The right button counts when pressed and not when released, unlike the left one, whose release
  // also marks the end of a drag.
  EXPECT_EQ(monitor->classify(ev(InputEventType::buttonRelease, 3)), std::nullopt);
  EXPECT_EQ(monitor->classify(ev(InputEventType::motion, 0, true)), K::mouseDrag);
  EXPECT_EQ(monitor->classify(ev(InputEventType::motion, 0, false)), std::nullopt);
  auto shortcut = ev(InputEventType::keyPress);
  shortcut.carbonKeyCode = 49;
  EXPECT_EQ(monitor->classify(shortcut), std::nullopt);
}

// A null monitor is a normal outcome and not an error: it comes both from an event source that
// reports itself unavailable and from having no source. Callers have to check for null before use.
TEST(LiveInsertInputMonitorTest, WithoutInputEventsTheDictationRunsWithoutAMonitor) {
  parly_app_testing::TempHome home;
  platform::ManualClock clock;
  FileLogWriter log("live-insert.log", clock);
  platform::FakeInputMonitor input;
  input.unavailable = platform::InputMonitorUnavailable::noXInput2;
  EXPECT_EQ(LiveInsertInputMonitor::create(log, "s1", &input, clock, {}, {}), nullptr);
  EXPECT_EQ(LiveInsertInputMonitor::create(log, "s1", nullptr, clock, {}, {}), nullptr);
  log.flush();
  std::ifstream in(log.fileURL());
  // Just the first line is read, which belongs to the first of the two attempts, the one with an
  // unavailable source.
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("session=s1 live insert input monitor unavailable: failed to create event tap"),
            std::string::npos);
}

// ---------------------------------------------------------------- observers

TEST_F(BadgeCoordinatorTest, FocusObserverFollowsTheActivatedApplicationAndIsNotRecreated) {
  setWindow({100, 100, 400, 300}, 10);
  coordinator->startReanchorObservers();
  EXPECT_EQ(coordinator->focusObserverPID(), 10);
  EXPECT_TRUE(focus.observing(10));
  workspace.send(platform::WorkspaceChange::activeWindow);  // the same application again
  // The list of observed processes still has one entry, so an activation of the same application
  // keeps its observer instead of making a second one.
  EXPECT_EQ(focus.observed, std::vector<std::int32_t>{10});
  setWindow({100, 100, 400, 300}, 11);
  // The active window already belongs to process 11 here. The observer still stays with 10,
  // because it follows the activation event and not the desktop's state at a switch.
  workspace.send(platform::WorkspaceChange::currentDesktop);  // a desktop switch leaves the observer
  EXPECT_EQ(coordinator->focusObserverPID(), 10);
  workspace.send(platform::WorkspaceChange::activeWindow);
  EXPECT_EQ(coordinator->focusObserverPID(), 11);
  EXPECT_FALSE(focus.observing(10));
  EXPECT_TRUE(focus.observing(11));
  coordinator->stopReanchorObservers();
  // 0 stands for no observed process. Stopping gives up the focus observer as well as the
  // workspace listener.
  EXPECT_EQ(coordinator->focusObserverPID(), 0);
  EXPECT_FALSE(focus.observing(11));
  EXPECT_EQ(workspace.listenerCount(), 0u);
}

// The re-show goes through the settle probes, so it takes two of them, 160 ms, although the window
// never moves. Since a caret is present at that time, the badge comes back in its caret look and
// not the anchored one.
TEST_F(BadgeCoordinatorTest, AnActivationHidesAVisibleBadgeUntilTheWindowSettles) {
  setCaret({300, 400, 1, 18});
  setWindow({100, 100, 400, 300});
  coordinator->startReanchorObservers();
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  badge.calls.clear();
  workspace.send(platform::WorkspaceChange::activeWindow);
  EXPECT_EQ(badge.calls, std::vector<std::string>{"hide"});
  clock.advance(160ms);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"hide", "show"}));
  // Not visible: nothing to hide, nothing scheduled.
  coordinator->setCaretMicBadgeVisible(false);
  workspace.send(platform::WorkspaceChange::currentDesktop);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

// A focus change does not move a badge whose look still fits, even though the caret is now at y
// 500 instead of 400. When the look has to change, hiding and placing happen at once, without the
// clock being advanced.
TEST_F(BadgeCoordinatorTest, AFocusChangeReplacesTheBadgeOnlyWhenItsLookNoLongerFits) {
  setCaret({300, 400, 1, 18});
  setWindow({100, 100, 400, 300});
  coordinator->startReanchorObservers();
  coordinator->showCaretMicBadgeAtCurrentCaret(true);
  badge.calls.clear();
  setCaret({300, 500, 1, 18});  // another field with a caret: the caret look still fits
  focus.focusChanged(kPid);
  EXPECT_TRUE(badge.calls.empty());
  noCaret();  // a field without a caret: the anchored look is due
  focus.focusChanged(kPid);
  EXPECT_EQ(badge.calls, (std::vector<std::string>{"hide", "anchored pop"}));
  EXPECT_TRUE(coordinator->caretMicBadgeAnchored());
}

TEST(BadgePlacementTest, NoLongerFitsTable) {
  struct Case {
    bool prefersAnchored, anchored, caret, expected;
  };
  // With the anchored look preferred, the badge is wrong just when it is not anchored, and the
  // caret plays no part. Otherwise it is wrong when anchored and caret are equal: anchored
  // although there is a caret, or in the caret look with none.
  for (const auto& c : std::vector<Case>{{true, false, false, true},
                                         {true, true, false, false},
                                         {true, true, true, false},
                                         {false, true, true, true},
                                         {false, false, true, false},
                                         {false, false, false, true},
                                         {false, true, false, false}}) {
    EXPECT_EQ(badgePlacementNoLongerFits(c.prefersAnchored, c.anchored, c.caret), c.expected)
        << c.prefersAnchored << c.anchored << c.caret;
  }
}

// The last argument chooses between the short line and the one with rectangles. A missing caret is
// written as nil, and a hidden placement given without a reason says unknown, so the fields of a
// line are never left blank.
TEST(BadgePlacementTest, LogLines) {
  const BadgeAnchor anchor{{112, 111, 56, 14}, BadgeAnchorSource::topWindow, {100, 100, 400, 300}};
  EXPECT_EQ(badgePlacementLogLine("s", BadgePlacement::anchored(anchor), std::nullopt, std::nullopt, false),
            "session=s badge placement mode=anchored source=top_window");
  EXPECT_EQ(badgePlacementLogLine("s", BadgePlacement::anchored(anchor), std::nullopt, std::nullopt, true),
            "session=s badge placement mode=anchored source=top_window anchorRect=" + badgeRectSummary(anchor.rect) +
                " caretRect=nil windowRect=" + badgeRectSummary(anchor.windowRect));
  EXPECT_EQ(badgePlacementLogLine("s", BadgePlacement::hidden(), std::nullopt, std::nullopt, false),
            "session=s badge placement mode=hidden reason=unknown");
}

}  // namespace
}  // namespace parly::app
