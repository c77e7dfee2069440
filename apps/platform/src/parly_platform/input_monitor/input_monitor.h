// The user's own keys, clicks and pointer movement while a dictation runs, seen without taking them
// from the application that has them. Events reach the listeners on the main thread. The keys the
// application synthesises itself are reported to the monitor, which marks their echoes, so the
// listeners can tell them from the user's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace parly::platform {

enum class InputEventType { keyPress, keyRelease, buttonPress, buttonRelease, motion };

struct InputEvent {
  InputEventType type = InputEventType::keyPress;
  // The X keycode of a key event.
  unsigned keycode = 0;
  // The key in the stored (Carbon) vocabulary; nothing for a key outside the table.
  std::optional<std::int64_t> carbonKeyCode;
  // The key is one of the modifier keys (Shift, Control, Alt, Super, Caps Lock, level shifts).
  bool modifierKey = false;
  // The modifier word once this event has been applied (Carbon bits plus the device-side bits).
  std::uint32_t modifierWord = 0;
  // The button of a button event: 1 left, 2 middle, 3 right, 4 to 7 wheel steps.
  int button = 0;
  // Whether a pointer button is held once this event has been applied.
  bool buttonHeld = false;
  // The echo of a key event the application sent itself.
  bool ownEvent = false;
  // The source device and its name (the XTEST devices for every synthetic event).
  int sourceDevice = 0;
  std::string sourceDeviceName;
};

enum class InputMonitorUnavailable {
  noDisplay,  // no X11 desktop
  noXInput2,  // the server lacks XInput 2 raw events
};

using InputListenerId = std::uint64_t;

class IInputMonitor {
 public:
  virtual ~IInputMonitor() = default;
  // The first listener starts the event stream (keys and buttons; motion while a button is held or
  // motion is wanted); the last one removed stops it.
  virtual std::expected<InputListenerId, InputMonitorUnavailable> addListener(
      std::function<void(const InputEvent&)> listener) = 0;
  virtual void removeListener(InputListenerId id) = 0;
  // Motion events also while no button is held (the anchored badge's hover). Counted: every call
  // with true needs one with false.
  virtual void setMotionWanted(bool wanted) = 0;
  // Whether a pointer button is held, as the last events of the stream tell (false while stopped).
  virtual bool anyButtonPressed() const = 0;
  // One key event the application has just sent (keycode, press or release), for the echo marking.
  virtual void noteOwnKeyEvent(unsigned keycode, bool pressed) = 0;
  // Whether the user's own keys and clicks can be watched at all on this desktop (not on Wayland,
  // where no client sees another's input).
  virtual bool watchesUserInput() const { return true; }
};

}  // namespace parly::platform
