#pragma once

#include <QDBusConnection>
#include <QString>

namespace parly::platform {

// The request object on which the desktop portal answers a call made with `token`: the portal
// names it after the caller's unique name and the token, so the answer can be listened for before
// the call is made.
inline QString portalRequestPath(const QDBusConnection& bus, const QString& token) {
  QString sender = bus.baseService().mid(1);
  sender.replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + '/' + token;
}

}  // namespace parly::platform
