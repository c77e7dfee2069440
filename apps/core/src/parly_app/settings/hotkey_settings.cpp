// The settings' shortcut entries as the shortcut code's bindings.
#include "parly_app/settings/hotkey_settings.h"

#include <algorithm>
#include <mutex>

#include "parly_app/settings/config_store.h"

namespace parly::app {

ShortcutBinding hotkeyBinding(const TranscriptionShortcutEntry& entry) {
  return entry.binding();
}

std::vector<ShortcutBinding> hotkeyBindings(const std::vector<TranscriptionShortcutEntry>& entries) {
  std::vector<ShortcutBinding> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(hotkeyBinding(entry));
  return out;
}

std::optional<ShortcutBinding> insertHotkeyBinding(const ParlyAppConfig& config) {
  const auto it = std::find_if(config.transcriptionShortcuts.begin(), config.transcriptionShortcuts.end(),
                               [](const auto& e) { return e.id == kInsertShortcutId; });
  if (it == config.transcriptionShortcuts.end()) return std::nullopt;
  return hotkeyBinding(*it);
}

namespace HotkeyConfig {

void applySavedShortcuts(const std::vector<TranscriptionShortcutEntry>& entries,
                         platform::IShortcutRegistry& registry) {
  applySavedShortcuts(hotkeyBindings(entries), registry);
}

void applySavedShortcuts(const ParlyAppConfig& config, platform::IShortcutRegistry& registry) {
  applySavedShortcuts(config.transcriptionShortcuts, registry);
}

std::vector<ShortcutBinding> ConfigStoreShortcutBindingStore::loadShortcutBindings() {
  ParlyAppConfig config;
  {
    const std::lock_guard guard(store_.lock());
    config = store_.loadLocked();
  }
  return hotkeyBindings(config.transcriptionShortcuts);
}

void ConfigStoreShortcutBindingStore::setShortcutBinding(const ShortcutBinding& binding) {
  store_.setShortcutBinding(binding, binding.id);
}

}  // namespace HotkeyConfig

}  // namespace parly::app
