/*
 * Carries shortcut bindings between the settings store and the shortcut registry. Applying goes
 * from saved entries to the registry, one name per entry. Saving goes the other way: a newly
 * recorded shortcut is checked against the other entries, then either stored or undone in the
 * registry. Both outcomes mute the next trigger for a second, so the recording key press doesn't
 * also fire the shortcut.
 */
#include "parly_app/hotkeys/hotkey_config.h"

#include <algorithm>

namespace parly::app::HotkeyConfig {

void applySavedShortcut(const ShortcutBinding& entry, platform::IShortcutRegistry& registry) {
  const std::string name = shortcutName(entry.id);
  // Both values must be present and the source custom; a partial binding is reset like an unset
  // one.
  if (entry.carbonKeyCode && entry.carbonModifiers && entry.shortcutSource == HotkeyShortcutSource::custom) {
    registry.setShortcut(
        name, platform::RecordedShortcut{*entry.carbonKeyCode, static_cast<std::uint32_t>(*entry.carbonModifiers)});
  } else {
    registry.reset({name});
  }
}

void applySavedShortcuts(const std::vector<ShortcutBinding>& entries, platform::IShortcutRegistry& registry) {
  for (const auto& e : entries) applySavedShortcut(e, registry);
}

std::vector<std::string> conflictingShortcutEntryIDs(const platform::RecordedShortcut& shortcut, const std::string& id,
                                                     const std::vector<ShortcutBinding>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    // The entry's own binding is skipped, so recording the same keys again is no conflict.
    if (e.id == id || !e.carbonKeyCode || !e.carbonModifiers) continue;
    if (*e.carbonKeyCode == shortcut.carbonKeyCode &&
        sameCarbonModifiers(static_cast<std::uint32_t>(*e.carbonModifiers), shortcut.carbonModifiers)) {
      ids.push_back(e.id);
    }
  }
  return ids;
}

bool saveShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                  IShortcutBindingStore& store, platform::IShortcutRegistry& registry,
                  OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now) {
  const auto entries = store.loadShortcutBindings();
  // Without a shortcut this is stored with no keys, which clears the binding.
  ShortcutBinding binding{id, {}, {}, {}, HotkeyShortcutSource::custom};
  if (shortcut) {
    const auto conflicts = conflictingShortcutEntryIDs(*shortcut, id, entries);
    if (!conflicts.empty()) {
      // The keys just pressed still belong to the conflicting entries, so those are muted too.
      std::vector<std::string> ids{id};
      ids.insert(ids.end(), conflicts.begin(), conflicts.end());
      suppressor.suppressNextTrigger(ids, now, std::chrono::duration<double>(1.0));
      // Undo what the recorder just stored in the registry.
      const auto saved = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
      if (saved != entries.end()) {
        applySavedShortcut(*saved, registry);
      } else {
        registry.reset({shortcutName(id)});
      }
      return false;
    }
    suppressor.suppressNextTrigger({id}, now, std::chrono::duration<double>(1.0));
    binding.carbonKeyCode = shortcut->carbonKeyCode;
    binding.carbonModifiers = shortcut->carbonModifiers;
  }
  store.setShortcutBinding(binding);
  return true;
}

}  // namespace parly::app::HotkeyConfig
