/*
 * Keeps the window's working copy of the settings in state_ and pushes edits from there to the
 * store. An entry or action edit finds its target by id in that copy, changes it, and save() hands
 * over the whole shortcut list before onChange fires. A recorded shortcut goes the other way: it
 * is written to the store first and the list is then read back. saving_ is raised around the
 * store's setters so that observers can tell the model's own writes from outside ones.
 */
#include "parly_app/settings_window/settings_model.h"

#include <QString>
#include <QUuid>
#include <algorithm>

#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/preset_bridge.h"
#include "parly_app/shell/launch_at_login.h"
#include "parly_app/shell/logging.h"

namespace parly::app {

namespace {
// QUuid prints lower-case hex, so the text is raised afterwards; without braces it is 36
// characters, hyphens included.
std::string upperUuid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The match is exact and case-sensitive: "error" stays, while "Debug" or "warning" becomes "info".
std::string knownLogLevel(const std::string& level) {
  return level == "debug" || level == "info" || level == "error" ? level : "info";
}
}  // namespace

// Both carbon fields are emptied after the entry is built, so it carries neither a key code nor
// modifiers whatever the default binding holds.
TranscriptionShortcutEntry defaultReservedEntry() {
  auto e = TranscriptionShortcutEntry::insertEntry(ShortcutBinding::defaultInsertBinding());
  e.carbonKeyCode.reset();
  e.carbonModifiers.reset();
  return e;
}

TranscriptionShortcutEntry newCustomEntry() {
  TranscriptionShortcutEntry e;
  e.id = "entry_" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  e.name = "New Shortcut";
  e.enabled = true;
  e.stopActions.push_back(TranscriptionAction{upperUuid(), TranscriptionActionType::copy, "", true});
  return e;
}

SettingsModel::SettingsModel() : SettingsModel(Services{}) {}

// Fills in unset services before the first load, because showConfig already calls
// loginItemEnabled. The registry has no default and stays null when not given, so code that uses
// it tests it first.
SettingsModel::SettingsModel(Services services) : services_(std::move(services)) {
  store_ = services_.store ? services_.store : &ConfigStore::shared();
  if (!services_.setLoginItemEnabled) {
    services_.setLoginItemEnabled = [](bool on) { return LaunchAtLoginManager::setEnabled(on); };
  }
  if (!services_.loginItemEnabled) services_.loginItemEnabled = [] { return LaunchAtLoginManager::isEnabled(); };
  if (!services_.applyLogLevel) services_.applyLogLevel = [](const std::string& l) { Logger::shared().setLevel(l); };
  if (!services_.logError) services_.logError = [](const std::string& m) { Logger::shared().error(m); };
  if (!services_.logInfo) services_.logInfo = [](const std::string& m) { Logger::shared().info(m); };
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
  if (!services_.clock) services_.clock = &platform::systemClock();

  // The record as it is when the window is made; the log level is read only here.
  const ParlyAppConfig config = store_->load();
  state_.logLevel = knownLogLevel(config.logLevel);
  showConfig(config);
}

void SettingsModel::showConfig(const ParlyAppConfig& config) {
  // Either source switches the toggle on: a stored false with the login item in place shows as
  // true. The login item is queried only when the stored value is false.
  state_.launchAtLogin = config.launchAtLogin || services_.loginItemEnabled();
  state_.showOnboardingNextLaunch = !config.onboardingCompleted;
  state_.liveInsertEnabled = config.liveInsertEnabled;
  state_.playCaptureSounds = config.playCaptureSounds;
  state_.modelQualityPreference = config.modelQualityPreference;
  state_.transcriptionPace = config.transcriptionPace;
  state_.finalRecomputeEnabled = config.finalRecomputeEnabled;
  rebuildRuleRows(config);
  state_.autoCheckUpdates = config.autoCheckUpdates;
  state_.shortcuts = config.transcriptionShortcuts;
}

void SettingsModel::reloadSettingsState() {
  const ParlyAppConfig config = store_->load();
  // The logger gets the level the window shows, not the one just loaded. showConfig leaves
  // logLevel alone, so a level changed in the store by others is not picked up here.
  services_.applyLogLevel(state_.logLevel);
  state_.paceEditing = false;
  // Done before the loaded pace is shown; a delayed write still waiting could otherwise store a
  // pace the window no longer displays.
  cancelPendingPace();
  showConfig(config);
  changed();
}

// Replaces the whole list, so pointers obtained earlier from entry() or action() are invalid
// afterwards. Open rows survive because they are remembered by id, not by position.
void SettingsModel::reloadShortcutsFromConfig() {
  state_.shortcuts = store_->load().transcriptionShortcuts;
  changed();
}

// General ----------------------------------------------------------------------------------------

void SettingsModel::setLaunchAtLogin(bool enabled) {
  // The system is asked first and the store follows its answer, so the saved value reflects what
  // happened rather than what was requested.
  const auto result = services_.setLoginItemEnabled(enabled);
  ++saving_;
  if (result) {
    state_.launchAtLogin = enabled;
    store_->setLaunchAtLogin(enabled);
    state_.loginStatus = enabled ? "Launch at login enabled." : "Launch at login disabled.";
  } else {
    // On failure the real state is read back for both the toggle and the store. If switching on
    // fails and the item is absent, both end up false.
    state_.launchAtLogin = services_.loginItemEnabled();
    store_->setLaunchAtLogin(state_.launchAtLogin);
    state_.loginStatus = "Failed to update launch at login: " + result.error().chain();
    services_.logError(state_.loginStatus);
  }
  --saving_;
  changed();
}

// The counter covers just the store call, where notices of this write can arrive, and drops again
// before onChange runs. It is a count rather than a flag so that a save nested in another does not
// end the outer one early.
void SettingsModel::setLiveInsertEnabled(bool enabled) {
  state_.liveInsertEnabled = enabled;
  ++saving_;
  store_->setLiveInsertEnabled(enabled);
  --saving_;
  changed();
}

void SettingsModel::setPlayCaptureSounds(bool enabled) {
  state_.playCaptureSounds = enabled;
  ++saving_;
  store_->setPlayCaptureSounds(enabled);
  --saving_;
  changed();
}

void SettingsModel::setShowOnboardingNextLaunch(bool show) {
  state_.showOnboardingNextLaunch = show;
  ++saving_;
  // The store keeps the opposite sense: showing onboarding next time means writing completed as
  // false.
  store_->setOnboardingCompleted(!show);
  --saving_;
  state_.devStatus = show ? "Onboarding will show on next launch." : "Onboarding marked complete.";
  changed();
}

// Entries ----------------------------------------------------------------------------------------

const TranscriptionShortcutEntry* SettingsModel::entry(const std::string& id) const {
  // The result points into state_.shortcuts and holds only until that list is next inserted into,
  // erased from or replaced.
  const auto it = std::ranges::find_if(state_.shortcuts, [&](const auto& e) { return e.id == id; });
  return it == state_.shortcuts.end() ? nullptr : &*it;
}

// Casting const away is valid because this method is non-const and the entry lives in the model's
// own mutable state.
TranscriptionShortcutEntry* SettingsModel::mutableEntry(const std::string& id) {
  return const_cast<TranscriptionShortcutEntry*>(entry(id));
}

std::vector<TranscriptionAction>* SettingsModel::list(TranscriptionShortcutEntry& e, ActionKind kind) {
  return kind == ActionKind::start ? &e.startActions : &e.stopActions;
}

// Sends the complete list, not a difference, so state_.shortcuts must already be in its final form
// when this is called.
void SettingsModel::save() {
  ++saving_;
  store_->setTranscriptionShortcuts(state_.shortcuts);
  --saving_;
  changed();
}

void SettingsModel::changed() {
  if (onChange) onChange();
}

std::string SettingsModel::addEntry(const std::optional<std::string>& after) {
  auto e = newCustomEntry();
  // Copied before the entry is moved into the list, since the id is still needed for the open-row
  // set and the return value.
  const std::string id = e.id;
  auto pos = state_.shortcuts.end();
  if (after) {
    const auto it = std::ranges::find_if(state_.shortcuts, [&](const auto& x) { return x.id == *after; });
    // insert places the entry before the given position, hence the step past the match: adding
    // after A in [A, B] gives [A, new, B]. With no `after`, or one that is not found, the entry
    // goes last.
    if (it != state_.shortcuts.end()) pos = it + 1;
  }
  state_.shortcuts.insert(pos, std::move(e));
  state_.expandedShortcutIDs.insert(id);
  save();
  return id;
}

void SettingsModel::removeEntry(const std::string& idRef) {
  const std::string id = idRef;  // the caller's text may live in the list being edited
  // The reserved insert entry cannot be removed; the call ends without a save or a redraw.
  if (id == kInsertShortcutId) return;
  std::erase_if(state_.shortcuts, [&](const auto& e) { return e.id == id; });
  // The saved list is never empty: removing the sole custom entry leaves one default reserved
  // entry in its place.
  if (state_.shortcuts.empty()) state_.shortcuts.push_back(defaultReservedEntry());
  state_.expandedShortcutIDs.erase(id);
  save();
}

std::string SettingsModel::name(const std::string& id) const {
  const auto* e = entry(id);
  return e ? e->name : std::string();
}

void SettingsModel::setName(const std::string& id, const std::string& name) {
  auto* e = mutableEntry(id);
  if (!e) return;
  e->name = name;
  save();
}

bool SettingsModel::shortcutEnabled(const std::string& id) const {
  const auto* e = entry(id);
  return e && e->enabled;
}

void SettingsModel::setShortcutEnabled(const std::string& id, bool enabled) {
  auto* e = mutableEntry(id);
  if (!e) return;
  e->enabled = enabled;
  save();
}

bool SettingsModel::expanded(const std::string& id) const {
  return state_.expandedShortcutIDs.contains(id);
}

// Open rows are window state only, so this neither saves nor calls onChange.
void SettingsModel::setExpanded(const std::string& id, bool expanded) {
  if (expanded) {
    state_.expandedShortcutIDs.insert(id);
  } else {
    state_.expandedShortcutIDs.erase(id);
  }
}

std::string SettingsModel::hotkeyPreset(const std::string& id) const {
  const auto* e = entry(id);
  if (!e) return "custom";
  const auto preset = settings_window::presetFor(e->binding());
  return preset == "clear" ? "custom" : preset;
}

std::vector<SettingsModel::PresetRow> SettingsModel::presetRows(const std::string& id) const {
  const auto* e = entry(id);
  if (!e) return {};
  std::vector<PresetRow> rows;
  // The bindings come from the window's own list, with this entry's among them, so the choice
  // reflects what is shown rather than a fresh read of the store. Dividers get an empty text.
  for (const auto& r : settings_window::presetMenu(e->binding(), hotkeyBindings(state_.shortcuts))) {
    rows.push_back({r.id, r.preset, r.preset ? std::string(presetLabel(*r.preset)) : std::string()});
  }
  return rows;
}

// Edits a copy of the trigger, resets the registry's name for it, then writes the copy back and
// saves. Without a registry the reset is skipped and the trigger is still stored. An unknown
// preset leaves the trigger as it was, yet the reset and the save still happen.
void SettingsModel::applyHotkeyPreset(const std::string& preset, const std::string& id) {
  const auto* found = entry(id);
  if (!found) return;
  auto trigger = found->binding();
  settings_window::applyPreset(preset, trigger);
  if (services_.registry) services_.registry->reset({settings_window::registryName(id)});
  // Looked up again because reset calls out of this class; if the list were reloaded meanwhile,
  // `found` would dangle.
  auto* e = mutableEntry(id);
  if (!e) return;
  e->setBinding(trigger);
  save();
}

// Without a registry nothing is written and the result is false, but the list is still reloaded
// and onChange still fires, so the recorder's row returns to the stored trigger.
bool SettingsModel::recordShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id) {
  bool saved = false;
  if (services_.registry) {
    // Reads the store rather than state_, so the hot-key layer decides on what is actually saved.
    auto load = [this] { return hotkeyBindings(store_->load().transcriptionShortcuts); };
    auto write = [this](const ShortcutBinding& t) {
      ++saving_;
      // The entry to write is named by the binding itself, not by the `id` that was recorded for.
      store_->setShortcutBinding(t, t.id);
      --saving_;
    };
    saved = settings_window::saveRecordedShortcut(shortcut, id, load, write, *services_.registry);
  }
  reloadShortcutsFromConfig();
  return saved;
}

std::string SettingsModel::registryName(const std::string& id) const {
  return settings_window::registryName(id);
}

// Actions ----------------------------------------------------------------------------------------

const TranscriptionAction* SettingsModel::action(const std::string& entryID, const std::string& actionID,
                                                 ActionKind kind) const {
  const auto* e = entry(entryID);
  if (!e) return nullptr;
  const auto& actions = kind == ActionKind::start ? e->startActions : e->stopActions;
  const auto it = std::ranges::find_if(actions, [&](const auto& a) { return a.id == actionID; });
  return it == actions.end() ? nullptr : &*it;
}

// The shared path for edits of a single action. An unknown entry ends it without a save; a known
// entry with an unknown action changes nothing but still saves and redraws.
void SettingsModel::updateAction(const std::string& entryID, const std::string& actionID, ActionKind kind,
                                 const std::function<void(TranscriptionAction&)>& change) {
  auto* e = mutableEntry(entryID);
  if (!e) return;
  auto* actions = list(*e, kind);
  const auto it = std::ranges::find_if(*actions, [&](const auto& a) { return a.id == actionID; });
  if (it != actions->end()) change(*it);
  save();
}

void SettingsModel::addAction(TranscriptionActionType type, const std::string& entryID, ActionKind kind) {
  auto* e = mutableEntry(entryID);
  if (!e) return;
  // The new action joins the end of its list, enabled and with an empty value until a setter fills
  // it.
  list(*e, kind)->push_back(TranscriptionAction{upperUuid(), type, "", true});
  save();
}

void SettingsModel::removeAction(const std::string& entryID, const std::string& actionIDRef, ActionKind kind) {
  const std::string actionID = actionIDRef;  // the caller's text may live in the list being edited
  auto* e = mutableEntry(entryID);
  if (!e) return;
  // An action id that is not in this list erases nothing, though the save still follows. The same
  // id in the entry's other list is left alone.
  std::erase_if(*list(*e, kind), [&](const auto& a) { return a.id == actionID; });
  save();
}

bool SettingsModel::actionEnabled(const std::string& entryID, const std::string& actionID, ActionKind kind) const {
  const auto* a = action(entryID, actionID, kind);
  return a && a->enabled;
}

void SettingsModel::setActionEnabled(const std::string& entryID, const std::string& actionID, ActionKind kind,
                                     bool enabled) {
  updateAction(entryID, actionID, kind, [&](TranscriptionAction& a) { a.enabled = enabled; });
}

std::int64_t SettingsModel::sleepMilliseconds(const std::string& entryID, const std::string& actionID,
                                              ActionKind kind) const {
  const auto* a = action(entryID, actionID, kind);
  // The app:: qualifier is needed because this member hides the free function of the same name. A
  // missing action is passed as nullopt, which keeps it distinct from an action whose value is an
  // empty text.
  return app::sleepMilliseconds(a ? std::optional<std::string>(a->value) : std::nullopt);
}

void SettingsModel::setSleepMilliseconds(const std::string& entryID, const std::string& actionID, ActionKind kind,
                                         std::int64_t milliseconds) {
  // The duration is kept as text in the same value field that setScript fills with a path, so what
  // the field means depends on the action's type.
  updateAction(entryID, actionID, kind, [&](TranscriptionAction& a) { a.value = sleepValueText(milliseconds); });
}

void SettingsModel::setScript(const std::string& entryID, const std::string& actionID, ActionKind kind,
                              const std::string& path) {
  if (!entry(entryID)) return;
  updateAction(entryID, actionID, kind, [&](TranscriptionAction& a) { a.value = path; });
}

std::vector<TranscriptionActionType> SettingsModel::offeredActionTypes(const std::string& entryID,
                                                                       ActionKind kind) const {
  const auto* e = entry(entryID);
  if (!e) return {};
  // Candidates for this kind are weighed against the actions already in the matching list, so
  // start and stop lists can offer different types.
  return AddActionPickerPolicy::available(candidateTypes(kind),
                                          kind == ActionKind::start ? e->startActions : e->stopActions);
}

// Drag -------------------------------------------------------------------------------------------

void SettingsModel::dragStarted(const std::string& actionID) {
  // Remembers which row is moving; dropEntered refuses to move anything until this is set.
  state_.draggedActionID = actionID;
}

void SettingsModel::dragEnded() {
  state_.draggedActionID.reset();
}

// Reorders as soon as the drag enters a row, without waiting for the drop. Each entry that moves
// the row is saved, so dragging across three rows can write the list three times.
bool SettingsModel::dropEntered(const std::string& entryID, const std::string& targetActionID, ActionKind kind,
                                const std::string& draggedText) {
  // Text dragged in from elsewhere carries no id of a row being dragged here: nothing moves.
  if (!state_.draggedActionID || *state_.draggedActionID != draggedText) return false;
  auto* e = mutableEntry(entryID);
  if (!e) return false;
  auto* actions = list(*e, kind);
  auto moved = reorderedActions(*actions, *state_.draggedActionID, targetActionID);
  // No new order means nothing to store, so the list stays untouched and no save is made.
  if (!moved) return false;
  *actions = std::move(*moved);
  save();
  return true;
}

// The order was already changed and saved by dropEntered, so landing only ends the drag.
void SettingsModel::performDrop() {
  state_.draggedActionID.reset();
}

}  // namespace parly::app
