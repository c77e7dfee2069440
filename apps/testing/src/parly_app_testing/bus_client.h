// The test's own connection to its private session bus, as the program's code would hold one:
// named, and left again by that name when it goes (Qt keeps a named connection until then; the
// bus closes it once the last copy is gone).
#pragma once

#include <QDBusConnection>
#include <QString>

#include <string>

namespace parly_app_testing {

class BusClient : public QDBusConnection {
 public:
  explicit BusClient(const std::string& address, const QString& name = QStringLiteral("parly-test-client"))
      : QDBusConnection(QDBusConnection::connectToBus(QString::fromStdString(address), name)), name_(name) {}
  ~BusClient() { QDBusConnection::disconnectFromBus(name_); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

 private:
  QString name_;
};

}  // namespace parly_app_testing
