#include "parly_app/hotkeys/hotkey_config.h"

namespace parly::app::HotkeyConfig {

void applySavedShortcut(const ShortcutBinding& entry, platform::IShortcutRegistry& registry) {
  const std::string name = shortcutName(entry.id);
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
    if (e.id == id || !e.carbonKeyCode || !e.carbonModifiers) continue;
    if (*e.carbonKeyCode == shortcut.carbonKeyCode &&
        sameCarbonModifiers(static_cast<std::uint32_t>(*e.carbonModifiers), shortcut.carbonModifiers)) {
      ids.push_back(e.id);
    }
  }
  return ids;
}

}  // namespace parly::app::HotkeyConfig
