// The one table between the stored key vocabulary (Carbon virtual key codes and modifier bits) and
// X11 (keysyms and modifier masks). Command is Super, option is Alt; fn has no X counterpart.
// Pure functions over plain integers, so the table is tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace parly::platform {

// Carbon modifier bits as stored in the settings, and the device-side bits that the modifier word
// of a key event carries next to them.
inline constexpr std::uint32_t kCarbonCommandBit = 0x100;
inline constexpr std::uint32_t kCarbonShiftBit = 0x200;
inline constexpr std::uint32_t kCarbonOptionBit = 0x800;
inline constexpr std::uint32_t kCarbonControlBit = 0x1000;
inline constexpr std::uint32_t kCarbonFunctionBit = 0x20000;
inline constexpr std::uint32_t kLeftControlDeviceBit = 0x1;
inline constexpr std::uint32_t kLeftCommandDeviceBit = 0x8;
inline constexpr std::uint32_t kRightCommandDeviceBit = 0x10;
inline constexpr std::uint32_t kRightControlDeviceBit = 0x2000;
inline constexpr std::uint32_t kModifierWordMask = 0x23B19;

// The X keysym of a Carbon key code of the ANSI layout, or nothing for a code outside the table.
std::optional<std::uint32_t> keysymForCarbonKeyCode(std::int64_t carbonKeyCode);
// The reverse direction (the shortcut recorder and the raw key events); upper-case letters read as
// their key. Nothing for a keysym outside the table.
std::optional<std::int64_t> carbonKeyCodeForKeysym(std::uint32_t keysym);

// Which X modifier bits stand for Alt, Super and NumLock on this server (read from its modifier map).
struct XModifierBits {
  unsigned alt = 0;
  unsigned super = 0;
  unsigned numLock = 0;
};

// The X modifier mask of a Carbon modifier set (only the relevant bits are looked at). Nothing when
// the set needs fn, or needs Alt or Super and the server maps no modifier bit to it.
std::optional<unsigned> xModifierMaskForCarbon(std::uint32_t carbonModifiers, const XModifierBits& bits);

// The lock states a grab must cover so that the combination fires with NumLock and CapsLock on or
// off: the bare mask and each variant with LockMask and the NumLock bit. Duplicates are dropped
// (a server without NumLock gives two).
int lockVariants(unsigned mask, const XModifierBits& bits, unsigned out[4]);

// The modifier word while the given keys (X keysyms) are held: the Carbon bits plus the device-side
// bits of left and right Control and Super. Other keys add nothing.
std::uint32_t modifierWordForPressedKeysyms(std::span<const std::uint32_t> keysyms);
// Whether the keysym is one of the modifier keys the word is made from.
bool isModifierKeysym(std::uint32_t keysym);

}  // namespace parly::platform
