// The Debug tab of pre-release builds: the log level and log files, the onboarding flag, the live
// optimisation, the model status with "Delete Models…", the application's files and folders, and
// the changelog and post-update test flows. Outcomes show in the tab's captions.
#pragma once

#include <QWidget>
#include <memory>

#include "parly_app/settings_window/model_tier_status.h"
#include "parly_app/settings_window/settings_model.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace parly::ui {

class ChangelogWindowController;
class ModelTierSettingsStatusView;

class DebugTab : public QWidget {
  Q_OBJECT

 public:
  DebugTab(app::SettingsModel& model, app::ModelTierSettingsStatusStore& statusStore, QWidget* parent = nullptr);
  ~DebugTab() override;

  void refresh();
  // The test changelog window: a new controller and window on every press.
  void showTestChangelog();

  QComboBox* logLevelPicker() const { return logLevel_; }
  QPushButton* button(const QString& title) const;
  QLabel* archiveStatus() const { return archiveStatus_; }
  QLabel* optimisationStatus() const { return optimisationStatus_; }
  QLabel* devStatus() const { return devStatus_; }
  ModelTierSettingsStatusView* statusView() const { return statusView_; }
  ChangelogWindowController* changelogController() const { return changelog_.get(); }

 private:
  app::SettingsModel& model_;
  app::ModelTierSettingsStatusStore& statusStore_;
  QComboBox* logLevel_;
  QLabel* archiveStatus_;
  QPushButton* optimise_;
  QLabel* optimisationStatus_;
  QPushButton* deleteModels_;
  ModelTierSettingsStatusView* statusView_;
  QLabel* devStatus_;
  std::unique_ptr<ChangelogWindowController> changelog_;
  bool showingLevel_ = false;
};

}  // namespace parly::ui
