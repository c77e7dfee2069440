// Synthetic key presses into whatever window has keyboard focus: text as one press and release per
// code point, and BackSpace. Every event sent is reported so the input monitor can tell our own keys
// from the user's. The Linux implementation speaks XTest.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "parly_platform/desktop/desktop_types.h"

namespace parly::platform {

class IKeySynth {
 public:
  // keycode and direction (true = press) of one event sent.
  using KeyEventObserver = std::function<void(unsigned keycode, bool pressed)>;

  virtual ~IKeySynth() = default;
  // False where keys cannot be synthesised (no X display, no XTEST).
  virtual bool available() const = 0;
  virtual std::expected<void, DesktopFailure> typeText(const std::u32string& codePoints) = 0;
  virtual std::expected<void, DesktopFailure> backspace(int count) = 0;
  virtual void setKeyEventObserver(KeyEventObserver observer) = 0;
};

}  // namespace parly::platform
