// Shortcut dispatch: the filters every press goes through, the routing to the live dictation or a
// standard recording, the client commands of standard recordings and the daemon stop at reset.
//
// Privacy: the standard output of `transcribe stop` is the final transcript; it never reaches
// "parly-cli.log" (its size is logged instead). Standard error and the start command's output are
// logged as they come.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parly_app/dispatch/hotkey_manager.h"

#include "common/exit_status.h"
#include "parly_app/hotkeys/hotkey_event_suppressor.h"
#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/process/child_process.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {
namespace {

// The size test keeps args[1] in range. {"transcribe", "stop", "<entry id>"} matches, while a
// start command fails at its second word.
bool isStopCommand(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "transcribe" && args[1] == "stop";
}

}  // namespace

HotkeyManager::HotkeyManager(ParlyAppConfig config, HotkeyManagerServices services)
    : services_(std::move(services)), config_(std::move(config)) {
  if (!services_.clock) services_.clock = &platform::systemClock();
  if (!services_.scheduler) services_.scheduler = &platform::mainScheduler();
  if (!services_.cliLog) services_.cliLog = std::make_shared<FileLogWriter>("parly-cli.log");
  if (!services_.loadConfig) {
    services_.loadConfig = [] { return ConfigStore::shared().load(); };
  }
  if (!services_.writeClientConfig)
    services_.writeClientConfig = [](const ParlyAppConfig& c) { return CLIConfigWriter::write(c); };
  if (!services_.notices) services_.notices = &SettingsNotificationCenter::shared();
  // After this move services_.liveDictation is empty, so the dictation is reached through
  // liveInsertController_ alone. The defaults above come first because the controller built below
  // takes the same clock, scheduler and settings loader.
  liveInsertController_ = std::move(services_.liveDictation);
  if (!liveInsertController_) {
    LiveInsertControllerServices live;
    live.clock = services_.clock;
    live.scheduler = services_.scheduler;
    live.loadConfig = services_.loadConfig;
    liveInsertController_ = std::make_unique<LiveInsertDictation>(std::make_unique<LiveInsertController>(live));
  }
  const Life weak = &*life_;  // set in the constructor, reset only by the destructor
  liveInsertController_->setCallbacks(
      [this, weak](bool active) {
        if (!weak) return;
        // A dictation that plays the start sound itself is left out here, otherwise the user would
        // hear it twice.
        if (active && onAutomaticCaptureFeedback && !liveInsertController_->playsStartSound())
          onAutomaticCaptureFeedback();
        if (onStateChange) onStateChange(active);
      },
      [this, weak](TranscriptionCaptureState state) {
        if (weak && onCaptureStateChange) onCaptureStateChange(state);
      },
      [this, weak] {
        if (weak && onAutomaticCaptureFeedback && !liveInsertController_->playsStartSound())
          onAutomaticCaptureFeedback();
      });
  // Comes after the dictation and the service defaults are in place, since reloading uses them
  // all. The observer is added afterwards, for later changes.
  reloadEntries(config_);
  // Captured as a plain pointer, so the thread that posts a notice never reads a member of the
  // manager. The life check and the reload happen in the scheduled task.
  auto* scheduler = services_.scheduler;
  observer_ =
      services_.notices->addObserver(SettingsNotice::parlyTranscriptionShortcutsChanged, [this, weak, scheduler] {
        // Notices may be posted from any thread.
        scheduler->schedule(std::chrono::milliseconds(0), [this, weak] {
          if (!weak) return;
          reloadEntries(services_.loadConfig());
        });
      });
}

HotkeyManager::~HotkeyManager() {
  // From here each Life held by a queued task, a handler or a running child process reads as null,
  // so those that arrive late return before they touch the manager.
  life_.reset();
  if (observer_) services_.notices->removeObserver(*observer_);
  for (const auto& name : registeredNames_) services_.registry->removeHandlers(name);
  if (hotkeySuppressor_) hotkeySuppressor_->stop();
}

void HotkeyManager::log(const std::string& line) const {
  services_.cliLog->writeLine(line);
}

// An entry with the id "notes" gives `transcribe start --background --hook-mode notes`; the insert
// shortcut gets no hook mode.
std::vector<std::string> HotkeyManager::startArgs(const TranscriptionShortcutEntry& entry) {
  if (entry.id == kInsertShortcutId) return {"transcribe", "start", "--background"};
  return {"transcribe", "start", "--background", "--hook-mode", entry.id};
}

// Rebuilds all state that depends on the shortcuts, at construction and after each settings
// notice. Old key-up handlers go first, by the names they were registered under, because the new
// settings may no longer contain those entries.
void HotkeyManager::reloadEntries(const ParlyAppConfig& config) {
  for (const auto& name : registeredNames_) services_.registry->removeHandlers(name);
  registeredNames_.clear();
  config_ = config;
  HotkeyConfig::applySavedShortcuts(config_, *services_.registry);
  entries_.clear();
  // Disabled entries are left out, so a press still queued for one ends in handleShortcut as a
  // missing entry.
  for (const auto& entry : config_.transcriptionShortcuts)
    if (entry.enabled) entries_.push_back(entry);
  liveInsertController_->setSuppressedHotkeys(entries_);
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(shortcutName(entry.id));
  services_.registry->disable(names);
  // Created on the first reload and kept; later reloads only hand it new bindings. Its presses
  // enter handleShortcut directly, under the same life check as the registry's.
  if (!hotkeySuppressor_) {
    const Life weak = &*life_;  // set in the constructor, reset only by the destructor
    hotkeySuppressor_ = std::make_unique<HotkeyEventSuppressor>(
        *services_.cliLog,
        [this, weak](const std::string& id) {
          if (weak) handleShortcut(id);
        },
        *services_.globalHotkeys, *services_.rawKeys, *services_.scheduler, *services_.clock);
  }
  // The suppressor returns the ids it took over. They get no registry handler below, so that one
  // press doesn't arrive by two routes.
  const auto claimed = hotkeySuppressor_->update(hotkeyBindings(entries_));
  for (const auto& entry : entries_) {
    if (claimed.contains(entry.id)) continue;
    const std::string name = shortcutName(entry.id);
    registeredNames_.push_back(name);
    const Life weak = &*life_;  // set in the constructor, reset only by the destructor
    auto* scheduler = services_.scheduler;
    // The id is captured by value, because `entry` refers into entries_, which the next reload
    // clears.
    services_.registry->addKeyUpHandler(name, [this, weak, scheduler, id = entry.id] {
      scheduler->schedule(std::chrono::milliseconds(0), [this, weak, id] {
        if (weak) handleShortcut(id);
      });
    });
  }
  // Switching live insert off in the settings ends a dictation under way, paused or not.
  if (!config_.liveInsertEnabled && liveInsertController_->isActive()) liveInsertController_->cancel();
}

// The filters run in a fixed order and the first that applies logs its reason and drops the press;
// nothing is queued for later. What passes is routed by the live insert setting, the state of the
// dictation and the state of the standard recording.
void HotkeyManager::handleShortcut(const std::string& entryID) {
  // The debounce uses the monotonic clock, so a change of the system time can't stretch or shorten
  // it. The suppression below takes system time, the clock its deadline is set with when a
  // shortcut is saved.
  const auto now = services_.clock->monotonicNow();
  if (HotkeyRecordingTriggerSuppression::suppressor.consumeSuppressedTrigger(entryID, services_.clock->now())) {
    // A swallowed press is stamped as well, so a repeat of it within 200 ms is dropped too.
    lastShortcutHandledAt_[entryID] = now;
    log("hotkey ignored: just recorded id=" + entryID);
    return;
  }
  // The window is kept per entry and a dropped repeat doesn't extend it. With presses at 0, 150
  // and 250 ms, the one at 150 is ignored and the one at 250 passes, as it is measured from 0.
  if (const auto last = lastShortcutHandledAt_.find(entryID);
      last != lastShortcutHandledAt_.end() && now - last->second < std::chrono::milliseconds(200)) {
    log("hotkey ignored: repeated within 200 ms id=" + entryID);
    return;
  }
  // Stamped before the remaining filters, so a press they refuse also opens the 200 ms window.
  lastShortcutHandledAt_[entryID] = now;
  if (!isAvailable_) {
    log("hotkey ignored: parly-serve not ready");
    return;
  }
  // isRecording_ changes only when the client command ends. Until then a second press can't tell
  // whether to start or stop, so it is dropped, even if it was meant for the live dictation.
  if (commandInFlight_) {
    log("hotkey ignored: command in flight");
    return;
  }
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.id == entryID; });
  if (found == entries_.end()) {
    log("hotkey ignored: missing entry " + entryID);
    return;
  }
  // A copy, so the rest of the routing doesn't depend on entries_, which a reload clears.
  const TranscriptionShortcutEntry entry = *found;
  auto& live = *liveInsertController_;
  if (config_.liveInsertEnabled) {
    // Tested before the entry is looked at: while a dictation is paused, any enabled shortcut
    // resumes it.
    if (live.isActive() && live.isPaused()) {
      log(entry.id == kInsertShortcutId ? "live insert resume via default hotkey"
                                        : "live insert resume via custom hotkey effects=live_insert");
      daemonTouched_ = true;
      live.resumePausedInput(now);
      return;
    }
    if (entry.id == kInsertShortcutId) {
      handleLiveInsertShortcut(entry, now);
      return;
    }
    // Another entry can't start a standard recording beside a running dictation. With no dictation
    // active, it falls through to the standard recording below.
    if (live.isActive()) {
      log("hotkey ignored: live insert is active");
      return;
    }
  } else if (live.isActive()) {
    // Live insert is off in the settings but a dictation is still active. A press can resume it if
    // paused, but starts no standard recording until it has ended.
    if (live.isPaused()) {
      log("live insert resume via custom hotkey effects=live_insert");
      daemonTouched_ = true;
      live.resumePausedInput(now);
    } else {
      log("hotkey ignored: live insert is active");
    }
    return;
  }
  // Only the entry that started the recording stops it. If A started it, a press of B is logged
  // and ignored, and the next press of A sends `transcribe stop A`.
  if (isRecording_ && activeEntry_ && activeEntry_->id == entry.id) {
    runParly({"transcribe", "stop", entry.id}, false, entry);
  } else if (isRecording_) {
    log("hotkey ignored: recording is active for " + (activeEntry_ ? activeEntry_->name : std::string("unknown")));
  } else {
    runParly(startArgs(entry), true, entry);
  }
}

void HotkeyManager::handleLiveInsertShortcut(const TranscriptionShortcutEntry& entry,
                                             std::chrono::steady_clock::time_point at) {
  if (isRecording_) {
    log("live insert ignored: standard transcription active");
    return;
  }
  // Set for each press that reaches the dictation, so that a later reset() stops the daemon.
  daemonTouched_ = true;
  auto& live = *liveInsertController_;
  if (live.isActive() && !live.isPaused()) {
    log("live insert stop via " + entry.name);
    live.stop();
  } else if (live.isActive()) {
    log("live insert resume via " + entry.name);
    live.resumePausedInput(at);
  } else {
    log("live insert start via " + entry.name);
    live.start(at);
  }
}

// A failure is logged and gives nullopt. The callers then leave PARLY_RUNTIME_DIR unset and still
// run their command.
std::optional<std::filesystem::path> HotkeyManager::appRuntimeDirectory() {
  auto dir = AppPaths::ensureRuntimeDirectory();
  if (!dir) {
    log("failed to create parly runtime dir: " + dir.error().chain());
    return std::nullopt;
  }
  return *dir;
}

// The fields are cleared before the callbacks run, so a callback that asks isRecording() already
// gets false.
void HotkeyManager::resetRecordingState() {
  isRecording_ = false;
  activeEntry_.reset();
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::inactive);
  if (onStateChange) onStateChange(false);
}

// Runs one client command in the background. `nextRecordingState` is the state to take on if the
// command succeeds: true for a start, false for a stop.
void HotkeyManager::runParly(std::vector<std::string> args, bool nextRecordingState,
                             const TranscriptionShortcutEntry& entry) {
  // Both executables are looked up before commandInFlight_ is set, so these early returns have no
  // flag to undo.
  const auto client = Sidecars::executable("parly");
  if (!client) {
    log("missing bundled parly");
    return;
  }
  const auto server = Sidecars::executable("parly-serve");
  if (!server) {
    log("missing bundled parly-serve");
    return;
  }
  // Each way out from here has to clear this flag, or later presses would be ignored until
  // reset(). That covers a failed configuration write, a child that didn't run and a child that
  // ended.
  commandInFlight_ = true;
  daemonTouched_ = true;
  log("running parly " + fmt::format("{}", fmt::join(args, " ")) + " for " + entry.name);
  ChildProcessSpec spec;
  spec.program = *client;
  spec.arguments = args;
  for (auto& [name, value] : Sidecars::clientEnvironment(*server)) spec.environment[name] = value;
  if (const auto runtime = appRuntimeDirectory()) spec.environment["PARLY_RUNTIME_DIR"] = runtime->string();
  // Read again rather than taken from config_, so the command runs with the settings as they are
  // stored now.
  const ParlyAppConfig fresh = services_.loadConfig();
  std::map<std::string, std::string> debug;
  fresh.applyServeDebugEnvironment(debug);
  // Assigned after the sidecar variables, so a debug setting replaces one of the same name.
  // PARLY_CONFIG_FILE is set last and can't be replaced by either.
  for (auto& [k, v] : debug) spec.environment[k] = v;
  const auto written = services_.writeClientConfig(fresh);
  if (!written) {
    commandInFlight_ = false;
    log("failed to write parly cli config: " + written.error().chain());
    return;
  }
  spec.environment["PARLY_CONFIG_FILE"] = written->string();

  const bool stop = isStopCommand(args);
  const Life weak = &*life_;  // set in the constructor, reset only by the destructor
  // A shared copy of the log: output of a command that outlives the manager is still written,
  // before the life check in the callback.
  auto cliLog = services_.cliLog;
  startChildProcess(std::move(spec), [this, weak, cliLog, stop, nextRecordingState,
                                      entry](std::expected<ChildProcessResult, common::Error> result) {
    if (!result) {
      if (!weak) return;
      commandInFlight_ = false;
      // A failed stop still ends the recording state, otherwise the manager would go on reporting
      // a recording. A failed start needs nothing, since starts are sent only while none is
      // active.
      if (!nextRecordingState) resetRecordingState();
      log("failed to run parly: " + result.error().chain());
      showCommandFailure(common::ErrorKind::general, result.error().chain(), stop);
      return;
    }
    if (stop) {
      if (!result->standardOutput.empty())
        cliLog->writeLine("parly stdout suppressed bytes=" + std::to_string(result->standardOutput.size()));
    } else {
      cliLog->write(result->standardOutput);
    }
    cliLog->write(result->standardError);
    if (!weak) return;
    commandInFlight_ = false;
    // A crash becomes -1 whatever exit status came with it, so it can't pass for success.
    const int status = result->crashed ? -1 : result->exitStatus;
    if (status == 0) {
      isRecording_ = nextRecordingState;
      if (nextRecordingState)
        activeEntry_ = entry;
      else
        activeEntry_.reset();
      // Only the insert shortcut gives feedback here, and only once the client has confirmed the
      // start.
      if (nextRecordingState && entry.id == kInsertShortcutId && onAutomaticCaptureFeedback)
        onAutomaticCaptureFeedback();
      if (onCaptureStateChange)
        onCaptureStateChange(nextRecordingState ? TranscriptionCaptureState::transcribing
                                                : TranscriptionCaptureState::inactive);
      if (onStateChange) onStateChange(nextRecordingState);
      log("parly command ok status=0");
      return;
    }
    if (!nextRecordingState) resetRecordingState();
    log("parly command failed status=" + std::to_string(status));
    showCommandFailure(common::error_kind_for_exit_status(status), result->standardError, stop);
  });
}

void HotkeyManager::showCommandFailure(common::ErrorKind kind, const std::string& errorOutput, bool stop) {
  const std::string line = firstErrorLine(errorOutput);
  const DictationNotice notice = dictationFailureNotice(kind, line, stop);
  log("notice shown kind=" + notice.kind + " title=\"" + notice.title + "\" error=" + errorTextForLog(notice, line));
  if (services_.showNotice) services_.showNotice(notice);
}

// Does nothing unless a press has used the daemon since the last stop. The flag is cleared first,
// so a second reset() with no press in between sends no second stop.
void HotkeyManager::stopDaemonIfNeeded() {
  if (!daemonTouched_) return;
  daemonTouched_ = false;
  const auto client = Sidecars::executable("parly");
  if (!client) return;
  ChildProcessSpec spec;
  spec.program = *client;
  spec.arguments = {"stop"};
  spec.environment["PARLY_NO_FORWARD"] = "1";
  spec.environment["PARLY_DISABLE_MANAGED_SERVE"] = "1";
  if (const auto runtime = appRuntimeDirectory()) spec.environment["PARLY_RUNTIME_DIR"] = runtime->string();
  std::map<std::string, std::string> debug;
  services_.loadConfig().applyServeDebugEnvironment(debug);
  for (auto& [k, v] : debug) spec.environment[k] = v;
  auto cliLog = services_.cliLog;
  // Captures the log and not the manager, so the daemon's stop can finish after the manager is
  // gone.
  startChildProcess(std::move(spec), [cliLog](std::expected<ChildProcessResult, common::Error> result) {
    if (!result) {
      cliLog->writeLine("failed to stop parly daemon: " + result.error().chain());
      return;
    }
    cliLog->write(result->standardOutput);
    cliLog->write(result->standardError);
    cliLog->writeLine("parly daemon stop status=" + std::to_string(result->crashed ? -1 : result->exitStatus));
  });
}

// Losing the server also ends what depends on it: the recording state is dropped without sending a
// stop command, and an active dictation is cancelled. isAvailable_ is updated before those
// callbacks run.
void HotkeyManager::setAvailable(bool available) {
  // Said once per change, so the log shows from when a press could start a recording.
  if (available != isAvailable_) log(available ? "hotkeys available" : "hotkeys unavailable: parly-serve not ready");
  isAvailable_ = available;
  liveInsertController_->setWarmLiveInsertReady(available);
  if (available) return;
  if (isRecording_) resetRecordingState();
  if (liveInsertController_->isActive()) liveInsertController_->cancel();
}

// Returns to idle and reports it even when nothing was recording, then stops the daemon if it was
// used.
void HotkeyManager::reset() {
  isRecording_ = false;
  activeEntry_.reset();
  commandInFlight_ = false;
  // Only a dictation under way is cancelled: with none, there is no session to end (nor to log).
  if (liveInsertController_->isActive()) liveInsertController_->cancel();
  if (onCaptureStateChange) onCaptureStateChange(TranscriptionCaptureState::inactive);
  if (onStateChange) onStateChange(false);
  stopDaemonIfNeeded();
}

}  // namespace parly::app
