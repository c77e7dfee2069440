// The start-up checks as the program runs them: this desktop's permission probes and the stored
// shortcuts. Kept apart from the settings record's headers, whose binding type the checks' own
// binding type still shares a name with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/onboarding/onboarding_step.h"

namespace parly::ui {

// The "insert" entry's binding, when the settings have that entry.
struct InsertBindingFields {
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<app::HotkeyGesture> gesture;
  std::optional<app::HotkeyShortcutSource> shortcutSource;
};

std::vector<app::OnboardingStep> desktopFixupSteps(bool forceModels, const std::optional<InsertBindingFields>& insert);

}  // namespace parly::ui
