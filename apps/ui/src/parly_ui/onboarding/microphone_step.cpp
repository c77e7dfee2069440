#include "parly_ui/onboarding/microphone_step.h"

#include <algorithm>
#include <utility>

#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "parly_app/process/child_process.h"
#include "parly_app/sidecars/sidecars.h"

namespace parly::ui {

std::string displayNameForAudioInputDevice(const std::string& stored) {
  const std::string trimmed(common::trim_whitespace(stored));
  if (trimmed.empty() || trimmed == "default") return kSystemDefaultDevice;
  return trimmed;
}

std::vector<std::string> micDeviceList(const std::vector<std::string>& names) {
  std::vector<std::string> list{kSystemDefaultDevice};
  std::vector<std::string> taken;
  for (const auto& name : names) {
    const std::string trimmed(common::trim_whitespace(name));
    if (trimmed.empty() || std::find(taken.begin(), taken.end(), trimmed) != taken.end()) continue;
    taken.push_back(trimmed);
    list.push_back(trimmed);
  }
  return list;
}

std::vector<std::string> inputDeviceNamesFromClientReply(const std::string& reply) {
  std::vector<std::string> names;
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_object() || !json.contains("devices") || !json["devices"].is_array()) return names;
  for (const auto& device : json["devices"]) {
    if (device.is_object() && device.contains("name") && device["name"].is_string()) {
      names.push_back(device["name"].get<std::string>());
    }
  }
  return names;
}

std::vector<std::string> clientInputDeviceNames() {
  const auto client = app::Sidecars::executable("parly");
  if (!client) return {};
  app::ChildProcessSpec spec;
  spec.program = *client;
  spec.arguments = {"--json", "input", "list"};
  spec.timeLimit = std::chrono::milliseconds(5000);
  const auto result = app::runChildProcess(spec);
  if (!result || !result->succeeded()) return {};
  return inputDeviceNamesFromClientReply(result->standardOutput);
}

MicrophoneStepModel::MicrophoneStepModel(MicrophoneStepServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {}

void MicrophoneStepModel::setSelected(const std::string& device) {
  if (device == selected_) return;
  selected_ = device;
  if (bodyShown_ && services_.storeDevice) {
    services_.storeDevice(device == kSystemDefaultDevice ? std::string("default") : device);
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
  selected_ = displayNameForAudioInputDevice(services_.storedDevice ? services_.storedDevice() : std::string());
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

MicPermissionRow::MicPermissionRow(QWidget* parent)
    : PermissionRowFrame("Microphone Access", "To record your voice", parent), control_(new PermissionControl(this)) {
  setTrailing(control_);
  connect(control_, &PermissionControl::grantClicked, this, &MicPermissionRow::action);
}

void MicPermissionRow::update(bool granted, bool checking) {
  using Mode = PermissionControl::Mode;
  control_->setMode(checking ? Mode::checking : granted ? Mode::granted : Mode::grant);
}

MicDeviceRow::MicDeviceRow(QWidget* parent)
    : PermissionRowFrame("Input Device", "Select your input device", parent), picker_(new QComboBox(this)) {
  picker_->setMaximumWidth(125);
  setTrailing(picker_);
  connect(picker_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!updating_) emit picked(text.toStdString());
  });
}

void MicDeviceRow::update(const std::vector<std::string>& devices, const std::string& selection, bool disabled) {
  updating_ = true;
  picker_->clear();
  for (const auto& device : devices) picker_->addItem(QString::fromStdString(device));
  picker_->setCurrentText(QString::fromStdString(selection));
  picker_->setEnabled(!disabled);
  setDimmed(disabled);
  updating_ = false;
}

MicrophoneStep::MicrophoneStep(MicrophoneStepModel* model, QWidget* parent)
    : QWidget(parent), model_(model), permission_(new MicPermissionRow(this)), devices_(new MicDeviceRow(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  auto* intro = new QLabel("Allow access to your microphone, select your input.", this);
  QFont font = intro->font();
  font.setPixelSize(15);
  intro->setFont(font);
  layout->addWidget(intro);
  layout->addStretch(1);
  auto* centre = new QVBoxLayout;
  centre->setSpacing(8);
  centre->addWidget(permission_);
  centre->addWidget(devices_);
  layout->addLayout(centre);
  layout->addStretch(1);
  connect(permission_, &MicPermissionRow::action, this, [this] {
    if (model_) model_->requestMicPermission();
  });
  connect(devices_, &MicDeviceRow::picked, this, [this](const std::string& device) {
    if (model_) model_->select(device);
  });
  connect(model_, &MicrophoneStepModel::changed, this, &MicrophoneStep::sync);
  sync();
}

void MicrophoneStep::sync() {
  if (!model_) return;
  permission_->update(model_->micGranted(), model_->micCheckingPermission());
  devices_->update(model_->micDevices(), model_->selectedMicDevice(), !model_->micGranted());
}

void MicrophoneStep::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_) model_->setBodyShown(true);
}

void MicrophoneStep::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (model_) model_->setBodyShown(false);
}

}  // namespace parly::ui
