// The Settings window's model against the real settings store on a private file: entries, their
// triggers, action lists, the drag, the General toggles and the reload, each read back from the
// file a second store opens.
#include "parly_app/settings_window/settings_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>

#include "parly_app/shell/app_paths.h"

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/launch_at_login.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace parly::app;
using T = TranscriptionActionType;

// Each test changes a model and then reads the file through a separate store, so a change that
// stayed in memory is noticed. The model, the store and the shortcut registry are the real ones;
// only the log level and error callbacks are replaced by recorders.
class SettingsModelTest : public ::testing::Test {
 protected:
  // The explicit path lies in a folder that does not exist yet, so the first save has to create
  // it. The observer is set up here, before any model exists, so posts caused while a model is
  // built are counted as well; tests therefore compare with a count taken just before the step
  // they check.
  SettingsModelTest() : path_(home_.root() / "settings" / "config.json"), store_(path_, true, &notices_) {
    // This is a static setting and outlives the fixture, so each test sets it again to a path in
    // its own home.
    AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
    shortcutNotices_ = std::make_unique<ScopedSettingsObserver>(
        notices_, SettingsNotice::parlyTranscriptionShortcutsChanged, [this] { ++shortcutPosts_; });
  }

  // The store and the registry are replaced even if the caller passed some, while callbacks are
  // filled in only when empty. A test can thus fake the login item alone, as
  // LaunchAtLoginOffFailingKeepsTheToggleOn does, and the others use the model's own.
  std::unique_ptr<SettingsModel> makeModel(SettingsModel::Services s = {}) {
    s.store = &store_;
    s.registry = &registry_;
    if (!s.applyLogLevel) s.applyLogLevel = [this](const std::string& l) { appliedLevels_.push_back(l); };
    if (!s.logError) s.logError = [this](const std::string& m) { errors_.push_back(m); };
    return std::make_unique<SettingsModel>(std::move(s));
  }

  // The settings as a fresh store reads them from the file.
  ParlyAppConfig onDisk() {
    // A notice centre of its own keeps the reader apart from notices_, so reading back cannot
    // disturb shortcutPosts_.
    SettingsNotificationCenter quiet;
    ConfigStore reader(path_, false, &quiet);
    return reader.load();
  }
  std::vector<TranscriptionShortcutEntry> storedShortcuts() { return onDisk().transcriptionShortcuts; }
  // A copy: the list is often a temporary that ends with the statement.
  static std::optional<TranscriptionShortcutEntry> find(const std::vector<TranscriptionShortcutEntry>& l,
                                                        const std::string& id) {
    for (const auto& e : l) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }
  // Gives the picker's rows in order, with "--" for rows that carry no preset, so that a whole
  // menu can be compared, separators included. "Customise..." does carry one and keeps its text.
  static std::vector<std::string> presetTexts(const SettingsModel& m, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : m.presetRows(id)) out.push_back(r.preset ? r.text : "--");
    return out;
  }

  // The members depend on each other from top to bottom: path_ is built from home_, store_ uses
  // path_ and notices_, and the scoped observer refers to notices_ and so must be destroyed before
  // it.
  parly_app_testing::TempHome home_;
  fs::path path_;
  SettingsNotificationCenter notices_;
  ConfigStore store_;
  parly::platform::ShortcutRegistry registry_;
  int shortcutPosts_ = 0;
  std::unique_ptr<ScopedSettingsObserver> shortcutNotices_;
  std::vector<std::string> appliedLevels_;
  std::vector<std::string> errors_;
};

TEST_F(SettingsModelTest, AddEntryAppendsAnOpenNewShortcut) {
  auto m = makeModel();
  const auto before = m->state().shortcuts.size();
  const auto id = m->addEntry();
  // Entry ids are "entry_" and 32 lowercase hex digits, while action ids are uppercase UUIDs in
  // groups of 8-4-4-4-12. regex_match has to cover the whole string, so extra characters fail as
  // well.
  EXPECT_TRUE(std::regex_match(id, std::regex("entry_[0-9a-f]{32}"))) << id;
  const auto stored = storedShortcuts();
  ASSERT_EQ(stored.size(), before + 1);
  const auto& e = stored.back();
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.name, "New Shortcut");
  EXPECT_TRUE(e.enabled);
  EXPECT_TRUE(e.startActions.empty());
  ASSERT_EQ(e.stopActions.size(), 1u);
  EXPECT_EQ(e.stopActions[0].type, T::copy);
  EXPECT_TRUE(e.stopActions[0].enabled);
  EXPECT_TRUE(
      std::regex_match(e.stopActions[0].id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << e.stopActions[0].id;
  EXPECT_TRUE(m->expanded(id));
  // The new entry has no trigger yet, and that already reads as "custom" rather than as an empty
  // preset.
  EXPECT_EQ(m->hotkeyPreset(id), "custom");
  // A lower bound: the test requires that adding posts, not how many notices it takes.
  EXPECT_GE(shortcutPosts_, 1);
  EXPECT_TRUE(fs::exists(onDisk().serveURL.empty() ? path_ : path_));
}

TEST_F(SettingsModelTest, AddEntryAfterAnIdInsertsThere) {
  auto m = makeModel();
  const auto a = m->addEntry();
  const auto b = m->addEntry();
  // The list ends in a, b at this point. Inserting after a gives a, c, b, so c must not land at
  // the end as an entry added without an id does.
  const auto c = m->addEntry(a);
  const auto stored = storedShortcuts();
  std::vector<std::string> ids;
  for (const auto& e : stored) ids.push_back(e.id);
  const auto ia = std::ranges::find(ids, a) - ids.begin();
  EXPECT_EQ(ids[ia + 1], c);
  EXPECT_EQ(ids[ia + 2], b);
}

TEST_F(SettingsModelTest, RemoveEntry) {
  auto m = makeModel();
  // state() gives direct access to the model's list. Nothing is saved by this assignment; the file
  // follows with the next edit that goes through the model.
  m->state().shortcuts = {defaultReservedEntry(), newCustomEntry()};
  const auto other = m->state().shortcuts[1].id;
  m->setExpanded(other, true);
  // The reserved entry "insert" cannot be removed, so the call leaves both entries in place.
  m->removeEntry("insert");
  EXPECT_EQ(m->state().shortcuts.size(), 2u);
  m->removeEntry(other);
  // The expanded flag goes with the entry, so no id of a removed entry stays behind in the window
  // state.
  EXPECT_FALSE(m->expanded(other));
  auto stored = storedShortcuts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "insert");

  // A list without the reserved entry becomes the default reserved entry.
  auto lone = newCustomEntry();
  m->state().shortcuts = {lone};
  m->removeEntry(lone.id);
  ASSERT_EQ(m->state().shortcuts.size(), 1u);
  const auto& reserved = m->state().shortcuts[0];
  EXPECT_EQ(reserved.id, "insert");
  EXPECT_EQ(reserved.name, "Transcribe and Insert");
  EXPECT_EQ(reserved.gesture, (HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control}));
  EXPECT_EQ(reserved.shortcutSource, HotkeyShortcutSource::preset);
  // The trigger is a gesture, so there is no key code beside it.
  EXPECT_FALSE(reserved.carbonKeyCode);
  ASSERT_EQ(reserved.startActions.size(), 1u);
  EXPECT_EQ(reserved.startActions[0].type, T::showUi);
  EXPECT_EQ(storedShortcuts().size(), 1u);
}

TEST_F(SettingsModelTest, NameAndEnabledBindings) {
  auto m = makeModel();
  const auto id = m->addEntry();
  m->setName(id, "Notes");
  EXPECT_EQ(find(storedShortcuts(), id)->name, "Notes");
  // An empty name is stored as it is; the default name does not come back.
  m->setName(id, "");
  EXPECT_EQ(find(storedShortcuts(), id)->name, "");
  m->setShortcutEnabled(id, false);
  EXPECT_FALSE(find(storedShortcuts(), id)->enabled);
  EXPECT_FALSE(m->shortcutEnabled(id));

  // An unknown id reads neutral values and writes nothing.
  const int posts = shortcutPosts_;
  EXPECT_EQ(m->name("nope"), "");
  EXPECT_FALSE(m->shortcutEnabled("nope"));
  EXPECT_EQ(m->hotkeyPreset("nope"), "custom");
  m->setName("nope", "x");
  m->setShortcutEnabled("nope", true);
  m->applyHotkeyPreset("controlTwice", "nope");
  m->updateAction("nope", "a", ActionKind::stop, [](TranscriptionAction& a) { a.enabled = false; });
  m->addAction(T::copy, "nope", ActionKind::stop);
  m->removeAction("nope", "a", ActionKind::stop);
  EXPECT_EQ(shortcutPosts_, posts);
}

TEST_F(SettingsModelTest, PresetPickers) {
  auto m = makeModel();
  auto a = newCustomEntry();
  auto b = newCustomEntry();
  // The insert entry gets an empty binding here instead of its default double tap of Control.
  // Otherwise it would hold a Control preset, and the full menu expected for b would be short of
  // some rows.
  m->state().shortcuts = {TranscriptionShortcutEntry::insertEntry({}), a, b};
  const std::vector<std::string> full{"Press Super Space",
                                      "--",
                                      "Press Left Super Key Twice",
                                      "Press Right Super Key Twice",
                                      "Press Either Super Key Twice",
                                      "Press Left Control Key Twice",
                                      "Press Right Control Key Twice",
                                      "Press Either Control Key Twice",
                                      "--",
                                      "Customise..."};
  EXPECT_EQ(presetTexts(*m, b.id), full);

  m->applyHotkeyPreset("leftCommandTwice", a.id);
  // An entry is not offered what another one holds, nor what overlaps with it. Left Super twice
  // also triggers "either", so both rows disappear for b while the right key stays free. The entry
  // that holds a preset still sees it in its own menu.
  auto bRows = presetTexts(*m, b.id);
  EXPECT_EQ(std::ranges::count(bRows, "Press Left Super Key Twice"), 0);
  EXPECT_EQ(std::ranges::count(bRows, "Press Either Super Key Twice"), 0);
  EXPECT_EQ(std::ranges::count(bRows, "Press Right Super Key Twice"), 1);
  EXPECT_EQ(std::ranges::count(presetTexts(*m, a.id), "Press Left Super Key Twice"), 1);
  EXPECT_EQ(find(storedShortcuts(), a.id)->gesture,
            (HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::leftCommand}));

  // "Either" covers the left and the right key, so now all three Super double taps are gone from
  // the menu of b.
  m->applyHotkeyPreset("commandTwice", a.id);
  m->setShortcutEnabled(a.id, false);  // a disabled entry still holds its preset
  bRows = presetTexts(*m, b.id);
  for (const char* gone :
       {"Press Left Super Key Twice", "Press Right Super Key Twice", "Press Either Super Key Twice"}) {
    EXPECT_EQ(std::ranges::count(bRows, gone), 0) << gone;
  }

  m->applyHotkeyPreset("commandSpace", b.id);
  EXPECT_EQ(std::ranges::count(presetTexts(*m, a.id), "Press Super Space"), 0);
  EXPECT_EQ(std::ranges::count(presetTexts(*m, a.id), "Customise..."), 1);
  // Super Space was the only row of its group. Its separator goes with it, so the menu starts with
  // the next preset and not with "--". The Super double taps are there because a itself holds one
  // of them.
  EXPECT_EQ(presetTexts(*m, a.id).front(), "Press Left Super Key Twice");
  const auto stored = find(storedShortcuts(), b.id);
  // Unlike the double taps, this preset is stored as a key code with modifiers, the same fields a
  // recorded combination uses.
  EXPECT_EQ(stored->carbonKeyCode, 49);
  EXPECT_EQ(stored->carbonModifiers, 256);
}

TEST_F(SettingsModelTest, PresetsAndRecordings) {
  auto m = makeModel();
  const auto a = m->addEntry();
  const auto b = m->addEntry();
  const parly::platform::RecordedShortcut combo{0, 0x1000 | 0x800};  // Ctrl+Alt+A

  // Recording on a double-tap entry switches it to custom and keeps the combination.
  m->applyHotkeyPreset("rightControlTwice", a);
  // The registry holds the combination before the model hears of it, so recordShortcut has to deal
  // with a value that is already stored there.
  registry_.setShortcut(m->registryName(a), combo);  // what the recorder stores
  EXPECT_TRUE(m->recordShortcut(combo, a));
  EXPECT_EQ(m->hotkeyPreset(a), "custom");
  auto sa = find(storedShortcuts(), a);
  // Key code 0 is a real key, the A of this combination, and differs from an absent code. The
  // optional must hold 0 here, whereas after clearing, further down, it must be empty.
  EXPECT_EQ(sa->carbonKeyCode, 0);
  // 0x1000 and 0x800 combine to 0x1800.
  EXPECT_EQ(sa->carbonModifiers, 0x1800);
  EXPECT_EQ(sa->shortcutSource, HotkeyShortcutSource::custom);
  EXPECT_FALSE(sa->gesture);

  // The same combination on another entry changes neither entry.
  m->applyHotkeyPreset("leftControlTwice", b);
  // A copy of the whole entry, so the comparison after the refused recording covers its gesture
  // and source and not just the key fields.
  const auto bBefore = *find(storedShortcuts(), b);
  registry_.setShortcut(m->registryName(b), combo);
  EXPECT_FALSE(m->recordShortcut(combo, b));
  EXPECT_EQ(*find(storedShortcuts(), b), bBefore);
  EXPECT_EQ(find(storedShortcuts(), a)->carbonModifiers, 0x1800);
  // A refusal also has to undo what the recorder stored, or the registry would keep the
  // combination under both names.
  EXPECT_EQ(registry_.shortcut(m->registryName(b)), std::nullopt);

  // Any preset resets the entry's registry name.
  registry_.setShortcut(m->registryName(a), combo);
  m->applyHotkeyPreset("custom", a);
  EXPECT_EQ(registry_.shortcut(m->registryName(a)), std::nullopt);

  // Clearing a custom recorder leaves source custom with no combination.
  EXPECT_TRUE(m->recordShortcut(combo, a));
  // nullopt stands for a cleared recorder. It is accepted, since an empty combination cannot clash
  // with another entry.
  EXPECT_TRUE(m->recordShortcut(std::nullopt, a));
  sa = find(storedShortcuts(), a);
  EXPECT_EQ(sa->shortcutSource, HotkeyShortcutSource::custom);
  EXPECT_FALSE(sa->carbonKeyCode);
  EXPECT_EQ(m->hotkeyPreset(a), "custom");
}

TEST_F(SettingsModelTest, ActionEdits) {
  auto m = makeModel();
  const auto id = m->addEntry();
  // A new entry starts with no start actions and one copy action, so after these calls the start
  // list holds two actions and the sleep is second in the stop list.
  m->addAction(T::showUi, id, ActionKind::start);
  m->addAction(T::runScript, id, ActionKind::start);
  m->addAction(T::sleep, id, ActionKind::stop);
  // A copy read from the file. The ids taken from it are used on the model below, which works
  // because saving keeps action ids unchanged.
  auto e = *find(storedShortcuts(), id);
  ASSERT_EQ(e.startActions.size(), 2u);
  EXPECT_EQ(e.startActions[1].type, T::runScript);
  EXPECT_TRUE(e.startActions[1].enabled);
  EXPECT_EQ(e.startActions[1].value, "");
  ASSERT_EQ(e.stopActions.size(), 2u);
  const auto sleepID = e.stopActions[1].id;

  // A new sleep action reads as 120 ms, the same value that an unknown action id gives further
  // down.
  EXPECT_EQ(m->sleepMilliseconds(id, sleepID, ActionKind::stop), 120);
  // Negative times are raised to 0. The value is stored as text, so -5 becomes "0" and 1500
  // becomes "1500".
  m->setSleepMilliseconds(id, sleepID, ActionKind::stop, -5);
  EXPECT_EQ(find(storedShortcuts(), id)->stopActions[1].value, "0");
  m->setSleepMilliseconds(id, sleepID, ActionKind::stop, 1500);
  EXPECT_EQ(find(storedShortcuts(), id)->stopActions[1].value, "1500");
  EXPECT_EQ(m->sleepMilliseconds(id, sleepID, ActionKind::stop), 1500);

  const auto scriptID = e.startActions[1].id;
  m->setScript(id, scriptID, ActionKind::start, "/opt/hooks/after.sh");
  EXPECT_EQ(find(storedShortcuts(), id)->startActions[1].value, "/opt/hooks/after.sh");

  m->setActionEnabled(id, scriptID, ActionKind::start, false);
  e = *find(storedShortcuts(), id);
  EXPECT_FALSE(e.startActions[1].enabled);
  EXPECT_EQ(e.startActions[1].id, scriptID);  // stays in place
  EXPECT_FALSE(m->actionEnabled(id, "missing", ActionKind::start));
  EXPECT_EQ(m->sleepMilliseconds(id, "missing", ActionKind::stop), 120);

  // Remove takes every action of that list with the id; the other list is untouched.
  auto& entry = m->state().shortcuts.back();
  // Adds a second action with the same id, which the list then holds as show UI, run script, show
  // UI. Removing that id must take the first and the last and leave the script.
  entry.startActions.push_back(entry.startActions[0]);
  m->removeAction(id, entry.startActions[0].id, ActionKind::start);
  e = *find(storedShortcuts(), id);
  ASSERT_EQ(e.startActions.size(), 1u);
  EXPECT_EQ(e.startActions[0].id, scriptID);
  EXPECT_EQ(e.stopActions.size(), 2u);
  // Run script is offered although the list already holds one, and copy or sleep are not among the
  // types for the start list.
  EXPECT_EQ(m->offeredActionTypes(id, ActionKind::start), (std::vector<T>{T::showUi, T::runScript, T::sound}));
}

TEST_F(SettingsModelTest, DragReorder) {
  auto m = makeModel();
  const auto id = m->addEntry();
  auto& e = m->state().shortcuts.back();
  // One-letter ids let order() join them into a string. The lists are set in memory only, so the
  // first accepted drop is also what brings them into the file.
  e.stopActions = {
      {"A", T::copy, "", true}, {"B", T::paste, "", true}, {"C", T::stash, "", true}, {"D", T::unstash, "", true}};
  e.startActions = {{"S", T::showUi, "", true}};
  // Reads from the file, so each check also shows that the move was saved when the pointer entered
  // the row, before any drop.
  auto order = [&] {
    std::string s;
    const auto entry = find(storedShortcuts(), id);
    for (const auto& a : entry->stopActions) s += a.id;
    return s;
  };

  m->dragStarted("A");
  // The dragged action takes the target's old index. In ABCD, C is at index 2; without A the list
  // is BCD, and putting A at index 2 gives BCAD. Moving down therefore lands behind the target.
  EXPECT_TRUE(m->dropEntered(id, "C", ActionKind::stop, "A"));
  EXPECT_EQ(order(), "BCAD");
  // The list is already in its final order, so the drop just ends the drag and clears the dragged
  // id.
  m->performDrop();
  EXPECT_FALSE(m->state().draggedActionID);

  m->dragStarted("D");
  // Moving up lands before the target: B is at index 0 of BCAD, so D goes to the front and the
  // result is DBCA.
  EXPECT_TRUE(m->dropEntered(id, "B", ActionKind::stop, "D"));
  EXPECT_EQ(order(), "DBCA");
  EXPECT_FALSE(m->dropEntered(id, "D", ActionKind::stop, "D"));  // onto itself
  m->dragEnded();

  // Taken after the accepted moves. Everything below has to be refused, so no further notice may
  // be posted.
  const int posts = shortcutPosts_;
  m->dragStarted("S");
  EXPECT_FALSE(m->dropEntered(id, "A", ActionKind::stop, "S"));  // a start action over a stop row
  // A drag that ended outside the rows leaves no stale id: text from elsewhere moves nothing.
  m->dragEnded();
  EXPECT_FALSE(m->state().draggedActionID);
  // "B" is a real action of this list, yet with no drag under way the id alone must not be enough
  // to move it.
  EXPECT_FALSE(m->dropEntered(id, "A", ActionKind::stop, "B"));
  // Even with a drag of ours under way, text that is not the dragged id moves nothing.
  m->dragStarted("B");
  EXPECT_FALSE(m->dropEntered(id, "A", ActionKind::stop, "hello"));
  EXPECT_EQ(shortcutPosts_, posts);
}

TEST_F(SettingsModelTest, LaunchAtLoginWritesTheAutostartEntry) {
  auto m = makeModel();
  EXPECT_FALSE(m->state().launchAtLogin);
  // No login item callbacks were passed, so this creates and removes a real desktop entry, inside
  // the private home.
  m->setLaunchAtLogin(true);
  EXPECT_TRUE(m->state().launchAtLogin);
  EXPECT_EQ(m->state().loginStatus, "Launch at login enabled.");
  EXPECT_TRUE(fs::exists(home_.configHome() / "autostart" / "parly.desktop"));
  EXPECT_TRUE(onDisk().launchAtLogin);
  m->setLaunchAtLogin(false);
  EXPECT_EQ(m->state().loginStatus, "Launch at login disabled.");
  EXPECT_FALSE(fs::exists(home_.configHome() / "autostart" / "parly.desktop"));
  EXPECT_FALSE(onDisk().launchAtLogin);
}

TEST_F(SettingsModelTest, LaunchAtLoginFailureFallsBackToTheRealState) {
  // A file where the autostart folder belongs: no entry can be written there, not even by root.
  const auto autostart = home_.configHome() / "autostart";
  fs::create_directories(autostart.parent_path());
  // The opened stream creates a regular file at the folder's path. It has to be there before the
  // toggle is set, so that creating the entry fails.
  std::ofstream(autostart) << "not a folder";
  auto m = makeModel();
  m->setLaunchAtLogin(true);
  EXPECT_FALSE(m->state().launchAtLogin);
  // The store gets the state that really holds and not the one asked for, so the next start does
  // not show the toggle as on.
  EXPECT_FALSE(onDisk().launchAtLogin);
  EXPECT_TRUE(m->state().loginStatus.starts_with("Failed to update launch at login: ")) << m->state().loginStatus;
  // The failure is reported once, with the same text in the window and in the log.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], m->state().loginStatus);
}

TEST_F(SettingsModelTest, LaunchAtLoginOffFailingKeepsTheToggleOn) {
  // The fake refuses each change and reports the login item as on. Designated initializers must
  // follow the order in which the struct declares its members.
  auto m = makeModel({.setLoginItemEnabled = [](bool) -> std::expected<void, parly::common::Error> {
                        return std::unexpected(parly::common::Error("refused"));
                      },
                      .loginItemEnabled = [] { return true; }});
  m->setLaunchAtLogin(false);
  // Off was asked for, but the toggle and the file both follow the reported state, which is still
  // on.
  EXPECT_TRUE(m->state().launchAtLogin);
  EXPECT_TRUE(onDisk().launchAtLogin);
  EXPECT_EQ(m->state().loginStatus, "Failed to update launch at login: refused");
}

TEST_F(SettingsModelTest, GeneralToggles) {
  auto m = makeModel();
  const int posts = shortcutPosts_;
  m->setLiveInsertEnabled(false);
  EXPECT_FALSE(onDisk().liveInsertEnabled);
  // Live insert posts the shortcuts notice exactly once for one change, although the shortcut list
  // itself stays the same.
  EXPECT_EQ(shortcutPosts_, posts + 1);
  m->setPlayCaptureSounds(false);
  EXPECT_FALSE(onDisk().playCaptureSounds);
  m->setShowOnboardingNextLaunch(false);
  // The toggle and the stored value are opposites: not showing onboarding at the next launch is
  // saved as onboarding completed.
  EXPECT_TRUE(onDisk().onboardingCompleted);
  EXPECT_EQ(m->state().devStatus, "Onboarding marked complete.");
  m->setShowOnboardingNextLaunch(true);
  EXPECT_FALSE(onDisk().onboardingCompleted);
  EXPECT_EQ(m->state().devStatus, "Onboarding will show on next launch.");
}

TEST_F(SettingsModelTest, ReloadKeepsWindowStateAndReadsTheRest) {
  // Set before the model is built, so "debug" is the level the window starts with.
  store_.setLogLevel("debug");
  auto m = makeModel();
  EXPECT_EQ(m->state().logLevel, "debug");
  const auto id = m->addEntry();
  // Neither of these two values is written to the settings file, so a reload that rebuilt the
  // whole state would lose them.
  m->state().loginStatus = "kept";
  m->state().draggedActionID = "X";

  // Changed behind the window's back.
  {
    // With its own notice centre the other store changes the file unnoticed, so the model can
    // learn of it through the reload alone.
    SettingsNotificationCenter quiet;
    ConfigStore other(path_, false, &quiet);
    other.setLogLevel("error");
    other.setPlayCaptureSounds(false);
    other.setOnboardingCompleted(true);
    // Starts from the stored list, in which the entry added above is last. The id stays the same
    // and just the name changes, so the expanded flag must still find its entry.
    auto list = other.load().transcriptionShortcuts;
    list.back().name = "Renamed";
    other.setTranscriptionShortcuts(list);
  }
  m->reloadSettingsState();
  // The file now says "error", but the log level is not taken from it: the window keeps "debug"
  // and applies that level once.
  EXPECT_EQ(appliedLevels_, (std::vector<std::string>{"debug"}));
  EXPECT_EQ(m->state().logLevel, "debug");
  EXPECT_FALSE(m->state().playCaptureSounds);
  EXPECT_FALSE(m->state().showOnboardingNextLaunch);
  // The shortcut list, by contrast, comes from the file, as do the two toggles checked above.
  EXPECT_EQ(m->name(id), "Renamed");
  EXPECT_TRUE(m->expanded(id));
  EXPECT_EQ(m->state().loginStatus, "kept");
  EXPECT_EQ(m->state().draggedActionID, "X");
}

}  // namespace
