// The clipboard steps no command-line tool does: the synthetic Control+V (or Control+Shift+V) of
// "paste", through XTest, the focused window's class that chooses between them, and clearing the
// CLIPBOARD selection for the restore of an empty clipboard.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hooks/clipboard.h"
#include "parly_desktop/xtest_keys.h"

namespace hooks {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default error handler ends the process. A window the user closes while the daemon reads
// its class or process (a request made a moment too late) must not end the daemon: the request's
// answer is simply missing. Installed before the first connection of the process.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

Display* open_display() {
  static const bool installed = [] {
    XSetErrorHandler(&ignore_x_error);
    return true;
  }();
  (void)installed;
  return XOpenDisplay(nullptr);
}

}  // namespace

namespace {

std::optional<std::int32_t> window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::int32_t> pid;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1) {
      const auto value = *reinterpret_cast<unsigned long*>(data);
      if (value > 0 && value <= 0x7fffffffUL) pid = static_cast<std::int32_t>(value);
    }
    XFree(data);
  }
  return pid;
}

}  // namespace

FocusedX11Window focused_x11_window() {
  FocusedX11Window out;
  DisplayHandle display(open_display());
  if (!display) return out;
  Window window = 0;
  // The window manager's active window, else the input focus.
  const Atom active = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", True);
  if (active != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), active, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_WINDOW && format == 32 && count == 1) window = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
  }
  if (window == 0) {
    int revert = 0;
    XGetInputFocus(display.get(), &window, &revert);
  }
  if (window == 0 || window == PointerRoot) return out;
  out.id = window;
  // The focus may sit on a child of the top-level window that carries the class and the process.
  for (int depth = 0; depth < 8 && window != 0; ++depth) {
    if (!out.pid) out.pid = window_pid(display.get(), window);
    XClassHint hint{nullptr, nullptr};
    if (out.wm_class.empty() && XGetClassHint(display.get(), window, &hint) != 0) {
      out.wm_class = std::string(hint.res_name ? hint.res_name : "") + " " + (hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (out.pid && !out.wm_class.empty()) break;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display.get(), window, &root, &parent, &children, &n) == 0) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return out;
}

std::string focused_x11_window_class() {
  return focused_x11_window().wm_class;
}

bool x11_display_reachable() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  return DisplayHandle(open_display()) != nullptr;
}

namespace {

// Presses `key` with the `held` modifiers down, through XTest, as the user's keyboard would; a
// round trip, not only a flush: the keys have reached the server when it returns.
std::expected<void, Error> send_x11_chord(std::initializer_list<KeySym> held, KeySym key) {
  DisplayHandle display(open_display());
  if (!display || !parly::desktop::has_xtest(display.get())) {
    return std::unexpected(Error("paste needs an X11 display with the XTest extension"));
  }
  std::vector<unsigned> modifiers;
  for (const KeySym sym : held) modifiers.push_back(XKeysymToKeycode(display.get(), sym));
  const KeyCode code = XKeysymToKeycode(display.get(), key);
  if (code == 0 || std::ranges::find(modifiers, 0u) != modifiers.end())
    return std::unexpected(Error("failed creating paste keyboard event"));
  parly::desktop::press_chord(display.get(), modifiers, code);
  XSync(display.get(), False);
  return {};
}

}  // namespace

std::expected<void, Error> send_x11_paste_keystroke(bool with_shift) {
  if (with_shift) return send_x11_chord({XK_Control_L, XK_Shift_L}, XK_v);
  return send_x11_chord({XK_Control_L}, XK_v);
}

std::expected<void, Error> send_x11_shift_insert() {
  return send_x11_chord({XK_Shift_L}, XK_Insert);
}

void clear_x11_clipboard() {
  DisplayHandle display(open_display());
  if (!display) return;
  const Atom clipboard = XInternAtom(display.get(), "CLIPBOARD", False);
  XSetSelectionOwner(display.get(), clipboard, None, CurrentTime);
  XSync(display.get(), False);
}

X11OwnerWatch::X11OwnerWatch() {
  Display* display = open_display();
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
