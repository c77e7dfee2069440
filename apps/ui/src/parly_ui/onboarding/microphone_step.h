// The onboarding's Microphone step: whether recording is possible (on Linux: a sound server
// answers; there is no prompt), and the input device the client records from, stored in the
// settings as soon as it is picked ("default" for the system default).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "parly_app/onboarding/microphone_step_model.h"
#include "parly_ui/onboarding/accessibility_step.h"

class QComboBox;

namespace parly::ui {

using app::clientInputDeviceNames;
using app::displayName;
using app::inputDeviceNames;
using app::kSystemDefaultDevice;
using app::micDeviceList;
using app::MicrophoneStepModel;
using app::MicrophoneStepServices;

class MicDeviceRow : public PermissionRowFrame {
  Q_OBJECT

 public:
  explicit MicDeviceRow(QWidget* parent = nullptr);
  void update(const std::vector<std::string>& devices, const std::string& selection, bool disabled);
  QComboBox* picker() const { return picker_; }

 signals:
  void picked(const std::string& device);

 private:
  QComboBox* picker_;
  bool updating_ = false;
};

class MicrophoneStep : public QWidget {
  Q_OBJECT

 public:
  explicit MicrophoneStep(MicrophoneStepModel* model, QWidget* parent = nullptr);
  PermissionGrantRow* permissionRow() const { return permission_; }
  MicDeviceRow* deviceRow() const { return devices_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void sync();

  QPointer<MicrophoneStepModel> model_;
  PermissionGrantRow* permission_;
  MicDeviceRow* devices_;
};

}  // namespace parly::ui
