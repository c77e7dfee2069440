// Each window used with the keyboard alone on the private desktop: Tab, Ctrl+Tab, Esc, Enter and
// the arrows in the preset combos, checking where the focus is and what the settings file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QWidgetAction>

#include "onboarding_test_support.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/kit/shortcut_recorder.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/menu/footer_view.h"
#include "parly_ui/menu/item_views.h"
#include "parly_ui/onboarding/hotkey_step.h"
#include "parly_ui/onboarding/onboarding_window.h"
#include "parly_ui/settings/general_tab.h"
#include "parly_ui/settings/keymaps_tab.h"
#include "parly_ui/settings/settings_window.h"
#include "parly_ui/settings/updates_tab.h"
#include "parly_ui/settings/about_tab.h"
#include "settings_on_the_desktop.h"
#include "parly_ui/tray/tray_menu_bar.h"
#include "parly_ui/tray/tray_status_item.h"
#include "tray_on_the_desktop.h"

namespace parly::ui {
namespace {

namespace fs = std::filesystem;
using app::SettingsTab;
using parly_app_testing::waitUntil;

using parly_app_testing::settle;

// A key as the keyboard gives it: to the focused widget, else the active window.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
  ASSERT_NE(to, nullptr) << "nothing has the keyboard";
  QTest::keyClick(to, Qt::Key(key), modifiers);
  settle();
}

// Tabs until `target` has the focus; false when the chain comes round without it.
bool tabTo(QWidget* target) {
  for (int i = 0; i < 80 && QApplication::focusWidget() != target; ++i) press(Qt::Key_Tab);
  return QApplication::focusWidget() == target;
}

// The stops of `window`'s Tab chain, from where the focus is now round to it again.
std::vector<QWidget*> tabStops(QWidget* window) {
  std::vector<QWidget*> stops;
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
    settle();
    QWidget* now = QApplication::focusWidget();
    if (!now || (!stops.empty() && now == stops.front())) break;
    stops.push_back(now);
  }
  return stops;
}

// The stops that look the same with the focus and without it (the focus moved on to the next, or
// gone where there is one stop),
// in words; empty when every stop shows it has the focus.
std::vector<std::string> stopsShowingNoFocus(const std::vector<QWidget*>& stops) {
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    QWidget* stop = stops[i];
    stop->setFocus(Qt::TabFocusReason);
    settle();
    const QImage focused = stop->grab().toImage();
    if (stops.size() > 1)
      stops[(i + 1) % stops.size()]->setFocus(Qt::TabFocusReason);
    else
      stop->clearFocus();
    settle();
    if (focused == stop->grab().toImage()) {
      auto* button = qobject_cast<QAbstractButton*>(stop);
      const QString name = !stop->accessibleName().isEmpty() || !button ? stop->accessibleName() : button->text();
      faults.push_back(std::string(stop->metaObject()->className()) + " \"" + name.toStdString() + "\" shows no focus");
    }
  }
  return faults;
}

// The stored shortcut of an entry, in words.
std::string bindingOf(const app::TranscriptionShortcutEntry& e) {
  return (e.gesture ? "gesture " + std::to_string(int(e.gesture->kind)) + "/" + std::to_string(int(e.gesture->modifier))
                    : std::string("no gesture")) +
         " key " + (e.carbonKeyCode ? std::to_string(*e.carbonKeyCode) : "none") + " mods " +
         (e.carbonModifiers ? std::to_string(*e.carbonModifiers) : "none");
}

using SettingsFixture = parly_ui_test::SettingsOnTheDesktop;

// The insert entry's binding as the settings file holds it.
std::string storedInsert(const SettingsFixture& f) {
  for (const auto& e : f.onDisk().transcriptionShortcuts)
    if (e.id == app::kInsertShortcutId) return bindingOf(e);
  return "missing";
}

TEST(AppKeyboardSettings, CtrlTabChangesTabsSpaceFlipsASwitchEscAndCtrlWClose) {
  PARLY_RUN_IN_DESKTOP();
  SettingsFixture f;
  auto w = f.open(SettingsTab::general, SettingsFixture::Show::active);
  const auto tabs = app::visibleSettingsTabs();
  ASSERT_GE(tabs.size(), 3u);
  const auto selected = [&] { return w->state().selectedTab; };
  press(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(selected(), tabs[1]);
  EXPECT_TRUE(w->page(app::contentSettingsTab(tabs[1]))->isAncestorOf(QApplication::focusWidget()))
      << "the focus stays behind on the old page";
  press(Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(selected(), tabs[2]);
  press(Qt::Key_PageUp, Qt::ControlModifier);
  EXPECT_EQ(selected(), tabs[1]);
  press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(selected(), tabs[0]);
  // Round the ends.
  press(Qt::Key_PageUp, Qt::ControlModifier);
  EXPECT_EQ(selected(), tabs.back());
  press(Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(selected(), tabs[0]);

  // Tab reaches the switch, which shows its focus; Space flips it and the file holds it.
  auto* sound = w->generalTab()->captureSoundSwitch();
  ASSERT_TRUE(tabTo(sound));
  const bool before = f.onDisk().playCaptureSounds;
  press(Qt::Key_Space);
  EXPECT_EQ(f.onDisk().playCaptureSounds, !before);
  EXPECT_EQ(sound->state()->isOn(), !before);

  press(Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
  w->showWindow();
  ASSERT_TRUE(
      waitUntil([&] { return w->isVisible() && QApplication::activeWindow() == w.get(); }, std::chrono::seconds(20)));
  settle();
  press(Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(w->isVisible());
}

// Every tab of Settings: each stop of its Tab chain shows that it has the focus.
TEST(AppKeyboardSettings, EveryTabsStopsShowTheFocus) {
  PARLY_RUN_IN_DESKTOP();
  for (const auto tab : app::kAllSettingsTabs) {
    SettingsFixture f;
    auto w = f.open(tab, SettingsFixture::Show::active);
    const auto stops = tabStops(w.get());
    EXPECT_FALSE(stops.empty()) << app::rawValue(tab) << " has no Tab stop";
    for (const auto& fault : stopsShowingNoFocus(stops)) ADD_FAILURE() << app::rawValue(tab) << ": " << fault;
  }
}

TEST(AppKeyboardSettings, ThePresetComboAppliesAChoiceOnlyOnceCommitted) {
  PARLY_RUN_IN_DESKTOP();
  SettingsFixture f;
  auto w = f.open(SettingsTab::hotkeys, SettingsFixture::Show::active);
  const std::string id(app::kInsertShortcutId);
  auto* picker = w->keymapsTab()->presetPicker(id);
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(tabTo(picker));
  const std::string first = storedInsert(f);
  const int start = picker->currentIndex();

  // The arrows show another preset and store nothing; Enter stores the one shown.
  press(Qt::Key_Up);
  ASSERT_NE(picker->currentIndex(), start);
  EXPECT_EQ(storedInsert(f), first);
  press(Qt::Key_Return);
  ASSERT_TRUE(w->isVisible()) << "Enter in the combo closed the window";
  const std::string second = storedInsert(f);
  EXPECT_NE(second, first);

  // Moved on by the arrows and left by Tab: the focus leaving commits it.
  picker = w->keymapsTab()->presetPicker(id);
  ASSERT_TRUE(tabTo(picker));
  press(Qt::Key_Up);
  EXPECT_EQ(storedInsert(f), second);
  press(Qt::Key_Tab);
  EXPECT_TRUE(waitUntil([&] { return storedInsert(f) != second; }, std::chrono::seconds(10)));
  const std::string third = storedInsert(f);

  // "Customise..." starts the recorder; the shortcut stays until a new one is recorded, and Esc
  // ends the recording without closing the window.
  picker = w->keymapsTab()->presetPicker(id);
  ASSERT_TRUE(tabTo(picker));
  for (int i = 0; i < picker->count() && picker->currentData().toString() != "custom"; ++i) press(Qt::Key_Down);
  ASSERT_EQ(picker->currentData().toString(), "custom");
  EXPECT_EQ(storedInsert(f), third);
  press(Qt::Key_Return);
  auto* recorder = w->keymapsTab()->recorder(id);
  ASSERT_NE(recorder, nullptr);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(storedInsert(f), third);
  press(Qt::Key_Escape);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(storedInsert(f), third);

  // "Record Shortcut" by keyboard: Space starts it, a combination records it.
  recorder = w->keymapsTab()->recorder(id);
  ASSERT_TRUE(tabTo(recorder));
  press(Qt::Key_Space);
  ASSERT_TRUE(recorder->isRecording());
  press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_NE(storedInsert(f), third);
}

// Alt and the underlined letter press a tab's buttons.
TEST(AppKeyboardSettings, AltAndTheUnderlinedLetterPressTheTabsButtons) {
  PARLY_RUN_IN_DESKTOP();
  SettingsFixture f;
  auto w = f.open(SettingsTab::updates, SettingsFixture::Show::active);
  struct Case {
    SettingsTab tab;
    QPushButton* button;
    int key;
  };
  const std::vector<Case> cases = {
      {SettingsTab::updates, w->updatesTab()->checkNowButton(), Qt::Key_C},
      {SettingsTab::about, w->aboutTab()->button(QString::fromUtf8("View Acknowledgements\u2026")), Qt::Key_A},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.button, nullptr);
    w->selectTab(QString::fromStdString(std::string(app::rawValue(c.tab))));
    settle();
    ASSERT_TRUE(waitUntil([&] { return c.button->isVisible(); }, std::chrono::seconds(10)));
    int pressed = 0;
    const auto connection = QObject::connect(c.button, &QPushButton::clicked, [&] { ++pressed; });
    // A mnemonic presses its button the way a click looks: the click comes a moment later.
    press(c.key, Qt::AltModifier);
    EXPECT_TRUE(waitUntil([&] { return pressed == 1; }, std::chrono::seconds(10))) << c.button->text().toStdString();
    QObject::disconnect(connection);
  }
  EXPECT_EQ(f.updateChecks(), 1);
}

// The first run's window shown and active, its clock's work done.
void runOnboarding(testing::OnboardingParts& parts) {
  for (int i = 0; i < 4; ++i) {
    parts.clock.runDue();
    settle();
  }
}
bool showOnboarding(OnboardingWindowController& c, testing::OnboardingParts& parts) {
  c.showWindow();
  runOnboarding(parts);
  return QTest::qWaitForWindowExposed(c.window()) &&
         waitUntil([&] { return QApplication::activeWindow() == c.window(); }, std::chrono::seconds(20));
}

TEST(AppKeyboardOnboarding, EnterPressesThePagesMainButtonWhereTheFocusLands) {
  PARLY_RUN_IN_DESKTOP();
  testing::OnboardingParts parts;
  OnboardingWindowController c(app::OnboardingStep::welcome, app::OnboardingFlow::firstRun(), parts.depsWithAModel(),
                               [] {});
  const auto run = [&] { runOnboarding(parts); };
  ASSERT_TRUE(showOnboarding(c, parts));
  run();
  EXPECT_EQ(QApplication::focusWidget(), c.root()->continueButton()) << "the focus is not on Get Started";
  press(Qt::Key_Return);
  run();
  ASSERT_EQ(c.model().step(), app::OnboardingStep::hotkey);
  EXPECT_EQ(QApplication::focusWidget(), c.root()->continueButton()) << "the focus is lost after the page change";

  // The footer's mnemonics: Alt+B goes back, Alt+S (Get Started) on again. A mnemonic presses its
  // button the way a click looks, so the step changes a moment later.
  const auto reaches = [&](app::OnboardingStep step) {
    return waitUntil([&] {
      parts.clock.runDue();
      return c.model().step() == step;
    });
  };
  press(Qt::Key_B, Qt::AltModifier);
  ASSERT_TRUE(reaches(app::OnboardingStep::welcome));
  run();
  press(Qt::Key_S, Qt::AltModifier);
  ASSERT_TRUE(reaches(app::OnboardingStep::hotkey));
  run();

  // The preset combo: the arrows store nothing, the focus leaving stores the one shown.
  auto* menu = c.root()->hotkeyStep()->presetMenu();
  const auto stored = [&] {
    for (const auto& e : parts.store.load().transcriptionShortcuts)
      if (e.id == app::kInsertShortcutId) return bindingOf(e);
    return std::string("missing");
  };
  const std::string first = stored();
  ASSERT_TRUE(tabTo(menu));
  press(Qt::Key_Up);
  run();
  EXPECT_EQ(stored(), first);
  ASSERT_EQ(c.model().step(), app::OnboardingStep::hotkey) << "Enter's default button ran from the arrows";
  press(Qt::Key_Tab);
  run();
  EXPECT_NE(stored(), first);

  // Enter on a control that is no button (the combo, nothing pending) is the page's Continue.
  ASSERT_TRUE(tabTo(menu));
  press(Qt::Key_Return);
  run();
  EXPECT_NE(c.model().step(), app::OnboardingStep::hotkey);
  EXPECT_EQ(QApplication::focusWidget(), c.root()->continueButton());
  c.window()->close();
}

// Every page of the first run: each stop of its Tab chain shows that it has the focus.
TEST(AppKeyboardOnboarding, EveryPagesStopsShowTheFocus) {
  PARLY_RUN_IN_DESKTOP();
  testing::OnboardingParts parts;
  OnboardingWindowController c(app::OnboardingStep::welcome, app::OnboardingFlow::firstRun(), parts.depsWithAModel(),
                               [] {});
  const auto run = [&] { runOnboarding(parts); };
  ASSERT_TRUE(showOnboarding(c, parts));
  std::set<app::OnboardingStep> seen;
  while (!seen.count(c.model().step())) {
    const auto step = c.model().step();
    seen.insert(step);
    run();
    const auto stops = tabStops(c.window());
    EXPECT_FALSE(stops.empty()) << "page " << app::rawValue(step) << " has no Tab stop";
    for (const auto& fault : stopsShowingNoFocus(stops))
      ADD_FAILURE() << "page " << app::rawValue(step) << ": " << fault;
    if (step == app::OnboardingStep::hotkey) c.model().applyOnboardingHotkeyPreset(app::HotkeyPreset::controlTwice);
    run();
    c.model().next();
    run();
  }
  EXPECT_GE(seen.size(), 3u);
  c.window()->close();
}

TEST(AppKeyboardChangelog, EscAndCtrlWClose) {
  PARLY_RUN_IN_DESKTOP();
  const std::vector<std::pair<int, Qt::KeyboardModifiers>> keys{{Qt::Key_Escape, Qt::NoModifier},
                                                                {Qt::Key_W, Qt::ControlModifier}};
  for (const auto& key : keys) {
    int dismissed = 0;
    ChangelogWindowController c("1.2.0", "Faster start.", {}, [&] { ++dismissed; });
    c.window()->show();
    c.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window()));
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == c.window(); }, std::chrono::seconds(20)));
    press(key.first, key.second);
    EXPECT_EQ(dismissed, 1);
  }
}

TEST(AppKeyboardTray, TheArrowKeysMoveTheMenusSelectionAndItShows) {
  PARLY_RUN_IN_DESKTOP();
  menu_testing::MenuFixture fakes;
  TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, true));
  fakes.clock.runDue();
  QMenu* menu = bar.statusItem().menu();
  menu->popup(QPoint(200, 200));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  settle();
  const auto highlightedRows = [&] {
    std::vector<QAction*> out;
    for (auto* action : menu->actions()) {
      auto* widgetAction = qobject_cast<QWidgetAction*>(action);
      auto* row = widgetAction ? qobject_cast<ItemView*>(widgetAction->defaultWidget()) : nullptr;
      if (row && row->isItemHighlighted()) out.push_back(action);
    }
    return out;
  };
  QTest::keyClick(menu, Qt::Key_Down);
  settle();
  QAction* first = menu->activeAction();
  ASSERT_NE(first, nullptr) << "Down selects nothing";
  QTest::keyClick(menu, Qt::Key_Down);
  settle();
  QAction* second = menu->activeAction();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The selected row shows it, and only that one.
  const auto shown = highlightedRows();
  if (qobject_cast<ItemView*>(qobject_cast<QWidgetAction*>(second)->defaultWidget())) {
    EXPECT_EQ(shown, std::vector<QAction*>{second});
  }
  // Headings and separators are passed by; the footer's buttons are entries of their own, the
  // selection showing on the button, and Enter takes the one selected.
  FooterView* footer = nullptr;
  for (auto* action : menu->actions()) {
    auto* widgetAction = qobject_cast<QWidgetAction*>(action);
    if (auto* f = widgetAction ? qobject_cast<FooterView*>(widgetAction->defaultWidget()) : nullptr) footer = f;
  }
  ASSERT_NE(footer, nullptr);
  QStringList visited;
  for (int i = 0; i < menu->actions().size() && (!menu->activeAction() || menu->activeAction()->text() != "Settings…");
       ++i) {
    QTest::keyClick(menu, Qt::Key_Down);
    settle();
    ASSERT_NE(menu->activeAction(), nullptr);
    EXPECT_FALSE(menu->activeAction()->isSeparator()) << menu->activeAction()->text().toStdString();
    visited << menu->activeAction()->text();
  }
  ASSERT_EQ(menu->activeAction()->text(), "Settings…") << visited.join(", ").toStdString();
  EXPECT_TRUE(footer->settingsButton()->isHighlighted());
  EXPECT_FALSE(footer->quitButton()->isHighlighted());
  EXPECT_FALSE(footer->versionButton()->isHighlighted());
  QTest::keyClick(menu, Qt::Key_Return);
  settle();
  fakes.clock.runDue();
  EXPECT_EQ(fakes.settingsShown, 1);
  EXPECT_EQ(fakes.quits, 0);
  menu->hide();
  bar.dispose(true, false);
}

// The window shown where there is no tray: every stop of its Tab chain shows that it has the
// focus, the microphone row among them, and Enter on that row opens the microphone page.
TEST(AppKeyboardTray, TheWindowWithoutATrayShowsTheFocusAndEnterOpensTheMicrophonePage) {
  PARLY_RUN_IN_DESKTOP();
  menu_testing::MenuFixture fakes;
  TrayMenuBar bar(parly_ui_test::trayMenuBarOptions(fakes, false));
  fakes.clock.runDue();
  QWidget* window = bar.statusItem().fallbackWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->activateWindow();
  ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }, std::chrono::seconds(20)));
  const std::vector<QWidget*> stops = tabStops(window);
  QWidget* micRow = nullptr;
  for (QWidget* stop : stops)
    if (stop->accessibleName().startsWith("Microphone")) micRow = stop;
  ASSERT_GE(stops.size(), 4u);
  ASSERT_NE(micRow, nullptr) << "Tab never reaches the microphone row";
  for (const auto& fault : stopsShowingNoFocus(stops)) ADD_FAILURE() << fault;
  micRow->setFocus(Qt::TabFocusReason);
  settle();
  QTest::keyClick(micRow, Qt::Key_Return);
  settle();
  fakes.clock.runDue();
  settle();
  const auto backRows = window->findChildren<BackRowView*>();
  EXPECT_TRUE(std::any_of(backRows.begin(), backRows.end(), [](BackRowView* row) { return row->isVisible(); }))
      << "Enter on the microphone row did not open the microphone page";
  // The row pressed is gone with its page: the focus is on the new page's first row, not lost.
  EXPECT_NE(qobject_cast<BackRowView*>(QApplication::focusWidget()), nullptr)
      << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "no focus");
  bar.dispose(true, false);
}

}  // namespace
}  // namespace parly::ui
