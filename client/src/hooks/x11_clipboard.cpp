// The two clipboard steps no command-line tool does: the synthetic Control+V of "paste", through
// XTest, and clearing the CLIPBOARD selection for the restore of an empty clipboard.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "hooks/clipboard.h"

namespace hooks {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

}  // namespace

bool x11_display_reachable() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  return DisplayHandle(XOpenDisplay(nullptr)) != nullptr;
}

std::expected<void, Error> send_x11_paste_keystroke() {
  DisplayHandle display(XOpenDisplay(nullptr));
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!display || !XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected(Error("paste needs an X11 display with the XTest extension"));
  }
  const KeyCode control = XKeysymToKeycode(display.get(), XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display.get(), XK_v);
  if (control == 0 || v == 0) return std::unexpected(Error("failed creating paste keyboard event"));
  XTestFakeKeyEvent(display.get(), control, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), v, True, CurrentTime);
  XTestFakeKeyEvent(display.get(), v, False, CurrentTime);
  XTestFakeKeyEvent(display.get(), control, False, CurrentTime);
  // A round trip, not only a flush: the keys have reached the server when paste returns.
  XSync(display.get(), False);
  return {};
}

void clear_x11_clipboard() {
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) return;
  const Atom clipboard = XInternAtom(display.get(), "CLIPBOARD", False);
  XSetSelectionOwner(display.get(), clipboard, None, CurrentTime);
  XSync(display.get(), False);
}

X11OwnerWatch::X11OwnerWatch() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  display_ = display;
  selection_ = XInternAtom(display, "CLIPBOARD", False);
  before_ = XGetSelectionOwner(display, selection_);
}

X11OwnerWatch::~X11OwnerWatch() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

void X11OwnerWatch::wait_for_new_owner(std::chrono::steady_clock::time_point deadline) {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  for (;;) {
    const Window owner = XGetSelectionOwner(display, selection_);  // a round trip each time
    if (owner != None && owner != before_) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace hooks
