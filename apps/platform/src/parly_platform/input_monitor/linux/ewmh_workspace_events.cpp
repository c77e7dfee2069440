// Root-window property changes of the window manager. The root's event mask is selected only while
// someone listens.
#include "parly_platform/input_monitor/linux/ewmh_workspace_events.h"
#include "parly_platform/linux/x11_session.h"

#include <X11/Xlib.h>

#include <QSocketNotifier>

#include <map>

namespace parly::platform {

// State shared by the listener methods and processEvents. display stays null when no X server
// could be opened; listeners can still be added and removed then, but nothing calls them.
struct EwmhWorkspaceEvents::Impl {
  Display* display = nullptr;
  Window root = 0;
  Atom activeWindow = 0;
  Atom currentDesktop = 0;
  QSocketNotifier* notifier = nullptr;
  WorkspaceListenerId last = 0;
  std::map<WorkspaceListenerId, std::function<void(WorkspaceChange)>> listeners;

  // XSelectInput replaces this client's whole mask on the root. No reply is awaited, so the flush
  // is what sends the request now instead of leaving it in Xlib's buffer.
  void select(bool on) {
    XSelectInput(display, root, on ? PropertyChangeMask : NoEventMask);
    XFlush(display);
  }
};

EwmhWorkspaceEvents::EwmhWorkspaceEvents() : impl_(std::make_unique<Impl>()) {
  Display* display = openSessionDisplay();
  if (!display) return;
  impl_->display = display;
  impl_->root = DefaultRootWindow(display);
  impl_->activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  impl_->currentDesktop = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
  impl_->notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
  connect(impl_->notifier, &QSocketNotifier::activated, this, [this] { processEvents(); });
}

EwmhWorkspaceEvents::~EwmhWorkspaceEvents() {
  if (!impl_->display) return;
  // The notifier watches the connection's descriptor, so it must go before XCloseDisplay closes
  // that descriptor.
  delete impl_->notifier;
  XCloseDisplay(impl_->display);
}

bool EwmhWorkspaceEvents::available() const {
  return impl_->display != nullptr;
}

WorkspaceListenerId EwmhWorkspaceEvents::addListener(std::function<void(WorkspaceChange)> listener) {
  const WorkspaceListenerId id = ++impl_->last;
  // Only the first listener turns the mask on, so the emptiness test has to come before emplace.
  if (impl_->listeners.empty() && impl_->display) impl_->select(true);
  impl_->listeners.emplace(id, std::move(listener));
  return id;
}

void EwmhWorkspaceEvents::removeListener(WorkspaceListenerId id) {
  if (impl_->listeners.erase(id) == 0) return;
  if (impl_->listeners.empty() && impl_->display) impl_->select(false);
}

void EwmhWorkspaceEvents::syncForTesting() {
  if (!impl_->display) return;
  XSync(impl_->display, False);
  processEvents();
}

void EwmhWorkspaceEvents::processEvents() {
  Display* display = impl_->display;
  if (!display) return;
  // Runs until the queue is empty: Xlib may read several events from the socket at once, and the
  // notifier does not fire again for those already read.
  while (XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type != PropertyNotify || ev.xproperty.window != impl_->root) continue;
    std::optional<WorkspaceChange> change;
    if (ev.xproperty.atom == impl_->activeWindow) change = WorkspaceChange::activeWindow;
    if (ev.xproperty.atom == impl_->currentDesktop) change = WorkspaceChange::currentDesktop;
    if (!change) continue;
    // Iterates a copy, because a listener may add or remove listeners; such changes count from the
    // next event.
    const auto listeners = impl_->listeners;
    for (const auto& [_, l] : listeners) l(*change);
  }
}

}  // namespace parly::platform
