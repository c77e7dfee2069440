#include "parly_platform/session/session_backends.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "common/env.h"

#include <atomic>

namespace parly::platform {

namespace {

bool present(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// The portal's interface answers a read of its "version" property.
bool portalOffers(const QDBusConnection& bus, const QString& interface) {
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                             QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << interface << QStringLiteral("version");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool isWaylandSession(const SessionFacts& facts) {
  if (present(facts.sessionType)) {
    if (*facts.sessionType == "wayland") return true;
    if (*facts.sessionType == "x11") return false;
  }
  return present(facts.waylandDisplay);
}

SessionBackends chooseSessionBackends(const SessionFacts& facts) {
  SessionBackends out;
  out.wayland = isWaylandSession(facts);
  if (!out.wayland) {
    if (present(facts.display)) {
      out.shortcuts = ShortcutBackend::x11Grabs;
      out.keys = KeyBackend::xtest;
      out.clipboard = ClipboardBackend::xclip;
    }
    return out;
  }
  // The command works on every Wayland desktop: the user binds it in the desktop's own settings.
  out.shortcuts = facts.portalGlobalShortcuts ? ShortcutBackend::portalGlobalShortcuts : ShortcutBackend::boundCommand;
  out.keys = facts.portalRemoteDesktop ? KeyBackend::portalRemoteDesktop : KeyBackend::waylandVirtualKeyboard;
  out.clipboard = ClipboardBackend::wlClipboard;
  return out;
}

SessionFacts sessionEnvironment() {
  SessionFacts facts;
  facts.waylandDisplay = common::env_text("WAYLAND_DISPLAY");
  facts.display = common::env_text("DISPLAY");
  facts.sessionType = common::env_text("XDG_SESSION_TYPE");
  return facts;
}

SessionFacts currentSessionFacts() {
  return currentSessionFacts(QDBusConnection::sessionBus());
}

SessionFacts currentSessionFacts(const QDBusConnection& bus) {
  SessionFacts facts = sessionEnvironment();
  if (!isWaylandSession(facts)) return facts;
  if (!bus.isConnected()) return facts;
  facts.portalGlobalShortcuts = portalOffers(bus, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"));
  facts.portalRemoteDesktop = portalOffers(bus, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
  return facts;
}

const SessionBackends& sessionBackends() {
  static const SessionBackends chosen = chooseSessionBackends(currentSessionFacts());
  return chosen;
}

ShortcutBackend effectiveShortcutBackend(ShortcutBackend chosen, bool portalBound) {
  if (chosen == ShortcutBackend::portalGlobalShortcuts && !portalBound) return ShortcutBackend::boundCommand;
  return chosen;
}

namespace {
std::atomic<bool>& portalBoundFlag() {
  static std::atomic<bool> bound{false};
  return bound;
}
}  // namespace

bool portalShortcutsBound() {
  return portalBoundFlag();
}

void setPortalShortcutsBound(bool bound) {
  portalBoundFlag() = bound;
}

SessionBackends shortcutSessionBackends() {
  SessionBackends session = sessionBackends();
  session.shortcuts = effectiveShortcutBackend(session.shortcuts, portalShortcutsBound());
  return session;
}

std::string_view name(ShortcutBackend backend) {
  switch (backend) {
    case ShortcutBackend::none:
      return "none";
    case ShortcutBackend::x11Grabs:
      return "x11";
    case ShortcutBackend::portalGlobalShortcuts:
      return "portal";
    case ShortcutBackend::boundCommand:
      return "command";
  }
  return "none";
}

std::string_view name(KeyBackend backend) {
  switch (backend) {
    case KeyBackend::none:
      return "none";
    case KeyBackend::xtest:
      return "xtest";
    case KeyBackend::portalRemoteDesktop:
      return "portal";
    case KeyBackend::waylandVirtualKeyboard:
      return "virtual-keyboard";
  }
  return "none";
}

std::string_view name(ClipboardBackend backend) {
  switch (backend) {
    case ClipboardBackend::none:
      return "none";
    case ClipboardBackend::xclip:
      return "xclip";
    case ClipboardBackend::wlClipboard:
      return "wl-clipboard";
  }
  return "none";
}

}  // namespace parly::platform
