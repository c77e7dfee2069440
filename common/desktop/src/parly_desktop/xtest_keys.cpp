#include "parly_desktop/xtest_keys.h"

#include <X11/extensions/XTest.h>

namespace parly::desktop {

bool has_xtest(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return display != nullptr && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

void press_chord(Display* display, std::span<const unsigned> held, unsigned keycode, const KeyEventSeen& seen) {
  const auto send = [&](unsigned code, bool pressed) {
    XTestFakeKeyEvent(display, code, pressed ? True : False, CurrentTime);
    if (seen) seen(code, pressed);
  };
  for (const unsigned m : held) send(m, true);
  send(keycode, true);
  send(keycode, false);
  for (auto m = held.rbegin(); m != held.rend(); ++m) send(*m, false);
}

}  // namespace parly::desktop
