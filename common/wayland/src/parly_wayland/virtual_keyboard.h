// Synthetic keys on a Wayland desktop through the wlroots virtual-keyboard protocol
// (`zwp_virtual_keyboard_manager_v1`, on sway, labwc, river, Hyprland and other wlroots
// compositors; GNOME and KDE Plasma do not offer it). The keyboard carries a keymap of its own,
// made for each run of keys: one key per distinct character of the text, so characters outside the
// user's layout type as easily as those inside it, and the user's own keymap is never touched. The
// compositor hands the keymap to the focused client before the keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "parly_wayland/connection.h"

namespace parly::wayland {

using parly::common::Error;

// The XKB keymap text whose keycodes 9, 10, ... carry the given keysyms, one level each.
std::string virtual_keymap_text(const std::vector<std::uint32_t>& keysyms);
// The keysym typed for a code point: Return for a line break, Tab, else the Unicode keysym.
std::uint32_t keysym_for_typed_code_point(char32_t code_point);

class VirtualKeyboard {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY; unavailable without one, without a seat,
  // or when the compositor offers no virtual keyboards. Each round trip with the compositor waits
  // at most `bound` for its answer.
  explicit VirtualKeyboard(std::chrono::milliseconds bound = kRoundTripBound);
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Whether there is a compositor at all, and whether it gave us a keyboard.
  bool connected() const;
  bool available() const;
  // Why it is unavailable, in words for a log.
  Error unavailable_reason() const;

  // Each call returns once the compositor has handled its keys.
  std::expected<void, Error> type_text(const std::u32string& code_points);
  std::expected<void, Error> backspace(int count);
  // Control+Shift+V, the terminals' paste, or Control+V elsewhere.
  std::expected<void, Error> paste(bool terminal);

  // Told of every key sent: its XKB keycode, pressed or released.
  using KeyObserver = std::function<void(unsigned keycode, bool pressed)>;
  void set_key_observer(KeyObserver observer);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::wayland
