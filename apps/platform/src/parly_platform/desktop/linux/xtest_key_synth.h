// Synthetic keys over XTest. A character the keymap has (plain or with Shift) is typed on its key;
// any other goes through a spare keycode (one without keysyms) mapped to it. The keys are sent only
// once the server has announced the keymap change, and the spare keycodes keep their characters
// until others need them or the synth goes, which sets them back to no keysym: the user's own keys
// are never changed.
#pragma once

#include <memory>

#include "parly_platform/desktop/key_synth.h"

namespace parly::platform {

// The keysym X uses for a code point: Latin-1 directly, everything else in the Unicode range.
unsigned long keysymForCodePoint(char32_t codePoint);

class XTestKeySynth final : public IKeySynth {
 public:
  // Opens its own connection to $DISPLAY; unavailable without one or without XTEST.
  XTestKeySynth();
  ~XTestKeySynth() override;

  bool available() const override;
  std::expected<void, DesktopFailure> typeText(const std::u32string& codePoints) override;
  std::expected<void, DesktopFailure> backspace(int count) override;
  void setKeyEventObserver(KeyEventObserver observer) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::platform
