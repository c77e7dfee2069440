// Keeps the global shortcut registry in step with the saved shortcut entries, and checks a newly
// recorded shortcut against the other entries. All on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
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

// Where saved shortcut entries are read and a recorded binding is written: the settings store.
class IShortcutBindingStore {
 public:
  virtual ~IShortcutBindingStore() = default;
  // The saved entries' bindings, in list order, read under the store's lock.
  virtual std::vector<ShortcutBinding> loadShortcutBindings() = 0;
  // Stores the binding for the first entry with `id` (and the legacy single-shortcut fields for
  // "insert"), saves and announces the change; an unknown id changes no entry but still saves.
  virtual void setShortcutBinding(const ShortcutBinding& binding) = 0;
};

// Stores what the shortcut recorder produced for entry `id` (nothing: the user cleared it). A
// shortcut another entry already uses is refused: the registry gets the entry's saved binding back,
// nothing is written, and the next trigger of each entry involved within a second is ignored.
bool saveShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                  IShortcutBindingStore& store, platform::IShortcutRegistry& registry,
                  OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now);

}  // namespace parly::app::HotkeyConfig
