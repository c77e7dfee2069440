// The application's presence in the system tray once start-up is done: turns every supervisor
// snapshot into the header text, the engine switch, the icon and its tool tip (pulsing while the
// engine loads), polls the server's status every 2 s, switches the engine on and off, retries a
// failed one, keeps the microphone page and the microphone's health current, and checks for
// updates in the background. Everything runs on the main thread; callbacks from elsewhere are
// queued there and dropped once the controller is disposed of or gone.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "parly_app/live_insert/transcription_capture_state.h"
#include "parly_app/live_insert/command_runner.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/menu/status_item_view.h"
#include "parly_app/mic_health/mic_health.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/settings/app_config.h"
#include "parly_app/settings/settings_notices.h"
#include "parly_app/supervisor/supervisor_state.h"
#include "parly_app/updates/updater.h"
#include "parly_platform/clock.h"

namespace parly::app {

class CaptureFeedback;
class ConfigStore;
class FileLogWriter;
class HotkeyManager;
class MicHealthStore;
class Supervisor;

// The supervisor as the menu drives it.
class IMenuSupervisor {
 public:
  virtual ~IMenuSupervisor() = default;
  virtual void setOnChange(std::function<void(const SupervisorSnapshot&)> onChange) = 0;
  virtual void start() = 0;
  virtual void stop(bool wait) = 0;
  virtual void restart() = 0;
  virtual void applyStatus(const ServeStatus& status) = 0;
  virtual void applyStatusError(const common::Error& error) = 0;
  virtual void setRecordingActive(bool active) = 0;
  virtual void handleEngineConfigChanged() = 0;
};

// The application's Supervisor behind that interface (not owned).
std::unique_ptr<IMenuSupervisor> menuSupervisor(Supervisor& supervisor);

// The shortcut dispatcher as the menu drives it: availability, reset and its three callbacks.
class IMenuHotkeys {
 public:
  virtual ~IMenuHotkeys() = default;
  virtual void setCallbacks(std::function<void(bool recording)> onStateChange,
                            std::function<void(TranscriptionCaptureState)> onCaptureStateChange,
                            std::function<void()> onAutomaticCaptureFeedback) = 0;
  virtual void setAvailable(bool available) = 0;
  virtual void reset() = 0;
};

// The application's HotkeyManager behind that interface (owned).
std::unique_ptr<IMenuHotkeys> menuHotkeys(std::unique_ptr<HotkeyManager> manager);

// The background update check.
class IMenuUpdateChecker {
 public:
  virtual ~IMenuUpdateChecker() = default;
  // `done` runs once on the main thread, never from inside this call's caller's stack after the
  // checker is gone.
  virtual void checkForUpdate(std::function<void(std::expected<UpdateStatus, UpdaterError>)> done) = 0;
};

// The application's Updater on that session, logging into `log`; both must outlive the checker.
std::unique_ptr<IMenuUpdateChecker> menuUpdateChecker(QNetworkAccessManager& session, FileLogWriter& log);

struct MenuControllerServices {
  // The shared supervisor; none: one built from the settings (address and trimmed key).
  IMenuSupervisor* supervisor = nullptr;
  // The status poll; unset: a ServeClient built from the settings (trimmed key, as the supervisor's).
  std::function<void(ServeCompletion<ServeStatus>)> fetchStatus;
  // The shortcut dispatcher built from the settings; unset or returning none: no shortcuts.
  std::function<std::unique_ptr<IMenuHotkeys>(const ParlyAppConfig&)> makeHotkeys;
  // The start sound of a capture; unset: the platform's capture sound.
  std::function<void()> playStartSound;
  // The client's input list: runs `parly-cli <args>` under a limit; unset: the live-insert runner.
  std::function<void(std::vector<std::string> args, double timeoutSeconds,
                     std::function<void(LiveInsertCommandResult)> done)>
      runParly;
  // Created at the end of construction; unset or none: no update checks.
  std::function<std::unique_ptr<IMenuUpdateChecker>()> makeUpdateChecker;
  // The foreground check-and-install alert.
  std::function<void()> presentUpdateAlert;
  std::function<void()> showSettings;
  // Shows what went wrong and what to do (a server that stopped for good); unset: only logged.
  std::function<void(const DictationNotice&)> showNotice;
  std::function<void()> quit;
  // Unset: SoundInputSettings::open.
  std::function<void()> openSoundInputSettings;
  // Unset: the logger's level from the settings.
  std::function<void(const std::string&)> applyLogLevel;

  ConfigStore* configStore = nullptr;             // the shared store when null
  MicHealthStore* micHealthStore = nullptr;       // the shared store when null
  SettingsNotificationCenter* notices = nullptr;  // the shared centre when null
  platform::IScheduler* scheduler = nullptr;      // the main scheduler when null
  std::optional<std::string> version;             // AppBuildInfo::version() when unset
  std::optional<std::string> releaseChannel;      // AppBuildInfo::releaseChannel() when unset
  // A fact of this desktop the main page shows under the microphone (no badge can be seen here).
  std::optional<std::string> desktopNote;
};

class MenuController : public QObject {
  Q_OBJECT

 public:
  enum class MenuSection { mic };

  static constexpr std::chrono::milliseconds kPollInterval{2000};
  static constexpr std::chrono::milliseconds kUpdateCheckInterval{14400000};
  static constexpr double kInputListTimeoutSeconds = 3.0;
  // Engine setting changes this close together (a slider dragged, several switches flipped, a save
  // that writes two keys) reach the supervisor as one: one restart of the server, not one each.
  static constexpr std::chrono::milliseconds kEngineConfigSettle{1000};

  MenuController(StatusItemView& view, MenuControllerServices services, QObject* parent = nullptr);
  ~MenuController() override;

  void dispose(bool stopSupervisor, bool wait);
  void apply(const SupervisorSnapshot& snapshot);
  void rebuildMenu();
  void setServeEnabled(bool enabled);
  void pollStatus();
  void retryServe();
  void openSettings();
  void quitApp();
  void handleUpdateClick();
  void menuWillOpen();
  void refreshMicDevices();
  void handleMicDevicesChanged();
  void selectMicDevice(const std::string& name);
  void refreshUpdateStatus();

  // Read-only views, for the tray and tests.
  bool serveEnabled() const { return serveEnabled_; }
  bool disposed() const { return disposed_; }
  const SupervisorSnapshot& currentSnapshot() const { return currentSnapshot_; }
  std::optional<MenuSection> selectedSection() const { return selectedSection_; }
  bool updateAvailable() const { return updateAvailable_; }
  const std::optional<UpdateStatus>& lastUpdateStatus() const { return lastUpdateStatus_; }
  const std::vector<std::string>& micDevices() const { return micDevices_; }
  const std::string& selectedMicDevice() const { return selectedMicDevice_; }
  const std::optional<MicHealthStatus>& micHealthStatus() const { return micHealthStatus_; }
  bool loadingPulseRunning() const { return loadingPulseTimer_ != 0; }
  bool updateCheckTimerRunning() const { return updateCheckTimer_ != 0; }
  const ParlyAppConfig& appConfig() const { return appConfig_; }
  TranscriptionCaptureState hotkeyCaptureState() const { return hotkeyCaptureState_; }
  bool hotkeyRecording() const { return hotkeyRecording_; }
  IMenuHotkeys* hotkeys() const { return hotkeys_.get(); }

 private:
  using Life = QPointer<const QObject>;

  ParlyAppConfig loadSettings();
  void saveSettings(const ParlyAppConfig& config);
  // Runs `task` on the main thread at the next turn, unless the controller is gone or disposed.
  void hop(std::function<void()> task);
  void configureStatusItem();
  void applyIcon();
  void showServeFailure(const SupervisorState& state);
  std::vector<MenuRow> buildMainMenu();
  std::vector<MenuRow> buildMicSubview();
  MenuRow headerRow();
  MenuRow footerView();
  void startPolling();
  void schedulePollTick();
  void startLoadingPulse();
  void scheduleLoadingPulseTick();
  void stopLoadingPulse();
  void observeEngineConfigChanges();
  void observeMicHealthChanges();
  void handleMicHealth(std::optional<MicHealthStatus> status);
  void startUpdateCheckTimer();
  void scheduleUpdateCheckTick();
  void startBackgroundUpdateCheck();
  void applyUpdateResult(const std::expected<UpdateStatus, UpdaterError>& result);
  void applyMicDeviceList(std::vector<std::string> devices);

  StatusItemView& view_;
  MenuControllerServices services_;
  ConfigStore* configStore_;
  MicHealthStore* micHealthStore_;
  SettingsNotificationCenter* notices_;
  platform::IScheduler* scheduler_;
  QObject life_;

  std::unique_ptr<Supervisor> ownSupervisor_;
  std::unique_ptr<IMenuSupervisor> ownSupervisorAdapter_;
  IMenuSupervisor* supervisor_ = nullptr;
  std::function<void(ServeCompletion<ServeStatus>)> fetchStatus_;
  std::optional<ServeClient> serveClient_;
  std::unique_ptr<IMenuHotkeys> hotkeys_;
  std::unique_ptr<CaptureFeedback> captureFeedback_;
  std::unique_ptr<LiveInsertCommandRunner> runner_;
  std::unique_ptr<IMenuUpdateChecker> updater_;

  platform::TimerId pollTimer_ = 0;
  platform::TimerId updateCheckTimer_ = 0;
  platform::TimerId loadingPulseTimer_ = 0;
  double loadingPulsePhase_ = 0;
  bool hasHeader_ = false;
  bool hasMicRow_ = false;

  ParlyAppConfig appConfig_;
  bool serveEnabled_ = false;
  bool hotkeyRecording_ = false;
  TranscriptionCaptureState hotkeyCaptureState_ = TranscriptionCaptureState::inactive;
  SupervisorSnapshot currentSnapshot_;
  bool disposed_ = false;
  std::optional<MenuSection> selectedSection_;
  bool updateAvailable_ = false;
  std::optional<UpdateStatus> lastUpdateStatus_;
  std::vector<std::string> micDevices_{std::string("System default")};
  std::string selectedMicDevice_ = "System default";
  std::optional<SettingsNotificationCenter::ObserverId> engineConfigObserver_;
  std::optional<platform::TimerId> engineConfigTimer_;
  QMetaObject::Connection micHealthObserver_;
  std::optional<MicHealthStatus> micHealthStatus_;
  std::string versionText_;
};

}  // namespace parly::app
