// The Settings window's state and every operation of it that decides or saves, without widgets:
// the root state record the tabs share, its reload from the settings store, the General toggles,
// the shortcut entries with their triggers, and the action lists with the add-action popover key
// and the drag reorder. Each change is handed whole to the store's setter at once; the store
// writes the file and the client configuration and announces the change. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "common/error.h"
#include "parly_app/serve/serve_status.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/settings_window/action_catalog.h"
#include "parly_app/settings_window/dictation_rule_rows.h"
#include "parly_app/settings_window/settings_tab.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

class QProcess;

namespace parly::app {

class ConfigStore;
class IUrlOpener;
class LiveCalibrationClient;

// The selected tab; owned by the window controller, kept while the window is hidden.
struct SettingsState {
  SettingsTab selectedTab = SettingsTab::general;
};

// The fields every tab reads and writes.
struct SettingsRootState {
  bool launchAtLogin = false;
  bool showOnboardingNextLaunch = false;
  bool liveInsertEnabled = true;
  bool playCaptureSounds = true;
  ModelQualityPreference modelQualityPreference = ModelQualityPreference::automatic;
  TranscriptionPace transcriptionPace = TranscriptionPace::quick;
  bool finalRecomputeEnabled = false;
  bool paceEditing = false;
  platform::TimerId pendingPaceApply = 0;  // the debounced pace write, 0 for none
  bool liveOptimizationBusy = false;
  std::string liveOptimizationStatus;
  std::vector<ReplacementEntry> replacementEntries;
  std::set<std::string> replacementSelection;
  std::optional<std::string> editingReplacementID;
  std::optional<ReplacementFieldFocus> focusedReplacementField;
  std::vector<ExpansionEntry> expansionEntries;
  std::set<std::string> expansionSelection;
  std::optional<std::string> editingExpansionID;
  std::optional<ExpansionFieldFocus> focusedExpansionField;
  bool autoCheckUpdates = true;
  std::string logLevel = "info";
  std::vector<TranscriptionShortcutEntry> shortcuts;
  std::set<std::string> expandedShortcutIDs;
  std::optional<std::string> draggedActionID;
  std::optional<std::string> addActionPopoverKey;
  std::string archiveStatus;
  std::string loginStatus;
  std::string devStatus;
  bool cleaningModels = false;
};

class SettingsModel {
 public:
  struct Services {
    ConfigStore* store = nullptr;                     // the shared store when null
    platform::IShortcutRegistry* registry = nullptr;  // needed for presets and recordings
    // Registers or removes the login item; LaunchAtLoginManager when unset.
    std::function<std::expected<void, common::Error>(bool)> setLoginItemEnabled;
    // Whether the login item is in place; LaunchAtLoginManager when unset.
    std::function<bool()> loginItemEnabled;
    // Applies a log level to the application's logger; the shared logger when unset.
    std::function<void(const std::string&)> applyLogLevel;
    // Writes an error line to the application's log; the shared logger when unset.
    std::function<void(const std::string&)> logError;
    // Writes an info line to the application's log; the shared logger when unset.
    std::function<void(const std::string&)> logInfo;
    // Delays (the pace debounce, the optimisation's waits); the main scheduler when null.
    platform::IScheduler* scheduler = nullptr;
    const platform::IClock* clock = nullptr;  // the system clock when null
    // Hands folders and files to the desktop; the desktop opener when null.
    IUrlOpener* opener = nullptr;
    // Shows a file selected in the file manager (false: nobody did); over D-Bus when unset.
    std::function<bool(const std::string& path)> revealFile;
    // The model deletion's warning: true for "Delete Models". Refused when unset.
    std::function<bool()> confirmDeleteModels;
    // Where `parly-serve` is; the sidecar lookup when unset.
    std::function<std::optional<std::string>()> serveProgram;
    // The live optimisation's client for a base address and key; the server client when unset.
    std::function<std::shared_ptr<const LiveCalibrationClient>(const ParlyAppConfig&)> calibrationClient;
    // The log archive; the diagnostics' archive into Downloads when unset.
    std::function<std::expected<std::filesystem::path, common::Error>()> createLogArchive;
  };

  SettingsModel();
  explicit SettingsModel(Services services);
  ~SettingsModel();
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  SettingsRootState& state() { return state_; }
  const SettingsRootState& state() const { return state_; }
  ConfigStore& store() { return *store_; }

  // Reads everything the window shows from the store again, keeping the status texts, the open
  // rows, the drag and popover keys and the busy flags; applies the shown log level to the logger.
  void reloadSettingsState();
  void reloadShortcutsFromConfig();

  // General.
  void setLaunchAtLogin(bool enabled);
  void setLiveInsertEnabled(bool enabled);
  void setPlayCaptureSounds(bool enabled);
  void setShowOnboardingNextLaunch(bool show);

  // Transcription: quality, pace (debounced unless dragged), Refine.
  void setModelQualityPreference(ModelQualityPreference preference);
  void setTranscriptionPace(TranscriptionPace pace);
  void setTranscriptionPaceEditing(bool editing);
  void scheduleTranscriptionPaceApply(TranscriptionPace pace);
  void applyTranscriptionPace(TranscriptionPace pace);
  void setFinalRecomputeEnabled(bool enabled);
  static constexpr std::chrono::milliseconds kPaceDebounce{700};

  // Replacements and expansions: the field bindings (a row that is gone reads empty and ignores
  // writes), the saves, and editing with its focus rule.
  std::string replacementTerm(const std::string& id) const;
  std::string replacementAliases(const std::string& id) const;
  std::string expansionTrigger(const std::string& id) const;
  std::string expansionText(const std::string& id) const;
  void setReplacementTerm(const std::string& id, const std::string& text);
  void setReplacementAliases(const std::string& id, const std::string& text);
  void setExpansionTrigger(const std::string& id, const std::string& text);
  void setExpansionText(const std::string& id, const std::string& text);
  void persistReplacementEntries();
  void persistExpansionEntries();
  EditableListBinding replacementListBinding();
  EditableListBinding expansionListBinding();
  // A new focus value of a section, with the rule that ends editing when it leaves the row.
  void setReplacementFocus(std::optional<ReplacementFieldFocus> focus);
  void setExpansionFocus(std::optional<ExpansionFieldFocus> focus);
  // Return in the first field moves to the second; Return or Escape in the second ends editing.
  void replacementReturnInFirstField(const std::string& id);
  void replacementEndEditing();
  void expansionReturnInFirstField(const std::string& id);
  void expansionEndEditing();

  // Updates.
  void setAutoCheckUpdates(bool enabled);

  // Debug.
  void setLogLevel(const std::string& level);
  void attachLogs();
  void markOnboardingComplete();
  void resetOnboarding();
  void deleteModels();
  void revealConfig();
  void openLogs();
  void openAppSupport();
  void openRuntime();
  void writeCLIConfig();
  void revealCLIConfig();
  void queueUpdateRestart(bool modelsUpdated);
  void startLiveOptimization();
  static constexpr std::chrono::milliseconds kServerAnswerWait{30000};
  static constexpr std::chrono::milliseconds kServerAnswerInterval{500};
  // The running model deletion, if any.
  QProcess* modelCleanupProcess() const { return modelCleanupProcess_; }
  // The fixed notes of the changelog tools.
  static constexpr std::string_view kTestReleaseNotes =
      "Parly test update\n\n- Improved onboarding and update flow.\n- Added local changelog testing.\n- Verified "
      "post-update routing.\n";

  // Shortcut entries. Lookups take the first entry with the id; an unknown id reads empty, false
  // and "custom" and writes nothing.
  const TranscriptionShortcutEntry* entry(const std::string& id) const;
  std::string addEntry(const std::optional<std::string>& after = std::nullopt);
  void removeEntry(const std::string& id);
  std::string name(const std::string& id) const;
  void setName(const std::string& id, const std::string& name);
  bool shortcutEnabled(const std::string& id) const;
  void setShortcutEnabled(const std::string& id, bool enabled);
  bool expanded(const std::string& id) const;
  void setExpanded(const std::string& id, bool expanded);
  // The preset the picker shows ("clear" reads as "custom").
  std::string hotkeyPreset(const std::string& id) const;
  // The picker rows of an entry: presets by raw value, dividers without one.
  struct PresetRow {
    std::string id;
    std::optional<std::string> preset;
    std::string text;
  };
  std::vector<PresetRow> presetRows(const std::string& id) const;
  void applyHotkeyPreset(const std::string& preset, const std::string& id);
  // The recorder's change: saved through the hot-key layer's rules, then the list is read again.
  bool recordShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id);
  std::string registryName(const std::string& id) const;

  // Action lists.
  const TranscriptionAction* action(const std::string& entryID, const std::string& actionID, ActionKind kind) const;
  void updateAction(const std::string& entryID, const std::string& actionID, ActionKind kind,
                    const std::function<void(TranscriptionAction&)>& change);
  void addAction(TranscriptionActionType type, const std::string& entryID, ActionKind kind);
  void removeAction(const std::string& entryID, const std::string& actionID, ActionKind kind);
  bool actionEnabled(const std::string& entryID, const std::string& actionID, ActionKind kind) const;
  void setActionEnabled(const std::string& entryID, const std::string& actionID, ActionKind kind, bool enabled);
  std::int64_t sleepMilliseconds(const std::string& entryID, const std::string& actionID, ActionKind kind) const;
  void setSleepMilliseconds(const std::string& entryID, const std::string& actionID, ActionKind kind,
                            std::int64_t milliseconds);
  // The script the user chose (symbolic links already resolved by the caller).
  void setScript(const std::string& entryID, const std::string& actionID, ActionKind kind, const std::string& path);
  std::vector<TranscriptionActionType> offeredActionTypes(const std::string& entryID, ActionKind kind) const;

  // Drag reordering: a drag of an action row starts and ends; a dragged item enters a row; a drop
  // lands on a row. Only a drag of this window's own rows, whose text is the dragged id, moves.
  void dragStarted(const std::string& actionID);
  void dragEnded();
  bool dropEntered(const std::string& entryID, const std::string& targetActionID, ActionKind kind,
                   const std::string& draggedText);
  void performDrop();

  // Called after every change that saves or reloads; the window redraws from it.
  std::function<void()> onChange;
  // True while the model's own setter runs, so observers of the store's notices can skip echoes.
  bool isSaving() const { return saving_ > 0; }

 private:
  TranscriptionShortcutEntry* mutableEntry(const std::string& id);
  std::vector<TranscriptionAction>* list(TranscriptionShortcutEntry& e, ActionKind kind);
  void save();
  void changed();
  void cancelPendingPace();
  void rebuildRuleRows(const ParlyAppConfig& config);
  // The window's copy of the stored record, every part but the log level.
  void showConfig(const ParlyAppConfig& config);
  void finishLiveOptimization(const std::expected<ServeCalibrationStatus, common::Error>& outcome);
  // The server may be restarting (a setting just saved): the run starts once it answers at all,
  // or when the wait is over (the run then reports why it could not reach it).
  void startLiveOptimizationOnceServerAnswers(std::shared_ptr<const LiveCalibrationClient> client,
                                              std::chrono::steady_clock::time_point deadline);
  void startLiveOptimizationRun(std::shared_ptr<const LiveCalibrationClient> client);
  bool revealPath(const std::string& path);

  Services services_;
  ConfigStore* store_;
  SettingsRootState state_;
  int saving_ = 0;
  QProcess* modelCleanupProcess_ = nullptr;
  // What the scheduled tasks and server replies hold: gone with the model, and it takes them
  // with it (declared last, so it goes before the members those callbacks use).
  QObject context_;
};

// The default reserved entry that an otherwise empty list becomes.
TranscriptionShortcutEntry defaultReservedEntry();
// A new custom entry: "entry_" and 32 lower-case hex digits, "New Shortcut", one copy stop action.
TranscriptionShortcutEntry newCustomEntry();

}  // namespace parly::app
