// How a shortcut entry is bound besides a key code: the double tap of a modifier key and where a
// binding came from, plus the Carbon modifier bits that every shortcut comparison looks at. These
// raw texts and bits are what the settings file stores.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace parly::app {

// Carbon modifier bits, the stored vocabulary of shortcut modifiers.
inline constexpr std::uint32_t kCarbonCommand = 0x100;
inline constexpr std::uint32_t kCarbonShift = 0x200;
inline constexpr std::uint32_t kCarbonOption = 0x800;
inline constexpr std::uint32_t kCarbonControl = 0x1000;
inline constexpr std::uint32_t kCarbonFunction = 0x20000;
// Only these bits count when two modifier sets are compared.
inline constexpr std::uint32_t kCarbonRelevantModifierMask = 0x21B00;

constexpr std::uint32_t relevantCarbonModifiers(std::uint32_t modifiers) {
  return modifiers & kCarbonRelevantModifierMask;
}
constexpr bool sameCarbonModifiers(std::uint32_t a, std::uint32_t b) {
  return relevantCarbonModifiers(a) == relevantCarbonModifiers(b);
}

enum class HotkeyGestureModifier {
  command,
  leftCommand,
  rightCommand,
  option,
  control,
  leftControl,
  rightControl,
  fn,
};

enum class HotkeyGestureKind { doubleModifier };

enum class HotkeyShortcutSource { preset, custom };

template <typename E>
struct RawName {
  E value;
  std::string_view raw;
};

inline constexpr std::array<RawName<HotkeyGestureModifier>, 8> kHotkeyGestureModifierNames{{
    {HotkeyGestureModifier::command, "command"},
    {HotkeyGestureModifier::leftCommand, "left_command"},
    {HotkeyGestureModifier::rightCommand, "right_command"},
    {HotkeyGestureModifier::option, "option"},
    {HotkeyGestureModifier::control, "control"},
    {HotkeyGestureModifier::leftControl, "left_control"},
    {HotkeyGestureModifier::rightControl, "right_control"},
    {HotkeyGestureModifier::fn, "fn"},
}};
inline constexpr std::array<RawName<HotkeyGestureKind>, 1> kHotkeyGestureKindNames{{
    {HotkeyGestureKind::doubleModifier, "double_modifier"},
}};
inline constexpr std::array<RawName<HotkeyShortcutSource>, 2> kHotkeyShortcutSourceNames{{
    {HotkeyShortcutSource::preset, "preset"},
    {HotkeyShortcutSource::custom, "custom"},
}};

// Every modifier in declaration order (`allCases`).
inline constexpr std::array<HotkeyGestureModifier, 8> kAllHotkeyGestureModifiers{
    HotkeyGestureModifier::command,      HotkeyGestureModifier::leftCommand, HotkeyGestureModifier::rightCommand,
    HotkeyGestureModifier::option,       HotkeyGestureModifier::control,     HotkeyGestureModifier::leftControl,
    HotkeyGestureModifier::rightControl, HotkeyGestureModifier::fn,
};

template <typename E, std::size_t N>
constexpr std::string_view rawNameOf(const std::array<RawName<E>, N>& table, E value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.raw;
  }
  return {};
}
template <typename E, std::size_t N>
constexpr std::optional<E> valueOfRawName(const std::array<RawName<E>, N>& table, std::string_view raw) {
  for (const auto& entry : table) {
    if (entry.raw == raw) return entry.value;
  }
  return std::nullopt;
}

constexpr std::string_view rawValue(HotkeyGestureModifier m) {
  return rawNameOf(kHotkeyGestureModifierNames, m);
}
constexpr std::string_view rawValue(HotkeyGestureKind k) {
  return rawNameOf(kHotkeyGestureKindNames, k);
}
constexpr std::string_view rawValue(HotkeyShortcutSource s) {
  return rawNameOf(kHotkeyShortcutSourceNames, s);
}

// A text that is not one of the raw values reads as no value.
constexpr std::optional<HotkeyGestureModifier> hotkeyGestureModifierFromRaw(std::string_view raw) {
  return valueOfRawName(kHotkeyGestureModifierNames, raw);
}
constexpr std::optional<HotkeyGestureKind> hotkeyGestureKindFromRaw(std::string_view raw) {
  return valueOfRawName(kHotkeyGestureKindNames, raw);
}
constexpr std::optional<HotkeyShortcutSource> hotkeyShortcutSourceFromRaw(std::string_view raw) {
  return valueOfRawName(kHotkeyShortcutSourceNames, raw);
}

struct HotkeyGesture {
  HotkeyGestureKind kind = HotkeyGestureKind::doubleModifier;
  HotkeyGestureModifier modifier = HotkeyGestureModifier::command;

  // Two gestures are the same binding when they tap the same modifier.
  friend constexpr bool operator==(const HotkeyGesture& a, const HotkeyGesture& b) { return a.modifier == b.modifier; }
};

}  // namespace parly::app

template <>
struct std::hash<parly::app::HotkeyGesture> {
  std::size_t operator()(const parly::app::HotkeyGesture& g) const noexcept {
    return std::hash<int>()(static_cast<int>(g.modifier));
  }
};
