// Xlib property reads for the window queries. Windows can vanish between two requests, so X
// errors are swallowed while a query runs and a vanished window simply drops out.
#include "parly_platform/desktop/linux/ewmh_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace parly::platform {

namespace {

// Handler for errors that come from windows vanishing between requests. Xlib's default handler
// ends the process on such an error; this one returns, so the failed request just reports failure
// to its caller.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// Swallows X errors for one query and restores the previous handler.
struct ErrorTrap {
  // Xlib keeps one error handler for the whole process, so the old one is remembered here and put
  // back when the query ends.
  explicit ErrorTrap(Display* d) : display(d) { previous = XSetErrorHandler(ignoreErrors); }
  ~ErrorTrap() {
    // Errors arrive asynchronously. The sync brings in those of requests already sent while the
    // ignoring handler is still installed; without it a late one would reach the restored handler.
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  Display* display;
  int (*previous)(Display*, XErrorEvent*) = nullptr;
};

// Reads a whole property as a list of values. A missing property, a vanished window, or another
// type or format all give an empty list, so callers test only for emptiness. The length limit
// counts 32-bit units, hence at most 4096 values.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return out;
  }
  if (format == 32 && actualType == type) {
    // Xlib hands out 32-bit property items as an array of C longs, even where a long has 64 bits,
    // so the data must be read as unsigned long and not as a 32-bit type.
    const auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  XFree(data);
  return out;
}

}  // namespace

struct EwmhWindows::State {
  Display* display = nullptr;
  Window root = 0;
  Atom active = 0, clientListStacking = 0, wmPid = 0, wmState = 0, hidden = 0, desktop = 0, currentDesktop = 0,
       windowType = 0, typeNormal = 0, typeDialog = 0, frameExtents = 0, supportingCheck = 0;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  bool hasWindowManager() {
    const auto check = cardinals(display, root, supportingCheck, XA_WINDOW);
    return !check.empty() && check.front() != 0;
  }
  // A missing process id and a stored 0 both count as unknown.
  std::optional<std::int32_t> pidOf(Window w) {
    const auto pid = cardinals(display, w, wmPid, XA_CARDINAL);
    if (pid.empty() || pid.front() == 0) return std::nullopt;
    return static_cast<std::int32_t>(pid.front());
  }
  std::string classOf(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(display, w, &hint)) {
      if (hint.res_class) out = hint.res_class;
      // Xlib allocates both strings, so both are freed here, though only the class is used.
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }
  // The child of the root that contains `w`.
  Window topLevelOf(Window w) {
    // Climbs one parent at a time. With focus in C, whose parents are B, then F, then the root, it
    // returns F. The root itself, or a window that vanishes on the way, gives 0.
    while (w != 0 && w != root) {
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, w, &r, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }
};

EwmhWindows::EwmhWindows() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.display = XOpenDisplay(nullptr);
  // The null display stays as the mark of a failed connection; each query and the destructor test
  // it before any X call.
  if (!s.display) return;
  s.root = DefaultRootWindow(s.display);
  s.active = s.atom("_NET_ACTIVE_WINDOW");
  s.clientListStacking = s.atom("_NET_CLIENT_LIST_STACKING");
  s.wmPid = s.atom("_NET_WM_PID");
  s.wmState = s.atom("_NET_WM_STATE");
  s.hidden = s.atom("_NET_WM_STATE_HIDDEN");
  s.desktop = s.atom("_NET_WM_DESKTOP");
  s.currentDesktop = s.atom("_NET_CURRENT_DESKTOP");
  s.windowType = s.atom("_NET_WM_WINDOW_TYPE");
  s.typeNormal = s.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  s.typeDialog = s.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  s.frameExtents = s.atom("_NET_FRAME_EXTENTS");
  s.supportingCheck = s.atom("_NET_SUPPORTING_WM_CHECK");
}

EwmhWindows::~EwmhWindows() {
  if (state_->display) XCloseDisplay(state_->display);
}

std::optional<ActiveWindow> EwmhWindows::activeWindow() {
  auto& s = *state_;
  if (!s.display) return std::nullopt;
  // Declared before the first request and destroyed after the result is built, so the process id
  // and class reads in the return statement are covered too.
  ErrorTrap trap(s.display);
  Window window = 0;
  if (s.hasWindowManager()) {
    const auto active = cardinals(s.display, s.root, s.active, XA_WINDOW);
    if (!active.empty()) window = active.front();
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(s.display, &focus, &revert);
    // None and PointerRoot are special focus values, not windows, and must not be climbed from.
    if (focus != None && focus != PointerRoot) window = s.topLevelOf(focus);
  }
  if (window == 0) return std::nullopt;
  return ActiveWindow{window, s.pidOf(window), s.classOf(window)};
}

// No value means that no list can be had (no display or no window manager); an empty list means
// that no window qualified.
std::optional<std::vector<WindowInfo>> EwmhWindows::windowList() {
  auto& s = *state_;
  if (!s.display) return std::nullopt;
  ErrorTrap trap(s.display);
  if (!s.hasWindowManager()) return std::nullopt;
  auto stacking = cardinals(s.display, s.root, s.clientListStacking, XA_WINDOW);
  std::reverse(stacking.begin(), stacking.end());  // bottom to top becomes front to back
  const auto current = cardinals(s.display, s.root, s.currentDesktop, XA_CARDINAL);
  std::vector<WindowInfo> out;
  for (const auto id : stacking) {
    const Window w = id;
    XWindowAttributes attributes{};
    // Drops windows that vanished since the list was read, and those that are unmapped or have an
    // unmapped ancestor.
    if (!XGetWindowAttributes(s.display, w, &attributes) || attributes.map_state != IsViewable) continue;
    const auto states = cardinals(s.display, w, s.wmState, XA_ATOM);
    if (std::find(states.begin(), states.end(), s.hidden) != states.end()) continue;
    const auto desktop = cardinals(s.display, w, s.desktop, XA_CARDINAL);
    // A desktop mismatch needs both numbers: a window on desktop 2 is skipped while desktop 0 is
    // current, but one without a desktop property stays, as does every window when the root names
    // no current desktop.
    if (!desktop.empty() && desktop.front() != 0xFFFFFFFFUL && !current.empty() && desktop.front() != current.front())
      continue;
    WindowInfo info;
    info.id = w;
    info.ownerPid = s.pidOf(w);
    const auto types = cardinals(s.display, w, s.windowType, XA_ATOM);
    // Just the first listed type decides. Normal, dialog and untyped windows get layer 0, anything
    // else layer 1.
    info.layer = types.empty() || types.front() == s.typeNormal || types.front() == s.typeDialog ? 0 : 1;
    int x = 0, y = 0;
    Window child = 0;
    // The client area's origin is translated to the root, then widened by the frame, whose extents
    // come as left, right, top, bottom. A client of 800 by 600 at (100, 150) with extents 4, 4,
    // 30, 4 gives origin (96, 120), size 808 by 634 and a frameTop of 30. If the translation
    // fails, the window is listed with its default bounds.
    if (XTranslateCoordinates(s.display, w, s.root, 0, 0, &x, &y, &child)) {
      const auto frame = cardinals(s.display, w, s.frameExtents, XA_CARDINAL);
      double left = 0, right = 0, top = 0, bottom = 0;
      if (frame.size() == 4) {
        left = double(frame[0]);
        right = double(frame[1]);
        top = double(frame[2]);
        bottom = double(frame[3]);
      }
      info.bounds = DesktopRect{x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
      info.frameTop = top;
    }
    out.push_back(info);
  }
  return out;
}

std::optional<DesktopPoint> EwmhWindows::pointerPosition() {
  if (!state_ || !state_->display) return std::nullopt;
  ErrorTrap trap(state_->display);
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int winX = 0;
  int winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(state_->display, state_->root, &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return std::nullopt;  // on another screen
  }
  // Root coordinates, the same system as the bounds from windowList, so the two can be compared
  // directly.
  return DesktopPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

}  // namespace parly::platform
