// The workspace watcher on an X11 desktop: PropertyNotify events of the root window's
// _NET_ACTIVE_WINDOW (another application activated) and _NET_CURRENT_DESKTOP (the active virtual
// desktop changed), over an Xlib connection of its own read on the main thread.
#pragma once

#include <QObject>

#include <memory>

#include "parly_platform/input_monitor/workspace_events.h"

namespace parly::platform {

class EwmhWorkspaceEvents final : public QObject, public IWorkspaceEvents {
  Q_OBJECT

 public:
  EwmhWorkspaceEvents();
  ~EwmhWorkspaceEvents() override;

  bool available() const override;
  WorkspaceListenerId addListener(std::function<void(WorkspaceChange)> listener) override;
  void removeListener(WorkspaceListenerId id) override;

  void processEvents();
  // Tests only: waits until the server has answered every request so far, then handles the events.
  void syncForTesting();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parly::platform
