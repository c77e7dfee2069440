// The suppressor over the real X11 back end and a private Xvfb; keys arrive through XTest.
#include <gtest/gtest.h>

#include <fstream>

#include "parly_app/hotkeys/hotkey_event_suppressor.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/hotkeys/linux/x11_hotkeys.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "parly_app_testing/xtest_keys.h"

namespace parly::app {
namespace {

using Entry = HotkeyEventSuppressor::Entry;

// Owns a real back end and a suppressor over it, while time stays manual. The back end serves as
// both the grab and the raw event source, so one object is passed twice.
class SuppressorX11Test : public parly_app_testing::XTestKeysTest {
 protected:
  void SetUp() override {
    XTestKeysTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here before connecting to a display that may not exist.
    if (HasFatalFailure()) return;
    backend_ = std::make_unique<platform::X11Hotkeys>();
    suppressor_ = std::make_unique<HotkeyEventSuppressor>(
        log_, [this](const std::string& id) { fired_.push_back(id); }, *backend_, *backend_, clock_, clock_);
  }
  // The suppressor refers to the back end, and the back end talks to the display, so they go in
  // that order before the base class tears down. After an early return from SetUp both pointers
  // are null and reset() does nothing.
  void TearDown() override {
    suppressor_.reset();
    backend_.reset();
    XTestKeysTest::TearDown();
  }

  void send(KeySym sym, bool press) {
    XTestKeysTest::send(sym, press);
    // Waits for the back end to catch up before the clock moves, so that the event is seen at the
    // time it was sent. Every event then costs 60 ms, which puts the presses of two successive
    // taps 120 ms apart.
    backend_->syncForTesting();
    clock_.advance(std::chrono::milliseconds(60));
  }
  void tap(KeySym sym) {
    send(sym, true);
    send(sym, false);
  }
  // Control goes down first and comes up last, so the sequence looks like a control tap with other
  // keys inside it.
  void ctrlAltK() {
    send(XK_Control_L, true);
    send(XK_Alt_L, true);
    send(XK_k, true);
    send(XK_k, false);
    send(XK_Alt_L, false);
    send(XK_Control_L, false);
  }
  std::string logText() {
    log_.flush();
    std::ifstream in(log_.fileURL());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  parly_app_testing::TempHome home_;
  platform::ManualClock clock_;
  FileLogWriter log_{"parly-cli.log", clock_};
  std::unique_ptr<platform::X11Hotkeys> backend_;
  std::unique_ptr<HotkeyEventSuppressor> suppressor_;
  std::vector<std::string> fired_;
};

Entry gesture(std::string id, HotkeyGestureModifier m) {
  return Entry{std::move(id), {}, {}, HotkeyGesture{HotkeyGestureKind::doubleModifier, m}};
}

TEST_F(SuppressorX11Test, EachEntryFiresOncePerTrigger) {
  const auto claimed =
      suppressor_->update({Entry{"custom", 40, 0x1800, {}}, gesture("insert", HotkeyGestureModifier::control)});
  EXPECT_EQ(claimed, (std::set<std::string>{"custom", "insert"}));
  ctrlAltK();
  tap(XK_Control_L);
  tap(XK_Control_L);
  // Leaves a pause between the double tap and the next Control press, so that the two are not read
  // together.
  clock_.advance(std::chrono::milliseconds(500));
  ctrlAltK();
  clock_.runDue();
  // Ctrl+Alt+K begins with a Control press and ends with its release: no tap, it was spoilt by K.
  EXPECT_EQ(fired_, (std::vector<std::string>{"custom", "insert", "custom"}));
}

TEST_F(SuppressorX11Test, ADoubleTapOfLeftControlFiresControlAndLeftControlButNeverRightControl) {
  for (auto m :
       {HotkeyGestureModifier::control, HotkeyGestureModifier::leftControl, HotkeyGestureModifier::rightControl}) {
    fired_.clear();
    suppressor_->update({gesture("e", m)});
    // Separates the rounds, so taps of the previous modifier cannot pair with those of this one.
    clock_.advance(std::chrono::milliseconds(1000));
    tap(XK_Control_L);
    tap(XK_Control_L);
    clock_.runDue();
    const bool expected = m != HotkeyGestureModifier::rightControl;
    EXPECT_EQ(fired_.size(), expected ? 1u : 0u) << rawValue(m);
  }
}

TEST_F(SuppressorX11Test, ACombinationAnotherClientHoldsIsLoggedAndLeftUnclaimed) {
  Display* other = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(other, nullptr);
  // The second connection grabs the same key and modifiers on the same root window, and an X
  // server refuses such a grab to any later client.
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  // Xlib buffers requests; without the sync, the suppressor's grab could reach the server first
  // and succeed.
  XSync(other, False);
  const auto claimed = suppressor_->update({Entry{"custom", 40, 0x1800, {}}});
  EXPECT_TRUE(claimed.empty());
  EXPECT_NE(logText().find("hotkey suppressor exclusive registration failed id=custom keyCode=40 modifiers=6144 "
                           "status=10"),
            std::string::npos);
  // The raw events still trigger it (it also reaches the other client: nothing is swallowed).
  ctrlAltK();
  clock_.runDue();
  EXPECT_EQ(fired_, (std::vector<std::string>{"custom"}));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace parly::app
