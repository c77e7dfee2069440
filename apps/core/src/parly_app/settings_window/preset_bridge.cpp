#include "parly_app/settings_window/preset_bridge.h"

#include <chrono>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"

namespace parly::app::settings_window {

namespace {
HotkeyEntryBinding toBinding(const EntryTrigger& t) {
  return {t.id, t.carbonKeyCode, t.carbonModifiers, t.gesture, t.shortcutSource};
}
EntryTrigger toTrigger(const HotkeyEntryBinding& b) {
  return {b.id, b.carbonKeyCode, b.carbonModifiers, b.gesture, b.shortcutSource};
}

class CallbackBindingStore final : public HotkeyConfig::IShortcutBindingStore {
 public:
  CallbackBindingStore(std::function<std::vector<EntryTrigger>()> load, std::function<void(const EntryTrigger&)> store)
      : load_(std::move(load)), store_(std::move(store)) {}
  std::vector<HotkeyEntryBinding> loadShortcutBindings() override {
    std::vector<HotkeyEntryBinding> out;
    for (const auto& t : load_()) out.push_back(toBinding(t));
    return out;
  }
  void setShortcutBinding(const HotkeyEntryBinding& binding) override { store_(toTrigger(binding)); }

 private:
  std::function<std::vector<EntryTrigger>()> load_;
  std::function<void(const EntryTrigger&)> store_;
};
}  // namespace

std::string presetFor(const EntryTrigger& trigger) {
  return std::string(rawValue(presetFor(toBinding(trigger))));
}

void applyPreset(const std::string& preset, EntryTrigger& trigger) {
  const auto p = hotkeyPresetFromRaw(preset);
  if (!p) return;
  auto binding = toBinding(trigger);
  apply(*p, binding);
  trigger = toTrigger(binding);
}

std::vector<PresetMenuRow> presetMenu(const EntryTrigger& entry, const std::vector<EntryTrigger>& all) {
  std::vector<HotkeyEntryBinding> bindings;
  for (const auto& t : all) bindings.push_back(toBinding(t));
  std::vector<PresetMenuRow> rows;
  for (const auto& item : menuItems(selectablePresets(toBinding(entry), bindings))) {
    PresetMenuRow row{item.id(), std::nullopt};
    if (const auto* p = std::get_if<HotkeyPreset>(&item.item)) row.preset = std::string(rawValue(*p));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string registryName(const std::string& entryID) {
  return shortcutName(entryID);
}

bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& entryID,
                          std::function<std::vector<EntryTrigger>()> load,
                          std::function<void(const EntryTrigger&)> store, platform::IShortcutRegistry& registry) {
  CallbackBindingStore bindings(std::move(load), std::move(store));
  return HotkeyConfig::saveShortcut(shortcut, entryID, bindings, registry,
                                    HotkeyRecordingTriggerSuppression::suppressor, std::chrono::system_clock::now());
}

}  // namespace parly::app::settings_window
