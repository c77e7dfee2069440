// The Updates tab: automatic checks on or off, a check by hand (the check-and-install alert,
// which installs only after "Install and Restart"), and the build's channel and version.
#pragma once

#include <QWidget>
#include <functional>

#include "parly_app/settings_window/settings_model.h"

class QLabel;
class QPushButton;

namespace parly::ui {

class SwitchToggleView;

// "production" as Production, "development" as Development: each word capitalised.
QString capitalisedWords(const QString& text);

class UpdatesTab : public QWidget {
  Q_OBJECT
 public:
  // `checkForUpdates` runs the modal check; the application's update alert when unset.
  UpdatesTab(app::SettingsModel& model, std::function<void()> checkForUpdates = {}, QWidget* parent = nullptr);
  void refresh();

  SwitchToggleView* autoCheckSwitch() const { return autoCheck_; }
  QPushButton* checkNowButton() const { return checkNow_; }
  QLabel* channelLabel() const { return channel_; }
  QLabel* versionLabel() const { return version_; }

 private:
  app::SettingsModel& model_;
  std::function<void()> checkForUpdates_;
  SwitchToggleView* autoCheck_;
  QPushButton* checkNow_;
  QLabel* channel_;
  QLabel* version_;
};

}  // namespace parly::ui
