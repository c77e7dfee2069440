// The shortcut step's preset menu, its labels and the recorded-shortcut save, over a plain binding
// record. The hot-key code and the settings each declare their own binding type under the same
// name, so no file may see both: this header names neither, and the two sides meet in
// onboarding_shortcuts.cpp (hot keys) and onboarding_model.cpp (settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_gesture.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

enum class HotkeyPreset;  // hotkey_preset.h
class OneShotHotkeyTriggerSuppressor;

struct OnboardingBinding {
  std::string id;
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<HotkeyGesture> gesture;
  std::optional<HotkeyShortcutSource> shortcutSource;
};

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
  virtual void install(const OnboardingBinding& entry, std::function<void(const std::string&)> onPress) = 0;
  virtual void remove() = 0;
};

namespace onboarding_shortcuts {

// The menu's text for a preset, in this desktop's key names (Super for Command).
std::string presetLabel(HotkeyPreset preset);
std::vector<OnboardingPresetRow> presetRows(const OnboardingBinding& entry,
                                            const std::vector<OnboardingBinding>& entries);
// The preset the menu shows as selected: a binding without any shows "custom".
HotkeyPreset selectedPreset(const OnboardingBinding& entry);
void applyPreset(HotkeyPreset preset, OnboardingBinding& binding);
// The recorder's (and the registry's) name of an entry: "toggleTranscription" for "insert".
std::string recorderName(const std::string& entryID);
HotkeyPreset presetFromIndex(int index);
int presetIndex(HotkeyPreset preset);

// Where the recorded shortcut is checked against and written to.
struct BindingStore {
  std::function<std::vector<OnboardingBinding>()> load;
  std::function<void(const OnboardingBinding&)> store;
};
// The recorder's result for entry `id` (none: cleared), refused when another entry holds it.
bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                          BindingStore store, platform::IShortcutRegistry& registry,
                          OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now);

}  // namespace onboarding_shortcuts

}  // namespace parly::app
