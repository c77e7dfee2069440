// The start-up and quit sequences in their fixed order, and the onboarding's four actions.
#include "parly_app/app/app_delegate.h"

#include <signal.h>

#include <QCoreApplication>
#include <QPointer>

#include "parly_app/app/signal_pipe.h"
#include "parly_app/mic_health/sound_input_settings.h"
#include "parly_app/shell/logging.h"

namespace parly::app {

namespace {
// Drops an object on a later turn of the event loop, for one whose own callback asked to forget it.
template <typename T>
void dropLater(QObject* context, std::unique_ptr<T> object) {
  // The callbacks may pass a pointer that an earlier one has already emptied; there is nothing to
  // queue then.
  if (!object) return;
  // Shared ownership makes the lambda copyable. The local reference ends on return, so the queued
  // call holds the last one and the object is deleted once that call has run, or when it is
  // discarded along with the context.
  std::shared_ptr<T> held(std::move(object));
  QMetaObject::invokeMethod(
      context, [held] {}, Qt::QueuedConnection);
}
}  // namespace

AppDelegate::AppDelegate(AppServices services, Logger* logger, QObject* parent)
    : QObject(parent), services_(std::move(services)), logger_(logger) {}

// Defined here because the header only forward-declares SignalPipe, and the unique_ptr needs the
// complete type to delete it.
AppDelegate::~AppDelegate() = default;

Logger& AppDelegate::logger() {
  return logger_ ? *logger_ : Logger::shared();
}

// Settings are loaded anew on each call, so a change made while Parly runs is seen by the next
// reader.
ParlyAppConfig AppDelegate::loadSettings() {
  return services_.loadSettings ? services_.loadSettings() : ParlyAppConfig{};
}

std::vector<OnboardingStep> AppDelegate::fixupSteps(bool forceModels, const ParlyAppConfig& config) {
  return services_.fixupSteps ? services_.fixupSteps(forceModels, config) : std::vector<OnboardingStep>{};
}

// The order matters. The lock comes first, so a second instance leaves before it can end the
// sidecars of the running one; stray sidecars are ended, with waiting, before routing can build a
// supervisor.
void AppDelegate::applicationDidFinishLaunching() {
  logger().info("Parly starting");
  if (!acquireSingleInstanceLock()) {
    logger().info("another instance is already running; exiting");
    // Read by the quit sequence, which then leaves the sidecars alone.
    stoppedAtLock_ = true;
    quitApp();
    return;
  }
  if (services_.terminateSidecars) services_.terminateSidecars(true);
  if (services_.setupAppMenu) services_.setupAppMenu();
  if (services_.installSignalHandlers) installSignalHandlers();
  if (services_.prewarmOnboardingAssets) services_.prewarmOnboardingAssets();
  if (services_.readAndClearRestartInfo) {
    // Reading also clears the record, so the next start takes the normal route. The return skips
    // the pending changelog, because handlePostUpdate may just have parked notes that belong after
    // the onboarding.
    if (auto record = services_.readAndClearRestartInfo()) {
      handlePostUpdate(*record);
      return;
    }
  }
  routeNormalPreflight();
  // With an onboarding open there is no menu yet, and the parked notes wait for onComplete.
  if (menuController_) showPendingChangelog();
}

// Only a lock held elsewhere stops the start. When the lock file cannot be opened Parly logs it
// and runs unguarded.
bool AppDelegate::acquireSingleInstanceLock() {
  const auto path = services_.lockPath.empty() ? SingleInstanceLock::defaultLockPath() : services_.lockPath;
  const auto outcome = lock_.acquire(path);
  if (outcome == LockOutcome::unguarded)
    logger().error("could not open the lock file; running without the single-instance lock");
  return outcome != LockOutcome::heldElsewhere;
}

void AppDelegate::installSignalHandlers() {
  QPointer<AppDelegate> self(this);
  signalPipe_ = std::make_unique<SignalPipe>([self](int, const std::string& name) {
    if (self) self->handleSignal(name);
  });
  if (!signalPipe_->install(SIGTERM, "SIGTERM") || !signalPipe_->install(SIGINT, "SIGINT"))
    logger().error("could not install the SIGTERM and SIGINT handlers");
}

void AppDelegate::quitApp() {
  if (services_.terminate)
    services_.terminate();
  else
    QCoreApplication::quit();
}

// The menu is disposed but kept, so the quit sequence disposes it a second time; IAppMenu requires
// that call to do nothing.
void AppDelegate::handleSignal(const std::string& name) {
  logger().info("received " + name + "; stopping Parly");
  if (menuController_) menuController_->dispose(true, true);
  quitApp();
}

void AppDelegate::routeNormalPreflight() {
  const auto config = loadSettings();
  // Fix-up steps are not computed for an unfinished onboarding, since routeNormalStart then opens
  // the full flow whatever they are.
  const auto steps = config.onboardingCompleted ? fixupSteps(false, config) : std::vector<OnboardingStep>{};
  const auto route = routeNormalStart(config.onboardingCompleted, steps);
  if (route.onboarding) {
    showOnboarding(*route.onboarding);
    return;
  }
  ensureMenu();
}

void AppDelegate::handlePostUpdate(const PostUpdateRecord& record) {
  logger().info("update restart: " + record.fromVersion + " -> " + record.toVersion);
  const auto config = loadSettings();
  // An update that changed the models asks for the model step here, and routePostUpdate passes the
  // same flag on to the onboarding.
  const auto route = routePostUpdate(record, fixupSteps(record.modelsUpdated, config));
  if (route.onboarding) {
    // The notes are saved before the window opens, so that onComplete finds them when it reads the
    // pending changelog.
    if (route.parkedNotes && services_.savePendingChangelog)
      services_.savePendingChangelog({record.toVersion, *route.parkedNotes});
    showOnboarding(*route.onboarding);
    return;
  }
  ensureMenu();
  if (route.changelogNotes) showChangelogIfEnabled(record.toVersion, *route.changelogNotes);
}

void AppDelegate::openNoticeAction(DictationNotice::Action action) {
  switch (action) {
    case DictationNotice::Action::none:
      return;
    case DictationNotice::Action::microphoneSettings:
      SoundInputSettings::open();
      return;
    case DictationNotice::Action::settings:
      ensureMenu();
      if (menuController_) menuController_->showSettings();
      return;
    case DictationNotice::Action::modelStep:
      // Opening another window would overwrite onboardingController_ and destroy the one in use.
      if (onboardingController_) return;
      logger().info("model step opened from a notice");
      // This launch has two steps, modelDownload and then exit, and shows the model step even if
      // the models look complete.
      showOnboarding(fixupOnboarding({OnboardingStep::modelDownload}, true), true);
      return;
  }
}

void AppDelegate::showOnboarding(const OnboardingLaunch& launch, bool fromNotice) {
  auto* supervisor = sharedSupervisor();
  if (!services_.showOnboarding) {
    logger().error("no onboarding window in this build; showing the menu");
    ensureMenu();
    return;
  }
  // The actions are stored outside the delegate and may outlive it, so each one checks this
  // guarded pointer first.
  QPointer<AppDelegate> self(this);
  OnboardingActions actions;
  actions.onShowMenubar = [self] {
    if (self) self->ensureMenu();
  };
  actions.onHideMenubar = [self] {
    if (!self || !self->menuController_) return;
    // The supervisor is left running because the onboarding was handed the same one.
    self->menuController_->dispose(false, false);
    // Moving the menu out empties menuController_ at once, so a later onShowMenubar can build a
    // new menu while the old one awaits deletion.
    dropLater(self.data(), std::move(self->menuController_));
  };
  actions.onCancel = [self, fromNotice] {
    if (!self) return;
    // The window's own code may be calling this action, so it must not be deleted before the call
    // returns.
    dropLater(self.data(), std::move(self->onboardingController_));
    // A window the user opened from a notice closes alone; Parly keeps running in the tray.
    if (fromNotice) {
      self->ensureMenu();
      return;
    }
    self->quitApp();
  };
  actions.onComplete = [self] {
    if (!self) return;
    // Taking the controller out first means that a nested call finds none. It is marked completed
    // before it closes, as the closing would otherwise count as a cancel and quit Parly.
    if (auto controller = std::move(self->onboardingController_)) {
      controller->markCompleted();
      controller->close();
      dropLater(self.data(), std::move(controller));
    }
    self->ensureMenu();
    if (self->menuController_) self->showPendingChangelog();
  };
  onboardingController_ = services_.showOnboarding(launch, supervisor, std::move(actions));
}

// Does nothing when a menu exists. Without a factory menuController_ stays null, which is why
// callers test it afterwards.
void AppDelegate::ensureMenu() {
  if (menuController_ || !services_.makeMenu) return;
  menuController_ = services_.makeMenu(sharedSupervisor());
}

void AppDelegate::showPendingChangelog() {
  if (!services_.readAndClearPendingChangelog) return;
  if (auto pending = services_.readAndClearPendingChangelog()) showChangelogIfEnabled(pending->version, pending->notes);
}

// Returns false when nothing is shown, and onDismiss is then not called; a caller waiting for it
// has to go by the result.
bool AppDelegate::showChangelogIfEnabled(const std::string& version, const std::string& notes,
                                         std::function<void()> onDismiss) {
  const auto shown = changelogToShow(notes, loadSettings().showChangelogAfterUpdate);
  if (!shown || !services_.showChangelog) return false;
  QPointer<AppDelegate> self(this);
  // Set before the window is shown, so a dismissal during that call is not overwritten.
  changelogShowing_ = true;
  services_.showChangelog(version, *shown, [self, onDismiss = std::move(onDismiss)] {
    if (self) self->changelogShowing_ = false;
    if (onDismiss) onDismiss();
  });
  return true;
}

// The address and key are read once, at the first build; later changes to the settings do not
// reach this supervisor. The result is null without a factory, and the delegate keeps ownership.
IAppSupervisor* AppDelegate::sharedSupervisor() {
  if (supervisor_ || !services_.makeSupervisor) return supervisor_.get();
  const auto config = loadSettings();
  supervisor_ = services_.makeSupervisor(supervisorEndpoint(config.serveURL, config.serveAPIKey));
  return supervisor_.get();
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  // The steps are fixed from the state at this moment. A step that uses the onboarding, the menu
  // or the supervisor is listed only when that object exists, so the cases below dereference
  // without a check.
  const auto steps = quitSteps({onboardingController_ != nullptr, menuController_ != nullptr, supervisor_ != nullptr,
                                stoppedAtLock_, lock_.held()});
  for (const auto step : steps) {
    switch (step) {
      case QuitStep::stopPractice:
        onboardingController_->stopPractice("app-terminate");
        break;
      case QuitStep::disposeMenu:
        menuController_->dispose(true, true);
        break;
      case QuitStep::stopSupervisor:
        supervisor_->stop(true);
        break;
      case QuitStep::terminateSidecars:
        if (services_.terminateSidecars) services_.terminateSidecars(true);
        break;
      case QuitStep::releaseLock:
        lock_.release();
        break;
      case QuitStep::logExiting:
        logger().info("Parly exiting");
        break;
    }
  }
  quitStepsTaken_ = steps;
}

}  // namespace parly::app
