// The menu controller: one place where engine state, microphone health, the device list and the
// update check meet the status item. Every callback holds the controller through `life_` and is
// dropped once the controller is disposed of.
#include "parly_app/menu/menu_controller.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <mutex>

#include "parly_app/dispatch/capture_feedback.h"
#include "parly_app/dispatch/hotkey_manager.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/menu/menu_decisions.h"
#include "parly_app/mic_health/mic_health_store.h"
#include "parly_app/mic_health/sound_input_settings.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/logging.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_app/supervisor/supervisor_decisions.h"

namespace parly::app {

namespace {

// Collects events from the supervisor, the shortcuts, the microphone and the update check, keeps
// them as state, and repaints the status item from that state. The adapters at the top only
// forward calls, so the controller can be driven through interfaces. Construction loads the
// settings, builds or borrows the services, hooks up the callbacks and draws the rows before it
// starts the supervisor and the poll. From then on most changes end in apply, which updates rows
// in place, while rebuildMenu replaces the rows when their set changes and then calls apply.
// Disposal cancels the timers and detaches the callbacks before the view is removed.
class SupervisorAdapter final : public IMenuSupervisor {
 public:
  explicit SupervisorAdapter(Supervisor& supervisor) : supervisor_(supervisor) {}
  void setOnChange(std::function<void(const SupervisorSnapshot&)> onChange) override {
    supervisor_.onChange = std::move(onChange);
  }
  void start() override { supervisor_.start(); }
  void stop(bool wait) override { supervisor_.stop(wait); }
  void restart() override { supervisor_.restart(); }
  void applyStatus(const ServeStatus& status) override { supervisor_.applyStatus(status); }
  void applyStatusError(const common::Error& error) override { supervisor_.applyStatusError(error); }
  void setRecordingActive(bool active) override { supervisor_.setRecordingActive(active); }
  void handleEngineConfigChanged() override { supervisor_.handleEngineConfigChanged(); }

 private:
  Supervisor& supervisor_;
};

// Owns the manager, so the manager lives as long as this adapter. Setting the callbacks overwrites
// all three slots at once, and passing empty functions would clear them.
class HotkeyManagerAdapter final : public IMenuHotkeys {
 public:
  explicit HotkeyManagerAdapter(std::unique_ptr<HotkeyManager> manager) : manager_(std::move(manager)) {}
  void setCallbacks(std::function<void(bool)> onStateChange,
                    std::function<void(TranscriptionCaptureState)> onCaptureStateChange,
                    std::function<void()> onAutomaticCaptureFeedback) override {
    manager_->onStateChange = std::move(onStateChange);
    manager_->onCaptureStateChange = std::move(onCaptureStateChange);
    manager_->onAutomaticCaptureFeedback = std::move(onAutomaticCaptureFeedback);
  }
  void setAvailable(bool available) override { manager_->setAvailable(available); }
  void reset() override { manager_->reset(); }

 private:
  std::unique_ptr<HotkeyManager> manager_;
};

class UpdaterCheck final : public IMenuUpdateChecker {
 public:
  UpdaterCheck(QNetworkAccessManager& session, FileLogWriter& log) : updater_(session, log) {}
  void checkForUpdate(std::function<void(std::expected<UpdateStatus, UpdaterError>)> done) override {
    updater_.checkForUpdate(std::move(done));
  }

 private:
  Updater updater_;
};

constexpr const char* kMicInfoText = "Select the input device for transcription.";

}  // namespace

std::unique_ptr<IMenuSupervisor> menuSupervisor(Supervisor& supervisor) {
  return std::make_unique<SupervisorAdapter>(supervisor);
}

std::unique_ptr<IMenuHotkeys> menuHotkeys(std::unique_ptr<HotkeyManager> manager) {
  return std::make_unique<HotkeyManagerAdapter>(std::move(manager));
}

std::unique_ptr<IMenuUpdateChecker> menuUpdateChecker(QNetworkAccessManager& session, FileLogWriter& log) {
  return std::make_unique<UpdaterCheck>(session, log);
}

// The initialisers read the member services_, not the parameter, which has already been moved
// from. This works because services_ is declared before the four pointers in the class; moving it
// below them would break it.
MenuController::MenuController(StatusItemView& view, MenuControllerServices services, QObject* parent)
    : QObject(parent),
      view_(view),
      services_(std::move(services)),
      configStore_(services_.configStore ? services_.configStore : &ConfigStore::shared()),
      micHealthStore_(services_.micHealthStore ? services_.micHealthStore : &MicHealthStore::shared()),
      notices_(services_.notices ? services_.notices : &SettingsNotificationCenter::shared()),
      scheduler_(services_.scheduler ? services_.scheduler : &platform::mainScheduler()) {
  // The health is read before the first rebuildMenu, so a warning that is already known gets its
  // row in the first drawing.
  micHealthStatus_ = micHealthStore_->status();
  captureFeedback_ = std::make_unique<CaptureFeedback>([this] { return loadSettings(); }, services_.playStartSound);
  const std::string version = services_.version ? *services_.version : AppBuildInfo::version();
  const std::string channel = services_.releaseChannel ? *services_.releaseChannel : AppBuildInfo::releaseChannel();
  versionText_ = footerVersionText(version, channel);

  appConfig_ = loadSettings();
  serveEnabled_ = appConfig_.appEnabled;

  // The status poll and a supervisor of our own use the same address and the same trimmed key, so
  // the server checks every poll against the key it was started with.
  serveClient_.emplace(serveClientFromSettings(appConfig_, *scheduler_));
  if (services_.supervisor) {
    supervisor_ = services_.supervisor;
  } else {
    SupervisorDependencies dependencies;
    dependencies.serveURL = serveClient_->baseURL();
    dependencies.apiKey = serveClient_->apiKey();
    dependencies.configStore = configStore_;
    dependencies.scheduler = scheduler_;
    // The adapter holds only a reference to this supervisor. ownSupervisor_ is declared before
    // ownSupervisorAdapter_, so the adapter is destroyed first and its reference stays valid for
    // its whole life.
    ownSupervisor_ = std::make_unique<Supervisor>(std::move(dependencies));
    ownSupervisorAdapter_ = menuSupervisor(*ownSupervisor_);
    supervisor_ = ownSupervisorAdapter_.get();
  }
  if (services_.fetchStatus) {
    fetchStatus_ = services_.fetchStatus;
  } else {
    fetchStatus_ = [this](ServeCompletion<ServeStatus> done) { serveClient_->fetchStatus(std::move(done)); };
  }
  // The factory may return null, which is why each later use of hotkeys_ tests the pointer first.
  if (services_.makeHotkeys) hotkeys_ = services_.makeHotkeys(appConfig_);
  // refreshMicDevices tests the same service and otherwise uses runner_ without a null check, so
  // the runner must exist before that call and whenever runParly is unset.
  if (!services_.runParly) {
    runner_ = std::make_unique<LiveInsertCommandRunner>(
        [](std::string_view line) { Logger::shared().info("input list: " + std::string(line)); },
        LiveInsertClientSettings::fromStore(*configStore_));
  }

  // The saved choice is set before the device list is requested, because applyMicDeviceList looks
  // for this name in the reply and falls back to the system default when it is missing.
  selectedMicDevice_ = displayName(appConfig_.audioInputDevice);
  if (services_.applyLogLevel) {
    services_.applyLogLevel(appConfig_.logLevel);
  } else {
    Logger::shared().setLevel(appConfig_.logLevel);
  }

  refreshMicDevices();
  observeMicHealthChanges();
  observeEngineConfigChanges();
  configureStatusItem();

  // life_ is a member, so this pointer turns null while the controller's members are being
  // destroyed. A pointer to the controller itself would turn null only in the QObject base
  // destructor, when the members are already gone.
  const Life life = &life_;
  supervisor_->setOnChange([this, life](const SupervisorSnapshot& snapshot) {
    if (!life) return;
    hop([this, snapshot] { apply(snapshot); });
  });
  if (hotkeys_) {
    hotkeys_->setCallbacks(
        [this, life](bool recording) {
          if (!life) return;
          hop([this, recording] {
            hotkeyRecording_ = recording;
            supervisor_->setRecordingActive(recording);
            // The recording flag and the capture state arrive through separate callbacks, in
            // either order. A start moves the state to transcribing only from inactive, so a
            // paused state that came first is kept; an end sets it to inactive whatever it was.
            if (!recording) {
              hotkeyCaptureState_ = TranscriptionCaptureState::inactive;
            } else if (hotkeyCaptureState_ == TranscriptionCaptureState::inactive) {
              hotkeyCaptureState_ = TranscriptionCaptureState::transcribing;
            }
            apply(currentSnapshot_);
          });
        },
        [this, life](TranscriptionCaptureState state) {
          if (!life) return;
          hop([this, state] {
            hotkeyCaptureState_ = state;
            apply(currentSnapshot_);
          });
        },
        [this, life] {
          if (!life) return;
          hop([this] { captureFeedback_->playStartIfEnabled(); });
        });
  }

  // The rows are drawn before the supervisor starts, so the first snapshot it reports finds a
  // header and a microphone row to update.
  rebuildMenu();
  if (serveEnabled_) supervisor_->start();
  startPolling();
  // Without a checker updater_ stays null and refreshUpdateStatus returns at once, so the timer
  // started below may tick without effect.
  if (services_.makeUpdateChecker) updater_ = services_.makeUpdateChecker();
  if (loadSettings().autoCheckUpdates) refreshUpdateStatus();
  startUpdateCheckTimer();
}

// dispose acts only on its first call. After an earlier dispose(false, ...) this one does nothing,
// and the supervisor keeps running as that caller asked.
MenuController::~MenuController() {
  dispose(true, false);
}

// loadLocked needs the store's lock to be held. The settings are returned by value, so callers
// work on their own copy after the lock is released.
ParlyAppConfig MenuController::loadSettings() {
  std::lock_guard lock(configStore_->lock());
  return configStore_->loadLocked();
}

// The checks sit inside the wrapped task and so run when the task does, not when it is queued; a
// disposal in between still drops it. Even a call from the controller's own thread is deferred, so
// the task does not run in the middle of the caller's work.
void MenuController::hop(std::function<void()> task) {
  const Life life = &life_;
  auto guarded = [this, life, task = std::move(task)] {
    if (!life || disposed_) return;
    task();
  };
  // From another thread the task first travels through Qt's event queue and only then reaches the
  // scheduler, so the scheduler is called on the controller's thread. Without an application
  // object there is no event loop to queue on, and the task goes straight to the scheduler.
  if (QCoreApplication::instance() && QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, guarded = std::move(guarded)]() mutable { scheduler_->schedule({}, std::move(guarded)); },
        Qt::QueuedConnection);
    return;
  }
  scheduler_->schedule({}, std::move(guarded));
}

void MenuController::configureStatusItem() {
  view_.setIcon(MenubarIconState::loading, false);
  view_.setToolTip("Parly is loading");
  const Life life = &life_;
  view_.setMenuWillOpen([this, life] {
    if (!life || disposed_) return;
    menuWillOpen();
  });
}

// --- Snapshots ---------------------------------------------------------------------------------

void MenuController::apply(const SupervisorSnapshot& snapshot) {
  // The old snapshot is copied for the comparisons at the end. Callers repaint by passing
  // currentSnapshot_ itself, so the parameter may be the very object that the next line overwrites
  // and should not be read after it.
  const SupervisorSnapshot previous = currentSnapshot_;
  currentSnapshot_ = effectiveSnapshot(snapshot, serveEnabled_);
  const SupervisorState& state = currentSnapshot_.state;
  const bool ready = engineReady(state, serveEnabled_);
  if (hotkeys_) hotkeys_->setAvailable(ready);
  // The two flags say which rows have been handed to the view. They are false until the first
  // rebuildMenu, and the microphone flag is false on the microphone page, so apply can run at any
  // of these times.
  if (hasHeader_)
    view_.setHeader(engineSwitchOn(state, serveEnabled_), headerText(state, hotkeyRecording_, hotkeyCaptureState_));
  if (hasMicRow_) view_.setMicrophone(selectedMicDevice_, ready);
  applyIcon();
  view_.setToolTip(state.tooltip());
  if (state.kind() == SupervisorState::Kind::loading) {
    startLoadingPulse();
  } else {
    stopLoadingPulse();
  }
  // The restart row exists only in a failed state, so entering or leaving that state changes the
  // set of rows. rebuildMenu calls apply again, but that nested call starts from the updated
  // snapshot, finds no change and goes no deeper. The microphone page has no restart row and is
  // left alone.
  if (previous.state.isFailed() != state.isFailed() && !selectedSection_) rebuildMenu();
  // A server that stopped for good says why, once, where the user looks.
  if (state.isFailed() && !(previous.state == state)) showServeFailure(state);
}

void MenuController::showServeFailure(const SupervisorState& state) {
  const DictationNotice notice = serverStartFailureNotice(state.cause(), serverWordsIn(state.message()));
  Logger::shared().error("notice shown kind=" + notice.kind + " title=\"" + notice.title +
                         "\" error=" + state.message());
  if (services_.showNotice) services_.showNotice(notice);
}

void MenuController::applyIcon() {
  // Both values must agree. A recording that is paused or closing still has hotkeyRecording_ set,
  // but the icon is not drawn as recording.
  const bool recording = hotkeyRecording_ && hotkeyCaptureState_ == TranscriptionCaptureState::transcribing;
  view_.setIcon(menuIconState(currentSnapshot_.state, micHealthStatus_, recording), updateAvailable_);
}

void MenuController::startLoadingPulse() {
  // A nonzero timer id means the pulse is running. apply calls this for each loading snapshot, and
  // without the test each one would start a further chain of ticks and reset the phase.
  if (loadingPulseTimer_ != 0) return;
  loadingPulsePhase_ = 0;
  scheduleLoadingPulseTick();
}

void MenuController::scheduleLoadingPulseTick() {
  const Life life = &life_;
  loadingPulseTimer_ = scheduler_->schedule(std::chrono::milliseconds(kLoadingPulseIntervalMs), [this, life] {
    if (!life) return;
    // The id is cleared first because this timer has fired, and scheduling the next tick stores a
    // new one. The alpha is taken before the phase advances, so the first tick shows phase 0 and
    // the second shows one step.
    loadingPulseTimer_ = 0;
    view_.setIconAlpha(loadingPulseAlpha(loadingPulsePhase_));
    loadingPulsePhase_ += kLoadingPulsePhaseStep;
    scheduleLoadingPulseTick();
  });
}

void MenuController::stopLoadingPulse() {
  if (loadingPulseTimer_ != 0) scheduler_->cancel(loadingPulseTimer_);
  loadingPulseTimer_ = 0;
  // The last tick may have left the icon partly transparent, so full opacity is restored even when
  // no timer was pending.
  view_.setIconAlpha(1.0);
}

// --- Polling -----------------------------------------------------------------------------------

void MenuController::startPolling() {
  // A tick that is still pending is cancelled first, so a repeated start leaves one chain of
  // polls, not two.
  if (pollTimer_ != 0) scheduler_->cancel(pollTimer_);
  pollTimer_ = 0;
  if (serveEnabled_) pollStatus();
  schedulePollTick();
}

void MenuController::schedulePollTick() {
  const Life life = &life_;
  pollTimer_ = scheduler_->schedule(kPollInterval, [this, life] {
    if (!life) return;
    pollTimer_ = 0;
    if (serveEnabled_) pollStatus();
    // The next tick is armed even while the engine is off, so polling resumes by itself once it is
    // switched on. It does not wait for the reply, so a slow request does not delay the following
    // poll.
    schedulePollTick();
  });
}

void MenuController::pollStatus() {
  const Life life = &life_;
  fetchStatus_([this, life](std::expected<ServeStatus, common::Error> result) {
    if (!life) return;
    hop([this, result = std::move(result)] {
      // The engine may have been switched off while the request was under way. Such a late reply
      // is dropped, so it cannot feed a status to a supervisor that was told to stop.
      if (!serveEnabled_) return;
      if (result) {
        supervisor_->applyStatus(*result);
      } else {
        supervisor_->applyStatusError(result.error());
      }
    });
  });
}

// --- Menu --------------------------------------------------------------------------------------

void MenuController::rebuildMenu() {
  std::vector<MenuRow> rows{headerRow()};
  std::vector<MenuRow> page = selectedSection_ ? buildMicSubview() : buildMainMenu();
  rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  // Both flags must describe the new rows before apply runs below, since apply uses them to decide
  // which rows it may update.
  hasHeader_ = true;
  hasMicRow_ = !selectedSection_;
  view_.setRows(rows);
  apply(currentSnapshot_);
  // Showing the microphone page asks for a fresh device list. A changed list rebuilds the page and
  // so asks once more; when the second reply equals the first, nothing is rebuilt and the cycle
  // ends.
  if (selectedSection_) refreshMicDevices();
}

MenuRow MenuController::headerRow() {
  MenuRow row;
  row.kind = MenuRow::Kind::header;
  row.title = "Parly";
  row.subtitle = headerText(currentSnapshot_.state, hotkeyRecording_, hotkeyCaptureState_);
  row.on = engineSwitchOn(currentSnapshot_.state, serveEnabled_);
  const Life life = &life_;
  row.onToggle = [this, life](bool on) {
    if (!life || disposed_) return;
    // The switch of a server that stopped for good shows off: switching it on starts it again.
    if (on && serveEnabled_ && currentSnapshot_.state.isFailed()) {
      retryServe();
      return;
    }
    setServeEnabled(on);
  };
  return row;
}

std::vector<MenuRow> MenuController::buildMainMenu() {
  const Life life = &life_;
  // The view holds these actions and may call one after disposal, so the wrapper makes it do
  // nothing then.
  auto guarded = [this, life](std::function<void()> action) {
    return [this, life, action = std::move(action)] {
      if (!life || disposed_) return;
      action();
    };
  };
  std::vector<MenuRow> rows;
  MenuRow input;
  input.kind = MenuRow::Kind::sectionHeader;
  input.title = "Input";
  input.withSeparator = true;
  rows.push_back(std::move(input));

  MenuRow mic;
  mic.kind = MenuRow::Kind::microphone;
  mic.title = "Microphone";
  mic.subtitle = selectedMicDevice_;
  mic.active = engineReady(currentSnapshot_.state, serveEnabled_);
  mic.onClick = guarded([this] {
    selectedSection_ = MenuSection::mic;
    rebuildMenu();
  });
  rows.push_back(std::move(mic));

  // The row is present only while the policy gives a warning. handleMicHealth rebuilds the main
  // page when that warning changes, which keeps this condition up to date.
  if (const auto warning = MicHealthPolicy::warning(micHealthStatus_)) {
    MenuRow row;
    row.kind = MenuRow::Kind::micHealthWarning;
    row.title = warning->title;
    row.subtitle = warning->subtitle;
    row.onClick = guarded([this] {
      view_.closeMenu();
      view_.activateApplication();
      if (services_.openSoundInputSettings) {
        services_.openSoundInputSettings();
      } else {
        SoundInputSettings::open();
      }
    });
    rows.push_back(std::move(row));
  }
  if (services_.desktopNote) {
    MenuRow note;
    note.kind = MenuRow::Kind::micInfo;
    note.title = *services_.desktopNote;
    rows.push_back(std::move(note));
  }

  MenuRow separator;
  separator.kind = MenuRow::Kind::separator;
  separator.topInset = 6;
  separator.bottomInset = 6;
  if (currentSnapshot_.state.isFailed()) {
    // The separator is copied, not moved, because the same row is added again above the footer.
    rows.push_back(separator);
    MenuRow retry;
    retry.kind = MenuRow::Kind::retry;
    retry.title = "Restart";
    retry.subtitle = currentSnapshot_.state.message();
    retry.onClick = guarded([this] { retryServe(); });
    rows.push_back(std::move(retry));
  }
  rows.push_back(separator);
  rows.push_back(footerView());
  return rows;
}

std::vector<MenuRow> MenuController::buildMicSubview() {
  const Life life = &life_;
  std::vector<MenuRow> rows;
  MenuRow top;
  top.kind = MenuRow::Kind::separator;
  top.topInset = 2;
  top.bottomInset = 4;
  rows.push_back(top);

  MenuRow back;
  back.kind = MenuRow::Kind::back;
  back.title = "Back";
  back.onClick = [this, life] {
    if (!life || disposed_) return;
    selectedSection_.reset();
    rebuildMenu();
  };
  rows.push_back(std::move(back));

  MenuRow info;
  info.kind = MenuRow::Kind::micInfo;
  info.title = kMicInfoText;
  rows.push_back(std::move(info));

  for (const auto& name : micDevices_) {
    MenuRow device;
    device.kind = MenuRow::Kind::micDevice;
    device.title = name;
    device.selected = name == selectedMicDevice_;
    // The name is captured by value, because a new device list can replace micDevices_ while these
    // rows are still shown.
    device.onClick = [this, life, name] {
      if (!life || disposed_) return;
      selectMicDevice(name);
    };
    rows.push_back(std::move(device));
  }

  MenuRow bottom;
  bottom.kind = MenuRow::Kind::separator;
  bottom.topInset = 6;
  bottom.bottomInset = 6;
  rows.push_back(bottom);
  rows.push_back(footerView());
  return rows;
}

MenuRow MenuController::footerView() {
  const Life life = &life_;
  auto guarded = [this, life](void (MenuController::*action)()) {
    return [this, life, action] {
      if (!life || disposed_) return;
      (this->*action)();
    };
  };
  MenuRow footer;
  footer.kind = MenuRow::Kind::footer;
  footer.title = versionText_;
  // The flag is copied into the row, so a later change shows only after the rebuild that
  // applyUpdateResult makes.
  footer.updateAvailable = updateAvailable_;
  footer.onClick = guarded(&MenuController::handleUpdateClick);
  footer.onSettings = guarded(&MenuController::openSettings);
  footer.onQuit = guarded(&MenuController::quitApp);
  return footer;
}

// --- Engine switch, retry, settings ---------------------------------------------------------

void MenuController::setServeEnabled(bool enabled) {
  // An unchanged value returns before anything is saved, so repeating a switch position neither
  // writes the settings nor starts or stops the supervisor.
  if (disposed_ || enabled == serveEnabled_) return;
  serveEnabled_ = enabled;
  {
    // The record is read again here, so a change made elsewhere since our last reading survives.
    std::lock_guard lock(configStore_->lock());
    ParlyAppConfig config = configStore_->loadLocked();
    config.appEnabled = enabled;
    configStore_->save(config);
    appConfig_ = config;
  }
  // The header is redrawn from the new switch value at once, without waiting for the supervisor to
  // report.
  view_.setHeader(engineSwitchOn(currentSnapshot_.state, serveEnabled_),
                  headerText(currentSnapshot_.state, hotkeyRecording_, hotkeyCaptureState_));
  if (!enabled) {
    if (hotkeys_) hotkeys_->reset();
    supervisor_->stop(false);
    // The off state is applied here directly, so the menu, the icon and the shortcuts follow
    // immediately although stop was asked not to wait.
    apply(SupervisorSnapshot{SupervisorState::off(), std::nullopt});
    return;
  }
  supervisor_->start();
  // Asks for the status now; otherwise the first answer could be up to one poll interval, 2 s,
  // away.
  if (serveEnabled_) pollStatus();
}

void MenuController::retryServe() {
  if (serveEnabled_) supervisor_->restart();
}

void MenuController::openSettings() {
  if (services_.showSettings) services_.showSettings();
}

void MenuController::quitApp() {
  if (services_.quit) services_.quit();
}

void MenuController::observeEngineConfigChanges() {
  const Life life = &life_;
  engineConfigObserver_ = notices_->addObserver(SettingsNotice::parlyEngineConfigChanged, [this, life] {
    if (!life) return;
    hop([this, life] {
      // Each notice cancels the pending timer and starts a full wait again. With the 1000 ms
      // settle time, changes at 0, 400 and 900 ms lead to one call to the supervisor at about 1900
      // ms.
      if (engineConfigTimer_) scheduler_->cancel(*engineConfigTimer_);
      engineConfigTimer_ = scheduler_->schedule(kEngineConfigSettle, [this, life] {
        if (!life || disposed_) return;
        // The id is forgotten before the work starts, so the next notice or dispose does not
        // cancel a timer that has already fired.
        engineConfigTimer_.reset();
        // The settings are read only after the wait, so they include the last change of the burst.
        // appConfig_ is refreshed even when the engine is off.
        appConfig_ = loadSettings();
        if (serveEnabled_) supervisor_->handleEngineConfigChanged();
      });
    });
  });
}

// --- Microphone --------------------------------------------------------------------------------

void MenuController::refreshMicDevices() {
  const Life life = &life_;
  auto done = [this, life](LiveInsertCommandResult result) {
    if (!life || disposed_) return;
    std::vector<std::string> names;
    // A failed command or an unreadable reply leaves the names empty, and that empty list is still
    // passed on, so the devices shown earlier are not kept.
    if (result.status == 0) {
      if (auto parsed = inputDeviceNames(result.stdout)) names = std::move(*parsed);
    }
    applyMicDeviceList(micDeviceList(names));
  };
  std::vector<std::string> args{"--json", "input", "list"};
  if (services_.runParly) {
    services_.runParly(std::move(args), kInputListTimeoutSeconds, std::move(done));
  } else {
    runner_->runParly(std::move(args), kInputListTimeoutSeconds, std::move(done));
  }
}

void MenuController::applyMicDeviceList(std::vector<std::string> devices) {
  // The comparison must come before the move on the next line, which replaces the old list.
  const bool changed = devices != micDevices_;
  micDevices_ = std::move(devices);
  if (std::find(micDevices_.begin(), micDevices_.end(), selectedMicDevice_) == micDevices_.end()) {
    // Only the displayed choice falls back to the default; the saved device is not touched here.
    selectedMicDevice_ = std::string(kSystemDefaultMicDevice);
    // An unchanged list skips handleMicDevicesChanged, so the row is updated here. This happens at
    // start when a saved device is absent and the reply holds just the system default that
    // micDevices_ starts with: nothing changed, yet the selection did.
    if (!changed && hasMicRow_)
      view_.setMicrophone(selectedMicDevice_, engineReady(currentSnapshot_.state, serveEnabled_));
  }
  if (changed) handleMicDevicesChanged();
}

void MenuController::handleMicDevicesChanged() {
  // The health was found with the previous set of devices, so it is marked stale before anything
  // is redrawn.
  micHealthStore_->markStale();
  if (selectedSection_ == MenuSection::mic) {
    rebuildMenu();
    return;
  }
  if (hasMicRow_) view_.setMicrophone(selectedMicDevice_, engineReady(currentSnapshot_.state, serveEnabled_));
  apply(currentSnapshot_);
}

void MenuController::observeMicHealthChanges() {
  micHealthObserver_ = connect(micHealthStore_, &MicHealthStore::statusChanged, this,
                               [this] { handleMicHealth(micHealthStore_->status()); });
  // The status was first read early in construction, before the signal was connected. This extra
  // pass at the next turn picks up a change that fell in between.
  hop([this] { handleMicHealth(micHealthStore_->status()); });
}

void MenuController::handleMicHealth(std::optional<MicHealthStatus> status) {
  // The signal connection reaches this method without going through hop, so disposal is checked
  // here.
  if (disposed_) return;
  const auto before = MicHealthPolicy::warning(micHealthStatus_);
  const auto after = MicHealthPolicy::warning(status);
  micHealthStatus_ = std::move(status);
  apply(currentSnapshot_);
  // The warnings are compared, not the statuses. A new status with the same warning needs only the
  // repaint above, while a warning that appears, goes or changes its text needs new rows.
  if (before != after && !selectedSection_) rebuildMenu();
}

void MenuController::selectMicDevice(const std::string& name) {
  selectedMicDevice_ = name;
  // The label is converted to its stored form and saved before loadSettings runs below, so
  // appConfig_ already holds the new device.
  configStore_->setAudioInputDevice(storedAudioInputDevice(name));
  micHealthStore_->markStale();
  appConfig_ = loadSettings();
  // Only the check mark moves; the set of device rows is the same, so the page is not rebuilt.
  view_.setCheckedMicDevice(name);
  if (hasMicRow_) view_.setMicrophone(selectedMicDevice_, engineReady(currentSnapshot_.state, serveEnabled_));
}

// --- Updates -----------------------------------------------------------------------------------

void MenuController::refreshUpdateStatus() {
  if (!updater_ || disposed_) return;
  const Life life = &life_;
  updater_->checkForUpdate([this, life](std::expected<UpdateStatus, UpdaterError> result) {
    if (!life || disposed_) return;
    applyUpdateResult(result);
  });
}

void MenuController::applyUpdateResult(const std::expected<UpdateStatus, UpdaterError>& result) {
  // A failed check keeps the last known result, so an update that was already announced stays
  // visible.
  if (!result) return;
  lastUpdateStatus_ = *result;
  const bool changed = result->available != updateAvailable_;
  updateAvailable_ = result->available;
  // lastUpdateStatus_ is replaced on each success, but the icon and rows depend only on
  // availability, so they are redrawn just when that flips.
  if (!changed) return;
  applyIcon();
  rebuildMenu();
}

void MenuController::startUpdateCheckTimer() {
  if (!loadSettings().autoCheckUpdates) return;
  scheduleUpdateCheckTick();
}

void MenuController::scheduleUpdateCheckTick() {
  const Life life = &life_;
  // One shot that arms itself again; the interval of 14400000 ms is 4 hours.
  updateCheckTimer_ = scheduler_->schedule(kUpdateCheckInterval, [this, life] {
    if (!life) return;
    updateCheckTimer_ = 0;
    refreshUpdateStatus();
    scheduleUpdateCheckTick();
  });
}

// The device list arrives later through a callback, so the menu can open with the previous list
// and be updated while it is open.
void MenuController::menuWillOpen() {
  refreshMicDevices();
  if (loadSettings().autoCheckUpdates) refreshUpdateStatus();
}

void MenuController::handleUpdateClick() {
  view_.closeMenu();
  view_.activateApplication();
  // The alert runs modally; it starts once the menu's click has returned.
  hop([this] {
    if (services_.presentUpdateAlert) services_.presentUpdateAlert();
  });
}

// --- Disposal ----------------------------------------------------------------------------------

void MenuController::dispose(bool stopSupervisor, bool wait) {
  if (disposed_) return;
  // Set before the teardown, so whatever the calls below trigger finds the flag and is dropped by
  // hop.
  disposed_ = true;
  if (pollTimer_ != 0) scheduler_->cancel(pollTimer_);
  pollTimer_ = 0;
  if (updateCheckTimer_ != 0) scheduler_->cancel(updateCheckTimer_);
  updateCheckTimer_ = 0;
  // This sets the icon's opacity as well as cancelling the timer, so it has to come before the
  // view is removed.
  stopLoadingPulse();
  if (hotkeys_) hotkeys_->reset();
  if (engineConfigObserver_) notices_->removeObserver(*engineConfigObserver_);
  engineConfigObserver_.reset();
  if (engineConfigTimer_) scheduler_->cancel(*engineConfigTimer_);
  engineConfigTimer_.reset();
  disconnect(micHealthObserver_);
  // The callback is detached before the stop, so snapshots reported while stopping do not reach
  // this controller.
  supervisor_->setOnChange({});
  if (stopSupervisor) supervisor_->stop(wait);
  view_.remove();
}

}  // namespace parly::app
