// Which implementation of each desktop concern this session gets: global shortcuts, synthetic keys
// and the clipboard tool. An X11 session uses key grabs, XTest and xclip. A Wayland session (with
// or without XWayland, whose X server only sees its own windows) uses the desktop portal where the
// desktop offers its interface, else the bound `Parly --shortcut <entry id>` command for shortcuts
// and the wlroots virtual keyboard for keys, and wl-clipboard. The choice is a pure function of the
// session's facts; `currentSessionFacts` reads them from the environment and the session bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QDBusConnection;

namespace parly::platform {

struct SessionFacts {
  std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
  std::optional<std::string> display;         // DISPLAY
  std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
  // The session bus's desktop portal offers the interface.
  bool portalGlobalShortcuts = false;
  bool portalRemoteDesktop = false;
};

enum class ShortcutBackend { none, x11Grabs, portalGlobalShortcuts, boundCommand };
enum class KeyBackend { none, xtest, portalRemoteDesktop, waylandVirtualKeyboard };
enum class ClipboardBackend { none, xclip, wlClipboard };

struct SessionBackends {
  bool wayland = false;
  ShortcutBackend shortcuts = ShortcutBackend::none;
  KeyBackend keys = KeyBackend::none;
  ClipboardBackend clipboard = ClipboardBackend::none;
  friend bool operator==(const SessionBackends&, const SessionBackends&) = default;
};

// A Wayland session: XDG_SESSION_TYPE "wayland", or a non-empty WAYLAND_DISPLAY unless the session
// type says "x11". Empty values count as unset.
bool isWaylandSession(const SessionFacts& facts);
SessionBackends chooseSessionBackends(const SessionFacts& facts);

// The environment's variables only (no portal asked).
SessionFacts sessionEnvironment();
// The environment's variables, and on a Wayland session which portal interfaces the session bus
// offers (asked with a short bound; no bus or no portal offers none).
SessionFacts currentSessionFacts();
// The same, asking the portal on `bus`.
SessionFacts currentSessionFacts(const QDBusConnection& bus);
// The choice for this process, made once at first use and kept.
const SessionBackends& sessionBackends();

// The portal's GlobalShortcuts only once its session bound the shortcuts (a refused session, an
// answer without them, or a portal without that backend leave the bound command); other backends
// as chosen.
ShortcutBackend effectiveShortcutBackend(ShortcutBackend chosen, bool portalBound);
// Whether this process's portal session bound its shortcuts; its holder sets it on each answer.
bool portalShortcutsBound();
void setPortalShortcutsBound(bool bound);
// This process's choice with the shortcuts as they are delivered now.
SessionBackends shortcutSessionBackends();

std::string_view name(ShortcutBackend backend);
std::string_view name(KeyBackend backend);
std::string_view name(ClipboardBackend backend);

}  // namespace parly::platform
