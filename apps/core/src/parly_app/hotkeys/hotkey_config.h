// Keeps the global shortcut registry in step with the saved shortcut entries, and checks a newly
// recorded shortcut against the other entries. All on the main thread.
#pragma once

#include <string>
#include <vector>

#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app::HotkeyConfig {

// A recorded custom binding with both codes is stored under the entry's name; anything else
// (a code missing, a preset, no source) resets the name.
void applySavedShortcut(const ShortcutBinding& entry, platform::IShortcutRegistry& registry);
// The same for every entry, enabled or not, in list order.
void applySavedShortcuts(const std::vector<ShortcutBinding>& entries, platform::IShortcutRegistry& registry);

// The ids, in list order, of the other entries bound to the same key code with the same relevant
// modifiers. Entries without both codes never conflict; the enabled flag is not looked at.
std::vector<std::string> conflictingShortcutEntryIDs(const platform::RecordedShortcut& shortcut, const std::string& id,
                                                     const std::vector<ShortcutBinding>& entries);

}  // namespace parly::app::HotkeyConfig
