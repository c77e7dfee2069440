// The Settings window on the private desktop, used as a person uses it: keys typed one at a time
// into a shortcut's name with the events run between them, a switch clicked far down the list, an
// action row dragged by the real pointer over three places, and the About tab's icon once the
// program's start-up has set the application icon.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <thread>

#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/app/desktop_services.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/settings/about_tab.h"
#include "parly_ui/settings/keymaps_tab.h"
#include "parly_ui/settings/settings_window.h"
#include "settings_on_the_desktop.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using namespace parly;
using namespace parly::ui;
using app::SettingsTab;
using parly_app_testing::waitUntil;

using parly_ui_test::SettingsOnTheDesktop;

// Custom entries enough to scroll the tab, the last one open.
std::vector<app::TranscriptionShortcutEntry> manyEntries(int count) {
  std::vector<app::TranscriptionShortcutEntry> entries{app::defaultReservedEntry()};
  for (int i = 0; i < count; ++i) {
    auto e = app::newCustomEntry();
    e.name = "Entry " + std::to_string(i);
    entries.push_back(e);
  }
  return entries;
}

QScrollArea* scrollAreaOf(KeymapsTab* tab) {
  return tab->findChild<QScrollArea*>();
}

TEST(KeymapsOnTheDesktop, ATypedNameIsStoredWholeAndTheViewKeepsItsScrollPosition) {
  PARLY_RUN_IN_DESKTOP();
  SettingsOnTheDesktop d;
  const auto entries = manyEntries(8);
  d.store().setTranscriptionShortcuts(entries);
  auto w = d.open(SettingsTab::hotkeys);
  auto* k = w->keymapsTab();
  const std::string id = entries.back().id;
  w->model().setExpanded(id, true);
  k->rebuild();
  d.settle();
  auto* area = scrollAreaOf(k);
  ASSERT_NE(area, nullptr);
  ASSERT_NE(k->nameField(id), nullptr);
  area->ensureWidgetVisible(k->nameField(id));
  d.settle();
  const int scrolled = area->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0) << "the list does not scroll";

  auto* name = k->nameField(id);
  QTest::mouseClick(name, Qt::LeftButton, {}, name->rect().center());
  d.settle();
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  d.settle();
  for (const char c : std::string("abcdef")) {
    QTest::keyClick(QApplication::focusWidget(), c);
    d.settle();
  }
  EXPECT_EQ(d.onDisk().transcriptionShortcuts.back().name, "abcdef");
  EXPECT_EQ(k->nameField(id), name) << "the field was rebuilt under the typing";
  EXPECT_EQ(name->text(), "abcdef");
  EXPECT_EQ(scrollAreaOf(k)->verticalScrollBar()->value(), scrolled);

  // A switch far down the list: stored, and the view stays where it is.
  auto* toggle = k->findChild<SwitchToggleView*>(QString::fromStdString("enabled:" + id));
  ASSERT_NE(toggle, nullptr);
  const bool before = d.onDisk().transcriptionShortcuts.back().enabled;
  QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->switchRect().center().toPoint());
  d.settle();
  EXPECT_NE(d.onDisk().transcriptionShortcuts.back().enabled, before);
  EXPECT_EQ(scrollAreaOf(k)->verticalScrollBar()->value(), scrolled);

  // A rebuild the tab asks for itself (an entry added or removed) keeps the position too.
  k->rebuild();
  d.settle();
  EXPECT_EQ(scrollAreaOf(k)->verticalScrollBar()->value(), scrolled);
}

// The real pointer through XTest, from a thread of its own: the drag runs its own event loop on
// the main thread until the button is released.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void moveTo(QPoint p) {
    XTestFakeMotionEvent(display_, -1, p.x(), p.y(), CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

TEST(KeymapsOnTheDesktop, ADragOverThreePlacesLandsThreePlacesOn) {
  PARLY_RUN_IN_DESKTOP();
  SettingsOnTheDesktop d;
  auto entries = manyEntries(1);
  auto& entry = entries.back();
  entry.stopActions.clear();
  for (const auto type : {app::TranscriptionActionType::copy, app::TranscriptionActionType::paste,
                          app::TranscriptionActionType::stash, app::TranscriptionActionType::unstash})
    entry.stopActions.push_back(app::TranscriptionAction::make(type));
  d.store().setTranscriptionShortcuts(entries);
  const std::string id = entry.id;
  const std::string dragged = entry.stopActions[0].id;
  auto w = d.open(SettingsTab::hotkeys);
  auto* k = w->keymapsTab();
  w->model().setExpanded(id, true);
  k->rebuild();
  d.settle();
  // Where the four places are on the screen; the rows move, the places do not.
  std::vector<QPoint> places;
  for (const auto& a : entry.stopActions) {
    auto* row = k->actionRow(a.id);
    ASSERT_NE(row, nullptr);
    scrollAreaOf(k)->ensureWidgetVisible(row);
  }
  d.settle();
  for (const auto& a : entry.stopActions) {
    auto* row = k->actionRow(a.id);
    // A point on the row's strip away from its controls.
    places.push_back(row->mapToGlobal(QPoint(row->width() / 2, row->height() / 2)));
  }
  const auto placeOfDragged = [&] {
    const auto stop = d.onDisk().transcriptionShortcuts.back().stopActions;
    for (std::size_t i = 0; i < stop.size(); ++i)
      if (stop[i].id == dragged) return static_cast<int>(i);
    return -1;
  };

  std::atomic<bool> done = false;
  std::atomic<int> reached = 0;
  std::thread hand([&] {
    Pointer pointer;
    if (!pointer.ok()) return void(done = true);
    pointer.moveTo(places[0]);
    pointer.button(true);
    // Past the drag distance, still on the first place: the drag starts.
    pointer.moveTo(places[0] + QPoint(0, 2));
    pointer.moveTo(places[0] + QPoint(0, 8));
    for (int place = 1; place <= 3; ++place) {
      pointer.moveTo(places[place] + QPoint(0, -2));
      pointer.moveTo(places[place]);
      // The next place only once the row has landed here, as a person watching the list would.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (placeOfDragged() != place && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (placeOfDragged() != place) break;
      reached = place;
    }
    pointer.button(false);
    done = true;
  });
  const bool finished = waitUntil([&] { return done.load(); });
  hand.join();
  ASSERT_TRUE(finished);
  d.settle();
  EXPECT_EQ(reached.load(), 3);
  EXPECT_EQ(placeOfDragged(), 3);
  EXPECT_FALSE(w->model().state().draggedActionID);
  // The rows on screen are in the stored order.
  const auto stop = d.onDisk().transcriptionShortcuts.back().stopActions;
  for (std::size_t i = 1; i < stop.size(); ++i)
    EXPECT_LT(k->actionRow(stop[i - 1].id)->y(), k->actionRow(stop[i].id)->y());
}

TEST(AboutOnTheDesktop, TheIconIsTheApplicationsOwn) {
  PARLY_RUN_IN_DESKTOP();
  SettingsOnTheDesktop d;
  // What the program's start-up does.
  installApplicationIcon();
  ASSERT_FALSE(QApplication::windowIcon().isNull());
  auto w = d.open(SettingsTab::about);
  auto* icon = w->aboutTab()->icon();
  EXPECT_TRUE(icon->hasIcon());
  // Drawn from the application icon, not the fallback symbol: the icon's pink tile fills the
  // left edge where the symbol leaves the background.
  const QImage drawn = icon->grab().toImage();
  const QColor edge = drawn.pixelColor(drawn.width() / 12, drawn.height() / 2);
  EXPECT_GT(edge.red(), 180) << edge.name().toStdString();
  EXPECT_LT(edge.green(), 140) << edge.name().toStdString();
}

}  // namespace
