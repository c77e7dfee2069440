// The shortcut step's choices over the hot-key layer's presets and saved-shortcut rules.
#include "parly_app/onboarding/onboarding_shortcuts.h"

#include <variant>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/onboarding/onboarding_disk.h"
#include "parly_app/onboarding/preflight.h"

namespace parly::app::onboarding_shortcuts {

std::string presetLabel(HotkeyPreset preset) {
  return std::string(app::presetLabel(preset));
}

std::vector<OnboardingPresetRow> presetRows(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& entries) {
  std::vector<OnboardingPresetRow> rows;
  for (const auto& item : menuItems(selectablePresets(entry, entries))) {
    if (const auto* preset = std::get_if<HotkeyPreset>(&item.item)) {
      // Qualified because argument-dependent lookup would also find the presetLabel of parly::app,
      // the namespace HotkeyPreset belongs to, and leave the call ambiguous.
      rows.push_back({*preset, onboarding_shortcuts::presetLabel(*preset), {}});
    } else {
      // An item that is not a preset is taken to be a separator; std::get would throw if the
      // variant held something else.
      rows.push_back({std::nullopt, {}, std::get<HotkeyPresetMenuItem::Separator>(item.item).text});
    }
  }
  return rows;
}

HotkeyPreset selectedPreset(const ShortcutBinding& entry) {
  const auto preset = presetFor(entry);
  return preset == HotkeyPreset::clear ? HotkeyPreset::custom : preset;
}

void applyPreset(HotkeyPreset preset, ShortcutBinding& binding) {
  apply(preset, binding);
}

std::string recorderName(const std::string& entryID) {
  return shortcutName(entryID);
}

HotkeyPreset presetFromIndex(int index) {
  // at() throws for an index past the end. A negative one throws too, since the cast turns -1 into
  // the largest std::size_t.
  return kAllHotkeyPresets.at(static_cast<std::size_t>(index));
}

int presetIndex(HotkeyPreset preset) {
  // Undoes presetFromIndex only as long as kAllHotkeyPresets lists the presets in the order of
  // their enum values, starting from 0.
  return static_cast<int>(preset);
}

bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                          HotkeyConfig::IShortcutBindingStore& store, platform::IShortcutRegistry& registry,
                          OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now) {
  return HotkeyConfig::saveShortcut(shortcut, id, store, registry, suppressor, now);
}

}  // namespace parly::app::onboarding_shortcuts

namespace parly::app::onboarding_support {
std::int64_t cacheBytesOnDisk() {
  // Calls the overload that takes the folders to measure. modelRoots() gives at most one, and none
  // when no cache directory can be worked out.
  return cacheBytesOnDisk(Preflight::modelRoots());
}
}  // namespace parly::app::onboarding_support
