/*
 * Recognises double taps of modifier keys, separately for each registered entry. handle() follows
 * the modifier down and up and reports an entry on its second undisturbed release, while
 * cancelActiveModifierTap() marks a tap as spoiled when another key is used during it. Both work
 * on `states`, keyed by entry id, so calls must come in event order, with times from one steady
 * clock.
 */
#include "parly_app/hotkeys/modifier_gesture_detector.h"

namespace parly::app {
namespace {

constexpr std::uint32_t kAnyModifierHeld = 0x23B19;

}  // namespace

// The masked word must match exactly, so another modifier held as well means not down. With both
// Super keys held (0x118) command is down, but neither leftCommand nor rightCommand is.
bool gestureModifierIsDown(HotkeyGestureModifier modifier, std::uint32_t f) {
  switch (modifier) {
    case HotkeyGestureModifier::command:
      return (f & 0x21B00) == 0x100;
    case HotkeyGestureModifier::leftCommand:
      return (f & 0x21B18) == 0x108;
    case HotkeyGestureModifier::rightCommand:
      return (f & 0x21B18) == 0x110;
    case HotkeyGestureModifier::option:
      return (f & 0x21B00) == 0x800;
    case HotkeyGestureModifier::control:
      return (f & 0x21B00) == 0x1000;
    case HotkeyGestureModifier::leftControl:
      return (f & 0x23B01) == 0x1001;
    case HotkeyGestureModifier::rightControl:
      return (f & 0x23B01) == 0x3000;
    case HotkeyGestureModifier::fn:
      return (f & 0x21B00) == 0x20000;
  }
  return false;
}

std::uint32_t gestureCancelMask(HotkeyGestureModifier modifier) {
  switch (modifier) {
    case HotkeyGestureModifier::command:
      return 0x100;
    case HotkeyGestureModifier::leftCommand:
      return 0x8;
    case HotkeyGestureModifier::rightCommand:
      return 0x10;
    case HotkeyGestureModifier::option:
      return 0x800;
    case HotkeyGestureModifier::control:
      return 0x1000;
    case HotkeyGestureModifier::leftControl:
      return 0x1;
    case HotkeyGestureModifier::rightControl:
      return 0x2000;
    case HotkeyGestureModifier::fn:
      return 0x20000;
  }
  return 0;
}

std::optional<std::string> ModifierGestureDetector::handle(
    std::uint32_t flags, double t, const std::vector<ModifierGestureRegistration>& registrations) {
  std::optional<std::string> result;
  const bool anyHeld = (flags & kAnyModifierHeld) != 0;
  for (const auto& reg : registrations) {
    State s = states[reg.entryID];
    if (gestureModifierIsDown(reg.modifier, flags)) {
      // A fresh press clears an old cancel; flag changes while held keep it.
      s.tapCanceled = s.tapCanceled && s.isDown;
      s.isDown = true;
    } else if (s.isDown) {
      // Also reached when a second modifier joins: 0x108 turning into 0x308 ends the tap, and it
      // does not count.
      if (anyHeld || s.tapCanceled) {
        s.lastTapEndedAt.reset();
      } else if (s.lastTapEndedAt && t - *s.lastTapEndedAt <= doubleTapThreshold &&
                 (!s.lastTriggeredAt || t - *s.lastTriggeredAt >= triggerDebounce)) {
        // The gap runs from release to release. Clearing the tap's end makes a third tap start a
        // new pair.
        s.lastTriggeredAt = t;
        s.lastTapEndedAt.reset();
        // The first entry in the list wins, but the loop goes on so that the others keep their
        // state current.
        if (!result) result = reg.entryID;
      } else {
        // A first tap, one that came too late or one inside the debounce time starts a new pair.
        s.lastTapEndedAt = t;
      }
      s.isDown = false;
      s.tapCanceled = false;
    } else if (anyHeld) {
      // Another modifier used between the two taps breaks the pair.
      s.lastTapEndedAt.reset();
    }
    states[reg.entryID] = s;
  }
  return result;
}

void ModifierGestureDetector::cancelActiveModifierTap(std::uint32_t flags,
                                                      const std::vector<ModifierGestureRegistration>& registrations) {
  for (const auto& reg : registrations) {
    auto it = states.find(reg.entryID);
    // Only a tap in progress can be spoiled; a key typed between two taps leaves the pair alone.
    if (it == states.end() || !it->second.isDown) continue;
    if ((flags & gestureCancelMask(reg.modifier)) != 0) {
      it->second.tapCanceled = true;
      it->second.lastTapEndedAt.reset();
    }
  }
}

}  // namespace parly::app
