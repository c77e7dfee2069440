/*
 * Turns the window's plain strings into the hot-key layer's preset type and back, and wraps two
 * callbacks as the binding store that layer expects. Reading goes from a binding to a raw value,
 * applying goes from a raw value into the binding, and a recording runs through HotkeyConfig with
 * the caller's callbacks as its storage. Nothing is kept here between calls.
 */
#include "parly_app/settings_window/preset_bridge.h"

#include <chrono>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"

namespace parly::app::settings_window {

namespace {
// Forwards the store interface to two callbacks. Both must be set, since calling an empty
// std::function throws std::bad_function_call.
class CallbackBindingStore final : public HotkeyConfig::IShortcutBindingStore {
 public:
  CallbackBindingStore(std::function<std::vector<ShortcutBinding>()> load,
                       std::function<void(const ShortcutBinding&)> store)
      : load_(std::move(load)), store_(std::move(store)) {}
  std::vector<ShortcutBinding> loadShortcutBindings() override { return load_(); }
  void setShortcutBinding(const ShortcutBinding& binding) override { store_(binding); }

 private:
  std::function<std::vector<ShortcutBinding>()> load_;
  std::function<void(const ShortcutBinding&)> store_;
};
}  // namespace

std::string presetFor(const ShortcutBinding& trigger) {
  return std::string(rawValue(parly::app::presetFor(trigger)));
}

void applyPreset(const std::string& preset, ShortcutBinding& trigger) {
  if (const auto p = hotkeyPresetFromRaw(preset)) apply(*p, trigger);
}

std::vector<PresetMenuRow> presetMenu(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& all) {
  std::vector<PresetMenuRow> rows;
  for (const auto& item : menuItems(selectablePresets(entry, all))) {
    PresetMenuRow row{item.id(), std::nullopt};
    // A divider holds another alternative of the variant, so get_if gives null and the row keeps
    // its empty preset.
    if (const auto* p = std::get_if<HotkeyPreset>(&item.item)) row.preset = std::string(rawValue(*p));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string registryName(const std::string& entryID) {
  return shortcutName(entryID);
}

bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& entryID,
                          std::function<std::vector<ShortcutBinding>()> load,
                          std::function<void(const ShortcutBinding&)> store, platform::IShortcutRegistry& registry) {
  // The adapter dies when this function returns, so saveShortcut must not hold on to it.
  CallbackBindingStore bindings(std::move(load), std::move(store));
  return HotkeyConfig::saveShortcut(shortcut, entryID, bindings, registry,
                                    HotkeyRecordingTriggerSuppression::suppressor, std::chrono::system_clock::now());
}

}  // namespace parly::app::settings_window
