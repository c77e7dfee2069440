// The active window on a real Wayland desktop (a headless sway): the compositor's toplevel list
// names it, with an id that stays the window's own, and the accessibility bus (the desktop
// session's) gives its process when the application is on it; a terminal without accessibility
// is the active window without a process.
#include <QProcess>
#include <gtest/gtest.h>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/wait.h"
#include "parly_app_testing/wayland_desktop.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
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
