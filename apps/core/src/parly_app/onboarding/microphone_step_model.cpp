#include "parly_app/onboarding/microphone_step_model.h"

#include <algorithm>
#include <utility>

#include <QTimer>

#include "parly_app/process/child_process.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::app {

std::vector<std::string> clientInputDeviceNames() {
  const auto client = Sidecars::executable("parly");
  if (!client) return {};
  ChildProcessSpec spec;
  spec.program = *client;
  spec.arguments = {"--json", "input", "list"};
  spec.timeLimit = std::chrono::milliseconds(5000);
  const auto result = runChildProcess(spec);
  if (!result || !result->succeeded()) return {};
  return inputDeviceNames(result->standardOutput).value_or(std::vector<std::string>{});
}

MicrophoneStepModel::MicrophoneStepModel(MicrophoneStepServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

void MicrophoneStepModel::setSelected(const std::string& device) {
  if (device == selected_) return;
  selected_ = device;
  if (bodyShown_ && services_.storeDevice) {
    services_.storeDevice(storedAudioInputDevice(device));
  }
}

void MicrophoneStepModel::select(const std::string& device) {
  setSelected(device);
  emit changed();
}

void MicrophoneStepModel::setBodyShown(bool shown) {
  bodyShown_ = shown;
  if (shown && !primed_) primeMicState();
}

void MicrophoneStepModel::primeMicState() {
  granted_ = services_.permissions->microphoneAuthorization() == platform::MicrophoneAuthorization::authorized;
  refreshMicDevices();
  // The stored value is read as it is, not stored back, unless it has to fall back.
  selected_ = displayName(services_.storedDevice ? services_.storedDevice() : std::string());
  if (std::find(devices_.begin(), devices_.end(), selected_) == devices_.end()) {
    selected_ = kSystemDefaultDevice;
    if (services_.storeDevice) services_.storeDevice("default");
  }
  primed_ = true;
  emit changed();
}

void MicrophoneStepModel::refreshMicDevices() {
  devices_ = micDeviceList(services_.deviceNames ? services_.deviceNames() : std::vector<std::string>{});
  if (std::find(devices_.begin(), devices_.end(), selected_) == devices_.end()) setSelected(kSystemDefaultDevice);
  emit changed();
}

void MicrophoneStepModel::requestMicPermission() {
  using platform::MicrophoneAuthorization;
  switch (services_.permissions->microphoneAuthorization()) {
    case MicrophoneAuthorization::authorized:
      granted_ = true;
      refreshMicDevices();
      return;
    case MicrophoneAuthorization::denied:
      openMicPrivacySettings();
      return;
    case MicrophoneAuthorization::notDetermined:
    case MicrophoneAuthorization::restricted:
      break;
  }
  // No prompt exists here: the request asks the probe again, after the event loop has shown the
  // busy indicator.
  checking_ = true;
  emit changed();
  QPointer<MicrophoneStepModel> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    self->checking_ = false;
    self->granted_ =
        self->services_.permissions->microphoneAuthorization() == platform::MicrophoneAuthorization::authorized;
    self->refreshMicDevices();
    if (self->services_.focusWindow) self->services_.focusWindow();
  });
}

void MicrophoneStepModel::openMicPrivacySettings() {
  // The desktop has no microphone privacy pane to open.
  if (services_.log) services_.log("onboarding microphone access denied; this desktop has no privacy pane to open");
}

}  // namespace parly::app
