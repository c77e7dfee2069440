// The hot-key side of the shortcut step (see the header for why it stands alone).
#include "parly_app/onboarding/onboarding_shortcuts.h"

#include <variant>

#include "parly_app/hotkeys/hotkey_config.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/hotkeys/hotkey_trigger_suppressor.h"
#include "parly_app/onboarding/onboarding_disk.h"
#include "parly_app/onboarding/preflight.h"

namespace parly::app::onboarding_shortcuts {

namespace {

HotkeyEntryBinding toHotkeys(const OnboardingBinding& b) {
  return HotkeyEntryBinding{b.id, b.carbonKeyCode, b.carbonModifiers, b.gesture, b.shortcutSource};
}

OnboardingBinding fromHotkeys(const HotkeyEntryBinding& b) {
  return OnboardingBinding{b.id, b.carbonKeyCode, b.carbonModifiers, b.gesture, b.shortcutSource};
}

class StoreAdapter final : public HotkeyConfig::IShortcutBindingStore {
 public:
  explicit StoreAdapter(BindingStore store) : store_(std::move(store)) {}
  std::vector<HotkeyEntryBinding> loadShortcutBindings() override {
    std::vector<HotkeyEntryBinding> out;
    for (const auto& b : store_.load()) out.push_back(toHotkeys(b));
    return out;
  }
  void setShortcutBinding(const HotkeyEntryBinding& binding) override { store_.store(fromHotkeys(binding)); }

 private:
  BindingStore store_;
};

}  // namespace

std::string presetLabel(HotkeyPreset preset) {
  switch (preset) {
    case HotkeyPreset::leftCommandTwice:
      return "Press Left Super Key Twice";
    case HotkeyPreset::rightCommandTwice:
      return "Press Right Super Key Twice";
    case HotkeyPreset::commandTwice:
      return "Press Either Super Key Twice";
    case HotkeyPreset::leftControlTwice:
      return "Press Left Control Key Twice";
    case HotkeyPreset::rightControlTwice:
      return "Press Right Control Key Twice";
    case HotkeyPreset::controlTwice:
      return "Press Either Control Key Twice";
    case HotkeyPreset::commandSpace:
      return "Press Super Space";
    case HotkeyPreset::custom:
      return "Customise...";
    case HotkeyPreset::clear:
      return "Clear";
  }
  return {};
}

std::vector<OnboardingPresetRow> presetRows(const OnboardingBinding& entry,
                                            const std::vector<OnboardingBinding>& entries) {
  std::vector<HotkeyEntryBinding> all;
  for (const auto& e : entries) all.push_back(toHotkeys(e));
  std::vector<OnboardingPresetRow> rows;
  for (const auto& item : menuItems(selectablePresets(toHotkeys(entry), all))) {
    if (const auto* preset = std::get_if<HotkeyPreset>(&item.item)) {
      rows.push_back({*preset, presetLabel(*preset), {}});
    } else {
      rows.push_back({std::nullopt, {}, std::get<HotkeyPresetMenuItem::Separator>(item.item).text});
    }
  }
  return rows;
}

HotkeyPreset selectedPreset(const OnboardingBinding& entry) {
  const auto preset = presetFor(toHotkeys(entry));
  return preset == HotkeyPreset::clear ? HotkeyPreset::custom : preset;
}

void applyPreset(HotkeyPreset preset, OnboardingBinding& binding) {
  auto b = toHotkeys(binding);
  apply(preset, b);
  binding = fromHotkeys(b);
}

std::string recorderName(const std::string& entryID) {
  return shortcutName(entryID);
}

HotkeyPreset presetFromIndex(int index) {
  return kAllHotkeyPresets.at(static_cast<std::size_t>(index));
}

int presetIndex(HotkeyPreset preset) {
  return static_cast<int>(preset);
}

bool saveRecordedShortcut(const std::optional<platform::RecordedShortcut>& shortcut, const std::string& id,
                          BindingStore store, platform::IShortcutRegistry& registry,
                          OneShotHotkeyTriggerSuppressor& suppressor, std::chrono::system_clock::time_point now) {
  StoreAdapter adapter(std::move(store));
  return HotkeyConfig::saveShortcut(shortcut, id, adapter, registry, suppressor, now);
}

}  // namespace parly::app::onboarding_shortcuts

namespace parly::app::onboarding_support {
std::int64_t cacheBytesOnDisk() {
  return cacheBytesOnDisk(Preflight::modelRoots());
}
}  // namespace parly::app::onboarding_support
