// The X11 hot keys and raw key events against a private Xvfb; the test's own X client sends the
// keys through XTest.
#include <gtest/gtest.h>

#include "parly_platform/hotkeys/linux/x11_hotkeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <vector>

#include "parly_app_testing/xtest_keys.h"

namespace parly::platform {
namespace {

// The key code the tests register; they produce it by sending XK_k through XTest.
constexpr std::int64_t kCarbonK = 0x28;
// Together 0x1800. The tests satisfy it by holding Control and Alt, and the rival grab further
// down spells the same pair ControlMask | Mod1Mask.
constexpr std::uint32_t kControlOption = 0x1000 | 0x800;

class X11HotkeysTest : public parly_app_testing::XTestKeysTest {
 protected:
  void tap(KeySym sym) {
    send(sym, true);
    send(sym, false);
  }
  void pressCtrlAltK() {
    // The modifiers go down before K because a key grab is matched against the modifier state at
    // the moment K is pressed.
    send(XK_Control_L, true);
    send(XK_Alt_L, true);
    send(XK_k, true);
  }
  void releaseCtrlAltK() {
    // K comes up first, while both modifiers are still held.
    send(XK_k, false);
    send(XK_Alt_L, false);
    send(XK_Control_L, false);
  }
};

TEST_F(X11HotkeysTest, FiresOnceAtTheReleaseNotAtThePress) {
  X11Hotkeys hotkeys;
  ASSERT_TRUE(hotkeys.available());
  int fired = 0;
  ASSERT_TRUE(hotkeys.registerHotkey(kCarbonK, kControlOption, [&] { ++fired; }));
  pressCtrlAltK();
  // Synced before the count is read: without it a zero could merely mean that the press had not
  // been handled yet.
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 0);
  send(XK_k, false);
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 1);
  // Letting go of the modifiers afterwards must not count as a second firing.
  send(XK_Alt_L, false);
  send(XK_Control_L, false);
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 1);
}

TEST_F(X11HotkeysTest, AHeldCombinationFiresOnce) {
  X11Hotkeys hotkeys;
  int fired = 0;
  ASSERT_TRUE(hotkeys.registerHotkey(kCarbonK, kControlOption, [&] { ++fired; }));
  pressCtrlAltK();
  // Presses of a key already down are the server's repeats.
  for (int i = 0; i < 5; ++i) send(XK_k, true);
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 0);
  releaseCtrlAltK();
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 1);
}

TEST_F(X11HotkeysTest, FiresWithNumLockAndCapsLockOn) {
  X11Hotkeys hotkeys;
  int fired = 0;
  ASSERT_TRUE(hotkeys.registerHotkey(kCarbonK, kControlOption, [&] { ++fired; }));
  // X matches a grab's modifiers exactly and a lock that is on adds its own bit, so a grab for
  // Control and Alt alone would miss this press. The second round below has both locks on at once.
  tap(XK_Num_Lock);
  pressCtrlAltK();
  releaseCtrlAltK();
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 1);
  tap(XK_Caps_Lock);
  pressCtrlAltK();
  releaseCtrlAltK();
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 2);
  // Lock state lives in the X server and not in the client, so both are toggled back.
  tap(XK_Caps_Lock);
  tap(XK_Num_Lock);
}

TEST_F(X11HotkeysTest, ACombinationAnotherClientHoldsIsRefused) {
  Display* other = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // Xlib buffers requests; the round trip makes sure this grab is in place before the registration
  // below competes for it.
  XSync(other, False);
  X11Hotkeys hotkeys;
  const auto result = hotkeys.registerHotkey(kCarbonK, kControlOption, [] {});
  ASSERT_FALSE(result);
  // A refusal by the server carries the X error code itself as its status, unlike the mapping
  // failures, which use HotkeyRegistrationError's constants.
  EXPECT_EQ(result.error().status, BadAccess);
  XCloseDisplay(other);
  // Once the other client is gone the combination is free again.
  EXPECT_TRUE(hotkeys.registerHotkey(kCarbonK, kControlOption, [] {}));
}

TEST_F(X11HotkeysTest, KeysWithoutAnXCounterpartAreRefused) {
  X11Hotkeys hotkeys;
  // The key and the 0x1000 bit are both accepted in other tests, so the refusal comes from
  // 0x20000.
  EXPECT_EQ(hotkeys.registerHotkey(kCarbonK, 0x20000 | 0x1000, [] {}).error().status,
            HotkeyRegistrationError::kUnmappedModifier);
  EXPECT_EQ(hotkeys.registerHotkey(0x0A, 0x1000, [] {}).error().status, HotkeyRegistrationError::kUnmappedKey);
  // Beyond 32 bits: cut down to an int this would become 0, which is a real key code (the A key in
  // the raw event test), so the wrong key would be registered.
  EXPECT_EQ(hotkeys.registerHotkey(std::int64_t{1} << 40, 0x1000, [] {}).error().status,
            HotkeyRegistrationError::kUnmappedKey);
}

TEST_F(X11HotkeysTest, RawEventsCarryTheModifierWordAndTheirSourceDevice) {
  X11Hotkeys hotkeys;
  std::vector<RawKeyEvent> events;
  ASSERT_TRUE(hotkeys.addListener([&](const RawKeyEvent& e) { events.push_back(e); }));
  send(XK_Control_L, true);
  send(XK_a, true);
  send(XK_a, false);
  send(XK_Control_L, false);
  send(XK_Super_R, true);
  send(XK_Super_R, false);
  hotkeys.syncForTesting();
  // Three presses and three releases; fatal on a mismatch because the lines below index up to 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[0].modifierKey);
  // The word is the state after the event: Control's own press already shows in it, and its
  // release at events[3] gives 0.
  EXPECT_EQ(events[0].modifierWord, 0x1001u);
  EXPECT_EQ(events[1].carbonKeyCode, 0x00);
  EXPECT_EQ(events[1].direction, RawKeyDirection::press);
  EXPECT_EQ(events[1].modifierWord, 0x1001u);
  EXPECT_EQ(events[2].direction, RawKeyDirection::release);
  EXPECT_EQ(events[3].modifierWord, 0u);
  EXPECT_EQ(events[4].modifierWord, 0x110u);
  EXPECT_EQ(events[5].modifierWord, 0u);
  for (const auto& e : events) EXPECT_EQ(e.sourceDeviceName, "Virtual core XTEST keyboard");
}

TEST_F(X11HotkeysTest, WhileSuspendedTheCombinationReachesTheFocusedWindow) {
  X11Hotkeys hotkeys;
  int fired = 0;
  int rawSeen = 0;
  ASSERT_TRUE(hotkeys.registerHotkey(kCarbonK, kControlOption, [&] { ++fired; }));
  ASSERT_TRUE(hotkeys.addListener([&](const RawKeyEvent&) { ++rawSeen; }));

  Display* app = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(app, nullptr);
  const Window win = XCreateSimpleWindow(app, DefaultRootWindow(app), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(app, win, KeyPressMask | KeyReleaseMask);
  XMapWindow(app, win);
  // The window has to be viewable before it is given the focus, or the server answers with
  // BadMatch.
  XSync(app, False);
  XSetInputFocus(app, win, RevertToParent, CurrentTime);
  XSync(app, False);

  // Drains the window's queue, so each call counts only the K presses since the one before; the
  // Control and Alt events are read and dropped.
  auto countKPresses = [&] {
    XSync(app, False);
    int n = 0;
    while (XPending(app) > 0) {
      XEvent ev;
      XNextEvent(app, &ev);
      if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_k) ++n;
    }
    return n;
  };

  hotkeys.setSuspended(true);
  pressCtrlAltK();
  releaseCtrlAltK();
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(rawSeen, 0);
  EXPECT_EQ(countKPresses(), 1);

  hotkeys.setSuspended(false);
  pressCtrlAltK();
  releaseCtrlAltK();
  hotkeys.syncForTesting();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(countKPresses(), 0);  // grabbed again: the window no longer sees it
  XCloseDisplay(app);
}

TEST(X11HotkeysWithoutDesktopTest, NoDisplayOrAWaylandSessionMeansUnavailable) {
  {
    // Declared before hotkeys and so destroyed after it: the object lives entirely under the
    // changed environment.
    parly_testing::ScopedEnv display("DISPLAY", std::nullopt);
    X11Hotkeys hotkeys;
    EXPECT_FALSE(hotkeys.available());
    EXPECT_EQ(hotkeys.registerHotkey(kCarbonK, kControlOption, [] {}).error().status,
              HotkeyRegistrationError::kNoDisplay);
    EXPECT_EQ(hotkeys.addListener([](const RawKeyEvent&) {}).error(), RawInputUnavailable::noDisplay);
  }
  {
    parly_testing::ScopedEnv display("DISPLAY", ":0");
    parly_testing::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    X11Hotkeys hotkeys;
    EXPECT_FALSE(hotkeys.available());
  }
}

}  // namespace
}  // namespace parly::platform
