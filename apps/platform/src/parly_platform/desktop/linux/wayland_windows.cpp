#include "parly_platform/desktop/linux/wayland_windows.h"

#include <atspi/atspi.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <string>

#include "parly_platform/desktop/linux/atspi_focused_text.h"
#include "parly_platform/desktop/linux/kwin_windows.h"
#include "parly_platform/desktop/linux/sway_ipc.h"
#include "parly_wayland/toplevels.h"

namespace parly::platform {

namespace {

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

// The walk of the accessibility bus's application frames. It runs on a thread of its own over a
// D-Bus connection of its own (never libatspi's, which belongs to the main thread), skips this
// process's own application (whose main thread is the one waiting), and the caller waits for it at
// most a bound: an application that does not answer costs the caller that bound, not a freeze.
struct ActiveFrame {
  std::int32_t pid = 0;
  int index = 0;
  std::string application;
  std::string title;
};

constexpr auto kWalkBound = std::chrono::milliseconds(500);
// Each call of the walk; an application slower than this is passed over.
constexpr int kWalkCallMs = 250;
constexpr int kMaxApplications = 200;
constexpr int kMaxFrames = 64;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// The (bus name, object path) pairs of an a(so) answer.
std::vector<std::pair<QString, QString>> objectRefs(const QDBusMessage& reply) {
  std::vector<std::pair<QString, QString>> out;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const QVariant value = reply.arguments().first();
  if (!value.canConvert<QDBusArgument>()) return out;
  const QDBusArgument arg = value.value<QDBusArgument>();
  if (arg.currentSignature() != QStringLiteral("a(so)")) return out;
  arg.beginArray();
  while (!arg.atEnd()) {
    QString name;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> name >> path;
    arg.endStructure();
    out.emplace_back(name, path.path());
  }
  arg.endArray();
  return out;
}

QDBusMessage callOn(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                    const QString& method, const QVariantList& args = {}) {
  auto call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(args);
  return bus.call(call, QDBus::Block, kWalkCallMs);
}

std::string nameOf(const QDBusConnection& bus, const QString& service, const QString& path) {
  const QDBusMessage reply = callOn(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {kAccessible, QStringLiteral("Name")});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusVariant>().variant().toString().toStdString();
}

bool activeState(const QDBusConnection& bus, const QString& service, const QString& path) {
  const QDBusMessage reply = callOn(bus, service, path, kAccessible, QStringLiteral("GetState"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  const QVariant value = reply.arguments().first();
  QList<uint> words;
  if (value.canConvert<QDBusArgument>())
    words = qdbus_cast<QList<uint>>(value.value<QDBusArgument>());
  else
    words = value.value<QList<uint>>();
  // ATSPI_STATE_ACTIVE is state 1: the second bit of the first word.
  return !words.isEmpty() && (words.first() & (1u << ATSPI_STATE_ACTIVE)) != 0;
}

std::vector<ActiveFrame> walkActiveFrames(const QString& busAddress, std::int32_t ownPid) {
  std::vector<ActiveFrame> out;
  const QString connectionName = QStringLiteral("parly-atspi-walk");
  QDBusConnection bus = QDBusConnection(connectionName);
  if (!bus.isConnected()) bus = QDBusConnection::connectToBus(busAddress, connectionName);
  if (!bus.isConnected()) return out;
  const auto apps = objectRefs(
      callOn(bus, QStringLiteral("org.a11y.atspi.Registry"), kRootPath, kAccessible, QStringLiteral("GetChildren")));
  int seen = 0;
  for (const auto& [service, path] : apps) {
    if (++seen > kMaxApplications) break;
    const QDBusMessage pidReply =
        callOn(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {service});
    if (pidReply.type() != QDBusMessage::ReplyMessage || pidReply.arguments().isEmpty()) continue;
    const auto pid = static_cast<std::int32_t>(pidReply.arguments().first().toUInt());
    // Our own application cannot answer while its main thread waits for this walk.
    if (pid == ownPid) continue;
    const auto frames = objectRefs(callOn(bus, service, path, kAccessible, QStringLiteral("GetChildren")));
    std::string application;
    bool named = false;
    for (int f = 0; f < static_cast<int>(frames.size()) && f < kMaxFrames; ++f) {
      const auto& [frameService, framePath] = frames[static_cast<std::size_t>(f)];
      if (!activeState(bus, frameService, framePath)) continue;
      if (!named) {
        application = nameOf(bus, service, path);
        named = true;
      }
      out.push_back(ActiveFrame{pid, f, application, nameOf(bus, frameService, framePath)});
    }
  }
  return out;
}

// The accessibility bus's address, as the session bus's org.a11y.Bus tells it.
QString accessibilityBusAddress() {
  const QString name = QStringLiteral("parly-atspi-address");
  const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  QString out;
  {
    QDBusConnection bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                            : QDBusConnection::connectToBus(QString::fromUtf8(address), name);
    if (bus.isConnected()) {
      const auto call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
      const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        out = reply.arguments().first().toString();
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return out;
}

// The one walk that runs at a time: its thread is joined before the next walk starts (it has
// ended by then), and at the process's end (each of the walk's calls has its own time-out).
struct FrameWalk {
  std::mutex mutex;
  std::thread thread;
  std::shared_future<std::vector<ActiveFrame>> result;

  ~FrameWalk() {
    if (thread.joinable()) thread.join();
  }
};

// The active frames, or nothing when the walk did not end within `bound` (it then finishes on its
// own, and the next call waits for no second walk while it runs).
std::optional<std::vector<ActiveFrame>> activeFramesWithin(std::chrono::milliseconds bound) {
  static const QString address = accessibilityBusAddress();
  if (address.isEmpty()) return std::nullopt;
  static FrameWalk walk;
  std::shared_future<std::vector<ActiveFrame>> result;
  {
    std::lock_guard lock(walk.mutex);
    if (!walk.thread.joinable() || walk.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      if (walk.thread.joinable()) walk.thread.join();
      std::promise<std::vector<ActiveFrame>> promise;
      walk.result = promise.get_future().share();
      walk.thread = std::thread(
          [promise = std::move(promise), busAddress = address, pid = static_cast<std::int32_t>(::getpid())]() mutable {
            promise.set_value(walkActiveFrames(busAddress, pid));
          });
    }
    result = walk.result;
  }
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

WaylandWindows::WaylandWindows() : toplevels_(std::make_unique<wayland::ToplevelList>()) {
  if (!toplevels_->available()) {
    kwin_ = std::make_unique<KWinWindows>();
    if (!kwin_->available()) kwin_.reset();
  }
}

WaylandWindows::~WaylandWindows() = default;

bool WaylandWindows::available() const {
  return toplevels_->available();
}

std::optional<ActiveWindow> WaylandWindows::activeWindow() {
  // KWin names every window, on the accessibility bus or not.
  if (kwin_) return kwin_->activeWindow();
  if (!available()) return atspiActiveWindow();
  const auto toplevel = toplevels_->active();
  if (!toplevel) return std::nullopt;
  ActiveWindow active;
  active.id = toplevel->id;
  active.wmClass = toplevel->app_id;
  active.pid = atspiActiveFrameProcess(toplevel->title);
  return active;
}

std::optional<DesktopPoint> WaylandWindows::activeWindowOrigin() {
  if (kwin_) return std::nullopt;
  return swayFocusedWindowOriginNow();
}

std::optional<ActiveWindow> atspiActiveWindow() {
  if (!accessibilityBusUsable()) return std::nullopt;
  const auto frames = activeFramesWithin(kWalkBound);
  if (!frames || frames->size() != 1) return std::nullopt;
  const ActiveFrame& frame = frames->front();
  ActiveWindow active;
  // The process and the frame's place in its application: the same while the frame lives.
  active.id = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(frame.pid)) << 16) |
              (static_cast<std::uint64_t>(frame.index) & 0xFFFF);
  active.pid = frame.pid;
  active.wmClass = frame.application;
  return active;
}

std::optional<std::int32_t> atspiActiveFrameProcess(const std::string& title) {
  if (!accessibilityBusUsable()) return std::nullopt;
  const auto frames = activeFramesWithin(kWalkBound);
  if (!frames) return std::nullopt;
  for (const auto& frame : *frames) {
    if (frame.title == title) return frame.pid;
  }
  return std::nullopt;
}

}  // namespace parly::platform
