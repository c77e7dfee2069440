// Recognises double taps of one modifier key from the modifier word of successive key events: two
// clean taps (the modifier alone, pressed and released) whose releases are close enough together
// complete the gesture at the second release. A key pressed while the modifier is held spoils the
// tap (Command+C is no tap of Command).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parly_app/hotkeys/hotkey_gesture.h"

namespace parly::app {

struct ModifierGestureRegistration {
  std::string entryID;
  HotkeyGestureModifier modifier = HotkeyGestureModifier::command;
  friend bool operator==(const ModifierGestureRegistration&, const ModifierGestureRegistration&) = default;
};

// Whether the modifier counts as down for the word, and the bits whose presence in a key event's
// word cancels a tap of it.
bool gestureModifierIsDown(HotkeyGestureModifier modifier, std::uint32_t word);
std::uint32_t gestureCancelMask(HotkeyGestureModifier modifier);

struct ModifierGestureDetector {
  struct State {
    bool isDown = false;
    bool tapCanceled = false;
    std::optional<double> lastTapEndedAt;
    std::optional<double> lastTriggeredAt;
  };

  double doubleTapThreshold = 0.45;  // seconds between the two releases
  double triggerDebounce = 0.35;     // seconds after a trigger before the next can complete
  std::map<std::string, State> states;

  // A change of the modifier word at `timestamp` (seconds); the entry id of a double tap completed
  // by it (the first registration that completed), or nothing.
  std::optional<std::string> handle(std::uint32_t flags, double timestamp,
                                    const std::vector<ModifierGestureRegistration>& registrations);
  // A key press or release (not a modifier key) with the given word.
  void cancelActiveModifierTap(std::uint32_t flags, const std::vector<ModifierGestureRegistration>& registrations);
};

}  // namespace parly::app
