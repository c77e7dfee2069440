// The window's door to the shortcut presets and to saving a recorded shortcut: this header speaks in
// the one shortcut binding record and presets by their raw value ("commandSpace", "custom",
// ...), so the window's model does not depend on the preset and recording code; only the
// implementation includes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app::settings_window {

// One row of a preset picker: a preset (its raw value) or a divider.
struct PresetMenuRow {
  std::string id;                     // "preset-<raw>" or "separator-<text>"
  std::optional<std::string> preset;  // none for a divider
  friend bool operator==(const PresetMenuRow&, const PresetMenuRow&) = default;
};

// The preset the trigger shows, "clear" included.
std::string presetFor(const ShortcutBinding& trigger);
// Writes the preset's four trigger fields; an unknown raw value changes nothing.
void applyPreset(const std::string& preset, ShortcutBinding& trigger);
// The picker of one entry among all entries: the selectable presets in their grouped menu.
std::vector<PresetMenuRow> presetMenu(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& all);
// The registry name of an entry id.
std::string registryName(const std::string& entryID);

// Stores a recorded (or cleared) shortcut for the entry through the hot-key layer's rules, with the
// process-wide trigger suppression. `load` reads the stored triggers, `store` writes one (and saves
// and announces it).
bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& entryID,
                          std::function<std::vector<ShortcutBinding>()> load,
                          std::function<void(const ShortcutBinding&)> store, platform::IShortcutRegistry& registry);

}  // namespace parly::app::settings_window
