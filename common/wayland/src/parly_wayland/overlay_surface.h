// A surface above every window that takes neither the keyboard nor the pointer: a layer-shell
// surface (`zwlr_layer_shell_v1`: sway and the other wlroots compositors, KWin) in the overlay
// layer, with no keyboard interactivity and an empty input region, placed by its margins from the
// top left corner of the output the compositor puts it on (sway: the focused output, where the
// user is working), chosen anew at each show after a hide. Its pixels come from the caller. A connection of its own to
// the compositor WAYLAND_DISPLAY names; nothing here waits for the compositor longer than a short bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace parly::wayland {

class OverlaySurface {
 public:
  OverlaySurface();
  ~OverlaySurface();
  OverlaySurface(const OverlaySurface&) = delete;
  OverlaySurface& operator=(const OverlaySurface&) = delete;

  // The compositor offers the layer shell (and shared-memory buffers).
  bool available() const;
  // Why it is not available.
  const std::string& unavailableReason() const;
  // The compositor is KWin (KDE Plasma): it offers Plasma's shell interface.
  bool onKWin() const;

  // Shows `width` x `height` premultiplied ARGB pixels (rows of `stride` bytes) at (x, y) of the
  // compositor's output; false when the compositor could not take them.
  bool show(int x, int y, int width, int height, const std::uint32_t* pixels, int stride);
  // Takes the surface off the screen; the next show puts it back.
  void hide();
  bool shown() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parly::wayland
