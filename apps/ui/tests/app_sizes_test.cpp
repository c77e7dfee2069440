// The windows on small screens: a laptop's 1366x768 at scale 1, and a screen of 2000x1000 pixels at
// scale 2 (1000x500 points, the scale set as a desktop's double size sets it: Xft.dpi 192), each a
// desktop of the test's own with openbox drawing the frames. Every
// window (each onboarding page, each Settings tab, What's New, the window shown without a tray, the
// notices, the tray menu) has its frame inside the screen's free area, and every control in it can
// be seen whole: inside the window, scrolled into view where its page scrolls, and not squeezed
// below the size its text needs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <iostream>
#include <sstream>

#include "onboarding_test_support.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/wait.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/onboarding/onboarding_window.h"
#include "parly_ui/settings/settings_window.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "tray_on_the_desktop.h"
#include "settings_on_the_desktop.h"

namespace parly::ui {
namespace {

using parly_app_testing::waitUntil;

using parly_app_testing::settle;

std::string text(const QRect& r) {
  std::ostringstream out;
  out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
  return out.str();
}

// What a person acts on or reads as a control: buttons, fields, sliders, combo boxes, anything the
// keyboard can reach (the scroll bars are the scroll area's own, shown only when needed).
bool isControl(QWidget* w) {
  if (qobject_cast<QScrollBar*>(w)) return false;
  if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QLineEdit*>(w) ||
      qobject_cast<QComboBox*>(w))
    return true;
  return (w->focusPolicy() & Qt::TabFocus) && !qobject_cast<QAbstractScrollArea*>(w) && w != w->window();
}

bool showsText(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    auto* tool = qobject_cast<QToolButton*>(w);
    return !b->text().isEmpty() && !(tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly);
  }
  return qobject_cast<QComboBox*>(w) != nullptr;
}

// A label or control's name for the failure message.
std::string nameOf(QWidget* w) {
  QString name = w->accessibleName();
  if (name.isEmpty()) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) name = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) name = l->text().left(40);
  }
  return (QString::fromLatin1(w->metaObject()->className()) + " \"" + name + "\"").toStdString();
}

// The part of the widget that shows, in the window's coordinates: its rectangle cut by each
// parent's up to the window.
QRect shownPart(QWidget* w, QWidget* window) {
  QRect shown(w->mapTo(window, QPoint(0, 0)), w->size());
  for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
    shown &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
  return shown & window->rect();
}

struct Fit {
  int windows = 0;
  int faults = 0;
};

// Checks one shown window: the frame inside the screen's free area, each control whole.
void expectFits(const std::string& what, QWidget* window, Fit& fit) {
  settle();
  // The frame is known once openbox has put its decoration round the window, and the window has
  // its size once the server has answered the last resize (a window sized from rows added after it
  // was shown).
  waitUntil(
      [&] {
        settle();
        const QSize least = window->minimumSizeHint();
        return window->frameGeometry() != window->geometry() &&
               (!least.isValid() || (window->width() >= least.width() && window->height() >= least.height()));
      },
      std::chrono::seconds(10));
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  const QRect frame = window->frameGeometry();
  ++fit.windows;
  const auto fault = [&](const std::string& message) {
    ++fit.faults;
    ADD_FAILURE() << what << ": " << message;
  };
  if (!area.contains(frame))
    fault("frame " + text(frame) + " runs off the screen's free area " + text(area) + " (window " +
          text(window->geometry()) + ")");
  if (window->width() < window->minimumSizeHint().width() || window->height() < window->minimumSizeHint().height())
    fault("window " + text(window->geometry()) + " smaller than its content's least size " +
          std::to_string(window->minimumSizeHint().width()) + "x" + std::to_string(window->minimumSizeHint().height()));
  int controls = 0;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (w->window() != window || !w->isVisible()) continue;
    const bool control = isControl(w);
    auto* label = qobject_cast<QLabel*>(w);
    if (!control && !(label && !label->text().trimmed().isEmpty())) continue;
    ++controls;
    // A page that scrolls brings the control into view, as the focus moving onto it does.
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(w, 0, 0);
    }
    settle();
    const QRect whole(w->mapTo(window, QPoint(0, 0)), w->size());
    const QRect shown = shownPart(w, window);
    if (shown != whole) fault(nameOf(w) + " " + text(whole) + " shows only " + text(shown));
    // A control's text needs its least size: under it the text is cut (an icon alone may sit in a
    // button smaller than the style's own least).
    const QSize least = w->minimumSizeHint();
    if (control && showsText(w) && least.isValid() && (w->width() < least.width() || w->height() < least.height()))
      fault(nameOf(w) + " squeezed to " + std::to_string(w->width()) + "x" + std::to_string(w->height()) +
            " under its least " + std::to_string(least.width()) + "x" + std::to_string(least.height()));
  }
  std::cout << "[figures] " << what << ": frame " << frame.width() << "x" << frame.height() << " on a free area of "
            << area.width() << "x" << area.height() << " (scale " << window->devicePixelRatioF() << "), " << controls
            << " controls and texts\n";
}

// Shows the window and checks it.
void showAndCheck(const std::string& what, QWidget* window, Fit& fit) {
  if (!window->isVisible()) window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << what;
  expectFits(what, window, fit);
}

void everyWindowFits(QSize points, qreal scale) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // The screen the test asked for, at the scale it asked for.
  ASSERT_EQ(screen->geometry().size(), points);
  ASSERT_EQ(screen->devicePixelRatio(), scale);
  Fit fit;

  // Each onboarding page, with the model missing on the model's page, in place on the others.
  for (const auto step : app::kAllOnboardingSteps) {
    testing::OnboardingParts parts;
    auto deps = parts.deps();
    parts.fakes.modelReady(step != app::OnboardingStep::modelDownload);
    OnboardingWindowController c(step, app::OnboardingFlow::firstRun(), std::move(deps), [] {});
    c.showWindow();
    for (int i = 0; i < 4; ++i) {
      parts.clock.runDue();
      settle();
    }
    showAndCheck("onboarding page " + std::to_string(app::rawValue(step)), c.window(), fit);
    c.window()->close();
    settle();
  }

  // Settings on each tab, with a custom entry open so the shortcuts page is at its longest.
  {
    parly_ui_test::SettingsOnTheDesktop f;
    auto entries = std::vector<app::TranscriptionShortcutEntry>{app::defaultReservedEntry(), app::newCustomEntry()};
    entries.back().name = "Notes";
    f.store().setTranscriptionShortcuts(entries);
    auto w = f.open(app::SettingsTab::general);
    w->model().setExpanded(entries.back().id, true);
    for (const auto tab : app::visibleSettingsTabs()) {
      w->selectTab(QString::fromStdString(std::string(app::rawValue(tab))));
      showAndCheck("Settings " + std::string(app::rawValue(tab)), w.get(), fit);
    }
  }

  // What's New with notes longer than the window.
  {
    std::string notes;
    for (int i = 1; i <= 40; ++i) notes += "Change number " + std::to_string(i) + ": fewer words lost at the start.\n";
    ChangelogWindowController changelog("1.2.0", notes, {});
    showAndCheck("What's New", changelog.window(), fit);
    changelog.window()->close();
    settle();
  }

  // The window shown where the desktop has no tray, and the tray menu where it has one.
  {
    menu_testing::MenuFixture fakes;
    TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, false));
    fakes.clock.runDue();
    auto* window = bar.statusItem().fallbackWindow();
    ASSERT_NE(window, nullptr);
    showAndCheck("window without a tray", window, fit);
    bar.dispose(true, false);
    settle();
  }
  {
    menu_testing::MenuFixture fakes;
    TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, true));
    fakes.clock.runDue();
    QMenu* menu = bar.statusItem().menu();
    // Opened from a tray in the screen's bottom right corner.
    menu->popup(screen->availableGeometry().bottomRight());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    settle();
    const QRect area = screen->availableGeometry();
    ++fit.windows;
    EXPECT_TRUE(area.contains(menu->geometry())) << "tray menu " << text(menu->geometry()) << " off " << text(area);
    std::cout << "[figures] tray menu: " << menu->width() << "x" << menu->height() << " on a free area of "
              << area.width() << "x" << area.height() << "\n";
    menu->hide();
    bar.dispose(true, false);
    settle();
  }

  // The notices, with the longest causes they quote.
  for (const auto& [what, notice] : std::vector<std::pair<std::string, app::DictationNotice>>{
           {"notice of a server that cannot start",
            app::serverStartFailureNotice(common::ErrorKind::model_unusable,
                                          "Parly stopped unexpectedly: No model found. Run 'parly-serve model "
                                          "download' first, or choose a model folder in the Parly window.")},
           {"notice of a missing microphone",
            app::dictationFailureNotice(common::ErrorKind::general, "requested input device not found", false)},
           {"notice of an edit inside the dictation", app::editedSpanNotice()}}) {
    QPointer<QMessageBox> box = showDictationNotice(notice);
    ASSERT_TRUE(box) << what;
    showAndCheck(what, box, fit);
    box->close();
    settle();
  }
  std::cout << "[figures] " << points.width() << "x" << points.height() << " points at scale " << scale << ": "
            << fit.windows << " windows, " << fit.faults << " faults\n";
}

TEST(AppSizes, EveryWindowFitsA1366x768ScreenAtScale1) {
  PARLY_RUN_ON_SCREEN("1366x768x24", 1);
  everyWindowFits(QSize(1366, 768), 1);
}

TEST(AppSizes, EveryWindowFitsA2000x1000ScreenAtScale2) {
  PARLY_RUN_ON_SCREEN("2000x1000x24", 2);
  everyWindowFits(QSize(1000, 500), 2);
}

}  // namespace
}  // namespace parly::ui
