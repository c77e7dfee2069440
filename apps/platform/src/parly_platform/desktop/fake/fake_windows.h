// An in-memory window manager: the active window and the window list are whatever the test sets.
#pragma once

#include <optional>
#include <vector>

#include "parly_platform/desktop/windows.h"

namespace parly::platform {

class FakeWindows final : public IWindows {
 public:
  std::optional<ActiveWindow> activeWindow() override { return active; }
  std::optional<std::vector<WindowInfo>> windowList() override { return list; }

  std::optional<ActiveWindow> active;
  std::optional<std::vector<WindowInfo>> list;
};

}  // namespace parly::platform
