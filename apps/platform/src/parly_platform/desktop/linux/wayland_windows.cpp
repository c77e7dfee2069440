#include "parly_platform/desktop/linux/wayland_windows.h"

#include <atspi/atspi.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <atomic>

#include <string>

#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_wayland/toplevels.h"

namespace parly::platform {

namespace {

bool hasActiveState(AtspiAccessible* accessible) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states) return false;
  const bool active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
  g_object_unref(states);
  return active;
}

// Whether libatspi can be used: it ends the process when its first connection finds no
// accessibility bus, so the session bus is asked for one until the first answer says there is.
bool accessibilityBusUsable() {
  static std::atomic<bool> answered{false};
  if (answered) return true;
  // A connection of its own to the bus the environment names now, closed again at once.
  const QString name = QStringLiteral("parly-atspi-probe");
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  bool there = false;
  {
    QDBusConnection bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                            : QDBusConnection::connectToBus(QString::fromUtf8(address), name);
    if (bus.isConnected()) {
      const auto call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
      const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
      there = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
              !reply.arguments().first().toString().isEmpty();
    }
  }
  QDBusConnection::disconnectFromBus(name);
  if (!there) return false;
  answered = true;
  return AtspiFocusedText::busAvailable();
}

}  // namespace

WaylandWindows::WaylandWindows() : toplevels_(std::make_unique<wayland::ToplevelList>()) {}

WaylandWindows::~WaylandWindows() = default;

bool WaylandWindows::available() const {
  return toplevels_->available();
}

std::optional<ActiveWindow> WaylandWindows::activeWindow() {
  if (!available()) return atspiActiveWindow();
  const auto toplevel = toplevels_->active();
  if (!toplevel) return std::nullopt;
  ActiveWindow active;
  active.id = toplevel->id;
  active.wmClass = toplevel->app_id;
  active.pid = atspiActiveFrameProcess(toplevel->title);
  return active;
}

std::optional<ActiveWindow> atspiActiveWindow() {
  if (!accessibilityBusUsable()) return std::nullopt;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  std::optional<ActiveWindow> found;
  int activeFrames = 0;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && activeFrames < 2; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const int frames = atspi_accessible_get_child_count(app, nullptr);
    for (int f = 0; f < frames && activeFrames < 2; ++f) {
      AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, f, nullptr);
      if (!frame) continue;
      if (hasActiveState(frame)) {
        ++activeFrames;
        const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app, nullptr));
        gchar* name = atspi_accessible_get_name(app, nullptr);
        ActiveWindow active;
        // The process and the frame's place in its application: the same while the frame lives.
        active.id = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 16) |
                    (static_cast<std::uint64_t>(f) & 0xFFFF);
        active.pid = pid;
        active.wmClass = name ? name : "";
        g_free(name);
        found = active;
      }
      g_object_unref(frame);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (activeFrames != 1) return std::nullopt;
  return found;
}

std::optional<std::int32_t> atspiActiveFrameProcess(const std::string& title) {
  if (!accessibilityBusUsable()) return std::nullopt;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  std::optional<std::int32_t> titled;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !titled; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const int frames = atspi_accessible_get_child_count(app, nullptr);
    for (int f = 0; f < frames && !titled; ++f) {
      AtspiAccessible* frame = atspi_accessible_get_child_at_index(app, f, nullptr);
      if (!frame) continue;
      if (hasActiveState(frame)) {
        const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app, nullptr));
        gchar* name = atspi_accessible_get_name(frame, nullptr);
        if (name && title == name) titled = pid;
        g_free(name);
      }
      g_object_unref(frame);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return titled;
}

}  // namespace parly::platform
