// Synthetic keys on a Wayland desktop through the wlroots virtual-keyboard protocol, behind the
// key interface: the protocol client itself (its keymaps of its own, its key presses) is
// `parly::wayland::VirtualKeyboard`, shared with the client's paste.
#pragma once

#include <memory>

#include "parly_platform/desktop/key_synth.h"

namespace parly::wayland {
class VirtualKeyboard;
}

namespace parly::platform {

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

 private:
  std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
};

}  // namespace parly::platform
