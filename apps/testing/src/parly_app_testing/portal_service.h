// A small desktop portal for tests, on a private session bus: `org.freedesktop.portal.Desktop`
// with the GlobalShortcuts interface's CreateSession and BindShortcuts, and the RemoteDesktop
// interface's CreateSession, SelectDevices, Start and NotifyKeyboardKeysym, answered the portal's
// way (the call returns a request object, whose Response signal then carries the result); the
// Activated and Deactivated signals sent when the test presses and releases a bound shortcut; each
// interface's "version" property. RemoteDesktop's Start answers with the keyboard and a new
// restore token each time, and the keysyms sent to a started session are recorded in order; the
// test can end that session as a desktop does when the user revokes it.
// The portal answers on a thread of its own, as a portal in its own process would, so a caller
// may wait for an answer without running the test's event loop.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QThread>
#include <QVariantMap>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One shortcut of BindShortcuts' answer: its id and properties.
struct PortalFixtureShortcut {
  QString id;
  QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalFixtureShortcut)
inline QDBusArgument& operator<<(QDBusArgument& arg, const PortalFixtureShortcut& s) {
  arg.beginStructure();
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}
inline const QDBusArgument& operator>>(const QDBusArgument& arg, PortalFixtureShortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

namespace parly_app_testing {

class PortalService final : public QDBusVirtualObject {
 public:
  // Owns the portal's name on the bus at `address` (a connection of its own).
  explicit PortalService(const std::string& address)
      : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("parly-test-portal"))) {
    qDBusRegisterMetaType<PortalFixtureShortcut>();
    qDBusRegisterMetaType<QList<PortalFixtureShortcut>>();
    thread_.start();
    moveToThread(&thread_);
    registered_ = bus_.isConnected() && bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                  bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this);
  }
  ~PortalService() override {
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("parly-test-portal"));
  }

  bool registered() const { return registered_; }
  // Answers every request with this code (0 success, 1 the user cancelled, 2 failed).
  void setResponseCode(uint code) {
    std::lock_guard lock(mutex_);
    code_ = code;
  }
  // Answers BindShortcuts with success and no shortcut bound, as KDE Plasma 5.27 does.
  void setBindAnswersNone(bool none) {
    std::lock_guard lock(mutex_);
    bindAnswersNone_ = none;
  }
  // Answers RemoteDesktop's Start with this code, the other requests as set above.
  void setStartResponseCode(uint code) {
    std::lock_guard lock(mutex_);
    startCode_ = code;
  }
  // Leaves the interface out of the portal (its methods and its "version" property).
  void withdraw(const std::string& interface) {
    std::lock_guard lock(mutex_);
    withdrawn_.insert(interface);
  }
  QString session() const {
    std::lock_guard lock(mutex_);
    return session_;
  }
  int sessionsCreated() const {
    std::lock_guard lock(mutex_);
    return sessionsCreated_;
  }
  int bindCalls() const {
    std::lock_guard lock(mutex_);
    return bindCalls_;
  }
  // The last BindShortcuts list: shortcut id -> preferred trigger.
  std::map<std::string, std::string> bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  // RemoteDesktop. One SelectDevices call's options.
  struct DeviceSelection {
    uint types = 0;
    uint persistMode = 0;
    std::string restoreToken;  // empty when the call carried none
  };
  std::vector<DeviceSelection> selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // The restore tokens handed out so far, the latest last.
  std::vector<std::string> restoreTokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  // Every keysym event sent to a started session: keysym, pressed.
  std::vector<std::pair<std::uint32_t, bool>> keysyms() const {
    std::lock_guard lock(mutex_);
    return keysyms_;
  }

  // The desktop ends the RemoteDesktop session (the user revoked it): its Closed signal.
  void closeRemoteSession() {
    QString session;
    {
      std::lock_guard lock(mutex_);
      session = remoteSession_;
      remoteSession_.clear();
      started_.clear();
    }
    bus_.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                         QStringLiteral("Closed")));
  }

  void press(const std::string& id) { send(QStringLiteral("Activated"), id); }
  void release(const std::string& id) { send(QStringLiteral("Deactivated"), id); }

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.portal.GlobalShortcuts\">"
        "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/>"
        "</method><method name=\"BindShortcuts\"><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"a(sa{sv})\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
        "<signal name=\"Activated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg type=\"a{sv}\"/></signal>"
        "<signal name=\"Deactivated\"><arg type=\"o\"/><arg type=\"s\"/><arg type=\"t\"/><arg type=\"a{sv}\"/>"
        "</signal></interface>"
        "<interface name=\"org.freedesktop.portal.RemoteDesktop\">"
        "<method name=\"CreateSession\"><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/>"
        "</method><method name=\"SelectDevices\"><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
        "<method name=\"Start\"><arg type=\"o\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"o\" direction=\"out\"/></method>"
        "<method name=\"NotifyKeyboardKeysym\"><arg type=\"o\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
        "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method></interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard lock(mutex_);
    const auto args = message.arguments();
    if (message.interface() == QStringLiteral("org.freedesktop.DBus.Properties") &&
        message.member() == QStringLiteral("Get") && args.size() == 2) {
      const std::string interface = args[0].toString().toStdString();
      if (offers(interface) && args[1].toString() == QStringLiteral("version")) {
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(2))))));
      } else {
        connection.send(message.createErrorReply(QDBusError::UnknownProperty, args[1].toString()));
      }
      return true;
    }
    if (!offers(message.interface().toStdString())) {
      connection.send(message.createErrorReply(QDBusError::UnknownInterface, message.interface()));
      return true;
    }
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    const bool remote = message.interface() == QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    if (message.member() == QStringLiteral("CreateSession") && args.size() == 1) {
      const QVariantMap options = map(args[0]);
      const QString request = requestPath(sender, options);
      const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/") + sender + '/' +
                              options.value(QStringLiteral("session_handle_token")).toString();
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      if (code_ == 0) {
        (remote ? remoteSession_ : session_) = session;
        if (!remote) ++sessionsCreated_;
      }
      respond(connection, request, code_,
              code_ == 0 ? QVariantMap{{QStringLiteral("session_handle"), session}} : QVariantMap{});
      return true;
    }
    if (remote) return handleRemoteDesktop(message, connection, sender);
    if (message.member() == QStringLiteral("BindShortcuts") && args.size() == 4) {
      const QString request = requestPath(sender, map(args[3]));
      ++bindCalls_;
      QList<PortalFixtureShortcut> answered;
      if (code_ == 0 && args[0].value<QDBusObjectPath>().path() == session_) {
        bound_.clear();
        const QDBusArgument list = args[1].value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
          QString id;
          QVariantMap properties;
          list.beginStructure();
          list >> id >> properties;
          list.endStructure();
          bound_[id.toStdString()] = properties.value(QStringLiteral("preferred_trigger")).toString().toStdString();
          if (!bindAnswersNone_) {
            answered.push_back(PortalFixtureShortcut{
                id,
                {{QStringLiteral("description"), properties.value(QStringLiteral("description"))},
                 {QStringLiteral("trigger_description"), properties.value(QStringLiteral("preferred_trigger"))}}});
          }
        }
        list.endArray();
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      respond(connection, request, code_,
              code_ == 0 ? QVariantMap{{QStringLiteral("shortcuts"), QVariant::fromValue(answered)}} : QVariantMap{});
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
    return true;
  }

 private:
  bool handleRemoteDesktop(const QDBusMessage& message, const QDBusConnection& connection, const QString& sender) {
    const auto args = message.arguments();
    const QString member = message.member();
    const bool ours =
        !args.isEmpty() && !remoteSession_.isEmpty() && args[0].value<QDBusObjectPath>().path() == remoteSession_;
    if (member == QStringLiteral("SelectDevices") && args.size() == 2) {
      const QVariantMap options = map(args[1]);
      const QString request = requestPath(sender, options);
      selections_.push_back({options.value(QStringLiteral("types")).toUInt(),
                             options.value(QStringLiteral("persist_mode")).toUInt(),
                             options.value(QStringLiteral("restore_token")).toString().toStdString()});
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      respond(connection, request, ours ? code_ : 2, {});
      return true;
    }
    if (member == QStringLiteral("Start") && args.size() == 3) {
      const QString request = requestPath(sender, map(args[2]));
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      const uint code = ours ? startCode_ : 2;
      QVariantMap results;
      if (code == 0) {
        ++starts_;
        started_ = remoteSession_;
        tokens_.push_back("restore-token-" + std::to_string(starts_));
        results = {{QStringLiteral("devices"), QVariant::fromValue(uint(1))},
                   {QStringLiteral("restore_token"), QString::fromStdString(tokens_.back())}};
      }
      respond(connection, request, code, results);
      return true;
    }
    if (member == QStringLiteral("NotifyKeyboardKeysym") && args.size() == 4) {
      if (!ours || started_ != remoteSession_) {
        connection.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("session not started")));
        return true;
      }
      keysyms_.emplace_back(static_cast<std::uint32_t>(args[2].toInt()), args[3].toUInt() == 1);
      connection.send(message.createReply());
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    return true;
  }

  bool offers(const std::string& interface) const {
    return (interface == "org.freedesktop.portal.GlobalShortcuts" ||
            interface == "org.freedesktop.portal.RemoteDesktop") &&
           !withdrawn_.count(interface);
  }
  static QVariantMap map(const QVariant& v) {
    if (v.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
  }
  static QString requestPath(const QString& sender, const QVariantMap& options) {
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + '/' +
           options.value(QStringLiteral("handle_token")).toString();
  }
  static void respond(const QDBusConnection& connection, const QString& request, uint code,
                      const QVariantMap& results) {
    auto signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                             QStringLiteral("Response"));
    signal << code << results;
    connection.send(signal);
  }
  void send(const QString& name, const std::string& id) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), name);
    signal << QVariant::fromValue(QDBusObjectPath(session())) << QString::fromStdString(id)
           << static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch()) << QVariantMap{};
    bus_.send(signal);
  }

  QDBusConnection bus_;
  QThread thread_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  uint code_ = 0;
  uint startCode_ = 0;
  bool bindAnswersNone_ = false;
  std::set<std::string> withdrawn_;
  QString session_;
  int sessionsCreated_ = 0;
  int bindCalls_ = 0;
  std::map<std::string, std::string> bound_;
  QString remoteSession_;
  QString started_;
  std::vector<DeviceSelection> selections_;
  int starts_ = 0;
  std::vector<std::string> tokens_;
  std::vector<std::pair<std::uint32_t, bool>> keysyms_;
};

}  // namespace parly_app_testing
