// The program's wiring of the delegate's services.
#include "parly_ui/app/desktop_services.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/logging.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_ui/app/quit_shortcut.h"
#include "parly_ui/app/stand_in_onboarding.h"
#include "parly_ui/app/startup_checks.h"
#include "parly_ui/app/tray_menu.h"

namespace parly::ui {

namespace {
void quitApplication() {
  QCoreApplication::quit();
}

std::optional<InsertBindingFields> insertBinding(const app::ParlyAppConfig& config) {
  for (const auto& entry : config.transcriptionShortcuts) {
    if (entry.id != "insert") continue;
    const auto binding = entry.binding();
    return InsertBindingFields{binding.carbonKeyCode, binding.carbonModifiers, binding.gesture, binding.shortcutSource};
  }
  return std::nullopt;
}
}  // namespace

app::AppServices desktopAppServices() {
  app::AppServices services;
  services.loadSettings = [] { return app::ConfigStore::shared().load(); };
  services.fixupSteps = [](bool forceModels, const app::ParlyAppConfig& config) {
    return desktopFixupSteps(forceModels, insertBinding(config));
  };
  services.makeMenu = [](app::IAppSupervisor* supervisor) -> std::unique_ptr<app::IAppMenu> {
    const auto config = app::ConfigStore::shared().load();
    app::Logger::shared().setLevel(config.logLevel);
    return std::make_unique<TrayMenu>(supervisor, config.appEnabled, quitApplication,
                                      QSystemTrayIcon::isSystemTrayAvailable());
  };
  services.showOnboarding = [](const app::OnboardingLaunch& launch, app::IAppSupervisor*,
                               app::OnboardingActions actions) -> std::unique_ptr<app::IOnboardingPresence> {
    return std::make_unique<StandInOnboarding>(launch, std::move(actions),
                                               [] { app::ConfigStore::shared().setOnboardingCompleted(true); });
  };
  services.terminateSidecars = [](bool wait) { app::Sidecars::terminateRunningSidecars(wait); };
  services.setupAppMenu = [] { new QuitShortcut(quitApplication, qApp); };
  services.terminate = quitApplication;
  return services;
}

}  // namespace parly::ui
