/*
 * Forwards each call to the one owned keyboard client and turns its errors into the desktop
 * layer's failure type; it keeps no state beyond that client.
 */
#include "parly_platform/desktop/linux/wayland_key_synth.h"

#include "parly_wayland/virtual_keyboard.h"

namespace parly::platform {

namespace {

// Success carries no value; a failure gets the fixed code -1, with the error's chain as its text.
std::expected<void, DesktopFailure> asDesktopResult(std::expected<void, common::Error> sent) {
  if (!sent) return std::unexpected(DesktopFailure{-1, sent.error().chain()});
  return {};
}

}  // namespace

WaylandKeySynth::WaylandKeySynth() : keyboard_(std::make_unique<wayland::VirtualKeyboard>()) {}

// Defined here, where VirtualKeyboard is a complete type, as the unique_ptr needs to delete it.
WaylandKeySynth::~WaylandKeySynth() = default;

bool WaylandKeySynth::available() const {
  return keyboard_->available();
}

std::expected<void, DesktopFailure> WaylandKeySynth::typeText(const std::u32string& codePoints) {
  return asDesktopResult(keyboard_->type_text(codePoints));
}

std::expected<void, DesktopFailure> WaylandKeySynth::backspace(int count) {
  return asDesktopResult(keyboard_->backspace(count));
}

std::expected<void, DesktopFailure> WaylandKeySynth::paste(bool terminal) {
  return asDesktopResult(keyboard_->paste(terminal));
}

void WaylandKeySynth::setKeyEventObserver(KeyEventObserver observer) {
  keyboard_->set_key_observer(std::move(observer));
}

}  // namespace parly::platform
