// The desktop's windows on a Wayland session, where a client cannot ask for other clients' windows:
// the compositor's toplevel list (the wlroots foreign-toplevel protocol, on sway, labwc, wayfire
// and others) tells which window is active, by an id of this connection's own that stays the same
// while the window lives; the accessibility bus tells which process owns it (the application whose
// active frame carries the window's title). A terminal without accessibility is still the active
// window, only without a process. On KWin, which has no toplevel list, KWin's own scripting
// interface tells (every window, off the accessibility bus too); elsewhere without the list (GNOME)
// the accessibility bus alone tells: the one application frame that is active, when exactly one is.
#pragma once

#include <memory>

#include "parly_platform/desktop/windows.h"

namespace parly::wayland {
class ToplevelList;
}

namespace parly::platform {

class KWinWindows;

class WaylandWindows final : public IWindows {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY.
  WaylandWindows();
  ~WaylandWindows() override;

  // Whether the compositor offers its toplevel list.
  bool available() const;
  std::optional<ActiveWindow> activeWindow() override;
  // Nothing: the compositor gives no stacking order or geometry.
  std::optional<std::vector<WindowInfo>> windowList() override { return std::nullopt; }
  bool placesAreWindowRelative() const override { return true; }
  // From sway's layout tree where sway runs the session (SWAYSOCK), within a short bound.
  std::optional<DesktopPoint> activeWindowOrigin() override;

 private:
  std::unique_ptr<wayland::ToplevelList> toplevels_;
  std::unique_ptr<KWinWindows> kwin_;
};

// The one active frame of the accessibility bus's applications as a window (an id made of the
// process and the frame's place in its application); nothing when none or several are active.
std::optional<ActiveWindow> atspiActiveWindow();

// The process of the accessibility bus's application whose active frame is titled `title`; nothing
// when none is (a window without accessibility, or another window is active).
std::optional<std::int32_t> atspiActiveFrameProcess(const std::string& title);

}  // namespace parly::platform
