#include "parly_platform/session/session_desktop.h"

#include "parly_platform/desktop/linux/ewmh_windows.h"
#include "parly_platform/desktop/linux/portal_key_synth.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"
#include "parly_platform/desktop/linux/wayland_windows.h"
#include "parly_platform/desktop/linux/xtest_key_synth.h"

namespace parly::platform {

std::unique_ptr<IKeySynth> makeKeySynth(const SessionBackends& backends, std::function<void(const std::string&)> note) {
  switch (backends.keys) {
    case KeyBackend::portalRemoteDesktop:
      return std::make_unique<PortalKeySynth>(QDBusConnection::sessionBus(), std::make_unique<WaylandKeySynth>(),
                                              std::make_unique<SecretServiceRestoreTokenStore>(), std::move(note));
    case KeyBackend::waylandVirtualKeyboard:
      return std::make_unique<WaylandKeySynth>();
    case KeyBackend::xtest:
    case KeyBackend::none:
      break;
  }
  return std::make_unique<XTestKeySynth>();
}

std::unique_ptr<IWindows> makeWindows(const SessionBackends& backends) {
  if (backends.wayland) return std::make_unique<WaylandWindows>();
  return std::make_unique<EwmhWindows>();
}

}  // namespace parly::platform
