// The tray menu's widgets under the offscreen platform, driven by the real menu controller with
// its fakes on the manual clock: the rows of both pages, the switch, the pulsing icon, the
// microphone rows, the window shown without a tray, and the Settings window reused.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidgetAction>
#include <gtest/gtest.h>

#include "parly_app_testing/menu_fakes.h"
#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/menu/menubar_icons.h"
#include "parly_ui/menu/mic_health_warning_row_view.h"
#include "parly_ui/settings/settings_window.h"
#include "parly_ui/tray/mic_row_views.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "parly_ui/tray/tray_status_item.h"

namespace parly::ui {
namespace {

using menu_testing::MenuFixture;

// Runs the real menu controller between fake services and the real widgets. A state sent through
// the fixture goes to the controller, which updates the TrayStatusItem, and the tests read its
// rows, menu actions, icon and tooltip. Clicks travel the other way and end in the counters and
// stores of the fakes. Work that the controller puts off runs only when the test moves the manual
// clock. Changing the page replaces the rows, so a row pointer has to be fetched again afterwards.
void click(QWidget* widget) {
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

// Finds the first row that is a T or derives from it. A null result is itself a check, used to
// prove that a row is absent. The item keeps ownership of the row.
template <typename T>
T* rowOf(TrayStatusItem& item) {
  for (auto* widget : item.rowWidgets()) {
    if (auto* row = qobject_cast<T*>(widget)) return row;
  }
  return nullptr;
}

// A controller with the fakes, drawing into a real tray status item.
struct TrayFixture : MenuFixture {
  explicit TrayFixture(bool trayAvailable, const std::string& settings = "{}")
      : MenuFixture(settings), item(trayAvailable) {}
  // The controller is a member of the base and would outlive the item, which is destroyed before
  // the base. Dropping it here lets it finish while the item it draws into still exists.
  ~TrayFixture() { controller.reset(); }
  // Building the controller is not enough: runDue carries out what it has queued, and only then
  // can the rows be looked up.
  app::MenuController& start() {
    controller = std::make_unique<app::MenuController>(item, services());
    clock.runDue();
    return *controller;
  }
  TrayStatusItem item;
};

// Separators are included with their text, so a section heading shows up by name and a plain line
// as an empty string.
QStringList actionTexts(QMenu* menu) {
  QStringList out;
  for (auto* action : menu->actions()) out << action->text();
  return out;
}

TEST(TrayMenu, TheMenuHoldsTheRowWidgetsAndPlainCommandsForDBusTrays) {
  TrayFixture f(true);
  f.start();
  f.send(app::SupervisorState::ready());
  QMenu* menu = f.item.menu();
  // The order matters below, where actions are picked by index: 0 the switch, 1 the heading, 2 the
  // microphone, 3 the line, 4 the version, 5 Settings and 6 Quit.
  EXPECT_EQ(actionTexts(menu), (QStringList{"Parly: Active", "Input", "Microphone: System default", "", "v1.0.0",
                                            "Settings…", "Quit Parly"}));
  for (auto* action : menu->actions()) {
    // Each entry carries a row widget and also a text of its own, which is what a tray that draws
    // the menu itself can show.
    ASSERT_NE(qobject_cast<QWidgetAction*>(action), nullptr);
    EXPECT_TRUE(action->isEnabled());
  }
  EXPECT_TRUE(menu->actions()[0]->isChecked());
  // The heading and the line are sections, no entries: the arrow keys pass them, and screen readers
  // and D-Bus trays show them as separators.
  for (int i = 0; i < menu->actions().size(); ++i)
    EXPECT_EQ(menu->actions()[i]->isSeparator(), i == 1 || i == 3) << menu->actions()[i]->text().toStdString();
  ASSERT_NE(f.item.header(), nullptr);
  EXPECT_EQ(f.item.header()->statusLabel()->text(), "Active");
  EXPECT_TRUE(f.item.header()->toggleState()->isOn());
  EXPECT_EQ(f.item.toolTip(), "Parly is ready");

  // The plain items run the same commands.
  menu->actions()[6]->trigger();
  EXPECT_EQ(f.quits, 1);
  menu->actions()[5]->trigger();
  EXPECT_EQ(f.settingsShown, 1);
  menu->actions()[0]->trigger();  // the switch, off
  // The action was checked, so triggering it turns serving off; the row's label, the action's text
  // and its check mark all have to follow.
  EXPECT_FALSE(f.controller->serveEnabled());
  EXPECT_EQ(f.item.header()->statusLabel()->text(), "Idle");
  EXPECT_EQ(menu->actions()[0]->text(), "Parly: Idle");
  EXPECT_FALSE(menu->actions()[0]->isChecked());
}

TEST(TrayMenu, TheSwitchCallsBackOnlyWhenFlippedByThePointer) {
  TrayFixture f(true);
  f.start();
  auto* header = f.item.header();
  ASSERT_NE(header, nullptr);
  auto* toggle = header->switchHost()->rootView();
  header->show();  // laid out for the click
  // No layout has run for the switch, and switchRect depends on its size, so the size is set
  // before the click is aimed.
  toggle->resize(toggle->sizeHint());
  // Earlier stops are taken as the base, so only the one caused by the click is counted.
  const int stops = f.supervisor.count("stop");
  QTest::mouseClick(toggle, Qt::LeftButton, Qt::NoModifier, toggle->switchRect().center().toPoint());
  EXPECT_FALSE(f.controller->serveEnabled());
  EXPECT_EQ(f.supervisor.count("stop"), stops + 1);
  // Assignments from the controller (apply, rebuild, the switch itself) never call back.
  f.send(app::SupervisorState::ready());
  f.controller->rebuildMenu();
  f.controller->setServeEnabled(true);
  EXPECT_EQ(f.supervisor.count("stop"), stops + 1);
  // One start belongs to the controller's beginning and one to setServeEnabled(true) just above; a
  // switch that called back on assignment would add to it.
  EXPECT_EQ(f.supervisor.count("start"), 2);
  // The header is fetched again because rebuildMenu may have replaced the row that the earlier
  // pointer names.
  EXPECT_TRUE(f.item.header()->toggleState()->isOn());
}

TEST(TrayMenu, LoadingPulsesTheIconAndAFailureShowsTheRetryRow) {
  TrayFixture f(true);
  f.start();
  f.send(app::SupervisorState::loading());
  EXPECT_EQ(f.item.header()->statusLabel()->text(), "Starting\u2026");
  // The undimmed drawing, kept as the measure for the faded one.
  const auto full = MenubarIcons::panelImage(app::MenubarIconState::loading, false);
  ASSERT_TRUE(full);
  f.clock.advance(std::chrono::milliseconds(100));  // first tick: alpha 0.775
  EXPECT_NEAR(f.item.iconAlpha(), 0.775, 1e-9);
  EXPECT_EQ(f.item.image().size(), full->size());
  // The faded image is the same drawing at a lower opacity.
  int fullAlpha = 0, fadedAlpha = 0;
  // Adds up the alpha of both images over the same pixels; this relies on the equal sizes checked
  // above.
  for (int y = 0; y < full->height(); ++y) {
    for (int x = 0; x < full->width(); ++x) {
      fullAlpha += qAlpha(full->pixel(x, y));
      fadedAlpha += qAlpha(f.item.image().pixel(x, y));
    }
  }
  // Also keeps the division below from having a zero under it.
  EXPECT_GT(fullAlpha, 0);
  // Alpha is stored in whole steps, so the ratio is not exact: 255 * 0.775 = 197.6 has to become
  // 197 or 198. The tolerance of 0.02 takes up such rounding.
  EXPECT_NEAR(static_cast<double>(fadedAlpha) / fullAlpha, 0.775, 0.02);

  f.send(app::SupervisorState::failed("model folder missing"));
  // A failure ends the pulse at full opacity, whatever point the fade had reached.
  EXPECT_EQ(f.item.iconAlpha(), 1.0);
  EXPECT_EQ(f.item.image(), *MenubarIcons::panelImage(app::MenubarIconState::failed, false));
  EXPECT_EQ(f.item.toolTip(), "Parly failed: model folder missing");
  auto* retry = rowOf<RetryRowView>(f.item);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->subtitleLabel()->text(), "model folder missing");
  click(retry);
  EXPECT_EQ(f.supervisor.count("restart"), 1);
}

TEST(TrayMenu, TheMicrophonePageListsDevicesAndChoosesOne) {
  // The spaces around the stored name are deliberate: the row shows it trimmed, and it still
  // matches the device in the list.
  TrayFixture f(true, R"({"audio": {"input_device": " USB Mic "}})");
  f.inputListReply = MenuFixture::inputList({"Built-in", "USB Mic"});
  f.start();
  f.send(app::SupervisorState::ready());
  auto* mic = f.item.micRow();
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->subtitleLabel()->text(), "USB Mic");
  EXPECT_TRUE(mic->isActive());
  EXPECT_EQ(mic->imageView()->symbolName(), "mic.fill");

  click(mic);
  // The click only asks for the other page; the rows are exchanged when the clock runs.
  f.clock.runDue();
  // Rows given up with deleteLater go away only when their events are delivered, and no event loop
  // runs here. From this point the mic pointer must not be used.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(f.item.micRow(), nullptr);
  ASSERT_NE(rowOf<BackRowView>(f.item), nullptr);
  ASSERT_NE(rowOf<MicInfoView>(f.item), nullptr);
  EXPECT_EQ(rowOf<MicInfoView>(f.item)->label()->text(), "Select the input device for transcription.");
  const auto devices = f.item.deviceRows();
  // The two listed inputs and, ahead of them, the system default, so USB Mic is at index 2.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->deviceName(), "System default");
  EXPECT_FALSE(devices[0]->isChecked());
  EXPECT_TRUE(devices[2]->isChecked());

  click(devices[0]);
  // The store gets the word default, not the name shown in the row.
  EXPECT_EQ(f.store.load().audioInputDevice, "default");
  // The old pointers are still good because a choice only moves the check mark and leaves the rows
  // in place.
  EXPECT_TRUE(devices[0]->isChecked());
  EXPECT_FALSE(devices[2]->isChecked());
  EXPECT_EQ(f.item.deviceRows().size(), 3u);  // not rebuilt

  click(rowOf<BackRowView>(f.item));
  f.clock.runDue();
  // Going back builds the main page again, with a new microphone row that shows the choice just
  // made.
  ASSERT_NE(f.item.micRow(), nullptr);
  EXPECT_EQ(f.item.micRow()->subtitleLabel()->text(), "System default");
}

TEST(TrayMenu, AMicrophoneWarningShowsItsRowAndTheWarningIcon) {
  TrayFixture f(true);
  f.start();
  f.send(app::SupervisorState::ready());
  app::MicHealthStatus silent;
  silent.state = app::MicHealthState::silent;
  f.micHealth.apply(silent);
  // The second argument asks for the update badge, which is not due here; the update test below
  // passes true.
  EXPECT_EQ(f.item.image(), *MenubarIcons::panelImage(app::MenubarIconState::micWarning, false));
  auto* warning = rowOf<MicHealthWarningRowView>(f.item);
  ASSERT_NE(warning, nullptr);
  click(warning);
  // A click on the warning leads to the system's sound settings, counted by the fake.
  EXPECT_EQ(f.soundSettingsOpened, 1);
}

TEST(TrayMenu, WithoutATrayTheSameRowsLiveInTheParlyWindow) {
  TrayFixture f(false);
  f.start();
  auto* window = f.item.fallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(f.item.trayIcon(), nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Parly");
  ASSERT_NE(f.item.header(), nullptr);
  ASSERT_NE(f.item.micRow(), nullptr);
  auto* footer = rowOf<FooterView>(f.item);
  ASSERT_NE(footer, nullptr);
  EXPECT_EQ(footer->versionButton()->text(), "v1.0.0");
  // The rows live in the window alone, so the menu must not hold a second set of commands.
  EXPECT_TRUE(f.item.menu()->actions().isEmpty());

  // With no quit given, closing only minimises: Settings and Quit stay reachable.
  window->close();
  // Closing is turned down, which is why the footer's buttons can still be clicked below.
  EXPECT_TRUE(window->isVisible());
  footer->settingsButton()->click();
  footer->quitButton()->click();
  EXPECT_EQ(f.settingsShown, 1);
  EXPECT_EQ(f.quits, 1);

  f.controller->dispose(true, true);
  // Dispose takes the window away, so neither it nor the footer inside it may be used from here
  // on.
  EXPECT_EQ(f.item.fallbackWindow(), nullptr);
}

// A row that comes or goes (a microphone warning after a dictation) must not take the window down
// and up again: mapped anew, the window manager gives it the keyboard focus, and the keys the user
// types next go to Parly instead of the editor.
TEST(TrayMenu, TheParlyWindowStaysMappedWhileItsRowsChange) {
  TrayFixture f(false);
  f.start();
  f.send(app::SupervisorState::ready());
  auto* window = f.item.fallbackWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window->windowHandle(), nullptr);
  int hidden = 0;
  QObject::connect(window->windowHandle(), &QWindow::visibleChanged, [&](bool visible) {
    if (!visible) ++hidden;
  });
  // The height is taken before the warning comes: the window has to grow for the row and return to
  // exactly this value.
  const int before = window->height();
  app::MicHealthStatus clipping;
  clipping.state = app::MicHealthState::clipping;
  f.micHealth.apply(clipping);
  ASSERT_NE(rowOf<MicHealthWarningRowView>(f.item), nullptr);
  EXPECT_GT(window->height(), before);
  app::MicHealthStatus good;
  good.state = app::MicHealthState::good;
  f.micHealth.apply(good);
  EXPECT_EQ(rowOf<MicHealthWarningRowView>(f.item), nullptr);
  EXPECT_EQ(window->height(), before);
  // Counts every hide on the way. Looking only at the final visibility would miss a window that
  // was taken down and shown again.
  EXPECT_EQ(hidden, 0);
  EXPECT_TRUE(window->windowHandle()->isVisible());
}

// Where no badge can be seen (a Wayland compositor without the overlay), the main page says so
// under the microphone, in the tray's menu and in the window shown without a tray.
TEST(TrayMenu, ADesktopWithoutABadgeSaysSoUnderTheMicrophone) {
  for (const bool trayAvailable : {true, false}) {
    TrayFixture f(trayAvailable);
    // Does by hand what start() does, because the note has to be in the services before the
    // controller is built with them.
    auto services = f.services();
    services.desktopNote = "This desktop shows no microphone badge.";
    f.controller = std::make_unique<app::MenuController>(f.item, std::move(services));
    f.clock.runDue();
    f.send(app::SupervisorState::ready());
    auto* note = rowOf<MicInfoView>(f.item);
    ASSERT_NE(note, nullptr) << "tray " << trayAvailable;
    EXPECT_EQ(note->label()->text(), "This desktop shows no microphone badge.");
    // Only the tray's menu has actions to look at; without a tray the menu is empty and the row
    // checked above is the proof.
    if (trayAvailable) {
      EXPECT_TRUE(actionTexts(f.item.menu()).contains("This desktop shows no microphone badge."));
    }
  }
}

TEST(TrayMenu, AnUpdateBadgesTheIconAndTheFooter) {
  TrayFixture f(true);
  f.start();
  f.send(app::SupervisorState::ready());
  // The controller's update check is waiting for its answer; calling the stored callback delivers
  // one that reports an update.
  f.updater->pending.front()(menu_testing::updateStatus(true));
  EXPECT_EQ(f.item.image(), *MenubarIcons::panelImage(app::MenubarIconState::ready, true));
  auto* footer = rowOf<FooterView>(f.item);
  ASSERT_NE(footer, nullptr);
  EXPECT_TRUE(footer->versionButton()->trailingSymbol().has_value());
  EXPECT_EQ(f.item.menu()->actions()[4]->text(), "v1.0.0 (update available)");
  footer->versionButton()->click();
  f.clock.runDue();
  // With an update pending, the version button leads to an alert, which comes up only after the
  // clock has run.
  EXPECT_EQ(f.alerts, 1);
}

TEST(MicRows, IconSubtitleAndCheckMark) {
  // A row made without a controller starts in a complete state: switched off and naming the system
  // default.
  MicRowView row;
  EXPECT_EQ(row.titleLabel()->text(), "Microphone");
  EXPECT_EQ(row.subtitleLabel()->text(), "System default");
  EXPECT_EQ(row.imageView()->symbolName(), "mic.slash.fill");
  EXPECT_TRUE(row.imageView()->hasImage());
  EXPECT_EQ(row.imageView()->accessibleName(), "Microphone off");
  EXPECT_EQ(row.chevron()->symbolName(), "chevron.right");
  row.setActive(true);
  EXPECT_EQ(row.imageView()->symbolName(), "mic.fill");
  EXPECT_EQ(row.imageView()->tint(), row.palette().color(QPalette::Highlight));
  EXPECT_EQ(row.iconContainer()->backgroundColor(), QColor(Qt::white));

  // A long device name stays on one line with an ellipsis; the icon keeps its 28 pixels.
  row.subtitleLabel()->setText(QString(200, QChar('M')));
  row.resize(row.sizeHint());
  row.show();
  // Lets the layout hand out the widths first; the text is elided to the width its label really
  // gets.
  QApplication::processEvents();
  EXPECT_EQ(row.width(), kMenuRowWidth);
  // The long name must not squeeze the icon: the label gives way, not the circle.
  EXPECT_EQ(row.iconContainer()->width(), 28);
  EXPECT_TRUE(row.subtitleLabel()->displayedText().endsWith(QChar(0x2026)));

  int clicks = 0;
  row.onClick = [&] { ++clicks; };
  click(&row);
  EXPECT_EQ(clicks, 1);

  MicDeviceRowView device("USB Mic", false);
  EXPECT_EQ(device.deviceName(), "USB Mic");
  EXPECT_FALSE(device.isChecked());
  EXPECT_EQ(device.check()->symbolName(), "checkmark");
  device.setChecked(true);
  EXPECT_TRUE(device.isChecked());
  device.show();
  click(&device);  // no callback: nothing

  MicInfoView info("Select the input device for transcription.");
  EXPECT_EQ(info.sizeHint().width(), kMenuRowWidth);
  EXPECT_LE(info.label()->maximumWidth(), 219);
}

TEST(TrayMenuBar, OpeningSettingsTwiceShowsTheSameWindow) {
  MenuFixture fakes;
  TrayMenuBar::Options options;
  options.trayAvailable = false;
  options.scheduler = &fakes.clock;
  // Swaps the bar's own services for the fakes but keeps its showSettings, which is the part under
  // test. It has to be copied out first, because the assignment overwrites it.
  options.adjustServices = [&](app::MenuControllerServices& services) {
    auto showSettings = services.showSettings;
    services = fakes.services();
    services.showSettings = showSettings;
  };
  TrayMenuBar bar(std::move(options));
  fakes.clock.runDue();
  // The settings window is made on first demand, not together with the bar.
  EXPECT_EQ(bar.settingsWindow(), nullptr);
  auto* footer = rowOf<FooterView>(bar.statusItem());
  ASSERT_NE(footer, nullptr);
  footer->settingsButton()->click();
  fakes.clock.runDue();
  auto* first = bar.settingsWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  // Hidden rather than destroyed, so the second click has a window to bring back; the same address
  // below shows that no new one was made.
  first->hide();
  footer->settingsButton()->click();
  fakes.clock.runDue();
  EXPECT_EQ(bar.settingsWindow(), first);
  EXPECT_TRUE(first->isVisible());
  bar.dispose(true, false);
  bar.dispose(true, false);
  // The second dispose has no further effect: the supervisor is stopped once.
  EXPECT_EQ(fakes.supervisor.count("stop"), 1);
}

}  // namespace
}  // namespace parly::ui
