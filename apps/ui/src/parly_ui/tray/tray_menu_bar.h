// The menu bar as the application shell holds it: the tray status item, the menu controller that
// drives it with the shared supervisor, the Settings window (made once, then reused) and the
// update alert of the version button.
#pragma once

#include <QNetworkAccessManager>
#include <functional>
#include <memory>

#include "parly_app/app/app_delegate.h"
#include "parly_app/menu/menu_controller.h"
#include "parly_app/shell/logging.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/tray/tray_status_item.h"

namespace parly::app {
class Supervisor;
}

namespace parly::ui {

class SettingsWindowController;

class TrayMenuBar : public app::IAppMenu {
 public:
  struct Options {
    // The shared supervisor; none: the controller builds its own from the settings.
    app::Supervisor* supervisor = nullptr;
    bool trayAvailable = true;
    std::function<void()> quit;
    // Where the Settings window's showing is queued; the main scheduler when null.
    platform::IScheduler* scheduler = nullptr;
    // The shortcut dispatcher, built from the settings; unset: no shortcuts.
    std::function<std::unique_ptr<app::IMenuHotkeys>(const app::ParlyAppConfig&)> makeHotkeys;
    // The registry the Settings window records shortcuts into.
    platform::IShortcutRegistry* shortcutRegistry = nullptr;
    // Shown on the main page under the microphone (a desktop where no badge can be seen).
    std::optional<std::string> desktopNote;
    // Lets tests replace the controller's services (fakes, a manual scheduler) before it starts.
    std::function<void(app::MenuControllerServices&)> adjustServices;
  };

  explicit TrayMenuBar(Options options);
  ~TrayMenuBar() override;

  void dispose(bool stopSupervisor, bool wait) override;

  app::MenuController& controller() { return *controller_; }
  TrayStatusItem& statusItem() { return item_; }
  // The Settings window once opened; none before.
  SettingsWindowController* settingsWindow() const { return settings_.get(); }
  void showSettings() override;

 private:
  TrayStatusItem item_;
  QNetworkAccessManager session_;
  std::unique_ptr<app::FileLogWriter> updaterLog_;
  std::unique_ptr<app::IMenuSupervisor> supervisor_;
  std::unique_ptr<SettingsWindowController> settings_;
  platform::IScheduler* scheduler_;
  platform::IShortcutRegistry* shortcutRegistry_;
  std::unique_ptr<app::MenuController> controller_;
};

}  // namespace parly::ui
