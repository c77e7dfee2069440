// XInput 2 raw events for the input monitor. The modifier word is tracked from the modifier keys'
// own raw presses and releases (raw events carry no modifier state); held modifiers and buttons
// are read from the server when the stream starts.
#include "parly_platform/input_monitor/linux/x11_input_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <QSocketNotifier>

#include <map>
#include <set>

#include "parly_platform/input_monitor/own_key_queue.h"
#include "parly_platform/hotkeys/linux/x11_raw_keys.h"
#include "parly_platform/linux/x11_session.h"

namespace parly::platform {
// Holds the connection, the current selection and the input state built up from the raw events.
// selected and motionOn mirror what the server was last asked for, so select is the one place that
// sets them. xiOpcode stays -1 without a usable XInput 2, and addListener then refuses.
struct X11InputMonitor::Impl {
  const IClock& clock;
  Display* display = nullptr;
  Window root = 0;
  int xiOpcode = -1;
  QSocketNotifier* notifier = nullptr;

  InputListenerId lastListener = 0;
  std::map<InputListenerId, std::function<void(const InputEvent&)>> listeners;
  bool selected = false;
  bool motionOn = false;
  int motionWanted = 0;
  X11RawKeyState keys;
  std::set<int> heldButtons;
  OwnKeyQueue ownKeys;

  explicit Impl(const IClock& c) : clock(c) {}

  // Motion is wanted during a drag or while at least one caller asked for it through
  // setMotionWanted.
  bool wantsMotion() const { return !heldButtons.empty() || motionWanted > 0; }

  // Each call replaces the earlier selection of this client, so the mask is built in full every
  // time; with on false it stays empty, which ends delivery.
  void select(bool on, bool motion) {
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(mask, XI_RawKeyPress);
      XISetMask(mask, XI_RawKeyRelease);
      XISetMask(mask, XI_RawButtonPress);
      XISetMask(mask, XI_RawButtonRelease);
      if (motion) XISetMask(mask, XI_RawMotion);
    }
    XIEventMask em;
    // Master devices only, so that an input is not reported a second time for its slave device.
    // The event's sourceid still names the device it came from.
    em.deviceid = XIAllMasterDevices;
    em.mask_len = sizeof(mask);
    em.mask = mask;
    XISelectEvents(display, root, &em, 1);
    // Synchronous, so that input sent after this call is seen with the new selection.
    XSync(display, False);
    selected = on;
    motionOn = on && motion;
  }

  void updateMotionSelection() {
    // Compares with the current selection first: select waits for the server, and this runs for
    // every delivered event.
    if (selected && motionOn != wantsMotion()) select(true, wantsMotion());
  }

  // Raw events report only changes, so a key or button already down when the stream starts has to
  // be asked for.
  void seedHeldState() {
    keys.seedHeldModifiers(display);
    heldButtons.clear();
    Window rootReturn = 0, childReturn = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, root, &rootReturn, &childReturn, &rx, &ry, &wx, &wy, &mask)) {
      const unsigned buttonMasks[] = {Button1Mask, Button2Mask, Button3Mask};
      for (int b = 0; b < 3; ++b) {
        // Button numbers start at 1: with b = 2, Button3Mask set in the mask inserts button 3.
        if (mask & buttonMasks[b]) heldButtons.insert(b + 1);
      }
    }
  }

  InputEvent keyEvent(const XIRawEvent& raw, bool press) {
    const auto code = static_cast<KeyCode>(raw.detail);
    // Group 0, level 0 gives the symbol of the key without Shift or a layout switch, so the key is
    // recognised the same way whatever is held.
    const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
    InputEvent e;
    e.type = press ? InputEventType::keyPress : InputEventType::keyRelease;
    e.keycode = code;
    // noteKey must stay first in this chain: it updates the tracked modifier state, and behind a
    // true operand it would be skipped. It also has to run before modifierWord below, so that the
    // word reflects this key.
    e.modifierKey = keys.noteKey(code, sym, press) || sym == XK_Caps_Lock || sym == XK_ISO_Level3_Shift ||
                    sym == XK_ISO_Level5_Shift || sym == XK_Mode_switch || sym == XK_Num_Lock || sym == XK_Shift_Lock ||
                    sym == XK_Meta_L || sym == XK_Meta_R || sym == XK_Hyper_L || sym == XK_Hyper_R;
    if (!e.modifierKey) e.carbonKeyCode = carbonKeyCodeForKeycode(display, code);
    e.modifierWord = keys.modifierWord();
    e.sourceDevice = raw.sourceid;
    e.sourceDeviceName = keys.deviceName(display, raw.sourceid);
    // Only the XTEST devices can carry the application's own keys.
    if (e.sourceDeviceName.find("XTEST") != std::string::npos) {
      // A match takes the entry off the queue, so this may be asked only once per event.
      e.ownEvent = ownKeys.takeEcho(code, press, clock.monotonicNow());
    }
    return e;
  }

  InputEvent buttonEvent(const XIRawEvent& raw, InputEventType type) {
    InputEvent e;
    e.type = type;
    e.button = raw.detail;
    // Only buttons 1 to 3 count as held. Others, such as the wheel's 4 and 5, are still reported
    // but do not switch motion on.
    if (type == InputEventType::buttonPress && raw.detail >= 1 && raw.detail <= 3) heldButtons.insert(raw.detail);
    if (type == InputEventType::buttonRelease) heldButtons.erase(raw.detail);
    e.modifierWord = keys.modifierWord();
    e.sourceDevice = raw.sourceid;
    e.sourceDeviceName = keys.deviceName(display, raw.sourceid);
    return e;
  }
};

X11InputMonitor::X11InputMonitor(const IClock& clock) : impl_(std::make_unique<Impl>(clock)) {
  Display* display = openSessionDisplay();
  if (!display) return;
  impl_->display = display;
  impl_->root = DefaultRootWindow(display);
  if (const auto opcode = xinput21Opcode(display)) impl_->xiOpcode = *opcode;
  impl_->notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
  connect(impl_->notifier, &QSocketNotifier::activated, this, [this] { processEvents(); });
}

X11InputMonitor::~X11InputMonitor() {
  if (!impl_->display) return;
  // Goes before the connection is closed, since it watches that connection's descriptor.
  delete impl_->notifier;
  XCloseDisplay(impl_->display);
}

std::expected<InputListenerId, InputMonitorUnavailable> X11InputMonitor::addListener(
    std::function<void(const InputEvent&)> listener) {
  if (!impl_->display) return std::unexpected(InputMonitorUnavailable::noDisplay);
  if (impl_->xiOpcode < 0) return std::unexpected(InputMonitorUnavailable::noXInput2);
  const InputListenerId id = ++impl_->lastListener;
  impl_->listeners.emplace(id, std::move(listener));
  if (!impl_->selected) {
    // Runs for the first listener only. Later ones join the running stream, whose tracked state is
    // already current.
    impl_->seedHeldState();
    impl_->select(true, impl_->wantsMotion());
  }
  return id;
}

bool X11InputMonitor::watchesUserInput() const {
  return impl_->display && impl_->xiOpcode >= 0;
}

void X11InputMonitor::removeListener(InputListenerId id) {
  if (impl_->listeners.erase(id) == 0) return;
  if (impl_->listeners.empty() && impl_->selected) {
    impl_->select(false, false);
    // Releases are no longer seen from here on, so a remembered button could stay held forever;
    // the next start asks the server again. motionWanted is kept, as it belongs to the callers of
    // setMotionWanted.
    impl_->heldButtons.clear();
  }
}

void X11InputMonitor::setMotionWanted(bool wanted) {
  // Counts requests, so each true needs its own false: after two true and one false the count is 1
  // and motion stays on. Without a listener the count is only stored, and addListener applies it
  // when the stream starts.
  impl_->motionWanted += wanted ? 1 : -1;
  if (impl_->motionWanted < 0) impl_->motionWanted = 0;
  if (impl_->display) impl_->updateMotionSelection();
}

bool X11InputMonitor::anyButtonPressed() const {
  return impl_->selected && !impl_->heldButtons.empty();
}

// Has to be called before the echo is read, in the order the keys are sent, because only the front
// of the queue is compared.
void X11InputMonitor::noteOwnKeyEvent(unsigned keycode, bool pressed) {
  impl_->ownKeys.push(keycode, pressed, impl_->clock.monotonicNow());
}

bool X11InputMonitor::motionSelected() const {
  return impl_->motionOn;
}

void X11InputMonitor::syncForTesting() {
  if (!impl_->display) return;
  XSync(impl_->display, False);
  processEvents();
}

void X11InputMonitor::processEvents() {
  Display* display = impl_->display;
  if (!display) return;
  while (XPending(display) > 0) {
    XEvent ev;
    XNextEvent(display, &ev);
    // XInput 2 events arrive as generic events whose data is fetched separately. After a
    // successful XGetEventData the loop must reach XFreeEventData, so nothing in between may skip
    // it.
    if (ev.type != GenericEvent || ev.xcookie.extension != impl_->xiOpcode) continue;
    if (!XGetEventData(display, &ev.xcookie)) continue;
    const int kind = ev.xcookie.evtype;
    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
    std::optional<InputEvent> e;
    switch (kind) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        e = impl_->keyEvent(*raw, kind == XI_RawKeyPress);
        break;
      case XI_RawButtonPress:
        e = impl_->buttonEvent(*raw, InputEventType::buttonPress);
        break;
      case XI_RawButtonRelease:
        e = impl_->buttonEvent(*raw, InputEventType::buttonRelease);
        break;
      case XI_RawMotion:
        e = InputEvent{};
        e->type = InputEventType::motion;
        e->modifierWord = impl_->keys.modifierWord();
        e->sourceDevice = raw->sourceid;
        e->sourceDeviceName = impl_->keys.deviceName(display, raw->sourceid);
        break;
      default:
        break;
    }
    // raw points into the data freed here, so the event has to be complete by now.
    XFreeEventData(display, &ev.xcookie);
    // Events still queued after the last listener left are dropped here.
    if (!e || !impl_->selected) continue;
    // Set after buttonEvent has updated the held buttons: the press of button 1 already carries
    // true, and the release of the last held button carries false.
    e->buttonHeld = !impl_->heldButtons.empty();
    // Comes after the button change, so the first press switches motion on and the last release
    // switches it off unless setMotionWanted still asks for it.
    impl_->updateMotionSelection();
    // A listener may add or remove listeners: call a copy.
    const auto listeners = impl_->listeners;
    for (const auto& [_, l] : listeners) l(*e);
  }
}

}  // namespace parly::platform
