#include "parly_platform/hotkeys/linux/portal_global_shortcuts.h"

#include "parly_platform/linux/portal_request.h"

#include <X11/Xlib.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "parly_platform/hotkeys/key_codes.h"

#include <algorithm>

namespace {
// One entry of BindShortcuts' list: the shortcut's id and its properties.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {
QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s) {
  arg.beginStructure();
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObject = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

QVariantMap asMap(const QVariant& v) {
  if (v.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
  return v.toMap();
}

QString shortcutId(parly::platform::HotkeyHandle handle) {
  return QStringLiteral("parly-") + QString::number(handle);
}
}  // namespace

namespace parly::platform {

std::optional<std::string> portalTrigger(std::int64_t carbonKeyCode, std::uint32_t carbonModifiers) {
  if (carbonModifiers & kCarbonFunctionBit) return std::nullopt;
  const auto keysym = keysymForCarbonKeyCode(carbonKeyCode);
  if (!keysym) return std::nullopt;
  const char* name = XKeysymToString(*keysym);
  if (!name) return std::nullopt;
  std::string out;
  if (carbonModifiers & kCarbonShiftBit) out += "SHIFT+";
  if (carbonModifiers & kCarbonControlBit) out += "CTRL+";
  if (carbonModifiers & kCarbonOptionBit) out += "ALT+";
  if (carbonModifiers & kCarbonCommandBit) out += "LOGO+";
  return out + name;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  qDBusRegisterMetaType<PortalShortcut>();
  qDBusRegisterMetaType<QList<PortalShortcut>>();
  if (!bus_.isConnected()) return;
  bus_.connect(QString(), kObject, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
  bus_.connect(QString(), kObject, kInterface, QStringLiteral("Deactivated"), this, SLOT(onDeactivated(QDBusMessage)));
  QString token;
  const QString path = nextRequestPath(&token);
  requests_[path] = {Pending::session, 0};
  auto call = QDBusMessage::createMethodCall(kService, kObject, kInterface, QStringLiteral("CreateSession"));
  call << QVariantMap{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("session_handle_token"), QStringLiteral("parly_session")}};
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      requests_.erase(path);
      refused_ = true;
      settle(false, "CreateSession failed: " + w->error().message().toStdString());
    }
  });
}

void PortalGlobalShortcuts::settle(bool bound, const std::string& what) {
  bound_ = bound;
  if (onOutcome) onOutcome(bound, what);
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  for (const auto& [path, _] : requests_)
    bus_.disconnect(QString(), path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
  if (!session_.isEmpty()) {
    bus_.call(QDBusMessage::createMethodCall(kService, session_, QStringLiteral("org.freedesktop.portal.Session"),
                                             QStringLiteral("Close")),
              QDBus::NoBlock);
  }
}

QString PortalGlobalShortcuts::nextRequestPath(QString* token) {
  *token = QStringLiteral("parly") + QString::number(++tokens_);
  const QString path = portalRequestPath(bus_, *token);
  bus_.connect(QString(), path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
  return path;
}

std::expected<HotkeyHandle, HotkeyRegistrationError> PortalGlobalShortcuts::registerHotkey(
    std::int64_t carbonKeyCode, std::uint32_t carbonModifiers, std::function<void()> onRelease) {
  if (!bus_.isConnected()) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kNoDisplay});
  const auto trigger = portalTrigger(carbonKeyCode, carbonModifiers);
  if (!trigger) {
    return std::unexpected(HotkeyRegistrationError{(carbonModifiers & kCarbonFunctionBit)
                                                       ? HotkeyRegistrationError::kUnmappedModifier
                                                       : HotkeyRegistrationError::kUnmappedKey});
  }
  const HotkeyHandle handle = next_++;
  registrations_[handle] = Registration{*trigger, std::move(onRelease)};
  bind();
  return handle;
}

void PortalGlobalShortcuts::unregisterHotkey(HotkeyHandle handle) {
  if (registrations_.erase(handle)) bind();
}

void PortalGlobalShortcuts::bind() {
  bindWanted_ = true;
  // One call at a time; the last change is bound once the running call is answered.
  if (session_.isEmpty() || bindRunning_) return;
  bindWanted_ = false;
  QList<PortalShortcut> list;
  for (const auto& [handle, r] : registrations_) {
    list.push_back(
        PortalShortcut{shortcutId(handle),
                       {{QStringLiteral("description"), QStringLiteral("Parly shortcut ") + shortcutId(handle)},
                        {QStringLiteral("preferred_trigger"), QString::fromStdString(r.trigger)}}});
  }
  QString token;
  const QString path = nextRequestPath(&token);
  requests_[path] = {Pending::bind, static_cast<int>(list.size())};
  bindRunning_ = true;
  auto call = QDBusMessage::createMethodCall(kService, kObject, kInterface, QStringLiteral("BindShortcuts"));
  call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(list) << QString()
       << QVariantMap{{QStringLiteral("handle_token"), token}};
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!w->isError()) return;
    requests_.erase(path);
    refused_ = true;
    bindRunning_ = false;
    settle(false, "BindShortcuts failed: " + w->error().message().toStdString());
  });
}

void PortalGlobalShortcuts::onResponse(const QDBusMessage& message) {
  const auto found = requests_.find(message.path());
  if (found == requests_.end()) return;
  const auto [pending, asked] = found->second;
  requests_.erase(found);
  bus_.disconnect(QString(), message.path(), kRequest, QStringLiteral("Response"), this,
                  SLOT(onResponse(QDBusMessage)));
  const auto args = message.arguments();
  const uint code = args.size() > 0 ? args[0].toUInt() : 2;
  const QVariantMap results = args.size() > 1 ? asMap(args[1]) : QVariantMap{};
  if (code != 0) refused_ = true;
  if (pending == Pending::session) {
    if (code == 0) session_ = results.value(QStringLiteral("session_handle")).toString();
    if (session_.isEmpty()) {
      settle(false, "CreateSession answered " + std::to_string(code));
      return;
    }
    if (bindWanted_) {
      bind();
    } else {
      settle(false, "no shortcut it can bind (a double tap of a modifier is none)");
    }
    return;
  }
  bindRunning_ = false;
  if (code == 0) boundCount_ = asked;
  if (bindWanted_) {
    bind();
    return;
  }
  // Bound only when the answer names each shortcut asked for.
  QList<PortalShortcut> answered;
  const QVariant list = results.value(QStringLiteral("shortcuts"));
  if (list.canConvert<QDBusArgument>()) answered = qdbus_cast<QList<PortalShortcut>>(list.value<QDBusArgument>());
  int named = 0;
  for (const auto& [handle, _] : registrations_) {
    const QString id = shortcutId(handle);
    if (std::any_of(answered.begin(), answered.end(), [&](const PortalShortcut& s) { return s.id == id; })) ++named;
  }
  if (code != 0) {
    settle(false, "BindShortcuts answered " + std::to_string(code));
  } else if (registrations_.empty()) {
    settle(false, "no shortcut it can bind (a double tap of a modifier is none)");
  } else if (named < static_cast<int>(registrations_.size())) {
    settle(false, "BindShortcuts answered with " + std::to_string(named) + " of " +
                      std::to_string(registrations_.size()) + " shortcuts");
  } else {
    settle(true, "bound " + std::to_string(named) + " shortcuts");
  }
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage&) {
  // The press: the hot-key interface reports the release only.
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message) {
  const auto args = message.arguments();
  if (args.size() < 2 || args[0].value<QDBusObjectPath>().path() != session_) return;
  ++releasesSeen_;
  if (suspended_) return;
  const QString id = args[1].toString();
  for (const auto& [handle, r] : registrations_) {
    if (shortcutId(handle) == id) {
      // A copy: the handler may unregister its own shortcut.
      auto handler = r.onRelease;
      if (handler) handler();
      return;
    }
  }
}

}  // namespace parly::platform
