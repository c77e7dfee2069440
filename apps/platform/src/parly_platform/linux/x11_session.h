// This desktop session's X server as every X11 piece of the platform layer opens it: a connection
// of its own, and the XInput 2 version the raw-event listeners need.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace parly::platform {

// A new connection to the session's display; nothing on a Wayland session (XDG_SESSION_TYPE
// "wayland"), when DISPLAY is unset or empty, or when the server cannot be reached.
Display* openSessionDisplay();

// The XInput extension's major opcode when the server speaks XInput 2.1 or later (raw events
// delivered to the root window whatever grabs are active); nothing otherwise.
std::optional<int> xinput21Opcode(Display* display);

}  // namespace parly::platform
