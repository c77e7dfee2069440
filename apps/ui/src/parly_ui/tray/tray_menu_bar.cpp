// The program's wiring of the menu controller: its status item, the update checks through the
// application's updater, the foreground check-and-install alert and the Settings window.
#include "parly_ui/tray/tray_menu_bar.h"

#include <QCoreApplication>
#include <QProgressBar>

#include "parly_app/supervisor/supervisor.h"
#include "parly_ui/changelog/live_insert_alert.h"
#include "parly_ui/changelog/update_alert.h"
#include "parly_ui/settings/settings_window.h"

namespace parly::ui {

TrayMenuBar::TrayMenuBar(Options options)
    : item_(options.trayAvailable),
      updaterLog_(std::make_unique<app::FileLogWriter>("updater.log")),
      scheduler_(options.scheduler),
      shortcutRegistry_(options.shortcutRegistry) {
  app::MenuControllerServices services;
  if (options.supervisor) {
    supervisor_ = app::menuSupervisor(*options.supervisor);
    services.supervisor = supervisor_.get();
  }
  services.makeHotkeys = options.makeHotkeys;
  services.desktopNote = options.desktopNote;
  services.makeUpdateChecker = [this]() -> std::unique_ptr<app::IMenuUpdateChecker> {
    return app::menuUpdateChecker(session_, *updaterLog_);
  };
  // The alert asks before anything is installed: "Install and Restart" or "Not Now".
  services.presentUpdateAlert = [this] { runCheckAndInstall(session_); };
  services.showSettings = [this] { showSettings(); };
  services.showNotice = [](const app::DictationNotice& notice) { showDictationNotice(notice); };
  services.quit = options.quit ? options.quit : [] { QCoreApplication::quit(); };
  if (options.adjustServices) options.adjustServices(services);
  // Without a tray, closing the small window is quitting: nothing else would be left to reach.
  if (auto* window = item_.fallbackWindow()) window->onClose = services.quit;
  controller_ = std::make_unique<app::MenuController>(item_, std::move(services));
}

TrayMenuBar::~TrayMenuBar() {
  controller_.reset();
}

void TrayMenuBar::dispose(bool stopSupervisor, bool wait) {
  controller_->dispose(stopSupervisor, wait);
  if (settings_) settings_->hide();
}

void TrayMenuBar::showSettings() {
  if (!settings_) {
    SettingsWindowController::Options options;
    options.scheduler = scheduler_;
    options.services.registry = shortcutRegistry_;
    settings_ = std::make_unique<SettingsWindowController>(std::move(options));
  }
  settings_->showWindow();
}

}  // namespace parly::ui
