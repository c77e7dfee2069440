// The application's delegate: the start-up sequence (lock, stray sidecars, signals, the route to
// the onboarding, the fix-up steps or the menu, the post-update hand-over), the one server
// supervisor and the quit sequence. Windows, the tray, the updater's records and the supervisor
// itself come in through `AppServices`, so the same delegate runs the program and the tests.
#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/app/app_routing.h"
#include "parly_app/app/single_instance_lock.h"
#include "parly_app/live_insert/dictation_notice.h"
#include "parly_app/settings/app_config.h"

namespace parly::app {

class Logger;
class SignalPipe;

// The server supervisor as the shell drives it.
class IAppSupervisor {
 public:
  virtual ~IAppSupervisor() = default;
  virtual void start() = 0;
  // With `wait`, returns once the server has ended (killed after its grace time).
  virtual void stop(bool wait) = 0;
};

// The menu's presence (tray icon and its menu, or the small window without a tray).
class IAppMenu {
 public:
  virtual ~IAppMenu() = default;
  // Once per menu; a second call does nothing.
  virtual void dispose(bool stopSupervisor, bool wait) = 0;
  // Shows the Settings window; nothing where there is none.
  virtual void showSettings() {}
};

// An open onboarding window.
class IOnboardingPresence {
 public:
  virtual ~IOnboardingPresence() = default;
  virtual void markCompleted() = 0;
  // Closes the window; once marked completed, its closing is no cancel.
  virtual void close() = 0;
  // Stops the practice recording; nothing when none runs.
  virtual void stopPractice(const std::string& source) = 0;
};

struct OnboardingActions {
  std::function<void()> onShowMenubar;
  std::function<void()> onHideMenubar;
  std::function<void()> onCancel;
  std::function<void()> onComplete;
};

struct PendingChangelogNotes {
  std::string version;
  std::string notes;
};

// What the delegate uses of the rest of the application. An empty function is a part not there
// (yet): no supervisor, no record, no window.
struct AppServices {
  std::filesystem::path lockPath;  // empty: SingleInstanceLock::defaultLockPath()
  bool installSignalHandlers = true;

  std::function<ParlyAppConfig()> loadSettings;
  std::function<std::vector<OnboardingStep>(bool forceModels, const ParlyAppConfig& config)> fixupSteps;
  std::function<std::unique_ptr<IAppSupervisor>(const SupervisorEndpoint& endpoint)> makeSupervisor;
  std::function<std::unique_ptr<IAppMenu>(IAppSupervisor* supervisor)> makeMenu;
  std::function<std::unique_ptr<IOnboardingPresence>(const OnboardingLaunch& launch, IAppSupervisor* supervisor,
                                                     OnboardingActions actions)>
      showOnboarding;
  // Shows the changelog window; `onDismiss` runs when it closes.
  std::function<void(const std::string& version, const std::string& notes, std::function<void()> onDismiss)>
      showChangelog;
  std::function<std::optional<PostUpdateRecord>()> readAndClearRestartInfo;
  std::function<std::optional<PendingChangelogNotes>()> readAndClearPendingChangelog;
  std::function<void(const PendingChangelogNotes& notes)> savePendingChangelog;
  std::function<void(bool wait)> terminateSidecars;
  std::function<void()> prewarmOnboardingAssets;
  std::function<void()> setupAppMenu;
  // Asks the application to terminate (the event loop returns, then the quit sequence runs).
  std::function<void()> terminate;
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(AppServices services, Logger* logger = nullptr, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch callback, on the first turn of the event loop.
  void applicationDidFinishLaunching();
  // The termination callback, after the event loop has returned.
  void applicationWillTerminate();
  void quitApp();
  void handleSignal(const std::string& name);

  void routeNormalPreflight();
  void handlePostUpdate(const PostUpdateRecord& record);
  // `fromNotice`: opened from a notice while Parly runs, so closing it leaves Parly running.
  void showOnboarding(const OnboardingLaunch& launch, bool fromNotice = false);
  // What a notice's button asks for: the desktop's sound settings, the Settings window, or the
  // model step of the onboarding (unless an onboarding window is open already).
  void openNoticeAction(DictationNotice::Action action);
  bool showChangelogIfEnabled(const std::string& version, const std::string& notes,
                              std::function<void()> onDismiss = {});
  // The one supervisor, built on first need and never rebuilt; nothing without a factory.
  IAppSupervisor* sharedSupervisor();

  const SingleInstanceLock& lock() const { return lock_; }
  bool stoppedAtLock() const { return stoppedAtLock_; }
  bool hasMenu() const { return menuController_ != nullptr; }
  bool hasOnboarding() const { return onboardingController_ != nullptr; }
  bool changelogShowing() const { return changelogShowing_; }
  // The steps the last quit sequence took, in order.
  const std::vector<QuitStep>& quitStepsTaken() const { return quitStepsTaken_; }

 private:
  bool acquireSingleInstanceLock();
  void installSignalHandlers();
  void ensureMenu();
  void showPendingChangelog();
  ParlyAppConfig loadSettings();
  std::vector<OnboardingStep> fixupSteps(bool forceModels, const ParlyAppConfig& config);
  Logger& logger();

  AppServices services_;
  Logger* logger_;
  SingleInstanceLock lock_;
  bool stoppedAtLock_ = false;
  bool terminated_ = false;
  std::unique_ptr<SignalPipe> signalPipe_;
  std::unique_ptr<IAppMenu> menuController_;
  std::unique_ptr<IOnboardingPresence> onboardingController_;
  bool changelogShowing_ = false;
  std::unique_ptr<IAppSupervisor> supervisor_;
  std::vector<QuitStep> quitStepsTaken_;
};

}  // namespace parly::app
