// What both XInput 2 raw-event readers (the hot keys' raw key events and the input monitor) keep
// between events. Raw events carry no modifier state, so the held modifier keys are tracked from
// their own presses and releases; device names are asked of the server once per device.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace parly::platform {

class X11RawKeyState {
 public:
  // Takes the modifier keys held down now as held, since the stream starts with them.
  void seedHeldModifiers(Display* display);
  // One raw press or release of `code` whose first-level keysym is `sym`: a modifier key is added
  // to or dropped from the held set. Whether the key is one of the modifier keys.
  bool noteKey(KeyCode code, KeySym sym, bool press);
  // The modifier word while the held modifier keys are down.
  std::uint32_t modifierWord() const;
  // The name of an input device (empty when the server has none for it).
  std::string deviceName(Display* display, int id);

 private:
  std::map<KeyCode, KeySym> heldModifiers_;
  std::map<int, std::string> deviceNames_;
};

// The key of an X keycode in the stored vocabulary: its first-level keysym, else its second-level
// one (keypad digits read as navigation keys at the first level while NumLock is off).
std::optional<std::int64_t> carbonKeyCodeForKeycode(Display* display, KeyCode code);

}  // namespace parly::platform
