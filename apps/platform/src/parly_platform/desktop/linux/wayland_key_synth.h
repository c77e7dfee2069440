// Synthetic keys on a Wayland desktop through the wlroots virtual-keyboard protocol
// (`zwp_virtual_keyboard_manager_v1`). The keyboard carries a keymap of its own, made for each
// run of keys: one key per distinct character of the text, so characters outside the user's
// layout type as easily as those inside it, and the user's own keymap is never touched. The
// compositor hands the keymap to the focused client before the keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parly_platform/desktop/key_synth.h"

namespace parly::platform {

// The XKB keymap text whose keycodes 9, 10, ... carry the given keysyms, one level each.
std::string virtualKeymapText(const std::vector<std::uint32_t>& keysyms);
// The keysym typed for a code point: Return for a line break, Tab, else the Unicode keysym.
std::uint32_t keysymForTypedCodePoint(char32_t codePoint);

class WaylandKeySynth final : public IKeySynth {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY; unavailable without one, without a seat,
  // or when the compositor offers no virtual keyboards.
  WaylandKeySynth();
  ~WaylandKeySynth() override;

  bool available() const override;
  std::expected<void, DesktopFailure> typeText(const std::u32string& codePoints) override;
  std::expected<void, DesktopFailure> backspace(int count) override;
  void setKeyEventObserver(KeyEventObserver observer) override;
  // Control+Shift+V, the terminals' paste, or Control+V elsewhere.
  std::expected<void, DesktopFailure> paste(bool terminal);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::platform
