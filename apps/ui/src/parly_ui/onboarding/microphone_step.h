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

#include "parly_platform/permissions/permissions.h"
#include "parly_ui/onboarding/accessibility_step.h"

class QComboBox;

namespace parly::ui {

inline constexpr const char* kSystemDefaultDevice = "System default";

// The stored device as the picker shows it: trimmed; "System default" for "" and "default".
std::string displayNameForAudioInputDevice(const std::string& stored);
// "System default" followed by the trimmed, non-empty names, each once (the first wins).
std::vector<std::string> micDeviceList(const std::vector<std::string>& names);
// The devices of the client's `--json input list` reply; nothing when it does not decode.
std::vector<std::string> inputDeviceNamesFromClientReply(const std::string& reply);
// Runs `parly-cli --json input list` (5 s limit); nothing when it fails.
std::vector<std::string> clientInputDeviceNames();

struct MicrophoneStepServices {
  const platform::IPermissions* permissions = nullptr;
  std::function<std::vector<std::string>()> deviceNames;
  std::function<std::string()> storedDevice;
  std::function<void(const std::string&)> storeDevice;
  std::function<void(const std::string&)> log;
  std::function<void()> focusWindow;
};

class MicrophoneStepModel : public QObject {
  Q_OBJECT

 public:
  explicit MicrophoneStepModel(MicrophoneStepServices services, QObject* parent = nullptr);

  bool micGranted() const { return granted_; }
  bool micCheckingPermission() const { return checking_; }
  bool micStatePrimed() const { return primed_; }
  const std::vector<std::string>& micDevices() const { return devices_; }
  const std::string& selectedMicDevice() const { return selected_; }
  bool allowsContinue() const { return granted_; }

  void primeMicState();
  void refreshMicDevices();
  void requestMicPermission();
  void openMicPrivacySettings();
  // The picker's choice; stored while the body is shown.
  void select(const std::string& device);
  void setBodyShown(bool shown);

 signals:
  void changed();

 private:
  void setSelected(const std::string& device);

  MicrophoneStepServices services_;
  bool granted_ = false;
  bool checking_ = false;
  bool primed_ = false;
  bool bodyShown_ = false;
  std::vector<std::string> devices_{kSystemDefaultDevice};
  std::string selected_ = kSystemDefaultDevice;
};

class MicPermissionRow : public PermissionRowFrame {
  Q_OBJECT

 public:
  explicit MicPermissionRow(QWidget* parent = nullptr);
  void update(bool granted, bool checking);
  PermissionControl* control() const { return control_; }

 signals:
  void action();

 private:
  PermissionControl* control_;
};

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
  MicPermissionRow* permissionRow() const { return permission_; }
  MicDeviceRow* deviceRow() const { return devices_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void sync();

  QPointer<MicrophoneStepModel> model_;
  MicPermissionRow* permission_;
  MicDeviceRow* devices_;
};

}  // namespace parly::ui
