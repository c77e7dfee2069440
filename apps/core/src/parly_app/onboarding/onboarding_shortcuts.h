// The shortcut step's preset menu, its labels and the recorded-shortcut save, over the one binding
// record of an entry (`ShortcutBinding`) that the settings, the Settings window and the shortcut
// dispatcher use too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

enum class HotkeyPreset;  // hotkey_preset.h
class OneShotHotkeyTriggerSuppressor;

// One row of the preset menu: a preset with its label, or a divider.
struct OnboardingPresetRow {
  std::optional<HotkeyPreset> preset;
  std::string label;        // empty for a divider
  std::string separatorID;  // "group-1", "group-2" for a divider
};

// Delivers presses of the practice's shortcut (entry ids) while installed.
class IPracticeShortcut {
 public:
  virtual ~IPracticeShortcut() = default;
  virtual void install(const ShortcutBinding& entry, std::function<void(const std::string&)> onPress) = 0;
  virtual void remove() = 0;
};

namespace onboarding_shortcuts {

// The menu's text for a preset, in this desktop's key names (Super for Command).
std::string presetLabel(HotkeyPreset preset);
std::vector<OnboardingPresetRow> presetRows(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& entries);
// The preset the menu shows as selected: a binding without any shows "custom".
HotkeyPreset selectedPreset(const ShortcutBinding& entry);
void applyPreset(HotkeyPreset preset, ShortcutBinding& binding);
// The recorder's (and the registry's) name of an entry: "toggleTranscription" for "insert".
std::string recorderName(const std::string& entryID);
HotkeyPreset presetFromIndex(int index);
int presetIndex(HotkeyPreset preset);

// The recorder's result for entry `id` (none: cleared), refused when another entry holds it.
bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                          HotkeyConfig::IShortcutBindingStore& store, platform::IShortcutRegistry& registry,
                          OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now);

}  // namespace onboarding_shortcuts

}  // namespace parly::app
