// Xlib grabs and XInput 2 raw events. Grabs are checked synchronously: Xlib reports a refused grab
// (BadAccess, another client holds the combination) only through its error handler, so every grab
// batch runs under a temporary handler followed by XSync. Detectable auto-repeat is on, so a held
// key sends one release, and the grab fires at that release.
#include "parly_platform/hotkeys/linux/x11_hotkeys.h"
#include "parly_platform/hotkeys/linux/x11_raw_keys.h"
#include "parly_platform/linux/x11_session.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <QMetaObject>
#include <QSocketNotifier>

#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {
namespace {

// The first error code of the current batch, 0 for none. It is global because an Xlib error
// handler receives no pointer of the caller's.
int gTrappedError = 0;

// Returning lets the program go on, where Xlib's default handler would exit. Only the first error
// is kept, so later refusals in the batch do not overwrite it.
int trapError(Display*, XErrorEvent* event) {
  if (gTrappedError == 0) gTrappedError = event->error_code;
  return 0;
}

// Xlib's error handler is process-wide: it is swapped in for one synchronous batch only.
class ErrorTrap {
 public:
  // The first XSync delivers errors of earlier requests to the previous handler, so they are not
  // blamed on this batch.
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    gTrappedError = 0;
    previous_ = XSetErrorHandler(trapError);
  }
  // Has to be called for each trap, as only this restores the previous handler. The XSync before
  // that makes the server answer the whole batch while trapError is still installed. Traps must
  // not overlap, because they share gTrappedError.
  int finish() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    return gTrappedError;
  }

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

}  // namespace

struct X11Hotkeys::Impl {
  // Null when there is no X session; the public methods check it before they use the connection.
  // The destructor of X11Hotkeys closes it.
  Display* display = nullptr;
  Window root = 0;
  XModifierBits bits;
  int xiOpcode = -1;
  QSocketNotifier* notifier = nullptr;

  struct Grab {
    KeyCode keycode = 0;
    unsigned mask = 0;
    bool held = false;  // the server granted the grab
    std::function<void()> onRelease;
  };
  HotkeyHandle lastHandle = 0;
  std::map<HotkeyHandle, Grab> grabs;
  // Key that is down -> the grab its press matched. The release looks here instead of at its
  // modifiers, so Ctrl+K still fires when Ctrl is let go before K.
  std::map<KeyCode, HotkeyHandle> pressedGrab;

  RawKeyListenerId lastListener = 0;
  std::map<RawKeyListenerId, std::function<void(const RawKeyEvent&)>> listeners;
  bool rawSelected = false;
  X11RawKeyState keys;

  // Finds which modifier bit Alt, Super and Num Lock sit on, as this depends on the keyboard
  // setup. The table has eight rows of max_keypermod key codes: with 4 per row, entries 12 to 15
  // are row 3, bit 8 (Mod1). The first row found for a key wins.
  void readModifierMap() {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
        const unsigned bit = 1u << mod;
        if ((sym == XK_Alt_L || sym == XK_Alt_R) && bits.alt == 0) bits.alt = bit;
        if ((sym == XK_Super_L || sym == XK_Super_R) && bits.super == 0) bits.super = bit;
        if (sym == XK_Num_Lock && bits.numLock == 0) bits.numLock = bit;
      }
    }
    XFreeModifiermap(map);
  }

  // Grabs every lock variant; on a refusal the variants already taken are given back.
  int grab(const Grab& g) {
    unsigned variants[4];
    // XGrabKey compares the modifier state exactly, so the same combination with Caps Lock or Num
    // Lock on needs a grab of its own.
    const int n = lockVariants(g.mask, bits, variants);
    ErrorTrap trap(display);
    for (int i = 0; i < n; ++i) XGrabKey(display, g.keycode, variants[i], root, False, GrabModeAsync, GrabModeAsync);
    const int error = trap.finish();
    // The trap has finished by now, so ungrab() can use its own. Ungrabbing a variant that was
    // refused does nothing to the client holding it.
    if (error != 0) ungrab(g);
    return error;
  }

  void ungrab(const Grab& g) {
    unsigned variants[4];
    const int n = lockVariants(g.mask, bits, variants);
    ErrorTrap trap(display);
    for (int i = 0; i < n; ++i) XUngrabKey(display, g.keycode, variants[i], root);
    trap.finish();
  }

  // Drops the lock and mouse button bits so the state can be compared with a grab's mask by
  // equality. With Num Lock on Mod2, Ctrl (4) with Caps Lock (2) and Num Lock (16) arrives as 22
  // and becomes 4.
  unsigned cleanState(unsigned state) const {
    const unsigned mods = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    return state & mods & ~(static_cast<unsigned>(LockMask) | bits.numLock);
  }

  // An empty mask ends the selection. The flush sends the request now, since no reply is awaited.
  // Held modifiers are seeded after selecting, so a change in between still arrives as an event.
  void selectRaw(bool on) {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(mask, XI_RawKeyPress);
      XISetMask(mask, XI_RawKeyRelease);
    }
    XIEventMask em;
    em.deviceid = XIAllMasterDevices;
    em.mask_len = sizeof(mask);
    em.mask = mask;
    XISelectEvents(display, root, &em, 1);
    XFlush(display);
    rawSelected = on;
    if (on) keys.seedHeldModifiers(display);
  }

  RawKeyEvent rawEvent(const XIRawEvent& raw, RawKeyDirection direction) {
    const auto code = static_cast<KeyCode>(raw.detail);
    RawKeyEvent e;
    e.direction = direction;
    // Has to come before modifierWord() is read, so that the word already reflects this key.
    e.modifierKey = keys.noteKey(code, XkbKeycodeToKeysym(display, code, 0, 0), direction == RawKeyDirection::press);
    if (!e.modifierKey) e.carbonKeyCode = carbonKeyCodeForKeycode(display, code);
    e.modifierWord = keys.modifierWord();
    e.sourceDevice = raw.sourceid;
    e.sourceDeviceName = keys.deviceName(display, raw.sourceid);
    return e;
  }
};

X11Hotkeys::X11Hotkeys() : impl_(std::make_unique<Impl>()) {
  Display* display = openSessionDisplay();
  if (!display) return;
  impl_->display = display;
  impl_->root = DefaultRootWindow(display);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  impl_->readModifierMap();
  // Without the extension the opcode stays -1: combinations can still be grabbed, but addListener
  // refuses.
  if (const auto opcode = xinput21Opcode(display)) impl_->xiOpcode = *opcode;
  impl_->notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
  connect(impl_->notifier, &QSocketNotifier::activated, this, [this] { processEvents(); });
}

// The notifier watches the connection's descriptor, so it is deleted before the connection closes.
X11Hotkeys::~X11Hotkeys() {
  if (!impl_->display) return;
  delete impl_->notifier;
  for (const auto& [_, g] : impl_->grabs) {
    if (g.held) impl_->ungrab(g);
  }
  XCloseDisplay(impl_->display);
}

bool X11Hotkeys::available() const {
  return impl_->display != nullptr;
}

std::expected<HotkeyHandle, HotkeyRegistrationError> X11Hotkeys::registerHotkey(std::int64_t carbonKeyCode,
                                                                                std::uint32_t carbonModifiers,
                                                                                std::function<void()> onRelease) {
  if (!impl_->display) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kNoDisplay});
  const auto keysym = keysymForCarbonKeyCode(carbonKeyCode);
  if (!keysym) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kUnmappedKey});
  const KeyCode keycode = XKeysymToKeycode(impl_->display, *keysym);
  if (keycode == 0) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kUnmappedKey});
  const auto mask = xModifierMaskForCarbon(carbonModifiers, impl_->bits);
  if (!mask) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kUnmappedModifier});
  Impl::Grab g{keycode, *mask, false, std::move(onRelease)};
  // While suspended the server is not asked: the registration succeeds and stays unheld. Whether
  // another client has the combination shows only when setSuspended(false) tries the grab.
  if (!suspended_) {
    const int error = impl_->grab(g);
    // The XSync calls in grab() may move events from the socket into Xlib's own queue, where the
    // notifier cannot see them. The queued call drains them, and only after this method has
    // returned, so no callback runs inside it.
    QMetaObject::invokeMethod(this, &X11Hotkeys::processEvents, Qt::QueuedConnection);
    if (error != 0) return std::unexpected(HotkeyRegistrationError{error});
    g.held = true;
  }
  const HotkeyHandle handle = ++impl_->lastHandle;
  impl_->grabs.emplace(handle, std::move(g));
  return handle;
}

void X11Hotkeys::unregisterHotkey(HotkeyHandle handle) {
  auto it = impl_->grabs.find(handle);
  if (it == impl_->grabs.end()) return;
  if (it->second.held) impl_->ungrab(it->second);
  // Forgets a press of this grab that is still waiting for its release, so the release finds
  // nothing to fire.
  for (auto p = impl_->pressedGrab.begin(); p != impl_->pressedGrab.end();) {
    p = p->second == handle ? impl_->pressedGrab.erase(p) : std::next(p);
  }
  impl_->grabs.erase(it);
}

void X11Hotkeys::setSuspended(bool suspended) {
  if (suspended == suspended_) return;
  suspended_ = suspended;
  if (!impl_->display) return;
  // A combination held down across the switch is forgotten, in either direction, and its release
  // does not fire.
  impl_->pressedGrab.clear();
  for (auto& [_, g] : impl_->grabs) {
    if (suspended && g.held) {
      impl_->ungrab(g);
      g.held = false;
    } else if (!suspended && !g.held) {
      // A combination another client took meanwhile stays lifted.
      g.held = impl_->grab(g) == 0;
    }
  }
  QMetaObject::invokeMethod(this, &X11Hotkeys::processEvents, Qt::QueuedConnection);
}

std::expected<RawKeyListenerId, RawInputUnavailable> X11Hotkeys::addListener(
    std::function<void(const RawKeyEvent&)> listener) {
  if (!impl_->display) return std::unexpected(RawInputUnavailable::noDisplay);
  if (impl_->xiOpcode < 0) return std::unexpected(RawInputUnavailable::noXInput2);
  const RawKeyListenerId id = ++impl_->lastListener;
  impl_->listeners.emplace(id, std::move(listener));
  // Raw events are selected with the first listener and given up with the last, so the server does
  // not send each key while nobody listens.
  if (!impl_->rawSelected) impl_->selectRaw(true);
  return id;
}

void X11Hotkeys::removeListener(RawKeyListenerId id) {
  if (impl_->listeners.erase(id) == 0) return;
  if (impl_->listeners.empty() && impl_->rawSelected) impl_->selectRaw(false);
}

void X11Hotkeys::syncForTesting() {
  if (!impl_->display) return;
  // The round trip brings in the events the server has already produced, and they are handled
  // before this returns.
  XSync(impl_->display, False);
  processEvents();
}

void X11Hotkeys::processEvents() {
  Display* display = impl_->display;
  if (!display) return;
  while (XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      const auto code = static_cast<KeyCode>(ev.xkey.keycode);
      if (ev.type == KeyPress) {
        if (impl_->pressedGrab.contains(code)) continue;  // held: the server repeats the press
        const unsigned state = impl_->cleanState(ev.xkey.state);
        for (const auto& [handle, g] : impl_->grabs) {
          if (g.held && g.keycode == code && g.mask == state) {
            impl_->pressedGrab[code] = handle;
            // One press goes to one grab, the lowest handle that matches.
            break;
          }
        }
      } else {
        auto p = impl_->pressedGrab.find(code);
        if (p == impl_->pressedGrab.end()) continue;
        const HotkeyHandle handle = p->second;
        // The entry is removed before the callback runs, and the callback is copied, because it
        // may unregister its own hotkey and so destroy the stored function.
        impl_->pressedGrab.erase(p);
        auto g = impl_->grabs.find(handle);
        if (g != impl_->grabs.end() && !suspended_ && g->second.onRelease) {
          auto call = g->second.onRelease;
          call();
        }
      }
      continue;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != impl_->xiOpcode) continue;
    // Fetches the event's data, which must be freed again on each path below.
    if (!XGetEventData(display, &ev.xcookie)) continue;
    const int kind = ev.xcookie.evtype;
    if (kind == XI_RawKeyPress || kind == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      // Copies what is needed out of the event data, so that it can be freed before listeners run.
      const RawKeyEvent e =
          impl_->rawEvent(*raw, kind == XI_RawKeyPress ? RawKeyDirection::press : RawKeyDirection::release);
      XFreeEventData(display, &ev.xcookie);
      // The held modifiers stay current while suspended; only the listeners are skipped.
      if (suspended_) continue;
      // A listener may add or remove listeners: call a copy.
      const auto listeners = impl_->listeners;
      for (const auto& [_, l] : listeners) l(e);
      continue;
    }
    XFreeEventData(display, &ev.xcookie);
  }
}

}  // namespace parly::platform
