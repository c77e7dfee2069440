// The implementations this session's backends name, made for the caller: the concern's interface
// whatever the session, so the layers above never ask which desktop they run on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "parly_platform/desktop/key_synth.h"
#include "parly_platform/desktop/windows.h"
#include "parly_platform/session/session_backends.h"

namespace parly::platform {

// XTest on X11; on Wayland the RemoteDesktop portal's keyboard where the desktop offers it (the
// Wayland virtual keyboard meanwhile and where the desktop refuses it), else the virtual keyboard,
// unavailable where the compositor lacks it. Unavailable without a desktop. `note` takes the
// lines for the application log of what the desktop allowed.
std::unique_ptr<IKeySynth> makeKeySynth(const SessionBackends& backends = sessionBackends(),
                                        std::function<void(const std::string&)> note = {});
// The window manager's EWMH properties on X11; the compositor's toplevel list with the
// accessibility bus's processes on Wayland.
std::unique_ptr<IWindows> makeWindows(const SessionBackends& backends = sessionBackends());

}  // namespace parly::platform
