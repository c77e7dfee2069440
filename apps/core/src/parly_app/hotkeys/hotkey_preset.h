// The shortcut presets that the onboarding and the settings window offer, how a preset is written
// into an entry's binding and read back from it, which presets are still free for an entry, and
// the grouped menu of them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parly_app/hotkeys/shortcut_binding.h"

namespace parly::app {

enum class HotkeyPreset {
  leftCommandTwice,
  rightCommandTwice,
  commandTwice,
  leftControlTwice,
  rightControlTwice,
  controlTwice,
  commandSpace,
  custom,
  clear,
};

inline constexpr std::array<HotkeyPreset, 9> kAllHotkeyPresets{
    HotkeyPreset::leftCommandTwice,
    HotkeyPreset::rightCommandTwice,
    HotkeyPreset::commandTwice,
    HotkeyPreset::leftControlTwice,
    HotkeyPreset::rightControlTwice,
    HotkeyPreset::controlTwice,
    HotkeyPreset::commandSpace,
    HotkeyPreset::custom,
    HotkeyPreset::clear,
};

// The raw value (and identifier): the case name.
std::string_view rawValue(HotkeyPreset preset);
std::optional<HotkeyPreset> hotkeyPresetFromRaw(std::string_view raw);
// The one table of the presets' texts, in this desktop's key names (Super for Command), for the
// onboarding's menu and the Settings pickers alike: "Press Left Super Key Twice", "Customise...",
// "Clear".
std::string_view presetLabel(HotkeyPreset preset);

// A double tap of a modifier: every preset but the chord and the menu's own rows.
constexpr bool isDoubleTap(HotkeyPreset preset) {
  return preset != HotkeyPreset::commandSpace && preset != HotkeyPreset::custom && preset != HotkeyPreset::clear;
}

// The Space key and the modifiers of the Command+Space preset.
inline constexpr std::int64_t kCarbonSpaceKeyCode = 49;

// Writes the preset into the four binding fields (key code, modifiers, gesture, source); the id
// stays.
void apply(HotkeyPreset preset, ShortcutBinding& binding);
// The preset an entry currently shows.
HotkeyPreset presetFor(const ShortcutBinding& binding);

// A preset row or a separator of the preset menu.
struct HotkeyPresetMenuItem {
  struct Separator {
    std::string text;
    friend bool operator==(const Separator&, const Separator&) = default;
  };
  std::variant<HotkeyPreset, Separator> item;

  static HotkeyPresetMenuItem preset(HotkeyPreset p) { return {p}; }
  static HotkeyPresetMenuItem separator(std::string text) { return {Separator{std::move(text)}}; }
  // "preset-" and the preset's raw value, or "separator-" and the separator's text.
  std::string id() const;
  friend bool operator==(const HotkeyPresetMenuItem&, const HotkeyPresetMenuItem&) = default;
};

// The presets in three fixed groups (Command+Space; the double taps; custom), each group keeping
// only the given presets, every group after the first led by a "group-<n>" separator. `clear` is
// never among the items.
std::vector<HotkeyPresetMenuItem> menuItems(const std::vector<HotkeyPreset>& presets);

// The presets the entry may choose: custom, its own current binding, and every preset no other
// entry (enabled or not) conflicts with. Never `clear`.
std::vector<HotkeyPreset> selectablePresets(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& entries);

}  // namespace parly::app
