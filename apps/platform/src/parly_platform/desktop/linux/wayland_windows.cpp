#include "parly_platform/desktop/linux/wayland_windows.h"

#include <atspi/atspi.h>
#include <wayland-client.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <atomic>

#include <cstring>
#include <map>
#include <string>

#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace parly::platform {

namespace {

struct Toplevel {
  std::uint64_t id = 0;
  std::string title;
  std::string appID;
  bool activated = false;
  // Title, id and state as of the last "done".
  std::string pendingTitle;
  std::string pendingAppID;
  bool pendingActivated = false;
};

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

struct WaylandWindows::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;
  std::uint64_t nextID = 1;

  ~State() {
    for (auto& [handle, toplevel] : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager) zwlr_foreign_toplevel_manager_v1_stop(manager);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  static State* of(void* data) { return static_cast<State*>(data); }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0 || of(data)->manager) return;
    of(data)->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    static const zwlr_foreign_toplevel_manager_v1_listener listener{&State::toplevel, &State::finished};
    zwlr_foreign_toplevel_manager_v1_add_listener(of(data)->manager, &listener, data);
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}

  static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = of(data);
    self->toplevels[handle].id = self->nextID++;
    static const zwlr_foreign_toplevel_handle_v1_listener listener{
        &State::title, &State::appID, &State::outputEnter, &State::outputLeave,
        &State::state, &State::done,  &State::closed};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, data);
  }
  static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    of(data)->manager = nullptr;
  }
  static void title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
    of(data)->toplevels[handle].pendingTitle = title ? title : "";
  }
  static void appID(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appID) {
    of(data)->toplevels[handle].pendingAppID = appID ? appID : "";
  }
  static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
    bool activated = false;
    const auto* begin = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
      if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
    }
    of(data)->toplevels[handle].pendingActivated = activated;
  }
  static void done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    auto& t = of(data)->toplevels[handle];
    t.title = t.pendingTitle;
    t.appID = t.pendingAppID;
    t.activated = t.pendingActivated;
  }
  static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
    of(data)->toplevels.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
  }
};

WaylandWindows::WaylandWindows() : state_(std::make_unique<State>()) {
  state_->display = wl_display_connect(nullptr);
  if (!state_->display) return;
  static const wl_registry_listener listener{&State::global, &State::globalRemove};
  state_->registry = wl_display_get_registry(state_->display);
  wl_registry_add_listener(state_->registry, &listener, state_.get());
  // The globals, then the toplevels the manager announces and their first states.
  wl_display_roundtrip(state_->display);
  wl_display_roundtrip(state_->display);
}

WaylandWindows::~WaylandWindows() = default;

bool WaylandWindows::available() const {
  return state_->manager != nullptr && wl_display_get_error(state_->display) == 0;
}

std::optional<ActiveWindow> WaylandWindows::activeWindow() {
  if (!available()) return atspiActiveWindow();
  if (wl_display_roundtrip(state_->display) < 0) return std::nullopt;
  for (const auto& [handle, toplevel] : state_->toplevels) {
    if (!toplevel.activated) continue;
    ActiveWindow active;
    active.id = toplevel.id;
    active.wmClass = toplevel.appID;
    active.pid = atspiActiveFrameProcess(toplevel.title);
    return active;
  }
  return std::nullopt;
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
