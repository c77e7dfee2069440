/*
 * Opens the onboarding window and supplies what its steps and practice recording use.
 * showDesktopOnboarding builds the long-lived helpers in one ProgramParts, fills the dependencies
 * with plain pointers and callbacks into it, and hands both to DesktopOnboarding. That object
 * moves the delegate's actions into place, creates the window controller and holds the parts until
 * the controller is gone. Server control goes through OnboardingSupervisorAdapter, which forwards
 * to the real supervisor or does nothing without one.
 */
#include "parly_ui/app/desktop_onboarding.h"

#include <tuple>

#include "parly_accordo/accordo_assistant.h"
#include "parly_app/app/shared_supervisor.h"
#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/settings/hotkey_settings.h"
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/onboarding/practice_client_runner.h"
#include "parly_app/onboarding/practice_shortcut.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app/settings_window/hotkey_recording_pause.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_platform/permissions/permissions.h"
#include "parly_platform/sound/named_sounds.h"
#include "parly_ui/onboarding/accessibility_step.h"
#include "parly_ui/onboarding/microphone_step.h"
#include "parly_ui/app/desktop_keys.h"

namespace parly::ui {

void OnboardingSupervisorAdapter::start() {
  if (supervisor_) supervisor_->start();
}

void OnboardingSupervisorAdapter::applyStatus(const app::ServeStatus& status) {
  if (supervisor_) supervisor_->applyStatus(status);
}

void OnboardingSupervisorAdapter::setBackgroundLiveOptimizationSuppressed(bool suppressed) {
  if (supervisor_) supervisor_->setBackgroundLiveOptimizationSuppressed(suppressed);
}

DesktopOnboarding::DesktopOnboarding(const app::OnboardingLaunch& launch, app::OnboardingActions actions,
                                     OnboardingWindowDependencies deps, std::shared_ptr<void> parts)
    : parts_(std::move(parts)) {
  // Three of the actions belong to the model and must be in `deps` before it is moved into the
  // controller below; the fourth, onCancel, is a constructor argument of its own.
  deps.model.onShowMenubar = std::move(actions.onShowMenubar);
  deps.model.onHideMenubar = std::move(actions.onHideMenubar);
  deps.model.onComplete = std::move(actions.onComplete);
  controller_ = std::make_unique<OnboardingWindowController>(
      launch.startingFrom, app::OnboardingFlow{launch.steps, launch.forceModelDownload}, std::move(deps),
      std::move(actions.onCancel));
}

DesktopOnboarding::~DesktopOnboarding() {
  // The controller goes first, while parts_ still holds the objects its plain pointers refer to.
  controller_.reset();
}

void DesktopOnboarding::close() {
  if (auto* window = controller_->window()) window->close();
}

void DesktopOnboarding::stopPractice(const std::string& source) {
  controller_->firstRecordingController().stop(source);
}

namespace {

// What the window's dependencies point to, for as long as the window lives.
struct ProgramParts {
  // Declared first so that it is destroyed last: the runner's log callback keeps a plain pointer
  // to it, and the practice shortcut is built over it.
  app::FileLogWriter cliLog{"parly-cli.log"};
  std::unique_ptr<OnboardingSupervisorAdapter> supervisor;
  std::unique_ptr<app::PracticeClientRunner> runner;
  std::unique_ptr<app::PracticeShortcut> shortcut;
  std::unique_ptr<app::ServeClient> status;
  platform::SystemPermissions permissions;
};

}  // namespace

std::unique_ptr<app::IOnboardingPresence> showDesktopOnboarding(const app::OnboardingLaunch& launch,
                                                                app::IAppSupervisor* supervisor,
                                                                app::OnboardingActions actions) {
  auto& store = app::ConfigStore::shared();
  auto& keys = desktopKeys();
  const auto config = store.load();
  // The recorder shows the stored combination of the entry it edits.
  if (const auto insert = app::insertHotkeyBinding(config))
    app::HotkeyConfig::applySavedShortcut(*insert, keys.registry);

  // Held as shared_ptr<void> by the window object, which still runs ProgramParts' own destructor
  // because the control block remembers the type.
  auto parts = std::make_shared<ProgramParts>();
  // Null both when no supervisor was given and when it is of another type. The adapter is made
  // either way, so the steps get a valid object whose calls then have no effect.
  auto* handle = dynamic_cast<app::SupervisorHandle*>(supervisor);
  parts->supervisor = std::make_unique<OnboardingSupervisorAdapter>(handle ? &handle->supervisor() : nullptr);
  parts->runner = std::make_unique<app::PracticeClientRunner>(
      store, [log = &parts->cliLog](const std::string& line) { log->writeLine(line); });
  // Dereferencing hotkeys and rawKeys relies on desktopKeys() having set both, which it does for
  // X11 and Wayland alike.
  parts->shortcut = std::make_unique<app::PracticeShortcut>(parts->cliLog, keys.registry, *keys.hotkeys, *keys.rawKeys,
                                                            platform::mainScheduler(), platform::systemClock());
  // Built once from the settings, with the key trimmed as the supervisor gives it to the server.
  parts->status = std::make_unique<app::ServeClient>(app::serveClientFromSettings(config));

  OnboardingWindowDependencies deps;
  deps.model.store = &store;
  deps.model.supervisor = parts->supervisor.get();
  deps.model.registry = &keys.registry;
  deps.model.triggerSuppressor = &app::HotkeyRecordingTriggerSuppression::suppressor;
  deps.model.clock = &platform::systemClock();
  // The model step plans with the server program's own commands and skips itself when the model,
  // its aligned weights and a stored live optimisation are all in place.
  deps.model.modelSetup = app::ModelSetupServices::live(handle ? &handle->supervisor() : nullptr);
  deps.model.microphone.permissions = &parts->permissions;
  deps.model.microphone.deviceNames = [] { return app::clientInputDeviceNames(); };
  // Capturing `store` by reference binds to the shared store itself, not to this function's local
  // name for it, so the callbacks still work after the function returns.
  deps.model.microphone.storedDevice = [&store] { return store.load().audioInputDevice; };
  deps.model.microphone.storeDevice = [&store](const std::string& device) { store.setAudioInputDevice(device); };
  deps.model.microphone.log = [](const std::string& line) { app::Logger::shared().info(line); };
  deps.model.accessibility.permissions = &parts->permissions;
  // Both halves come from one call, so the callback that dismisses the assistant belongs to the
  // one that presents it.
  std::tie(deps.model.accessibility.presentAssistant, deps.model.accessibility.dismissAssistant) =
      sharedAccessibilityAssistant();
  deps.practice.supervisor = parts->supervisor.get();
  deps.practice.runner = parts->runner.get();
  deps.practice.shortcut = parts->shortcut.get();
  // The plain client pointer is owned by `parts`, so this callback must not be kept longer than
  // the window object.
  deps.practice.fetchStatus = [client =
                                   parts->status.get()](std::function<void(std::optional<app::ServeStatus>)> done) {
    client->fetchStatus([done = std::move(done)](std::expected<app::ServeStatus, common::Error> status) {
      // The practice step learns only whether there is a status: a failed fetch arrives as an
      // empty optional and the error itself is dropped here.
      done(status ? std::optional(*status) : std::nullopt);
    });
  };
  // Asks the store on each call instead of reusing `config`, which was loaded before the window
  // opened and so lacks a microphone chosen in an earlier step.
  deps.practice.loadConfig = [&store] { return store.load(); };
  deps.practice.playFinishedSound = [] { platform::NamedSoundPlayer::shared().play("Glass"); };
  deps.practice.log = [log = &parts->cliLog](const std::string& line) { log->writeLine(line); };
  deps.practice.clock = &platform::systemClock();
  deps.practice.scheduler = &platform::mainScheduler();
  deps.scheduler = &platform::mainScheduler();
  deps.clock = &platform::systemClock();

  // `parts` is passed as a shared copy and outlives this function through the window object; the
  // addresses already stored in `deps` stay valid because the parts themselves do not move.
  auto onboarding = std::make_unique<DesktopOnboarding>(launch, std::move(actions), std::move(deps), parts);
  onboarding->controller().showWindow();
  return onboarding;
}

}  // namespace parly::ui
