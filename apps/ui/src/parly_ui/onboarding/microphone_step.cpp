/*
 * Shows a microphone permission row above an input device picker and ties both to a shared model.
 * Clicks and picks go to the model, and its changed signal runs sync(), which fills both rows
 * again from the model's values. The picker is disabled until the microphone is granted. The model
 * is also told when the step is shown or hidden.
 */
#include "parly_ui/onboarding/microphone_step.h"
#include "parly_ui/kit/theme.h"

#include <algorithm>
#include <utility>

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace parly::ui {

MicDeviceRow::MicDeviceRow(QWidget* parent)
    : PermissionRowFrame("Input Device", "Select your input device", parent), picker_(new QComboBox(this)) {
  picker_->setMaximumWidth(125);
  setTrailing(picker_);
  connect(picker_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!updating_) emit picked(text.toStdString());
  });
}

void MicDeviceRow::update(const std::vector<std::string>& devices, const std::string& selection, bool disabled) {
  // Clearing the list and adding the first item change the current text and so run the handler
  // above. The flag keeps those changes from being emitted as picks, which would select a device
  // nobody chose.
  updating_ = true;
  picker_->clear();
  for (const auto& device : devices) picker_->addItem(QString::fromStdString(device));
  // The box is not editable, so a selection missing from the list changes nothing and the first
  // device stays shown.
  picker_->setCurrentText(QString::fromStdString(selection));
  picker_->setEnabled(!disabled);
  setDimmed(disabled);
  updating_ = false;
}

MicrophoneStep::MicrophoneStep(MicrophoneStepModel* model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      permission_(new PermissionGrantRow("Microphone Access", "To record your voice", this)),
      devices_(new MicDeviceRow(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  auto* intro = new QLabel("Allow access to your microphone, select your input.", this);
  QFont font = intro->font();
  font.setPointSizeF(Theme::points(15));
  intro->setFont(font);
  // The line is wider than the step: wrapped, not cut off.
  intro->setWordWrap(true);
  layout->addWidget(intro);
  layout->addStretch(1);
  auto* centre = new QVBoxLayout;
  centre->setSpacing(8);
  centre->addWidget(permission_);
  centre->addWidget(devices_);
  layout->addLayout(centre);
  layout->addStretch(1);
  connect(permission_, &PermissionGrantRow::action, this, [this] {
    if (model_) model_->requestMicPermission();
  });
  connect(devices_, &MicDeviceRow::picked, this, [this](const std::string& device) {
    if (model_) model_->select(device);
  });
  connect(model_, &MicrophoneStepModel::changed, this, &MicrophoneStep::sync);
  sync();
}

void MicrophoneStep::sync() {
  // The QPointer reads null once the model is destroyed; the rows then keep their last contents.
  if (!model_) return;
  permission_->update(model_->micGranted(), model_->micCheckingPermission(), false);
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
