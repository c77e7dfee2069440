// The headless sway desktop of the Wayland tests (shared with the client's tests), with its waits
// spinning the Qt event loop as every wait of the application's tests does.
#pragma once

#include "parly_app_testing/wait.h"
#include "parly_testing/wayland_desktop.h"

namespace parly_app_testing {

using parly_testing::WaylandFocus;

class WaylandDesktop : public parly_testing::WaylandDesktop {
 public:
  using parly_testing::WaylandDesktop::WaylandDesktop;

  // Waits (bounded) until a window of the process has the focus.
  bool waitForFocus(std::int64_t pid) const {
    return waitUntil([&] {
      const auto f = focused();
      return f && f->pid == pid;
    });
  }
};

}  // namespace parly_app_testing
