// The menu bar on the private desktop, which has a window manager but no tray host: the rows live
// in the small "Parly" window, and closing that window through the window manager, as its title
// bar's close button does, quits the application.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/wait.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "tray_on_the_desktop.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

namespace parly::ui {
namespace {

using menu_testing::MenuFixture;

// Asks the window manager to close the window, as the close button of its title bar does.
bool closeThroughWindowManager(WId window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(window);
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // the user's own request
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

TEST(MenuBarWithoutATray, ClosingTheSmallWindowQuitsTheApplication) {
  PARLY_RUN_IN_DESKTOP();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  MenuFixture fakes;
  // The fakes' services, with their quit counting what the program's quit would do.
  TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, QSystemTrayIcon::isSystemTrayAvailable()));
  fakes.clock.runDue();
  auto* window = bar.statusItem().fallbackWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(closeThroughWindowManager(window->winId()));
  EXPECT_TRUE(parly_app_testing::waitUntil([&] { return fakes.quits == 1; }));
  EXPECT_EQ(fakes.quits, 1);
  bar.dispose(true, false);
}

}  // namespace
}  // namespace parly::ui
