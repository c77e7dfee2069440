/*
 * Turns raw key input into a modifier word, source device names and Carbon key codes. A reader
 * seeds the held set once from the server's key bitmap, then passes each press or release through
 * noteKey and reads modifierWord afterwards, so the word already includes that event. The set is
 * keyed by keycode, so the left and right keys of one modifier come and go independently. Keysym
 * lookups use group 0, so the active layout group does not affect them.
 */
#include "parly_platform/hotkeys/linux/x11_raw_keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <vector>

#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {

void X11RawKeyState::seedHeldModifiers(Display* display) {
  heldModifiers_.clear();
  char keys[32];
  XQueryKeymap(display, keys);
  for (int code = 8; code < 256; ++code) {
    // The bitmap holds one bit per keycode, eight to a byte: keycode 50 is bit 2 of byte 6.
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    if (isModifierKeysym(static_cast<std::uint32_t>(sym))) heldModifiers_[static_cast<KeyCode>(code)] = sym;
  }
}

bool X11RawKeyState::noteKey(KeyCode code, KeySym sym, bool press) {
  if (!isModifierKeysym(static_cast<std::uint32_t>(sym))) return false;
  if (press) {
    heldModifiers_[code] = sym;
  } else {
    heldModifiers_.erase(code);
  }
  return true;
}

std::uint32_t X11RawKeyState::modifierWord() const {
  std::vector<std::uint32_t> held;
  for (const auto& [_, s] : heldModifiers_) held.push_back(static_cast<std::uint32_t>(s));
  return modifierWordForPressedKeysyms(held);
}

std::string X11RawKeyState::deviceName(Display* display, int id) {
  auto it = deviceNames_.find(id);
  if (it != deviceNames_.end()) return it->second;
  std::string name;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, id, &count);
  if (info && count > 0 && info[0].name) name = info[0].name;
  if (info) XIFreeDeviceInfo(info);
  // An empty name is cached too, so a device without one is not queried again.
  deviceNames_[id] = name;
  return name;
}

std::optional<std::int64_t> carbonKeyCodeForKeycode(Display* display, KeyCode code) {
  if (const auto key = carbonKeyCodeForKeysym(static_cast<std::uint32_t>(XkbKeycodeToKeysym(display, code, 0, 0)))) {
    return key;
  }
  return carbonKeyCodeForKeysym(static_cast<std::uint32_t>(XkbKeycodeToKeysym(display, code, 0, 1)));
}

}  // namespace parly::platform
