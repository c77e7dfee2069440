// The onboarding's Microphone step as state: whether recording is possible (on Linux: a sound
// server answers; there is no prompt), the devices the client can record from and the one picked,
// stored in the settings as soon as it is picked ("default" for the system default).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "parly_app/audio_input/input_devices.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::app {

inline constexpr const char* kSystemDefaultDevice = kSystemDefaultMicDevice.data();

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

}  // namespace parly::app
