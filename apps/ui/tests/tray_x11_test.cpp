// The status item in a real system tray: a private Xvfb with trayer as the tray host, and this test
// program run again inside it on the xcb platform (a process has one platform, and the others run
// offscreen). There the menu controller with its fakes drives a real tray icon: the icon is
// embedded in trayer, a click on it through XTest opens the menu, and the rows of the main page,
// the microphone page and a failed engine show their texts. Pictures of the screen are taken on
// the way and checked to be whole screens; with PARLY_TRAY_SCREENSHOTS set to a folder they are
// kept there for a person to look at.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <fstream>
#include <gtest/gtest.h>

#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/update_signing.h"
#include "parly_app_testing/xvfb.h"
#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/tray/mic_row_views.h"
#include "parly_ui/tray/tray_status_item.h"

// Last: Xlib's macros (Bool, Status, None) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parly::ui {
namespace {

using menu_testing::MenuFixture;
using parly_app_testing::spinUntil;

constexpr const char* kChildVariable = "PARLY_TRAY_X11_CHILD";

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Pictures of the screen, kept where the outer run asks (for a person to look at, and for its check).
void screenshot(const char* name) {
  const QString dir = qEnvironmentVariable("PARLY_TRAY_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  QTest::qWait(150);  // lets the tray host and the menu finish painting; nothing is checked on time
  QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/" + name + ".png");
}

template <typename T>
T* rowOf(TrayStatusItem& item) {
  for (auto* widget : item.rowWidgets()) {
    if (auto* row = qobject_cast<T*>(widget)) return row;
  }
  return nullptr;
}

// The tray icon's own X window: Qt's icon geometry is relative to the tray host's socket under
// trayer, so the position on the screen is asked of the X server.
QWidget* trayIconWindow() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible()) return widget;
  }
  return nullptr;
}

// Whether the X server shows the widget's window now.
bool xViewable(QWidget* widget) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWindowAttributes attributes{};
  const bool viewable =
      XGetWindowAttributes(display, static_cast<::Window>(widget->window()->winId()), &attributes) != 0 &&
      attributes.map_state == IsViewable;
  XCloseDisplay(display);
  return viewable;
}

// Clicks the middle of a widget through XTest, as a person's pointer would: the position on the
// screen comes from the X server, since under trayer Qt does not know where the tray put the icon.
bool xClick(QWidget* widget) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  QWidget* window = widget->window();
  const QPoint offset = widget->mapTo(window, widget->rect().center());
  int x = 0, y = 0;
  ::Window child = 0;
  XWindowAttributes attributes{};
  const bool found = XGetWindowAttributes(display, static_cast<::Window>(window->winId()), &attributes) != 0 &&
                     attributes.map_state == IsViewable &&
                     XTranslateCoordinates(display, static_cast<::Window>(window->winId()), DefaultRootWindow(display),
                                           offset.x(), offset.y(), &x, &y, &child) != 0;
  if (found) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }
  XCloseDisplay(display);
  return found;
}

// Without a window manager X's focus follows the pointer, so the menu growing or shrinking under
// it moves the focus off the application, which then closes its popups. A desktop's window
// manager keeps the focus on a window; here the tray icon's own window holds it.
void xFocus(QWidget* window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XSetInputFocus(display, static_cast<::Window>(window->winId()), RevertToParent, CurrentTime);
  XFlush(display);
  XCloseDisplay(display);
}

bool rowShowing(QWidget* row) {
  return row && row->isVisible() && row->window()->isVisible();
}

// The pictures the inner run takes, each of the whole Xvfb screen.
const char* const kTrayPictures[] = {"tray-main-page", "tray-microphone-page", "tray-failed"};

// Outside the X server: the X server, the tray host and this test again, alone, in this program
// on the xcb platform, keeping its pictures in PARLY_TRAY_SCREENSHOTS (else a temporary folder)
// and checking them afterwards. Inside: the rows in the real tray.
TEST(TrayInAnXServer, TheIconSitsInTrayerAndItsMenuShowsTheRows) {
  if (!qEnvironmentVariableIsSet(kChildVariable)) {
    parly_app_testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    pid_t trayer = parly_app_testing::spawnProgram(
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--SetDockType",
         "false", "--SetPartialStrut", "false", "--transparent", "false", "--tint", "0xdddddd"});
    ASSERT_GT(trayer, 0);
    parly_testing::TempDir scratch("parly-tray-pictures");
    const QString kept = qEnvironmentVariable("PARLY_TRAY_SCREENSHOTS");
    const QString pictures = kept.isEmpty() ? QString::fromStdString(scratch.path().string()) : kept;

    QProcess inner;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert(kChildVariable, "1");
    env.insert("PARLY_TRAY_SCREENSHOTS", pictures);
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=TrayInAnXServer.TheIconSitsInTrayerAndItsMenuShowsTheRows"});
    const bool finished = inner.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(inner.readAll());
    if (!finished) inner.kill();
    parly_app_testing::stopProgram(trayer);
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    // Each picture is the whole screen of the X server, and not one flat colour.
    for (const char* name : kTrayPictures) {
      const QImage picture(pictures + "/" + name + ".png");
      ASSERT_FALSE(picture.isNull()) << name;
      EXPECT_EQ(picture.size(), QSize(640, 480)) << name;
      const QRgb first = picture.pixel(0, 0);
      bool varied = false;
      for (int y = 0; y < picture.height() && !varied; y += 2) {
        for (int x = 0; x < picture.width() && !varied; x += 2) varied = picture.pixel(x, y) != first;
      }
      EXPECT_TRUE(varied) << name << " is blank";
    }
    return;
  }
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  // trayer takes the tray selection once it is up.
  ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));

  MenuFixture f(R"({"audio": {"input_device": "USB Mic"}})");
  f.inputListReply = MenuFixture::inputList({"Built-in Audio", "USB Mic"});
  TrayStatusItem item(true);
  auto controller = std::make_unique<app::MenuController>(item, f.services());
  f.clock.runDue();
  const auto log = f.home.stateHome() / "Parly" / "logs" / "parly-app.log";
  ASSERT_TRUE(spinUntil([&] {
    app::Logger::shared().flush();
    return readText(log).find("status item shown in the system tray") != std::string::npos;
  })) << readText(log);
  ASSERT_NE(item.trayIcon(), nullptr);
  EXPECT_TRUE(item.trayIcon()->isVisible());
  // Embedded: the tray host has taken the icon's window and given it a size.
  ASSERT_TRUE(spinUntil([&] { return trayIconWindow() != nullptr && item.trayIcon()->geometry().isValid(); }, 20000));
  EXPECT_GT(item.trayIcon()->geometry().width(), 0);

  f.send(app::SupervisorState::ready());
  EXPECT_EQ(item.toolTip(), "Parly is ready");

  ASSERT_TRUE(spinUntil([] { return xViewable(trayIconWindow()); }, 20000));
  xFocus(trayIconWindow());
  // A click on the icon in the tray opens the menu.
  // The tray host may still be placing the icon when it is first mapped, so a click that found
  // nothing there is made again.
  bool opened = false;
  for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
    xClick(trayIconWindow());
    opened = spinUntil([&] { return item.menu()->isVisible(); }, 1000);
  }
  ASSERT_TRUE(opened);
  f.clock.runDue();
  ASSERT_NE(item.header(), nullptr);
  ASSERT_TRUE(spinUntil([&] { return rowShowing(item.header()); }));
  EXPECT_EQ(item.header()->statusLabel()->text(), "Active");
  EXPECT_TRUE(item.header()->toggleState()->isOn());
  auto* mic = item.micRow();
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(rowShowing(mic));
  EXPECT_EQ(mic->titleLabel()->text(), "Microphone");
  EXPECT_EQ(mic->subtitleLabel()->text(), "USB Mic");
  auto* footer = rowOf<FooterView>(item);
  ASSERT_NE(footer, nullptr);
  EXPECT_TRUE(rowShowing(footer));
  EXPECT_EQ(footer->versionButton()->text(), "v1.0.0");
  EXPECT_GT(footer->height(), 0);
  screenshot("tray-main-page");

  // The microphone page, in the same open menu.
  ASSERT_TRUE(xClick(mic));
  ASSERT_TRUE(spinUntil([&] {
    f.clock.runDue();
    return item.deviceRows().size() == 3;
  }));
  EXPECT_TRUE(item.menu()->isVisible());
  const auto devices = item.deviceRows();
  EXPECT_EQ(devices[0]->nameLabel()->text(), "System default");
  EXPECT_EQ(devices[1]->nameLabel()->text(), "Built-in Audio");
  EXPECT_EQ(devices[2]->nameLabel()->text(), "USB Mic");
  EXPECT_TRUE(devices[2]->isChecked());
  ASSERT_TRUE(spinUntil([&] { return rowShowing(devices[1]); }));
  screenshot("tray-microphone-page");
  ASSERT_TRUE(xClick(devices[1]));
  ASSERT_TRUE(spinUntil([&] { return f.store.load().audioInputDevice == "Built-in Audio"; }));
  EXPECT_TRUE(devices[1]->isChecked());

  // Back to the main page, then a failed engine with its retry row.
  auto* back = rowOf<BackRowView>(item);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(xClick(back));
  ASSERT_TRUE(spinUntil([&] {
    f.clock.runDue();
    return item.micRow() != nullptr;
  }));
  f.send(app::SupervisorState::failed("model folder missing"));
  auto* retry = rowOf<RetryRowView>(item);
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(spinUntil([&] { return rowShowing(retry); }));
  EXPECT_EQ(retry->subtitleLabel()->text(), "model folder missing");
  EXPECT_EQ(item.header()->statusLabel()->text(), "Stopped");
  EXPECT_EQ(item.toolTip(), "Parly failed: model folder missing");
  screenshot("tray-failed");

  item.closeMenu();
  EXPECT_FALSE(item.menu()->isVisible());
  controller.reset();
  EXPECT_EQ(item.trayIcon(), nullptr);
}

}  // namespace
}  // namespace parly::ui
