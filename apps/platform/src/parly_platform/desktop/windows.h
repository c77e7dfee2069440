// The desktop's windows as the window manager publishes them: the active window with its process,
// and the on-screen window list front to back. The Linux implementation reads EWMH properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parly_platform/desktop/desktop_types.h"

namespace parly::platform {

struct ActiveWindow {
  std::uint64_t id = 0;
  std::optional<std::int32_t> pid;
  // The class part of WM_CLASS; empty when the window has none.
  std::string wmClass;
};

// One entry of the window list; each field is missing when the window does not tell.
struct WindowInfo {
  std::uint64_t id = 0;
  std::optional<std::int32_t> ownerPid;
  // 0 for ordinary application windows (type normal, dialog or none), 1 for every other type.
  std::optional<int> layer;
  // Geometry grown by the frame, in root pixels.
  std::optional<DesktopRect> bounds;
  // The frame's top part (the title bar) in root pixels; 0 when the window manager does not tell.
  double frameTop = 0;
};

class IWindows {
 public:
  virtual ~IWindows() = default;
  // Nothing when no window is active (or there is no X display).
  virtual std::optional<ActiveWindow> activeWindow() = 0;
  // On-screen windows front to back; nothing without a window manager.
  virtual std::optional<std::vector<WindowInfo>> windowList() = 0;
  // The pointer in root pixels; nothing where it cannot be read.
  virtual std::optional<DesktopPoint> pointerPosition() { return std::nullopt; }
  // Whether a field's place in these windows is given from its window's top left corner (Wayland,
  // where a client does not know where its window is) rather than on the screen.
  virtual bool placesAreWindowRelative() const { return false; }
  // Where the active window's own corner lies on its output, where the compositor tells (sway);
  // nothing elsewhere. With it, a place given from the window's corner becomes one on the output.
  virtual std::optional<DesktopPoint> activeWindowOrigin() { return std::nullopt; }
};

}  // namespace parly::platform
