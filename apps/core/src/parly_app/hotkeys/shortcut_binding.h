// The hot-key side of a shortcut entry: its id, what triggers it (a key with modifiers, a double
// tap, or nothing) and where that came from (a preset or a recording). Presets, the suppressor and
// the start-up checks look at nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parly_app/hotkeys/hotkey_gesture.h"

namespace parly::app {

struct HotkeyEntryBinding {
  std::string id;
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<HotkeyGesture> gesture;
  std::optional<HotkeyShortcutSource> shortcutSource;
};

// The registry name of an entry id: "toggleTranscription" for "insert", else
// "transcriptionShortcut." and the id. Names carry no default shortcut.
inline std::string shortcutName(const std::string& entryID) {
  return entryID == "insert" ? "toggleTranscription" : "transcriptionShortcut." + entryID;
}

}  // namespace parly::app
