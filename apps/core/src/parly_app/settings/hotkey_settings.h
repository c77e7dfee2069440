// The shortcut code's view of the saved settings: shortcut entries turned into bindings, the
// saved-shortcut copy taking the settings record, and the settings store as the place where a
// recorded binding is written.
#pragma once

#include <optional>
#include <vector>

#include "parly_app/hotkeys/shortcut_binding.h"
#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/hotkeys/shortcut_registry.h"

namespace parly::app {

class ConfigStore;

ShortcutBinding hotkeyBinding(const TranscriptionShortcutEntry& entry);
std::vector<ShortcutBinding> hotkeyBindings(const std::vector<TranscriptionShortcutEntry>& entries);
// The first entry "insert" of the settings, when there is one.
std::optional<ShortcutBinding> insertHotkeyBinding(const ParlyAppConfig& config);

namespace HotkeyConfig {
void applySavedShortcuts(const std::vector<TranscriptionShortcutEntry>& entries, platform::IShortcutRegistry& registry);
void applySavedShortcuts(const ParlyAppConfig& config, platform::IShortcutRegistry& registry);

// The settings store as the home of recorded bindings.
class ConfigStoreShortcutBindingStore final : public IShortcutBindingStore {
 public:
  explicit ConfigStoreShortcutBindingStore(ConfigStore& store) : store_(store) {}
  std::vector<ShortcutBinding> loadShortcutBindings() override;
  void setShortcutBinding(const ShortcutBinding& binding) override;

 private:
  ConfigStore& store_;
};
}  // namespace HotkeyConfig

}  // namespace parly::app
