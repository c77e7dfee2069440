// System-wide exclusive key combinations. A registered combination reaches no other application;
// its handler runs on the main thread when the combination's key is released (never at the press,
// once however long the key is held). Combinations are given in the stored vocabulary: a Carbon key
// code and Carbon modifier bits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

namespace parly::platform {

using HotkeyHandle = std::uint64_t;

// Why a combination could not be registered. `status` is what the log line shows: the X error
// code for a refusal by the server (another client holds the combination), else one of the
// negative values below.
struct HotkeyRegistrationError {
  static constexpr int kNoDisplay = -1;         // no X11 desktop
  static constexpr int kUnmappedKey = -2;       // the key code has no X counterpart
  static constexpr int kUnmappedModifier = -3;  // fn, or a modifier the server does not map
  int status = 0;
};

class IGlobalHotkeys {
 public:
  virtual ~IGlobalHotkeys() = default;
  // False when there is no X11 desktop to register with (the log calls it a missing dispatcher).
  virtual bool available() const = 0;
  virtual std::expected<HotkeyHandle, HotkeyRegistrationError> registerHotkey(std::int64_t carbonKeyCode,
                                                                              std::uint32_t carbonModifiers,
                                                                              std::function<void()> onRelease) = 0;
  // An unknown handle is ignored.
  virtual void unregisterHotkey(HotkeyHandle handle) = 0;
  // While suspended every registration is lifted (the combinations reach the focused window, for
  // the shortcut recorder) and nothing triggers; resuming takes the combinations again.
  virtual void setSuspended(bool suspended) = 0;
  virtual bool suspended() const = 0;
};

}  // namespace parly::platform
