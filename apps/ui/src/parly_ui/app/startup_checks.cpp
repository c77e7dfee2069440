// The program's start-up checks over the real permission probes.
#include "parly_ui/app/startup_checks.h"

#include "parly_app/onboarding/preflight.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_platform/permissions/permissions.h"

namespace parly::ui {

std::vector<app::OnboardingStep> desktopFixupSteps(bool forceModels, const std::optional<InsertBindingFields>& insert) {
  // Nothing is recorded in the registry before the shortcut manager runs; the settings' binding
  // decides.
  static platform::ShortcutRegistry registry;
  const platform::SystemPermissions permissions;
  std::optional<app::HotkeyEntryBinding> binding;
  if (insert)
    binding = app::HotkeyEntryBinding{"insert", insert->carbonKeyCode, insert->carbonModifiers, insert->gesture,
                                      insert->shortcutSource};
  return app::Preflight::fixupSteps(forceModels, app::Preflight::hasDefaultHotkey(binding, registry), permissions);
}

}  // namespace parly::ui
