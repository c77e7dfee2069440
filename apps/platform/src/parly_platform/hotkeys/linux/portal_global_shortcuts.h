// Global shortcuts through the desktop portal's GlobalShortcuts interface on the session bus
// (KDE Plasma 5.27+, GNOME 48+): one portal session, made at start, binds every registered
// combination as a shortcut whose preferred trigger is that combination; the desktop asks the user
// to confirm them and may bind other keys. The portal's Deactivated signal of a shortcut is the
// release the hot-key interface reports. Calls and answers follow the portal's Request pattern: each
// call returns a request object whose Response signal carries the result. Double taps of a modifier
// are no trigger the portal knows: only chords are bound.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "parly_platform/hotkeys/global_hotkeys.h"

namespace parly::platform {

// The portal's trigger text of a combination ("CTRL+ALT+space", modifiers SHIFT, CTRL, ALT, LOGO,
// then the key's keysym name); nothing for a key outside the table or a combination with fn.
std::optional<std::string> portalTrigger(std::int64_t carbonKeyCode, std::uint32_t carbonModifiers);

class PortalGlobalShortcuts final : public QObject, public IGlobalHotkeys {
  Q_OBJECT

 public:
  // Asks the portal on `bus` for a session at once; registrations made before it answers are bound
  // when it does.
  explicit PortalGlobalShortcuts(QDBusConnection bus, QObject* parent = nullptr);
  ~PortalGlobalShortcuts() override;

  // The portal gave a session.
  bool available() const override { return !session_.isEmpty(); }
  std::expected<HotkeyHandle, HotkeyRegistrationError> registerHotkey(std::int64_t carbonKeyCode,
                                                                      std::uint32_t carbonModifiers,
                                                                      std::function<void()> onRelease) override;
  void unregisterHotkey(HotkeyHandle handle) override;
  // The bindings are the desktop's: while suspended they stay, and nothing triggers.
  void setSuspended(bool suspended) override { suspended_ = suspended; }
  bool suspended() const override { return suspended_; }

  // The portal refused the session or a binding (the answer's code was not 0).
  bool refused() const { return refused_; }
  // The portal's last BindShortcuts answer named every shortcut asked for (KDE Plasma 5.27 may
  // answer with none; GNOME 43 refuses the session): only then do its shortcuts fire.
  bool bound() const { return bound_; }
  // What the portal answered, for the log: "bound 2 shortcuts", "CreateSession answered 2", ...
  // Called on every answer that settles whether the portal binds.
  std::function<void(bool bound, const std::string& what)> onOutcome;
  // The shortcuts the last answered BindShortcuts call asked for.
  int boundCount() const { return boundCount_; }
  // The releases of this session's shortcuts taken so far, fired or not.
  int releasesSeen() const { return releasesSeen_; }

 private slots:
  void onResponse(const QDBusMessage& message);
  void onActivated(const QDBusMessage& message);
  void onDeactivated(const QDBusMessage& message);

 private:
  struct Registration {
    std::string trigger;
    std::function<void()> onRelease;
  };
  enum class Pending { none, session, bind };

  QString nextRequestPath(QString* token);
  void bind();
  void settle(bool bound, const std::string& what);

  QDBusConnection bus_;
  QString session_;
  std::map<HotkeyHandle, Registration> registrations_;
  HotkeyHandle next_ = 1;
  int tokens_ = 0;
  std::map<QString, std::pair<Pending, int>> requests_;  // request path -> what it answers, shortcuts asked
  bool bindWanted_ = false;
  bool bindRunning_ = false;
  bool suspended_ = false;
  bool refused_ = false;
  bool bound_ = false;
  int boundCount_ = 0;
  int releasesSeen_ = 0;
};

}  // namespace parly::platform
