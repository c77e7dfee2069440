/*
 * Translates presets to and from the binding fields of an entry and works out which of them a menu
 * may offer. gestureModifierOf() splits the presets in two: those with a modifier are double taps,
 * the rest are handled by name, and both apply() and selectablePresets() branch on that.
 * presetFor() reads back what apply() wrote, so a change to the fields in one needs the matching
 * change in the other. The functions share no state; they work on the bindings and lists passed
 * in.
 */
#include "parly_app/hotkeys/hotkey_preset.h"

#include <algorithm>

namespace parly::app {
namespace {

using M = HotkeyGestureModifier;

// Indexed by the enum value, so the order must be that of HotkeyPreset: commandSpace is 6 and
// finds "commandSpace". A new case needs its name at the same position.
constexpr std::array<std::string_view, 9> kRawNames{
    "leftCommandTwice",
    "rightCommandTwice",
    "commandTwice",
    "leftControlTwice",
    "rightControlTwice",
    "controlTwice",
    "commandSpace",
    "custom",
    "clear",
};

// No value means that the preset is not a double tap.
std::optional<M> gestureModifierOf(HotkeyPreset preset) {
  switch (preset) {
    case HotkeyPreset::leftCommandTwice:
      return M::leftCommand;
    case HotkeyPreset::rightCommandTwice:
      return M::rightCommand;
    case HotkeyPreset::commandTwice:
      return M::command;
    case HotkeyPreset::leftControlTwice:
      return M::leftControl;
    case HotkeyPreset::rightControlTwice:
      return M::rightControl;
    case HotkeyPreset::controlTwice:
      return M::control;
    default:
      return std::nullopt;
  }
}

// Compares only the relevant bits: key 49 with 0x108 counts as Command+Space, with 0x300 (Shift
// added) it does not. The source is ignored, so a recorded Command+Space counts too.
bool isCommandSpace(const ShortcutBinding& b) {
  return b.carbonKeyCode && b.carbonModifiers && *b.carbonKeyCode == kCarbonSpaceKeyCode &&
         relevantCarbonModifiers(static_cast<std::uint32_t>(*b.carbonModifiers)) == kCarbonCommand;
}

enum class Family { command, control, none };

Family familyOf(M m) {
  switch (m) {
    case M::command:
    case M::leftCommand:
    case M::rightCommand:
      return Family::command;
    case M::control:
    case M::leftControl:
    case M::rightControl:
      return Family::control;
    // Option and fn have no preset, so they can never block one.
    default:
      return Family::none;
  }
}

// Within a family the either-side gesture clashes with both sides, because a tap of one side
// triggers it too. So command clashes with leftCommand, while leftCommand and rightCommand can
// live side by side.
bool gesturesConflict(M a, M b) {
  const Family f = familyOf(a);
  if (f == Family::none || f != familyOf(b)) return false;
  const bool eitherSide = a == M::command || a == M::control || b == M::command || b == M::control;
  return eitherSide || a == b;
}

}  // namespace

std::string_view rawValue(HotkeyPreset preset) {
  // There is no range check; the value must be a declared case.
  return kRawNames[static_cast<std::size_t>(preset)];
}

std::string_view presetLabel(HotkeyPreset preset) {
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

// The match is exact, including case, and the position found becomes the enum value.
std::optional<HotkeyPreset> hotkeyPresetFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kRawNames.size(); ++i) {
    if (kRawNames[i] == raw) return static_cast<HotkeyPreset>(i);
  }
  return std::nullopt;
}

// Leaves at most one of gesture and key codes set. The other must be cleared, because presetFor()
// looks at the gesture first and would report a leftover one in place of Command+Space.
void apply(HotkeyPreset preset, ShortcutBinding& b) {
  if (auto m = gestureModifierOf(preset)) {
    b.gesture = HotkeyGesture{HotkeyGestureKind::doubleModifier, *m};
    b.shortcutSource = HotkeyShortcutSource::preset;
    b.carbonKeyCode.reset();
    b.carbonModifiers.reset();
    return;
  }
  switch (preset) {
    case HotkeyPreset::commandSpace:
      b.carbonKeyCode = kCarbonSpaceKeyCode;
      b.carbonModifiers = kCarbonCommand;
      b.gesture.reset();
      b.shortcutSource = HotkeyShortcutSource::preset;
      break;
    // Leaves the entry without a trigger until a shortcut is recorded. The source alone makes
    // presetFor() answer custom rather than clear.
    case HotkeyPreset::custom:
      b.carbonKeyCode.reset();
      b.carbonModifiers.reset();
      b.gesture.reset();
      b.shortcutSource = HotkeyShortcutSource::custom;
      break;
    default:  // clear
      b.carbonKeyCode.reset();
      b.carbonModifiers.reset();
      b.gesture.reset();
      b.shortcutSource.reset();
      break;
  }
}

HotkeyPreset presetFor(const ShortcutBinding& b) {
  // Comes first, so a recorded Command+Space stays custom and does not turn into the preset.
  if (b.shortcutSource == HotkeyShortcutSource::custom) return HotkeyPreset::custom;
  if (b.gesture) {
    switch (b.gesture->modifier) {
      case M::command:
        return HotkeyPreset::commandTwice;
      case M::leftCommand:
        return HotkeyPreset::leftCommandTwice;
      case M::rightCommand:
        return HotkeyPreset::rightCommandTwice;
      case M::control:
        return HotkeyPreset::controlTwice;
      case M::leftControl:
        return HotkeyPreset::leftControlTwice;
      case M::rightControl:
        return HotkeyPreset::rightControlTwice;
      // These taps have no preset to show; the binding itself is not changed.
      case M::option:
      case M::fn:
        return HotkeyPreset::clear;
    }
  }
  // Codes without a custom source: 49 with 0x100 shows as the preset, other pairs as custom. With
  // one code missing the entry shows clear.
  if (b.carbonKeyCode && b.carbonModifiers)
    return isCommandSpace(b) ? HotkeyPreset::commandSpace : HotkeyPreset::custom;
  return HotkeyPreset::clear;
}

std::string HotkeyPresetMenuItem::id() const {
  if (const auto* p = std::get_if<HotkeyPreset>(&item)) return "preset-" + std::string(rawValue(*p));
  return "separator-" + std::get<Separator>(item).text;
}

// The order comes from the groups, not from `presets`, and a preset given twice makes one row.
std::vector<HotkeyPresetMenuItem> menuItems(const std::vector<HotkeyPreset>& presets) {
  using P = HotkeyPreset;
  const std::vector<std::vector<P>> groups{
      {P::commandSpace},
      {P::leftCommandTwice, P::rightCommandTwice, P::commandTwice, P::leftControlTwice, P::rightControlTwice,
       P::controlTwice},
      {P::custom},
  };
  std::vector<HotkeyPresetMenuItem> items;
  int shown = 0;
  for (const auto& group : groups) {
    std::vector<P> kept;
    for (P p : group) {
      if (std::find(presets.begin(), presets.end(), p) != presets.end()) kept.push_back(p);
    }
    if (kept.empty()) continue;
    // Numbered by the groups shown so far, not by their fixed position: with only commandSpace and
    // custom given, the rows are commandSpace, "group-1", custom.
    if (shown > 0) items.push_back(HotkeyPresetMenuItem::separator("group-" + std::to_string(shown)));
    for (P p : kept) items.push_back(HotkeyPresetMenuItem::preset(p));
    ++shown;
  }
  return items;
}

// Example: the entry has leftCommand and another has rightCommand. Left stays as its own, right
// and either-side Command drop out, and the three Control taps, custom and a free Command+Space
// remain.
std::vector<HotkeyPreset> selectablePresets(const ShortcutBinding& entry, const std::vector<ShortcutBinding>& entries) {
  using P = HotkeyPreset;
  const P candidates[] = {P::commandSpace,     P::leftCommandTwice,  P::rightCommandTwice, P::commandTwice,
                          P::leftControlTwice, P::rightControlTwice, P::controlTwice,      P::custom};
  std::vector<P> result;
  for (P c : candidates) {
    if (c == P::custom) {
      result.push_back(c);
      continue;
    }
    const auto modifier = gestureModifierOf(c);
    // Keeps the current choice on offer even when another entry clashes with it.
    const bool own = modifier ? (entry.gesture && entry.gesture->modifier == *modifier) : isCommandSpace(entry);
    bool conflict = false;
    for (const auto& other : entries) {
      if (other.id == entry.id) continue;
      if (modifier) {
        conflict = other.gesture && gesturesConflict(*modifier, other.gesture->modifier);
      } else {
        conflict = isCommandSpace(other);
      }
      // Needed for the result too: `conflict` is overwritten on each round, so a later entry
      // without a clash would undo the finding.
      if (conflict) break;
    }
    if (own || !conflict) result.push_back(c);
  }
  return result;
}

}  // namespace parly::app
