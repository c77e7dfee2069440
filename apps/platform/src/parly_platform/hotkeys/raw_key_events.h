// Every key press and release of the desktop, seen without taking it from the focused application.
// Listeners run on the main thread. Each event carries the modifier word after the event (Carbon
// bits plus the device-side bits of left and right Control and Command) and its source device, so
// that input of the application's own can be told apart by whoever knows it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace parly::platform {

enum class RawKeyDirection { press, release };

struct RawKeyEvent {
  RawKeyDirection direction = RawKeyDirection::press;
  // The key in the stored vocabulary; nothing for a key outside the table (modifier keys included).
  std::optional<std::int64_t> carbonKeyCode;
  // The key itself is one of the modifier keys (the event changes the modifier word).
  bool modifierKey = false;
  // The modifier word once this event has been applied.
  std::uint32_t modifierWord = 0;
  // The physical or virtual device the event came from (the XTEST keyboard for synthetic keys).
  int sourceDevice = 0;
  std::string sourceDeviceName;
};

enum class RawInputUnavailable {
  noDisplay,  // no X11 desktop
  noXInput2,  // the server lacks XInput 2 raw events
};

using RawKeyListenerId = std::uint64_t;

class IRawKeyEvents {
 public:
  virtual ~IRawKeyEvents() = default;
  // The first listener starts the event stream; a listener is called for every key event.
  virtual std::expected<RawKeyListenerId, RawInputUnavailable> addListener(
      std::function<void(const RawKeyEvent&)> listener) = 0;
  // The last listener gone stops the stream. An unknown id is ignored.
  virtual void removeListener(RawKeyListenerId id) = 0;
  // While suspended (the shortcut recorder records) no listener is called.
  virtual void setSuspended(bool suspended) = 0;
};

}  // namespace parly::platform
