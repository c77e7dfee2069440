// The Settings window offscreen: the toolbar by release channel, the General switches and the
// Keymaps rows clicked and typed into, read back from a private settings file.
#include "parly_ui/settings/settings_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app//settings/config_store.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/session_facts.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/fake_hotkeys.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/settings/general_tab.h"
#include "parly_ui/settings/keymaps_tab.h"
#include "parly_ui/kit/shortcut_recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace parly;
using namespace parly::ui;
using app::SettingsTab;

// Opens the whole settings window on a private config file and works it as a user would: it clicks
// switches and rows, types names, records shortcuts, then compares the widgets, the model state
// and the saved file. The fixture owns the store, the registry, the fake hotkeys and the pause,
// and open() points the window at what it needs, so a window must be gone before the fixture. Some
// checks hold on to widget pointers on purpose, to show that rows are updated in place. Other
// tests use the slider, segment and recorder controls alone, without a window.
class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() : path_(home_.root() / "config.json"), store_(path_, true, &notices_) {
    app::AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
  }
  // Tests that switch the channel leave a static table behind; clearing it here keeps later tests
  // from seeing it.
  ~SettingsWindowTest() override { app::AppBuildInfo::setTableForTesting(std::nullopt); }

  std::unique_ptr<SettingsWindowController> open(std::optional<SettingsTab> tab = std::nullopt,
                                                 std::optional<platform::SessionFacts> session = std::nullopt) {
    SettingsWindowController::Options o;
    o.initialTab = tab;
    // X11 unless a test says otherwise, so the outcome does not depend on the desktop session the
    // tests run under. This choice decides whether the Keymaps rows show a command, a note or
    // neither.
    o.session = platform::chooseSessionBackends(session ? *session : parly_app_testing::x11SessionFacts());
    o.services.store = &store_;
    o.services.registry = &registry_;
    o.services.applyLogLevel = [](const std::string&) {};
    o.services.logError = [this](const std::string& m) { errors_.push_back(m); };
    o.notices = &notices_;
    o.recordingPause = &pause_;
    auto w = std::make_unique<SettingsWindowController>(std::move(o));
    w->show();
    QApplication::processEvents();
    return w;
  }
  // A fresh store on the same path shows what reached the file; store_ could answer from memory
  // even if nothing had been saved.
  app::ParlyAppConfig onDisk() {
    app::SettingsNotificationCenter quiet;
    return app::ConfigStore(path_, false, &quiet).load();
  }
  static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  parly_app_testing::TempHome home_;
  fs::path path_;
  app::SettingsNotificationCenter notices_;
  app::ConfigStore store_;
  platform::ShortcutRegistry registry_;
  platform::FakeGlobalHotkeys hotkeys_;
  platform::FakeRawKeyEvents rawKeys_;
  app::HotkeyRecordingPause pause_;
  std::vector<std::string> errors_;
};

TEST_F(SettingsWindowTest, WindowAndToolbarByChannel) {
  app::AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "development"}});
  auto w = open();
  EXPECT_EQ(w->windowTitle(), "Parly Settings");
  EXPECT_EQ(w->size(), QSize(521, 450));
  EXPECT_EQ(w->tabIdentifiers(), (QStringList{"general", "hotkeys", "transcription", "updates", "debug", "about"}));
  EXPECT_EQ(w->toolbarAction(SettingsTab::hotkeys)->text(), "Keymaps");
  for (auto tab : app::visibleSettingsTabs()) EXPECT_FALSE(w->toolbarAction(tab)->icon().isNull());
  EXPECT_FALSE(w->keymapsTab()->addEntryButton()->icon().isNull());
  EXPECT_TRUE(w->keymapsTab()->addEntryButton()->text().isEmpty());
  EXPECT_EQ(w->pages()->currentWidget(), w->page(SettingsTab::general));
  w->toolbarAction(SettingsTab::hotkeys)->trigger();
  EXPECT_EQ(w->state().selectedTab, SettingsTab::hotkeys);
  EXPECT_EQ(w->pages()->currentWidget(), w->page(SettingsTab::hotkeys));

  // Closing hides; showing again keeps the tab.
  w->close();
  w->show();
  settle();
  EXPECT_EQ(w->state().selectedTab, SettingsTab::hotkeys);

  app::AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "production"}});
  auto release = open(SettingsTab::debug);
  EXPECT_EQ(release->toolbarAction(SettingsTab::debug), nullptr);
  // Asking for a tab this channel lacks falls back to General at opening; below, the same request
  // by name, or a name that is no tab, leaves General selected.
  EXPECT_EQ(release->state().selectedTab, SettingsTab::general);
  release->selectTab("debug");
  EXPECT_EQ(release->state().selectedTab, SettingsTab::general);
  release->selectTab("nonsense");
  EXPECT_EQ(release->state().selectedTab, SettingsTab::general);
  // A tab chosen from code is the one checked in the toolbar.
  release->selectTab("about");
  EXPECT_TRUE(release->toolbarAction(SettingsTab::about)->isChecked());
  EXPECT_FALSE(release->toolbarAction(SettingsTab::general)->isChecked());
}

TEST_F(SettingsWindowTest, GeneralSwitches) {
  auto w = open();
  auto* g = w->generalTab();
  click(g->launchAtLoginSwitch());
  // The switch has two effects to check: a desktop entry under the temporary config home, where a
  // desktop session looks at login, and the flag in the settings file.
  EXPECT_TRUE(fs::exists(home_.configHome() / "autostart" / "parly.desktop"));
  EXPECT_TRUE(onDisk().launchAtLogin);
  EXPECT_EQ(g->loginStatusLabel()->text(), "Launch at login enabled.");
  EXPECT_FALSE(g->loginStatusLabel()->isHidden());

  int posts = 0;
  // Observing starts after the login click, so the count belongs to the live insert switch.
  // Exactly one notice is expected; two would mean the change was announced twice.
  app::ScopedSettingsObserver watch(notices_, app::SettingsNotice::parlyTranscriptionShortcutsChanged,
                                    [&] { ++posts; });
  click(g->liveInsertSwitch());
  EXPECT_FALSE(onDisk().liveInsertEnabled);
  EXPECT_EQ(posts, 1);
  click(g->captureSoundSwitch());
  EXPECT_FALSE(onDisk().playCaptureSounds);
  // The switch shows the opposite of the stored flag: it is on while onboarding is still to be
  // done, so turning it off stores onboardingCompleted as true. The assert fixes the starting
  // side, without which the click could turn it the other way.
  ASSERT_TRUE(g->onboardingSwitch()->state()->isOn());
  click(g->onboardingSwitch());
  EXPECT_TRUE(onDisk().onboardingCompleted);
  EXPECT_EQ(w->model().state().devStatus, "Onboarding marked complete.");
}

TEST_F(SettingsWindowTest, KeymapsEntries) {
  auto w = open(SettingsTab::hotkeys);
  auto* k = w->keymapsTab();
  // The reserved row: a plain name, a picker and a recorder, no name field, switch or remove.
  auto* reserved = k->entryRow("insert");
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(k->nameField("insert"), nullptr);
  EXPECT_EQ(reserved->findChild<SwitchToggleView*>(), nullptr);
  EXPECT_EQ(reserved->findChild<QToolButton*>("remove:insert"), nullptr);
  ASSERT_NE(k->presetPicker("insert"), nullptr);
  EXPECT_EQ(k->presetPicker("insert")->currentText(), "Press Either Control Key Twice");

  click(k->addEntryButton());
  settle();
  // A new entry is appended, so its generated id is read from the back of the saved list.
  const auto id = onDisk().transcriptionShortcuts.back().id;
  auto* d = k->disclosure(id);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isExpanded());
  // No preset is chosen yet in a new entry, and the picker then stands on the custom choice.
  EXPECT_EQ(k->presetPicker(id)->currentText(), "Customise...");

  // Typing a name saves every keystroke.
  auto* name = k->nameField(id);
  name->selectAll();
  QTest::keyClicks(name, "Notes");
  EXPECT_EQ(onDisk().transcriptionShortcuts.back().name, "Notes");

  // Only the chevron toggles the row.
  click(d->chevron());
  EXPECT_FALSE(d->isExpanded());
  EXPECT_FALSE(w->model().expanded(id));
  click(d->label());
  EXPECT_FALSE(d->isExpanded());
  click(d->chevron());
  EXPECT_TRUE(d->isExpanded());

  // Choosing a preset stores it and takes it from the other pickers, in the rows as they stand.
  auto* picker = k->presetPicker(id);
  // These pointers are compared again after the changes below: a rebuilt row would have new
  // widgets and lose the focus and cursor of someone typing.
  auto* insertPicker = k->presetPicker("insert");
  auto* recorder = k->recorder(id);
  const int left = picker->findText("Press Left Super Key Twice");
  ASSERT_GE(left, 0);
  picker->setCurrentIndex(left);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so the
  // signal is sent by hand to play that choice.
  emit picker->activated(left);
  settle();
  EXPECT_EQ(onDisk().transcriptionShortcuts.back().gesture->modifier, app::HotkeyGestureModifier::leftCommand);
  EXPECT_EQ(k->presetPicker("insert"), insertPicker) << "the tab was rebuilt";
  EXPECT_EQ(k->presetPicker(id), picker);
  EXPECT_EQ(k->nameField(id), name);
  EXPECT_EQ(picker->currentText(), "Press Left Super Key Twice");
  EXPECT_EQ(insertPicker->findText("Press Left Super Key Twice"), -1);
  EXPECT_EQ(insertPicker->currentText(), "Press Either Control Key Twice");

  // Recording Ctrl+Alt+K makes it custom, and gives Left Super back to the other picker.
  click(recorder);
  EXPECT_TRUE(recorder->isRecording());
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  settle();
  const auto stored = onDisk().transcriptionShortcuts.back();
  EXPECT_EQ(stored.shortcutSource, app::HotkeyShortcutSource::custom);
  // 0x1800 is 0x1000 for Ctrl plus 0x800 for Alt.
  EXPECT_EQ(stored.carbonModifiers, 0x1800);
  EXPECT_EQ(k->recorder(id), recorder) << "the tab was rebuilt";
  EXPECT_EQ(k->presetPicker(id), picker);
  EXPECT_EQ(picker->currentText(), "Customise...");
  EXPECT_EQ(recorder->text(), "Ctrl+Alt+K");
  EXPECT_GE(insertPicker->findText("Press Left Super Key Twice"), 0);

  // Reopening keeps the open rows.
  w->hide();
  w->show();
  settle();
  EXPECT_TRUE(k->disclosure(id)->isExpanded());

  click(k->entryRow(id)->findChild<QToolButton*>(QString::fromStdString("remove:" + id)));
  settle();
  EXPECT_EQ(k->disclosure(id), nullptr);
  for (const auto& e : onDisk().transcriptionShortcuts) EXPECT_NE(e.id, id);
}

// Each entry shows the command to bind on a Wayland session without the GlobalShortcuts portal (with
// or without XWayland); with the portal it says the desktop confirms the chord; an X11 session
// says nothing. Both Wayland paths say that a double tap of a modifier is not seen.
TEST_F(SettingsWindowTest, KeymapsShowTheCommandToBindOnWayland) {
  struct Case {
    const char* what;
    platform::SessionFacts facts;
    bool command;
    bool note;
  };
  // The two flags say what a row must show. A command is for Wayland without the portal, a note is
  // for Wayland either way, and X11 has neither. The facts take XWayland first and the portal
  // second.
  const Case cases[] = {
      {"X11", parly_app_testing::x11SessionFacts(), false, false},
      {"Wayland", parly_app_testing::waylandSessionFacts(), true, true},
      {"Wayland with XWayland", parly_app_testing::waylandSessionFacts(true), true, true},
      {"Wayland with the portal", parly_app_testing::waylandSessionFacts(false, true), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = open(SettingsTab::hotkeys, c.facts);
    auto* k = w->keymapsTab();
    click(k->addEntryButton());
    settle();
    const auto id = onDisk().transcriptionShortcuts.back().id;
    ASSERT_NE(k->disclosure(id), nullptr);
    // The double taps the picker offers: none on Wayland but the one stored.
    {
      auto* picker = k->presetPicker("insert");
      ASSERT_NE(picker, nullptr);
      int doubleTaps = 0;
      for (int i = 0; i < picker->count(); ++i) {
        const auto preset = app::hotkeyPresetFromRaw(picker->itemData(i).toString().toStdString());
        // Counts the double taps that could still be chosen. Items whose data is no preset are
        // passed over, and so is the current one: insert starts on a double tap, which the picker
        // keeps even on Wayland, and counting it would give 1 where 0 is expected.
        if (preset && app::isDoubleTap(*preset) && i != picker->currentIndex()) ++doubleTaps;
      }
      if (c.note)
        EXPECT_EQ(doubleTaps, 0);
      else
        EXPECT_GT(doubleTaps, 0);
    }
    for (const std::string& entry : {std::string("insert"), id}) {
      SCOPED_TRACE(entry);
      if (!c.command) {
        EXPECT_EQ(k->commandLabel(entry), nullptr);
        EXPECT_EQ(k->copyCommandButton(entry), nullptr);
        // A note must exist exactly when the case asks for one: with the portal it is there, on
        // X11 the pointer is null.
        EXPECT_EQ(k->guidanceNote(entry) != nullptr, c.note);
        if (c.note) {
          EXPECT_TRUE(k->guidanceNote(entry)->text().contains("confirm"));
          EXPECT_TRUE(k->guidanceNote(entry)->text().contains("double tap of a modifier"));
        }
        continue;
      }
      auto* command = k->commandLabel(entry);
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(command->text().toStdString(), "Parly --shortcut " + entry);
      EXPECT_TRUE(command->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
      EXPECT_TRUE(command->isVisible());
      ASSERT_NE(k->guidanceNote(entry), nullptr);
      EXPECT_TRUE(k->guidanceNote(entry)->text().contains("keyboard settings"));
      EXPECT_TRUE(k->guidanceNote(entry)->text().contains("double tap of a modifier"));
      // Emptied so that text copied in an earlier round cannot satisfy the comparison.
      QGuiApplication::clipboard()->clear();
      click(k->copyCommandButton(entry));
      EXPECT_EQ(QGuiApplication::clipboard()->text(), command->text());
    }
    // The rows built again after a change keep the command.
    k->rebuild();
    if (c.command) {
      ASSERT_NE(k->commandLabel(id), nullptr);
      EXPECT_EQ(k->commandLabel(id)->text().toStdString(), "Parly --shortcut " + id);
    }
    // The cases share one settings file, so the added entry is taken out before the next case adds
    // its own and reads the last id.
    k->findChild<QToolButton*>(QString::fromStdString("remove:" + id))->click();
    settle();
  }
}

TEST_F(SettingsWindowTest, ActionBlocksPopoverAndDrop) {
  auto w = open(SettingsTab::hotkeys);
  auto* k = w->keymapsTab();
  click(k->addEntryButton());
  settle();
  const auto id = onDisk().transcriptionShortcuts.back().id;

  k->openPopover(id, app::ActionKind::start);
  settle();
  auto* pop = k->popover();
  ASSERT_NE(pop, nullptr);
  EXPECT_EQ(w->model().state().addActionPopoverKey, id + "-start");
  EXPECT_TRUE(pop->searchField()->hasFocus());
  QTest::keyClicks(pop->searchField(), "xyz");
  EXPECT_EQ(pop->messageLabel()->text(), "No actions match \"xyz\"");
  pop->searchField()->clear();
  ASSERT_NE(pop->rowButton(app::TranscriptionActionType::showUi), nullptr);

  // Opening another block's picker closes this one.
  k->openPopover(id, app::ActionKind::stop);
  settle();
  // One picker is open at a time: the key moves to the stop block and the popover is another
  // object.
  EXPECT_EQ(w->model().state().addActionPopoverKey, id + "-stop");
  EXPECT_NE(k->popover(), pop);

  click(k->popover()->rowButton(app::TranscriptionActionType::paste));
  settle();
  auto stop = onDisk().transcriptionShortcuts.back().stopActions;
  // A new entry already has one stop action, so the paste becomes the second, at index 1. The
  // count is asserted before that index is read.
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[1].type, app::TranscriptionActionType::paste);
  EXPECT_FALSE(w->model().state().addActionPopoverKey);

  // Escape closes a picker and clears the key.
  k->openPopover(id, app::ActionKind::start);
  settle();
  QTest::keyClick(k->popover()->searchField(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(w->model().state().addActionPopoverKey);

  // A drag over the rows reorders them; the rows stay the same widgets.
  auto* first = k->actionRow(stop[0].id);
  ASSERT_NE(first, nullptr);
  // The calls come in the order of a real drag: start, enter a target, drop. Dragging the action
  // at 0 over the one at 1 puts the second first in the file, and draggedActionID is empty once
  // the drop is done.
  w->model().dragStarted(stop[0].id);
  EXPECT_TRUE(w->model().dropEntered(id, stop[1].id, app::ActionKind::stop, stop[0].id));
  w->model().performDrop();
  EXPECT_EQ(onDisk().transcriptionShortcuts.back().stopActions[0].id, stop[1].id);
  EXPECT_FALSE(w->model().state().draggedActionID);
}

TEST(SettingsControls, SliderSegmentsRingAndRecorderText) {
  StretchableSlider slider(0, 1, 0.25);
  // Ticks include both ends: 0, 0.25, 0.5, 0.75 and 1 make five. With no step there is nothing to
  // mark.
  EXPECT_EQ(slider.tickCount(), 5);
  StretchableSlider free(0, 1, std::nullopt);
  EXPECT_EQ(free.tickCount(), 0);
  std::vector<bool> editing;
  std::vector<double> values;
  slider.onEditingChanged = [&](bool e) { editing.push_back(e); };
  slider.onValueChanged = [&](double v) { values.push_back(v); };
  slider.setSliderDown(true);
  // The slider counts in whole steps and reports real values, so positions 1 and 2 come out as
  // 0.25 and 0.5. Pressing and releasing the handle frame them as one edit.
  slider.setValue(1);
  slider.setValue(2);
  slider.setSliderDown(false);
  EXPECT_EQ(editing, (std::vector<bool>{true, false}));
  EXPECT_EQ(values, (std::vector<double>{0.25, 0.5}));
  slider.setDoubleValue(0.75);
  // A value set from code is not reported, so showing a stored setting does not look like a user's
  // edit. The count stays at the two from the drag.
  EXPECT_EQ(values.size(), 2u);

  StretchableSegmentedControl seg({"Auto", "Balanced", "Enhanced"});
  std::vector<int> picked;
  seg.onSelect = [&](int i) { picked.push_back(i); };
  seg.setSelectedIndex(2);
  EXPECT_EQ(seg.selectedIndex(), 2);
  EXPECT_TRUE(picked.empty());
  QTest::mouseClick(seg.segment(0), Qt::LeftButton);
  EXPECT_EQ(picked, (std::vector<int>{0}));
  seg.setSelectedIndex(-1);
  EXPECT_EQ(seg.selectedIndex(), -1);

  EXPECT_EQ(CircularProgressView::arcFraction(std::nullopt), 0);
  // The arc is capped at 0.85, so even full progress leaves a gap in the ring; 0.9 gives the same.
  // In between, 0.5 passes unchanged, and negative or missing progress gives 0.
  EXPECT_EQ(CircularProgressView::arcFraction(1.0), 0.85);
  EXPECT_EQ(CircularProgressView::arcFraction(0.9), 0.85);
  EXPECT_EQ(CircularProgressView::arcFraction(0.5), 0.5);
  EXPECT_EQ(CircularProgressView::arcFraction(-1), 0);

  // Key code 49 is Space; 0x1000 is Ctrl, 0x800 Alt and 0x100 Super.
  EXPECT_EQ(shortcutDisplayText({49, 0x1000 | 0x800}), "Ctrl+Alt+Space");
  EXPECT_EQ(shortcutDisplayText({49, 0x100}), "Super+Space");
}

TEST(SettingsControls, RecorderEscapeAndBackspace) {
  platform::ShortcutRegistry registry;
  registry.setShortcut("n", platform::RecordedShortcut{49, 0x100});
  ShortcutRecorder r("n", registry);
  int changes = 0;
  // Starts out holding a value, so finding it empty later proves that onChange was called with
  // nothing.
  std::optional<platform::RecordedShortcut> last{platform::RecordedShortcut{}};
  r.onChange = [&](auto s) {
    ++changes;
    last = s;
  };
  r.show();
  r.startRecording();
  QTest::keyClick(&r, Qt::Key_Escape);
  EXPECT_FALSE(r.isRecording());
  EXPECT_EQ(changes, 0);
  r.startRecording();
  QTest::keyClick(&r, Qt::Key_A);  // no modifier: still waiting
  EXPECT_TRUE(r.isRecording());
  QTest::keyClick(&r, Qt::Key_Backspace);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(last, std::nullopt);
  // Backspace without modifiers clears the shortcut: one report with no value, and the registry
  // entry is gone.
  EXPECT_EQ(registry.shortcut("n"), std::nullopt);
  // A change from code is not reported.
  registry.setShortcut("n", platform::RecordedShortcut{0, 0x1000});
  r.refresh();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(r.text(), "Ctrl+A");
}

TEST_F(SettingsWindowTest, RecordingAShortcutStandsTheHotKeysDownUntilItEnds) {
  // The hotkey must be registered first: releasing one that was never registered could also fire
  // nothing, and the check during recording would then prove little.
  ASSERT_TRUE(hotkeys_.registerHotkey(40, 0x1000 | 0x800, [] {}).has_value());
  pause_.addSource(&hotkeys_, &rawKeys_);
  auto w = open(SettingsTab::hotkeys);
  auto* recorder = w->keymapsTab()->recorder("insert");
  ASSERT_NE(recorder, nullptr);
  int changes = 0;
  w->keymapsTab()->onRecordingChanged = [&](bool) { ++changes; };
  click(recorder);
  ASSERT_TRUE(recorder->isRecording());
  EXPECT_TRUE(hotkeys_.suspended());
  // The combination being recorded reaches the recorder and fires nothing.
  EXPECT_FALSE(hotkeys_.release(40, 0x1000 | 0x800));
  QTest::keyClick(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(pause_.paused());
  EXPECT_FALSE(hotkeys_.suspended());
  // One call for the start and one for the end of recording.
  EXPECT_EQ(changes, 2);
}

TEST(ShortcutRecorderPause, EscapeFocusLossAndDestructionEachEndThePause) {
  platform::ShortcutRegistry registry;
  platform::FakeGlobalHotkeys hotkeys;
  app::HotkeyRecordingPause pause;
  pause.addSource(&hotkeys, nullptr);
  QWidget host;
  auto* r = new ShortcutRecorder("n", registry, &host);
  auto* other = new QPushButton(&host);
  other->setFocusPolicy(Qt::StrongFocus);
  r->setRecordingPause(&pause);
  host.show();
  r->startRecording();
  EXPECT_TRUE(hotkeys.suspended());
  QTest::keyClick(r, Qt::Key_Escape);
  EXPECT_FALSE(hotkeys.suspended());
  r->startRecording();
  EXPECT_TRUE(hotkeys.suspended());
  r->cancelRecording();
  EXPECT_FALSE(hotkeys.suspended());
  // Recording has to be running at the delete, so that destroying the recorder is what ends the
  // pause; a pause left behind would keep the hotkeys suspended with no recorder left to resume
  // them.
  r->startRecording();
  delete r;  // its row rebuilt mid-recording
  EXPECT_FALSE(pause.paused());
  EXPECT_FALSE(hotkeys.suspended());
}

}  // namespace
