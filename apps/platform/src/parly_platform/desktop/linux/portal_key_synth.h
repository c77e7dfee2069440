// Synthetic keys through the desktop portal's RemoteDesktop interface on the session bus (KDE
// Plasma, GNOME): one portal session with the keyboard only, made at start. The desktop asks the
// user once (the answer to Start); the restore token it hands back lets the next start skip the
// question, and is kept by the token store, never logged. Keys go as keysyms
// (NotifyKeyboardKeysym), so every character types whatever the user's layout: the desktop finds
// or makes a key for it. Until the desktop has allowed the keyboard, and for good when it refuses,
// the keys go through the other key synthesiser (the Wayland virtual keyboard) where that one is
// available. Calls and answers follow the portal's Request pattern, as for global shortcuts.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parly_platform/desktop/key_synth.h"
#include "parly_platform/desktop/linux/portal_restore_token.h"
#include "parly_platform/desktop/linux/wayland_key_synth.h"

namespace parly::platform {

// The keysym the portal is sent for a code point: Return for a line break, Tab, the code point
// itself in Latin-1, else 0x01000000 + the code point; 0 (nothing typed) for other control
// characters, surrogates and values beyond Unicode.
std::uint32_t portalKeysymForCodePoint(char32_t codePoint);

// One keysym event: the keysym and whether it goes down.
using PortalKeyEvent = std::pair<std::uint32_t, bool>;
// The press and release of each typed character, in order.
std::vector<PortalKeyEvent> portalTypingEvents(const std::u32string& codePoints);
// Control (and Shift, for a terminal) held around v: the paste.
std::vector<PortalKeyEvent> portalPasteEvents(bool terminal);

class PortalKeySynth final : public QObject, public IKeySynth {
  Q_OBJECT

 public:
  // One line for the application log; never given the token.
  using Note = std::function<void(const std::string&)>;
  enum class Phase { asking, allowed, refused };

  // Asks the portal on `bus` for a session at once. `fallback` types while the desktop has not
  // allowed the keyboard, and after it refused; it may be null.
  PortalKeySynth(QDBusConnection bus, std::unique_ptr<WaylandKeySynth> fallback,
                 std::unique_ptr<IRestoreTokenStore> tokens, Note note, QObject* parent = nullptr);
  ~PortalKeySynth() override;

  // The desktop allowed the keyboard, or the fallback can type.
  bool available() const override;
  std::expected<void, DesktopFailure> typeText(const std::u32string& codePoints) override;
  std::expected<void, DesktopFailure> backspace(int count) override;
  // The observer hears each keysym sent in place of a keycode (the desktop chooses the keys).
  void setKeyEventObserver(KeyEventObserver observer) override;
  // Control+Shift+V, the terminals' paste, or Control+V elsewhere.
  std::expected<void, DesktopFailure> paste(bool terminal);

  Phase phase() const { return phase_; }

 private slots:
  void onResponse(const QDBusMessage& message);
  void onSessionClosed(const QDBusMessage& message);

 private:
  enum class Pending { session, devices, start };

  QString nextRequestPath(QString* token);
  void request(Pending pending, const QString& method, const QList<QVariant>& arguments, const QString& path);
  void refuse(const std::string& why);
  std::expected<void, DesktopFailure> send(const std::vector<PortalKeyEvent>& events);
  WaylandKeySynth* typingFallback() const;

  QDBusConnection bus_;
  std::unique_ptr<WaylandKeySynth> fallback_;
  std::unique_ptr<IRestoreTokenStore> tokens_;
  Note note_;
  KeyEventObserver observer_;
  Phase phase_ = Phase::asking;
  QString session_;
  int tokenCount_ = 0;
  std::map<QString, Pending> requests_;
};

}  // namespace parly::platform
