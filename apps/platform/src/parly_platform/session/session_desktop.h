// The implementations this session's backends name, made for the caller: the concern's interface
// whatever the session, so the layers above never ask which desktop they run on.
#pragma once

#include <memory>

#include "parly_platform/desktop/key_synth.h"
#include "parly_platform/desktop/windows.h"
#include "parly_platform/session/session_backends.h"

namespace parly::platform {

// XTest on X11; the Wayland virtual keyboard on Wayland (the RemoteDesktop portal's keyboard is
// not spoken yet, so its desktops get the virtual keyboard too, unavailable where the compositor
// lacks it). Unavailable without a desktop.
std::unique_ptr<IKeySynth> makeKeySynth(const SessionBackends& backends = sessionBackends());
// The window manager's EWMH properties on X11; the compositor's toplevel list with the
// accessibility bus's processes on Wayland.
std::unique_ptr<IWindows> makeWindows(const SessionBackends& backends = sessionBackends());

}  // namespace parly::platform
