// The shortcut step's body: the line of text, the preset menu and the shortcut recorder of the
// "insert" entry, both showing the stored binding. Every choice is stored at once through the
// onboarding model; the menu and the recorder are re-read from it after every change.
#pragma once

#include <QComboBox>
#include <QWidget>

#include "parly_app/onboarding/onboarding_model.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::ui {

class ShortcutRecorder;

class HotkeyStepBody : public QWidget {
 public:
  // Without a registry there is no recorder, only the menu.
  HotkeyStepBody(app::OnboardingModel& model, platform::IShortcutRegistry* registry, platform::IScheduler& scheduler,
                 QWidget* parent = nullptr);

  QComboBox* presetMenu() const { return menu_; }
  ShortcutRecorder* recorder() const { return recorder_; }
  // Shows the model's rows, selection and recorded shortcut again.
  void reload();

 private:
  app::OnboardingModel& model_;
  platform::IScheduler& scheduler_;
  QComboBox* menu_;
  ShortcutRecorder* recorder_ = nullptr;
};

}  // namespace parly::ui
