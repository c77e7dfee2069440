// The General tab: launch at login with its outcome caption, Live Insert, the capture sound and
// "Show onboarding on next launch". Each switch saves at once through the window's model.
#pragma once

#include <QWidget>
#include <functional>

#include "parly_app/settings_window/settings_model.h"

class QLabel;
class QVBoxLayout;

namespace parly::ui {

class ToggleState;
class SwitchToggleView;

class GeneralTab : public QWidget {
  Q_OBJECT

 public:
  GeneralTab(app::SettingsModel& model, QWidget* parent = nullptr);
  // Shows the model's state again.
  void refresh();

  SwitchToggleView* launchAtLoginSwitch() const { return launch_; }
  SwitchToggleView* liveInsertSwitch() const { return liveInsert_; }
  SwitchToggleView* captureSoundSwitch() const { return sound_; }
  SwitchToggleView* onboardingSwitch() const { return onboarding_; }
  QLabel* loginStatusLabel() const { return loginStatus_; }

 private:
  SwitchToggleView* addToggle(QVBoxLayout* rows, const QString& title, const QString& caption,
                              std::function<void(bool)> write);

  app::SettingsModel& model_;
  SwitchToggleView* launch_;
  SwitchToggleView* liveInsert_;
  SwitchToggleView* sound_;
  SwitchToggleView* onboarding_;
  QLabel* loginStatus_;
};

}  // namespace parly::ui
