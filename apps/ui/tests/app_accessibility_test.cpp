// The windows as a screen reader meets them on the private desktop: the accessibility tree read
// over the bus by the probe program, and the Tab chain walked with real key events. Every object a
// person can act on has a role that says what it is, a name, and is reached by Tab in reading
// order; the switches are check boxes that the bus's toggle action flips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <iostream>
#include <set>

#include "onboarding_test_support.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/atspi_probe.h"
#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/onboarding/onboarding_window.h"
#include "parly_ui/settings/general_tab.h"
#include "parly_ui/settings/settings_window.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "tray_on_the_desktop.h"
#include "settings_on_the_desktop.h"

namespace parly::ui {
namespace {

namespace fs = std::filesystem;
using app::SettingsTab;
using parly_app_testing::AccessibleObject;
using parly_app_testing::AtspiProbe;
using parly_app_testing::waitUntil;

using parly_app_testing::settle;

// What a window shows a screen reader: each interactive object that lacks a role of its own or a
// name, in words; empty when all is well.
std::vector<std::string> faultsOf(const std::vector<AccessibleObject>& objects, int& interactive) {
  std::vector<std::string> faults;
  interactive = 0;
  for (const auto& o : objects) {
    if (!o.interactive()) continue;
    ++interactive;
    if (o.role == "filler" || o.role == "unknown") faults.push_back("no role: " + o.describe());
    // A control inside a window that reads as a window (a button made before it had a parent).
    if (o.role == "frame" && o.path.contains('/')) faults.push_back("a window's role: " + o.describe());
    if (o.name.trimmed().isEmpty()) faults.push_back("no name: " + o.describe());
  }
  return faults;
}

// The objects a person can act on and Tab should reach: interactive, enabled and showing.
std::set<QString> tabStops(const std::vector<AccessibleObject>& objects) {
  std::set<QString> out;
  for (const auto& o : objects) {
    if (o.interactive() && o.has("enabled") && !o.has("read-only") && o.role != "scroll bar" &&
        !o.role.contains("menu item"))
      out.insert(o.path);
  }
  return out;
}

// Tabs round the window from its first control, as far as the chain goes before it comes back:
// the bus path of each object focused on the way, and the widgets in order.
struct TabWalk {
  std::vector<QString> paths;
  std::vector<QWidget*> widgets;
  // In the window when focused (a scrolled page moves its controls; the window manager may still
  // be moving the window itself meanwhile).
  std::vector<QRect> places;
};
// Waits until the window is laid out for good (with every core busy its rows may still be placed,
// and its tree's paths change, after it is shown): the same controls at the same places over three
// rounds of the event loop.
void waitForLayout(QWidget* window) {
  const auto layoutNow = [&] {
    std::vector<std::pair<QWidget*, QRect>> now;
    for (auto* w : window->findChildren<QWidget*>())
      if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus))
        now.emplace_back(w, QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
    return now;
  };
  auto last = layoutNow();
  int same = 0;
  waitUntil(
      [&] {
        settle();
        auto now = layoutNow();
        same = now == last ? same + 1 : 0;
        last = std::move(now);
        return same >= 3;
      },
      std::chrono::seconds(10));
}

TabWalk walkTabs(QWidget* window, AtspiProbe& probe, int limit) {
  TabWalk walk;
  window->activateWindow();
  waitUntil([&] { return QApplication::activeWindow() == window; }, std::chrono::seconds(10));
  waitForLayout(window);
  // Where the focus was before the first Tab: the bus's first answer must differ from it too, and
  // be a control, or a window that held the focus itself (a notice) reads as its first control.
  const QString before = probe.focused().path;
  for (int i = 0; i < limit; ++i) {
    QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(from, Qt::Key_Tab);
    settle();
    QWidget* now = QApplication::focusWidget();
    if (!now || (!walk.widgets.empty() && now == walk.widgets.front())) break;
    walk.widgets.push_back(now);
    walk.places.emplace_back(now->mapTo(now->window(), QPoint(0, 0)), now->size());
    // The bus hears of the focus after the event loop has run: wait for its answer to change (with
    // every core busy the registry may take seconds to pass it on).
    AccessibleObject focused;
    waitUntil(
        [&] {
          focused = probe.focused();
          return focused.interactive() && focused.path != (walk.paths.empty() ? before : walk.paths.back());
        },
        std::chrono::seconds(20));
    walk.paths.push_back(focused.path);
  }
  return walk;
}

// Reading order: no control is reached after one that lies wholly below it, counting round the
// chain from the control nearest the window's top left.
std::vector<std::string> outOfOrder(TabWalk walk) {
  if (walk.widgets.empty()) return {};
  std::size_t first = 0;
  for (std::size_t i = 1; i < walk.places.size(); ++i) {
    const auto& p = walk.places[i];
    const auto& f = walk.places[first];
    if (p.bottom() < f.top() || (p.top() <= f.bottom() && p.left() < f.left())) first = i;
  }
  std::rotate(walk.widgets.begin(), walk.widgets.begin() + long(first), walk.widgets.end());
  std::rotate(walk.places.begin(), walk.places.begin() + long(first), walk.places.end());
  const auto& widgets = walk.widgets;
  std::vector<std::string> faults;
  for (std::size_t i = 1; i < widgets.size(); ++i) {
    const QRect& a = walk.places[i - 1];
    const QRect& b = walk.places[i];
    if (b.bottom() < a.top())
      faults.push_back((widgets[i]->metaObject()->className() + QStringLiteral(" \"") + widgets[i]->accessibleName() +
                        "\" after " + widgets[i - 1]->metaObject()->className())
                           .toStdString());
  }
  return faults;
}

// Checks one window's tree and Tab chain, and prints the figures.
void expectReadableAndReachable(const std::string& what, QWidget* window, AtspiProbe& probe) {
  settle();
  // The tree's paths are the ones the Tab walk must reach: read once the layout stands.
  waitForLayout(window);
  std::vector<AccessibleObject> tree;
  waitUntil([&] { return !(tree = probe.tree()).empty(); }, std::chrono::seconds(20));
  int interactive = 0;
  const auto faults = faultsOf(tree, interactive);
  for (const auto& f : faults) ADD_FAILURE() << what << ": " << f;
  const auto walk = walkTabs(window, probe, static_cast<int>(tabStops(tree).size()) + 20);
  // The stops as the tree lists them once the walk is done, in the paths the walk heard (a row
  // placed late moves the paths of the controls after it).
  std::vector<AccessibleObject> after;
  waitUntil([&] { return !(after = probe.tree()).empty(); }, std::chrono::seconds(20));
  if (after.empty()) after = tree;
  const auto stops = tabStops(after);
  const std::set<QString> reached(walk.paths.begin(), walk.paths.end());
  int missed = 0;
  for (const auto& o : after) {
    if (!stops.count(o.path) || reached.count(o.path)) continue;
    ++missed;
    ADD_FAILURE() << what << ": Tab never reaches " << o.describe();
  }
  for (const auto& f : outOfOrder(walk)) ADD_FAILURE() << what << ": out of reading order: " << f;
  std::cout << "[figures] " << what << ": " << interactive << " interactive objects, " << faults.size()
            << " without a role or name, " << (stops.size() - static_cast<std::size_t>(missed)) << " of "
            << stops.size() << " reached by Tab\n";
}

using SettingsFixture = parly_ui_test::SettingsOnTheDesktop;

TEST(AppAccessibilitySettings, EveryTabsControlsAreNamedAndReachedByTab) {
  PARLY_RUN_IN_DESKTOP();
  SettingsFixture f;
  // A custom entry, open, so its name field, switches and action rows are on the page too.
  auto entries = std::vector<app::TranscriptionShortcutEntry>{app::defaultReservedEntry(), app::newCustomEntry()};
  entries.back().name = "Notes";
  f.store().setTranscriptionShortcuts(entries);
  auto w = f.open(SettingsTab::general);
  w->model().setExpanded(entries.back().id, true);
  AtspiProbe probe;
  for (const auto tab : app::visibleSettingsTabs()) {
    w->selectTab(QString::fromStdString(std::string(app::rawValue(tab))));
    w->activateFocusSink();
    expectReadableAndReachable("Settings " + std::string(app::rawValue(tab)), w.get(), probe);
  }
  // The window is a frame or a dialog, never a bare filler.
  const auto tree = probe.tree();
  ASSERT_FALSE(tree.empty());
  EXPECT_TRUE(tree.front().role == "frame" || tree.front().role == "dialog") << tree.front().describe();
  EXPECT_EQ(tree.front().name, "Parly Settings");
}

TEST(AppAccessibilitySettings, ASwitchIsACheckBoxThatTheBussToggleActionFlips) {
  PARLY_RUN_IN_DESKTOP();
  SettingsFixture f;
  auto w = f.open(SettingsTab::general);
  AtspiProbe probe;
  settle();
  const bool before = f.onDisk().playCaptureSounds;
  AccessibleObject sound;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& o : probe.tree())
      if (o.name == "Play sound") sound = o;
    return !sound.path.isEmpty();
  }));
  EXPECT_EQ(sound.role, "check box");
  EXPECT_EQ(sound.has("checked"), before);
  EXPECT_TRUE(sound.has("focusable"));
  ASSERT_TRUE(sound.actions.contains("Toggle")) << sound.actions.join(',').toStdString();
  ASSERT_TRUE(probe.act(sound.path, "Toggle"));
  EXPECT_TRUE(waitUntil([&] { return f.onDisk().playCaptureSounds != before; }));
  EXPECT_EQ(w->generalTab()->captureSoundSwitch()->state()->isOn(), !before);
  // The bus shows the new state.
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& o : probe.tree())
      if (o.name == "Play sound") return o.has("checked") != before;
    return false;
  }));
}

// The open menu as a screen reader meets it over the bus. Qt leaves an open popup out of the
// application's children, though the application is the menu's parent (its index there is -1), so
// the reader is led into the menu by the focus the arrow keys move, and reads the menu from there
// as it reads any window: each entry with a role of its own and a name, and reached by Down.
void expectMenuReadableAndReachable(const std::string& what, QMenu* menu, AtspiProbe& probe) {
  menu->popup(QPoint(200, 200));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu)) << what;
  settle();
  probe.focusEvents();  // what came before the menu
  const std::size_t children = probe.tree().size();
  // Down from entry to entry until the selection comes round to the first again.
  std::vector<QString> reached;
  for (int i = 0; i < menu->actions().size() + 2; ++i) {
    QTest::keyClick(menu, Qt::Key_Down);
    std::vector<AccessibleObject> heard;
    waitUntil(
        [&] {
          settle();
          heard = probe.focusEvents();
          return !heard.empty();
        },
        std::chrono::seconds(20));
    if (heard.empty()) {
      ADD_FAILURE() << what << ": Down moved no focus the bus heard of, after " << reached.size() << " entries";
      break;
    }
    if (!reached.empty() && heard.back().path == reached.front()) break;
    reached.push_back(heard.back().path);
  }
  const auto window = probe.focusWindow();
  ASSERT_FALSE(window.empty()) << what;
  EXPECT_EQ(window.front().role, "popup menu") << window.front().describe();
  const std::set<QString> reachedPaths(reached.begin(), reached.end());
  int interactive = 0, faults = 0, entries = 0;
  for (const auto& o : window) {
    if (o.path == window.front().path || !o.interactive()) continue;
    ++interactive;
    const auto fault = [&](const std::string& text) {
      ++faults;
      ADD_FAILURE() << what << ": " << text << ": " << o.describe();
    };
    if (o.role == "filler" || o.role == "unknown") fault("no role");
    if (o.name.trimmed().isEmpty()) fault("no name");
    if (!o.has("enabled")) continue;
    ++entries;
    if (!reachedPaths.count(o.path)) fault("the arrow keys never reach it");
  }
  std::cout << "[figures] " << what << " on the bus: " << interactive << " interactive objects, " << faults
            << " faults, " << reachedPaths.size() << " of " << entries << " entries reached by Down; the menu at "
            << window.front().path.toStdString() << " in the application, whose tree lists " << children
            << " objects with it open\n";
}

// The names of the entries of the menu the focus is in.
std::set<QString> namedEntries(AtspiProbe& probe) {
  std::set<QString> names;
  for (const auto& o : probe.focusWindow())
    if (o.role.contains("menu item")) names.insert(o.name);
  return names;
}

TEST(AppAccessibilityTray, TheWindowWithoutATrayAndTheTrayMenu) {
  PARLY_RUN_IN_DESKTOP();
  menu_testing::MenuFixture fakes;
  AtspiProbe probe;
  ASSERT_TRUE(probe.listenForFocus());
  {
    TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, false));
    fakes.clock.runDue();
    auto* window = bar.statusItem().fallbackWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    expectReadableAndReachable("window without a tray", window, probe);
    const auto tree = probe.tree();
    ASSERT_FALSE(tree.empty());
    EXPECT_TRUE(tree.front().role == "frame" || tree.front().role == "dialog") << tree.front().describe();
    bar.dispose(true, false);
  }
  // The bus has heard this program's focus (the window's Tab walk): the probe's interest in focus
  // events has reached Qt's bridge before the menu opens.
  ASSERT_TRUE(waitUntil([&] {
    settle();
    return !probe.focusEvents().empty();
  }));
  settle();
  // The menu an XEmbed tray opens (a tray host speaking StatusNotifierItem shows the same entries
  // as its own menu), on its main page and its microphone page.
  menu_testing::MenuFixture menuFakes;
  TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(menuFakes, true));
  menuFakes.clock.runDue();
  QMenu* menu = bar.statusItem().menu();
  expectMenuReadableAndReachable("tray menu", menu, probe);
  EXPECT_TRUE(namedEntries(probe).count(QStringLiteral("Settings…"))) << "no Settings entry";
  EXPECT_TRUE(namedEntries(probe).count(QStringLiteral("Quit Parly"))) << "no Quit entry";
  menu->hide();
  // The microphone page, with two microphones to choose from.
  menuFakes.inputListReply = menu_testing::MenuFixture::inputList({"Built-in", "USB Mic"});
  ASSERT_NE(bar.statusItem().micRow(), nullptr);
  bar.statusItem().micRow()->onClick();
  menuFakes.clock.runDue();
  settle();
  ASSERT_EQ(bar.statusItem().deviceRows().size(), 3u);
  expectMenuReadableAndReachable("tray menu's microphone page", menu, probe);
  EXPECT_TRUE(namedEntries(probe).count(QStringLiteral("USB Mic"))) << "no entry for the microphone";
  menu->hide();
  bar.dispose(true, false);
}

TEST(AppAccessibilityOnboarding, EveryPageIsNamedAndReachedByTab) {
  PARLY_RUN_IN_DESKTOP();
  testing::OnboardingParts parts;
  OnboardingWindowController c(app::OnboardingStep::welcome, app::OnboardingFlow::firstRun(), parts.depsWithAModel(),
                               [] {});
  c.showWindow();
  parts.clock.runDue();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window()));
  AtspiProbe probe;
  const auto run = [&] {
    for (int i = 0; i < 4; ++i) {
      parts.clock.runDue();
      settle();
    }
  };
  std::set<app::OnboardingStep> seen;
  while (!seen.count(c.model().step())) {
    const auto step = c.model().step();
    seen.insert(step);
    run();
    expectReadableAndReachable("onboarding page " + std::to_string(app::rawValue(step)), c.window(), probe);
    // On to the next page the way a person gets there; a page that cannot go on ends the walk.
    if (step == app::OnboardingStep::hotkey) c.model().applyOnboardingHotkeyPreset(app::HotkeyPreset::controlTwice);
    run();
    c.model().next();
    run();
  }
  const auto tree = probe.tree();
  ASSERT_FALSE(tree.empty());
  EXPECT_TRUE(tree.front().role == "frame" || tree.front().role == "dialog") << tree.front().describe();
  c.window()->close();
}

// Waits until the notice is the active window with the keyboard focus on its default button, as
// it is shown.
bool noticeSettled(QMessageBox* box) {
  return waitUntil([&] {
    settle();
    return QApplication::activeWindow() == box && box->defaultButton() != nullptr &&
           QApplication::focusWidget() == box->defaultButton();
  });
}

// The accessible object of this program with that name; an empty path when none shows.
AccessibleObject namedObject(AtspiProbe& probe, const QString& name) {
  AccessibleObject found;
  waitUntil([&] {
    for (const auto& o : probe.tree())
      if (o.name == name) found = o;
    return !found.path.isEmpty();
  });
  return found;
}

// A notice's buttons as a screen reader and a keyboard meet them: each named and reached by Tab,
// the action button the default one, so Enter takes it.
TEST(AppAccessibilityNotice, TheActionButtonIsNamedReachedByTabAndTakenByEnter) {
  PARLY_RUN_IN_DESKTOP();
  std::vector<app::DictationNotice::Action> taken;
  setDictationNoticeActionHandler([&](app::DictationNotice::Action action) { taken.push_back(action); });
  AtspiProbe probe;
  QPointer<QMessageBox> box = showDictationNotice(
      app::dictationFailureNotice(common::ErrorKind::general, "requested input device not found", false));
  ASSERT_TRUE(box);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  ASSERT_TRUE(noticeSettled(box));
  expectReadableAndReachable("notice of a missing microphone", box, probe);
  const AccessibleObject sound = namedObject(probe, "Open Sound Settings");
  EXPECT_EQ(sound.role, "push button") << sound.describe();
  EXPECT_TRUE(sound.has("focusable")) << sound.describe();
  EXPECT_EQ(namedObject(probe, "OK").role, "push button");
  // Shown again, as the user meets it: Enter takes the action.
  EXPECT_EQ(showDictationNotice(
                app::dictationFailureNotice(common::ErrorKind::general, "requested input device not found", false)),
            box.data());
  ASSERT_TRUE(noticeSettled(box));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_EQ(taken, std::vector<app::DictationNotice::Action>{app::DictationNotice::Action::microphoneSettings});
  EXPECT_TRUE(!box || !box->isVisible());
  setDictationNoticeActionHandler({});
}

// A server that cannot start: the notice's button leads to the model step, pressed through the
// bus as a screen reader presses it; the newest notice's button replaces the one before, and a
// notice without an action has OK alone.
TEST(AppAccessibilityNotice, TheModelStepButtonIsPressedThroughTheBus) {
  PARLY_RUN_IN_DESKTOP();
  std::vector<app::DictationNotice::Action> taken;
  setDictationNoticeActionHandler([&](app::DictationNotice::Action action) { taken.push_back(action); });
  AtspiProbe probe;
  QPointer<QMessageBox> box = showDictationNotice(app::editedSpanNotice());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(showDictationNotice(app::serverStartFailureNotice(common::ErrorKind::model_unusable,
                                                              "Parly stopped unexpectedly: No model found.")),
            box.data());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_EQ(box->buttons().size(), 2);
  ASSERT_TRUE(noticeSettled(box));
  expectReadableAndReachable("notice of a server that cannot start", box, probe);
  const AccessibleObject model = namedObject(probe, "Set Up the Model");
  ASSERT_EQ(model.role, "push button") << model.describe();
  ASSERT_FALSE(model.actions.isEmpty()) << model.describe();
  ASSERT_TRUE(probe.act(model.path, model.actions.contains("Press") ? "Press" : model.actions.front()));
  EXPECT_TRUE(waitUntil([&] {
    settle();
    return !taken.empty();
  }));
  EXPECT_EQ(taken, std::vector<app::DictationNotice::Action>{app::DictationNotice::Action::modelStep});
  if (box) box->close();
  settle();
  setDictationNoticeActionHandler({});
}

}  // namespace
}  // namespace parly::ui
