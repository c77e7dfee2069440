// The active window and the window list from the window manager's EWMH properties. Without a
// window manager the active window is the top-level window holding the input focus and there is no
// window list.
#pragma once

#include <memory>

#include "parly_platform/desktop/windows.h"

namespace parly::platform {

class EwmhWindows final : public IWindows {
 public:
  // Opens its own connection to $DISPLAY; without one every query gives nothing.
  EwmhWindows();
  ~EwmhWindows() override;

  std::optional<ActiveWindow> activeWindow() override;
  std::optional<std::vector<WindowInfo>> windowList() override;
  // XQueryPointer on the root window.
  std::optional<DesktopPoint> pointerPosition() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::platform
