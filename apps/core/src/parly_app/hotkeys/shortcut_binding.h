// The binding of a shortcut entry: its id, what triggers it (a key with modifiers, a double tap, or
// nothing) and where that came from (a preset or a recording). The one record of a binding for the
// settings, the hot keys, the presets, the suppressor, the start-up checks and onboarding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parly_app/hotkeys/hotkey_gesture.h"

namespace parly::app {

struct ShortcutBinding {
  // The entry's id; empty for a binding that belongs to no entry (the single shortcut of earlier
  // versions, a default). Stored with the entry, never with the binding's four values.
  std::string id;
  std::optional<std::int64_t> carbonKeyCode;
  std::optional<std::int64_t> carbonModifiers;
  std::optional<HotkeyGesture> gesture;
  std::optional<HotkeyShortcutSource> shortcutSource;

  // No trigger and no source; the id does not count.
  bool empty() const { return !carbonKeyCode && !carbonModifiers && !gesture && !shortcutSource; }
  // The binding new installations start with: a double tap of control, from a preset.
  static ShortcutBinding defaultInsertBinding() {
    return ShortcutBinding{{},
                           std::nullopt,
                           std::nullopt,
                           HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control},
                           HotkeyShortcutSource::preset};
  }

  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

// The registry name of an entry id: "toggleTranscription" for "insert", else
// "transcriptionShortcut." and the id. Names carry no default shortcut.
inline std::string shortcutName(const std::string& entryID) {
  return entryID == "insert" ? "toggleTranscription" : "transcriptionShortcut." + entryID;
}

}  // namespace parly::app
