// The active window on a real Wayland desktop (a headless sway): the compositor's toplevel list
// names it, with an id that stays the window's own, and the accessibility bus (the desktop
// session's) gives its process when the application is on it; a terminal without accessibility
// is the active window without a process. sway's layout tree tells where the focused window is,
// so a field's place becomes one on its output.
#include <QProcess>
#include <gtest/gtest.h>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/sway_ipc.h"
#include "parly_platform/desktop/linux/wayland_windows.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::platform {
namespace {

using parly_app_testing::TextTarget;
using parly_app_testing::WaylandDesktop;

TEST(WaylandWindowsWithoutDesktopTest, NoCompositorMeansNoActiveWindow) {
  // Nor an accessibility bus to ask instead: asked anyway, libatspi would end the process.
  parly_testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  WaylandWindows windows;
  EXPECT_FALSE(windows.available());
  EXPECT_FALSE(windows.activeWindow().has_value());
}

TEST(WaylandWindowsWithoutToplevelListTest, TheAccessibilityBusAloneNamesTheOneActiveFrame) {
  if (!parly_app_testing::DesktopSession::shared())
    GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
  // A compositor without the toplevel list, as GNOME's and KDE's: here none at all, and the
  // application's window on the desktop session's X server.
  parly_testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  WaylandWindows windows;
  ASSERT_FALSE(windows.available());
  TextTarget target({"--line", "x", "--focus", "line"});
  ASSERT_TRUE(target.started());
  std::optional<ActiveWindow> first;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    first = windows.activeWindow();
    return first && first->pid == target.pid();
  }));
  EXPECT_NE(first->id, 0u);
  EXPECT_EQ(windows.activeWindow()->id, first->id);
}

TEST(WaylandDesktopWindowsTest, TheActiveWindowFollowsTheFocusWithItsProcess) {
  if (!parly_app_testing::DesktopSession::shared())
    GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
  WaylandDesktop desktop;
  if (!desktop.running()) GTEST_SKIP() << desktop.skipReason();
  WaylandKeySynth seatKeyboard;  // the seat's keyboard, as a user's keyboard is there
  WaylandWindows windows;
  ASSERT_TRUE(windows.available());

  TextTarget target({"--line", "x"}, "wayland");
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(desktop.waitForFocus(target.pid()));
  std::optional<ActiveWindow> field;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    field = windows.activeWindow();
    return field && field->pid == target.pid();
  })) << (field ? field->wmClass : "no active window");
  EXPECT_NE(field->id, 0u);

  QProcess terminal;
  terminal.setStandardOutputFile(QProcess::nullDevice());
  terminal.setStandardErrorFile(QProcess::nullDevice());
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  terminal.setProcessEnvironment(env);
  terminal.start("foot", {"--app-id", "parly-test-foot", "sh", "-c", "exec cat > /dev/null"});
  ASSERT_TRUE(terminal.waitForStarted(10000));
  ASSERT_TRUE(desktop.waitForFocus(terminal.processId()));
  std::optional<ActiveWindow> shell;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    shell = windows.activeWindow();
    return shell && shell->wmClass == "parly-test-foot";
  }));
  EXPECT_NE(shell->id, field->id);
  EXPECT_FALSE(shell->pid.has_value());

  // Back to the field's window: the same id as before.
  ASSERT_TRUE(desktop.swaymsg({"[pid=" + std::to_string(target.pid()) + "]", "focus"}).has_value());
  ASSERT_TRUE(parly_app_testing::waitUntil([&] {
    const auto again = windows.activeWindow();
    return again && again->id == field->id && again->pid == target.pid();
  }));
  terminal.terminate();
  terminal.waitForFinished(10000);
}

// The focused window's corner from sway's GET_TREE reply: tiled, floating, on a second output,
// inside sway's border; nothing without a focused window or a tree.
TEST(SwayLayoutTreeTest, TheFocusedWindowsCornerOnItsOutput) {
  const auto tree = [](const std::string& outputRect, const std::string& windows) {
    return R"({"type":"root","rect":{"x":0,"y":0,"width":2560,"height":800},"nodes":[
      {"type":"output","name":"__i3","rect":{"x":0,"y":0,"width":1280,"height":800},"nodes":[]},
      {"type":"output","name":"HEADLESS-1","rect":)" +
           outputRect + R"(,"nodes":[{"type":"workspace","rect":{"x":0,"y":0,"width":1280,"height":800},"nodes":[)" +
           windows + "]}]}]}";
  };
  const std::string left = R"({"type":"con","pid":10,"focused":false,"rect":{"x":0,"y":0,"width":640,"height":800},
      "window_rect":{"x":0,"y":0,"width":640,"height":800}})";
  const std::string right = R"({"type":"con","pid":11,"focused":true,"rect":{"x":640,"y":0,"width":640,"height":800},
      "window_rect":{"x":2,"y":24,"width":636,"height":774}})";
  const std::string floating = R"({"type":"floating_con","app_id":"foot","focused":true,
      "rect":{"x":1500,"y":300,"width":400,"height":300},"window_rect":{"x":0,"y":0,"width":400,"height":300}})";
  const std::string onFirst = R"({"x":0,"y":0,"width":1280,"height":800})";
  struct Case {
    const char* name;
    std::string tree;
    std::optional<DesktopPoint> corner;
  } cases[] = {
      {"the right column inside its border", tree(onFirst, left + "," + right), DesktopPoint{642, 24}},
      {"on a second output", tree(R"({"x":1280,"y":0,"width":1280,"height":800})", left + "," + floating),
       DesktopPoint{220, 300}},
      {"no window has the focus", tree(onFirst, left), std::nullopt},
      {"a focused workspace is no window", R"({"type":"output","rect":{"x":0,"y":0},"nodes":[{"type":"workspace",
         "focused":true,"rect":{"x":0,"y":0}}]})",
       std::nullopt},
      {"not a tree", "i3-ipc{", std::nullopt},
      {"members of other types", R"({"type":"output","rect":{"x":0,"y":0},"nodes":[{"type":5,"focused":"yes",
         "pid":1,"rect":[]}]})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(swayFocusedWindowOrigin(c.tree), c.corner);
  }
  // No sway answering there: nothing, at once.
  EXPECT_FALSE(swayRequest("/nonexistent/sway-ipc.sock", 4, std::chrono::milliseconds(200)).has_value());
}

// Two windows side by side as sway tiles them: the right one's field is on the right
// half of the output, and the left one's at the left, as the user sees them.
TEST(WaylandDesktopWindowsTest, AFieldsPlaceIsOnItsOutputWhereSwayTellsTheWindowsPlace) {
  if (!parly_app_testing::DesktopSession::shared())
    GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
  WaylandDesktop desktop;
  if (!desktop.running()) GTEST_SKIP() << desktop.skipReason();
  WaylandKeySynth seatKeyboard;
  WaylandWindows windows;
  ASSERT_TRUE(windows.available());
  AtspiFocusedText focused(windows);
  TextTarget first({"--line", "left"}, "wayland");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(desktop.waitForFocus(first.pid()));
  TextTarget second({"--line", "right"}, "wayland", PARLY_GTK_TARGET);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(desktop.waitForFocus(second.pid()));
  // The output is 1280 wide: the second window is the right half. Where the field begins.
  const auto fieldX = [&](int pid) -> std::optional<double> {
    std::optional<double> x;
    parly_app_testing::waitUntil([&] {
      const auto active = windows.activeWindow();
      if (!active || active->pid != pid) return false;
      const auto element = focused.focusedElement();
      if (!element || !*element) return false;
      const auto field = (*element)->extents();
      if (field && field->height > 0) x = field->x;
      return x.has_value();
    });
    return x;
  };
  const auto corner = windows.activeWindowOrigin();
  ASSERT_TRUE(corner);
  EXPECT_NEAR(corner->x, 640, 2);
  const auto right = fieldX(second.pid());
  ASSERT_TRUE(right);
  EXPECT_GE(*right, 640);
  EXPECT_LT(*right, 1280);
  ASSERT_TRUE(desktop.swaymsg({"[pid=" + std::to_string(first.pid()) + "]", "focus"}).has_value());
  ASSERT_TRUE(desktop.waitForFocus(first.pid()));
  const auto left = fieldX(first.pid());
  ASSERT_TRUE(left);
  EXPECT_LT(*left, 640);
}

TEST(WaylandDesktopPermissionsTest, AWaylandSessionIsTrustedWhileTheAccessibilityBusRuns) {
  if (!parly_app_testing::DesktopSession::shared())
    GTEST_SKIP() << "no accessibility bus: " << parly_app_testing::DesktopSession::skipReason();
  WaylandDesktop desktop;
  if (!desktop.running()) GTEST_SKIP() << desktop.skipReason();
  EXPECT_TRUE(SystemPermissions().accessibilityTrust().trusted());
  parly_testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(SystemPermissions().accessibilityTrust().problem, AccessibilityProblem::noAccessibilityBus);
}

}  // namespace
}  // namespace parly::platform
