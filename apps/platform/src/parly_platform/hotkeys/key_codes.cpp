// The ANSI key table and the modifier mapping. Letters and digits follow the Carbon virtual key
// code layout of an ANSI keyboard; keypad keys map to their KP_ keysyms.
#include "parly_platform/hotkeys/key_codes.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace parly::platform {
namespace {

struct KeyPair {
  std::int64_t carbon;
  std::uint32_t keysym;
};

constexpr std::array kKeys{
    KeyPair{0x00, XK_a},        KeyPair{0x01, XK_s},           KeyPair{0x02, XK_d},
    KeyPair{0x03, XK_f},        KeyPair{0x04, XK_h},           KeyPair{0x05, XK_g},
    KeyPair{0x06, XK_z},        KeyPair{0x07, XK_x},           KeyPair{0x08, XK_c},
    KeyPair{0x09, XK_v},        KeyPair{0x0B, XK_b},           KeyPair{0x0C, XK_q},
    KeyPair{0x0D, XK_w},        KeyPair{0x0E, XK_e},           KeyPair{0x0F, XK_r},
    KeyPair{0x10, XK_y},        KeyPair{0x11, XK_t},           KeyPair{0x12, XK_1},
    KeyPair{0x13, XK_2},        KeyPair{0x14, XK_3},           KeyPair{0x15, XK_4},
    KeyPair{0x16, XK_6},        KeyPair{0x17, XK_5},           KeyPair{0x18, XK_equal},
    KeyPair{0x19, XK_9},        KeyPair{0x1A, XK_7},           KeyPair{0x1B, XK_minus},
    KeyPair{0x1C, XK_8},        KeyPair{0x1D, XK_0},           KeyPair{0x1E, XK_bracketright},
    KeyPair{0x1F, XK_o},        KeyPair{0x20, XK_u},           KeyPair{0x21, XK_bracketleft},
    KeyPair{0x22, XK_i},        KeyPair{0x23, XK_p},           KeyPair{0x24, XK_Return},
    KeyPair{0x25, XK_l},        KeyPair{0x26, XK_j},           KeyPair{0x27, XK_apostrophe},
    KeyPair{0x28, XK_k},        KeyPair{0x29, XK_semicolon},   KeyPair{0x2A, XK_backslash},
    KeyPair{0x2B, XK_comma},    KeyPair{0x2C, XK_slash},       KeyPair{0x2D, XK_n},
    KeyPair{0x2E, XK_m},        KeyPair{0x2F, XK_period},      KeyPair{0x30, XK_Tab},
    KeyPair{0x31, XK_space},    KeyPair{0x32, XK_grave},       KeyPair{0x33, XK_BackSpace},
    KeyPair{0x35, XK_Escape},   KeyPair{0x41, XK_KP_Decimal},  KeyPair{0x43, XK_KP_Multiply},
    KeyPair{0x45, XK_KP_Add},   KeyPair{0x47, XK_Clear},       KeyPair{0x4B, XK_KP_Divide},
    KeyPair{0x4C, XK_KP_Enter}, KeyPair{0x4E, XK_KP_Subtract}, KeyPair{0x51, XK_KP_Equal},
    KeyPair{0x52, XK_KP_0},     KeyPair{0x53, XK_KP_1},        KeyPair{0x54, XK_KP_2},
    KeyPair{0x55, XK_KP_3},     KeyPair{0x56, XK_KP_4},        KeyPair{0x57, XK_KP_5},
    KeyPair{0x58, XK_KP_6},     KeyPair{0x59, XK_KP_7},        KeyPair{0x5B, XK_KP_8},
    KeyPair{0x5C, XK_KP_9},     KeyPair{0x7A, XK_F1},          KeyPair{0x78, XK_F2},
    KeyPair{0x63, XK_F3},       KeyPair{0x76, XK_F4},          KeyPair{0x60, XK_F5},
    KeyPair{0x61, XK_F6},       KeyPair{0x62, XK_F7},          KeyPair{0x64, XK_F8},
    KeyPair{0x65, XK_F9},       KeyPair{0x6D, XK_F10},         KeyPair{0x67, XK_F11},
    KeyPair{0x6F, XK_F12},      KeyPair{0x69, XK_F13},         KeyPair{0x6B, XK_F14},
    KeyPair{0x71, XK_F15},      KeyPair{0x6A, XK_F16},         KeyPair{0x40, XK_F17},
    KeyPair{0x4F, XK_F18},      KeyPair{0x50, XK_F19},         KeyPair{0x5A, XK_F20},
    KeyPair{0x73, XK_Home},     KeyPair{0x74, XK_Page_Up},     KeyPair{0x75, XK_Delete},
    KeyPair{0x77, XK_End},      KeyPair{0x79, XK_Page_Down},   KeyPair{0x7B, XK_Left},
    KeyPair{0x7C, XK_Right},    KeyPair{0x7D, XK_Down},        KeyPair{0x7E, XK_Up},
};

}  // namespace

std::optional<std::uint32_t> keysymForCarbonKeyCode(std::int64_t carbonKeyCode) {
  for (const auto& k : kKeys) {
    if (k.carbon == carbonKeyCode) return k.keysym;
  }
  return std::nullopt;
}

std::optional<std::int64_t> carbonKeyCodeForKeysym(std::uint32_t keysym) {
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& k : kKeys) {
    if (k.keysym == keysym) return k.carbon;
  }
  return std::nullopt;
}

std::optional<unsigned> xModifierMaskForCarbon(std::uint32_t carbonModifiers, const XModifierBits& bits) {
  if (carbonModifiers & kCarbonFunctionBit) return std::nullopt;
  unsigned mask = 0;
  if (carbonModifiers & kCarbonShiftBit) mask |= ShiftMask;
  if (carbonModifiers & kCarbonControlBit) mask |= ControlMask;
  if (carbonModifiers & kCarbonOptionBit) {
    if (bits.alt == 0) return std::nullopt;
    mask |= bits.alt;
  }
  if (carbonModifiers & kCarbonCommandBit) {
    if (bits.super == 0) return std::nullopt;
    mask |= bits.super;
  }
  return mask;
}

int lockVariants(unsigned mask, const XModifierBits& bits, unsigned out[4]) {
  const unsigned candidates[4] = {mask, mask | LockMask, mask | bits.numLock, mask | LockMask | bits.numLock};
  int n = 0;
  for (unsigned c : candidates) {
    bool seen = false;
    for (int i = 0; i < n; ++i) seen = seen || out[i] == c;
    if (!seen) out[n++] = c;
  }
  return n;
}

std::uint32_t modifierWordForPressedKeysyms(std::span<const std::uint32_t> keysyms) {
  std::uint32_t word = 0;
  for (std::uint32_t k : keysyms) {
    switch (k) {
      case XK_Control_L:
        word |= kCarbonControlBit | kLeftControlDeviceBit;
        break;
      case XK_Control_R:
        word |= kCarbonControlBit | kRightControlDeviceBit;
        break;
      case XK_Super_L:
        word |= kCarbonCommandBit | kLeftCommandDeviceBit;
        break;
      case XK_Super_R:
        word |= kCarbonCommandBit | kRightCommandDeviceBit;
        break;
      case XK_Alt_L:
      case XK_Alt_R:
        word |= kCarbonOptionBit;
        break;
      case XK_Shift_L:
      case XK_Shift_R:
        word |= kCarbonShiftBit;
        break;
      default:
        break;
    }
  }
  return word & kModifierWordMask;
}

bool isModifierKeysym(std::uint32_t keysym) {
  switch (keysym) {
    case XK_Control_L:
    case XK_Control_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Shift_L:
    case XK_Shift_R:
      return true;
    default:
      return false;
  }
}

}  // namespace parly::platform
