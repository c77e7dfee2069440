// A small desktop portal for tests, on a private session bus: `org.freedesktop.portal.Desktop`
// with the GlobalShortcuts interface's CreateSession and BindShortcuts, answered the portal's way
// (the call returns a request object, whose Response signal then carries the result), and the
// Activated and Deactivated signals sent when the test presses and releases a bound shortcut.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QVariantMap>
#include <map>
#include <string>

namespace parly_app_testing {

class PortalService final : public QDBusVirtualObject {
 public:
  // Owns the portal's name on the bus at `address` (a connection of its own).
  explicit PortalService(const std::string& address)
      : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("parly-test-portal"))) {
    registered_ = bus_.isConnected() && bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                  bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this);
  }
  ~PortalService() override {
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus(QStringLiteral("parly-test-portal"));
  }

  bool registered() const { return registered_; }
  // Answers every request with this code (0 success, 1 the user cancelled, 2 failed).
  void setResponseCode(uint code) { code_ = code; }
  QString session() const { return session_; }
  int sessionsCreated() const { return sessionsCreated_; }
  int bindCalls() const { return bindCalls_; }
  // The last BindShortcuts list: shortcut id -> preferred trigger.
  const std::map<std::string, std::string>& bound() const { return bound_; }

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
        "</signal></interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QStringLiteral("org.freedesktop.portal.GlobalShortcuts")) return false;
    const auto args = message.arguments();
    QString sender = message.service().mid(1);
    sender.replace('.', '_');
    if (message.member() == QStringLiteral("CreateSession") && args.size() == 1) {
      const QVariantMap options = map(args[0]);
      const QString request = requestPath(sender, options);
      const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/") + sender + '/' +
                              options.value(QStringLiteral("session_handle_token")).toString();
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      if (code_ == 0) {
        session_ = session;
        ++sessionsCreated_;
      }
      respond(connection, request,
              code_ == 0 ? QVariantMap{{QStringLiteral("session_handle"), session}} : QVariantMap{});
      return true;
    }
    if (message.member() == QStringLiteral("BindShortcuts") && args.size() == 4) {
      const QString request = requestPath(sender, map(args[3]));
      ++bindCalls_;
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
        }
        list.endArray();
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
      respond(connection, request, {});
      return true;
    }
    connection.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
    return true;
  }

 private:
  static QVariantMap map(const QVariant& v) {
    if (v.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
    return v.toMap();
  }
  static QString requestPath(const QString& sender, const QVariantMap& options) {
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + '/' +
           options.value(QStringLiteral("handle_token")).toString();
  }
  void respond(const QDBusConnection& connection, const QString& request, const QVariantMap& results) {
    auto signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                             QStringLiteral("Response"));
    signal << code_ << results;
    connection.send(signal);
  }
  void send(const QString& name, const std::string& id) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), name);
    signal << QVariant::fromValue(QDBusObjectPath(session_)) << QString::fromStdString(id)
           << static_cast<qulonglong>(QDateTime::currentMSecsSinceEpoch()) << QVariantMap{};
    bus_.send(signal);
  }

  QDBusConnection bus_;
  bool registered_ = false;
  uint code_ = 0;
  QString session_;
  int sessionsCreated_ = 0;
  int bindCalls_ = 0;
  std::map<std::string, std::string> bound_;
};

}  // namespace parly_app_testing
