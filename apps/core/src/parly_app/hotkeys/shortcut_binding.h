// The binding part of a shortcut entry: its id and what triggers it (a key with modifiers, a
// double tap, or nothing). The suppressor and the start-up checks look at nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parly_app/hotkeys/hotkey_gesture.h"

namespace parly::app {

struct ShortcutBinding {
  std::string id;
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<HotkeyGesture> gesture;
};

}  // namespace parly::app
