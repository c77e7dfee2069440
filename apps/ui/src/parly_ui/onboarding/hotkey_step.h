// The shortcut step's body: the line of text, the preset menu and the shortcut recorder of the
// "insert" entry, both showing the stored binding. Every choice is stored at once through the
// onboarding model; the menu and the recorder are re-read from it after every change. Where the
// session takes shortcuts through a command bound in the desktop's settings, the text says so and
// the command to bind is shown under the recorder, selectable and with a Copy button.
#pragma once

#include <QComboBox>

#include "parly_ui/kit/committing_combo_box.h"
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "parly_app/onboarding/onboarding_model.h"
#include "parly_platform/clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_platform/session/session_backends.h"

namespace parly::ui {

class ShortcutRecorder;

class HotkeyStepBody : public QWidget {
 public:
  // Without a registry there is no recorder, only the menu.
  // `shortcuts`: how this session's shortcuts reach the application.
  HotkeyStepBody(app::OnboardingModel& model, platform::IShortcutRegistry* registry, platform::IScheduler& scheduler,
                 platform::ShortcutBackend shortcuts, QWidget* parent = nullptr);

  QComboBox* presetMenu() const { return menu_; }
  ShortcutRecorder* recorder() const { return recorder_; }
  QLabel* text() const { return text_; }
  // The command to bind and its Copy button; none where the session needs no command.
  QLabel* commandLabel() const { return command_; }
  QPushButton* copyCommandButton() const { return copyCommand_; }
  // Shows the model's rows, selection and recorded shortcut again.
  void reload();

 private:
  app::OnboardingModel& model_;
  platform::IScheduler& scheduler_;
  CommittingComboBox* menu_;
  // Only key chords can be seen on this session (Wayland).
  bool chordsOnly_ = false;
  QLabel* text_;
  ShortcutRecorder* recorder_ = nullptr;
  QLabel* command_ = nullptr;
  QPushButton* copyCommand_ = nullptr;
};

}  // namespace parly::ui
