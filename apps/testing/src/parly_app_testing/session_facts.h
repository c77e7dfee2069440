// The facts of an X11 or a Wayland session, for tests that choose the session a window explains.
#pragma once

#include "parly_platform/session/session_backends.h"

namespace parly_app_testing {

inline parly::platform::SessionFacts x11SessionFacts() {
  parly::platform::SessionFacts facts;
  facts.display = ":0";
  facts.sessionType = "x11";
  return facts;
}

// `xwayland`: an X server for X11 windows runs too; `portal`: the desktop portal offers
// GlobalShortcuts and RemoteDesktop.
inline parly::platform::SessionFacts waylandSessionFacts(bool xwayland = false, bool portal = false) {
  parly::platform::SessionFacts facts;
  facts.waylandDisplay = "wayland-1";
  if (xwayland) facts.display = ":1";
  facts.sessionType = "wayland";
  facts.portalGlobalShortcuts = portal;
  facts.portalRemoteDesktop = portal;
  return facts;
}

}  // namespace parly_app_testing
