// The X11 input monitor, the workspace watcher and the focus events against the private desktop.
// The test's own XTest client stands for the user's keys and clicks; the real key synthesiser,
// reporting each key it sends, stands for the application's own typing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "desktop_fixture.h"
#include "parly_platform/hotkeys/key_codes.h"
#include "parly_platform/input_monitor/linux/atspi_focus_events.h"
#include "parly_platform/input_monitor/linux/ewmh_workspace_events.h"
#include "parly_platform/input_monitor/linux/x11_input_monitor.h"

// Xlib after Qt: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace parly::platform {
namespace {

using parly_app_testing::waitUntil;

class InputMonitorX11Test : public LinuxDesktopTest {
 protected:
  void SetUp() override {
    LinuxDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sender = XOpenDisplay(nullptr);
    ASSERT_NE(sender, nullptr);
  }
  void TearDown() override {
    if (sender) XCloseDisplay(sender);
  }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, sym), press ? True : False, CurrentTime);
    XSync(sender, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  void button(int b, bool press) {
    XTestFakeButtonEvent(sender, b, press ? True : False, CurrentTime);
    XSync(sender, False);
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(sender, -1, x, y, CurrentTime);
    XSync(sender, False);
  }
  bool collectUntil(X11InputMonitor& m, std::size_t n) {
    return waitUntil([&] {
      m.syncForTesting();
      return events.size() >= n;
    });
  }

  Display* sender = nullptr;
  std::vector<InputEvent> events;
};

TEST_F(InputMonitorX11Test, SeesKeysWithTheirModifiersAndButtonsWithDrags) {
  X11InputMonitor monitor;
  auto id = monitor.addListener([&](const InputEvent& e) { events.push_back(e); });
  ASSERT_TRUE(id.has_value());
  monitor.syncForTesting();
  events.clear();

  key(XK_Control_L, true);
  tap(XK_a);
  key(XK_Control_L, false);
  ASSERT_TRUE(collectUntil(monitor, 4));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, InputEventType::keyPress);
  EXPECT_TRUE(events[0].modifierKey);
  EXPECT_EQ(events[1].type, InputEventType::keyPress);
  EXPECT_FALSE(events[1].modifierKey);
  EXPECT_EQ(events[1].carbonKeyCode, 0);  // the A key
  EXPECT_EQ(events[1].modifierWord & 0x21B00, kCarbonControlBit);
  EXPECT_FALSE(events[1].ownEvent);  // XTEST, but not ours
  EXPECT_NE(events[1].sourceDeviceName.find("XTEST"), std::string::npos);
  EXPECT_EQ(events[2].type, InputEventType::keyRelease);

  events.clear();
  EXPECT_FALSE(monitor.motionSelected());
  moveTo(600, 600);
  button(1, true);
  ASSERT_TRUE(collectUntil(monitor, 1));
  EXPECT_EQ(events[0].type, InputEventType::buttonPress);
  EXPECT_EQ(events[0].button, 1);
  EXPECT_TRUE(monitor.anyButtonPressed());
  EXPECT_TRUE(monitor.motionSelected());
  moveTo(640, 610);
  ASSERT_TRUE(waitUntil([&] {
    monitor.syncForTesting();
    return std::any_of(events.begin(), events.end(),
                       [](const InputEvent& e) { return e.type == InputEventType::motion && e.buttonHeld; });
  })) <<
      [&] {
        std::string t;
        for (auto& e : events) t += std::to_string(int(e.type)) + "/" + std::to_string(e.buttonHeld) + " ";
        return t;
      }();
  button(1, false);
  ASSERT_TRUE(waitUntil([&] {
    monitor.syncForTesting();
    return !events.empty() && events.back().type == InputEventType::buttonRelease;
  }));
  EXPECT_FALSE(monitor.anyButtonPressed());
  EXPECT_FALSE(monitor.motionSelected());
  // Without a held button motion is only seen while it is wanted.
  monitor.setMotionWanted(true);
  EXPECT_TRUE(monitor.motionSelected());
  monitor.setMotionWanted(false);
  EXPECT_FALSE(monitor.motionSelected());
  monitor.removeListener(*id);
}

TEST_F(InputMonitorX11Test, MarksTheApplicationsOwnKeysOnly) {
  X11InputMonitor monitor;
  keys->setKeyEventObserver([&](unsigned keycode, bool pressed) { monitor.noteOwnKeyEvent(keycode, pressed); });
  auto id = monitor.addListener([&](const InputEvent& e) { events.push_back(e); });
  ASSERT_TRUE(id.has_value());
  monitor.syncForTesting();
  events.clear();

  ASSERT_TRUE(keys->typeText(U"ab").has_value());
  ASSERT_TRUE(collectUntil(monitor, 4));
  tap(XK_b);  // the user's own b right after ours
  ASSERT_TRUE(collectUntil(monitor, 6));
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(events[i].ownEvent) << i;
  EXPECT_FALSE(events[4].ownEvent);
  EXPECT_FALSE(events[5].ownEvent);
  keys->setKeyEventObserver({});
}

TEST_F(InputMonitorX11Test, WorkspaceWatcherSeesActivationsAndFocusEventsFollowTheTarget) {
  auto target = startTarget({"--line", "hello"});
  ASSERT_TRUE(target->started());
  EwmhWorkspaceEvents workspace;
  ASSERT_TRUE(workspace.available());
  std::vector<WorkspaceChange> changes;
  workspace.addListener([&](WorkspaceChange c) { changes.push_back(c); });
  AtspiFocusEvents focusEvents;
  int focusChanges = 0;
  auto subscription = focusEvents.observe(target->pid(), [&] { ++focusChanges; });
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(focusEvents.observe(0, [] {}), nullptr);

  // Let the listener's registration reach the application, then move the focus inside it: back and
  // forth, as a move made before the application knew of the listener sends no event.
  int moves = 0;
  ASSERT_TRUE(waitUntil([&] {
    target->command(++moves % 2 ? "focus text" : "focus line");
    return focusChanges > 0;
  })) << "no focus event arrived";

  target->command("other");
  ASSERT_TRUE(waitUntil([&] {
    workspace.syncForTesting();
    return std::find(changes.begin(), changes.end(), WorkspaceChange::activeWindow) != changes.end();
  }));
}

}  // namespace
}  // namespace parly::platform
