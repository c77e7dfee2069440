// The application's presence until the full menu controller takes over: a tray icon whose menu
// holds the status line, the Settings and onboarding entries (not active yet) and "Quit Parly"; on
// a desktop without a tray, a small "Parly" window with the same items. Starts the supervisor
// when the application is enabled in the settings.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "parly_app/app/app_delegate.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace parly::ui {

class TrayMenu : public QObject, public app::IAppMenu {
  Q_OBJECT

 public:
  static constexpr const char* kStatusText = "Parly";
  static constexpr const char* kSettingsTitle = "Settings…";
  static constexpr const char* kOnboardingTitle = "Onboarding…";
  static constexpr const char* kQuitTitle = "Quit Parly";

  // `trayAvailable` is normally QSystemTrayIcon::isSystemTrayAvailable().
  TrayMenu(app::IAppSupervisor* supervisor, bool appEnabled, std::function<void()> quit, bool trayAvailable);
  ~TrayMenu() override;

  void dispose(bool stopSupervisor, bool wait) override;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // The small window shown without a tray; nothing with one.
  QWidget* fallbackWindow() const { return window_; }

 private:
  void buildWindow();

  app::IAppSupervisor* supervisor_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QPointer<QWidget> window_;
  bool disposed_ = false;
};

}  // namespace parly::ui
