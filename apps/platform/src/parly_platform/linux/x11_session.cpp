/*
 * Opens X connections from the session's environment and checks an open one for XInput 2. The
 * caller owns the returned display and closes it.
 */
#include "parly_platform/linux/x11_session.h"

#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <cstring>

namespace parly::platform {

Display* openSessionDisplay() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return nullptr;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  return XOpenDisplay(name);
}

std::optional<int> xinput21Opcode(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  // The client states 2.2; the server overwrites both numbers with the version it will use, so 2.0
  // fails the test and 2.1 passes.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || !(major > 2 || (major == 2 && minor >= 1))) {
    return std::nullopt;
  }
  return opcode;
}

}  // namespace parly::platform
