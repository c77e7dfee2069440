// Changes of the desktop's workspace that move the dictation badge: another window (application)
// became active, or the current virtual desktop changed. The Linux implementation watches the
// window manager's EWMH properties on the root window. Listeners run on the main thread.
#pragma once

#include <cstdint>
#include <functional>

namespace parly::platform {

enum class WorkspaceChange { activeWindow, currentDesktop };

using WorkspaceListenerId = std::uint64_t;

class IWorkspaceEvents {
 public:
  virtual ~IWorkspaceEvents() = default;
  // False where nothing can be watched (no X display); listeners are then never called.
  virtual bool available() const = 0;
  virtual WorkspaceListenerId addListener(std::function<void(WorkspaceChange)> listener) = 0;
  virtual void removeListener(WorkspaceListenerId id) = 0;
};

}  // namespace parly::platform
