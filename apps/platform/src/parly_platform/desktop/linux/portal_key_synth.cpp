/*
 * Types keys by sending keysyms to the desktop portal, with a Wayland virtual keyboard as the
 * substitute. The constructor starts a chain of asynchronous requests, CreateSession,
 * SelectDevices and Start, in which onResponse handles each answer and issues the next request.
 * The chain ends in the allowed phase or, through refuse(), in the refused one, which nothing here
 * leaves again. typeText, backspace and paste look at the phase on each call: they send blocking
 * key calls once allowed, and otherwise use the fallback if it is available.
 */
#include "parly_platform/desktop/linux/portal_key_synth.h"

#include "parly_platform/linux/portal_request.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

namespace parly::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObject = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

constexpr std::uint32_t kKeyboardDevice = 1;       // SelectDevices' "types" bit of the keyboard
constexpr std::uint32_t kPersistUntilRevoked = 2;  // "persist_mode": kept until the user revokes it
// Added to a code point to form its keysym where no Latin-1 keysym applies.
constexpr std::uint32_t kUnicodeKeysymBase = 0x01000000;
constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kBackSpace = 0xff08;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kLowerV = 0x76;
// A key the portal has not answered by then is taken as failed.
constexpr int kKeyCallTimeoutMs = 5000;

// A map nested in a D-Bus message usually arrives still encoded as a QDBusArgument and has to be
// demarshalled; an already decoded one is taken as it is.
QVariantMap asMap(const QVariant& v) {
  if (v.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(v.value<QDBusArgument>());
  return v.toMap();
}

// The session handle comes as text or as an object path, depending on the portal's version.
QString asPath(const QVariant& v) {
  if (v.userType() == qMetaTypeId<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
  return v.toString();
}

// Wording for a nonzero response code; zero is success and is handled before this is called.
std::string responseText(uint code) {
  switch (code) {
    case 1:
      return "response 1, the user declined";
    case 2:
      return "response 2, the desktop ended the interaction";
    default:
      return "response " + std::to_string(code);
  }
}

}  // namespace

std::uint32_t portalKeysymForCodePoint(char32_t codePoint) {
  const auto cp = static_cast<std::uint32_t>(codePoint);
  if (cp == U'\n' || cp == U'\r') return kReturn;
  if (cp == U'\t') return kTab;
  // In the printable Latin-1 ranges keysym and code point are equal: U+00E9 gives 0xe9.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  // Catches what the line breaks, Tab and Latin-1 tests left over below 0x100, such as U+0007 or
  // U+0085. Without it they would fall through to the Unicode base.
  if (cp < 0x100) return 0;
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  // For example U+20AC gives 0x010020ac.
  return kUnicodeKeysymBase + cp;
}

// An untypable character is skipped without failing the rest. The text "a", U+0007, "b" yields
// four events: 0x61 down and up, then 0x62 down and up.
std::vector<PortalKeyEvent> portalTypingEvents(const std::u32string& codePoints) {
  std::vector<PortalKeyEvent> out;
  for (const char32_t cp : codePoints) {
    const std::uint32_t keysym = portalKeysymForCodePoint(cp);
    if (keysym == 0) continue;
    out.emplace_back(keysym, true);
    out.emplace_back(keysym, false);
  }
  return out;
}

// Modifiers go down before v and come up after it in reverse order, so v is pressed and released
// while they are held.
std::vector<PortalKeyEvent> portalPasteEvents(bool terminal) {
  if (terminal) {
    return {{kControlL, true}, {kShiftL, true},  {kLowerV, true},
            {kLowerV, false},  {kShiftL, false}, {kControlL, false}};
  }
  return {{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}};
}

PortalKeySynth::PortalKeySynth(QDBusConnection bus, std::unique_ptr<WaylandKeySynth> fallback,
                               std::unique_ptr<IRestoreTokenStore> tokens, Note note, QObject* parent)
    : QObject(parent), bus_(bus), fallback_(std::move(fallback)), tokens_(std::move(tokens)), note_(std::move(note)) {
  // An empty note function is replaced first, since refuse() just below already calls it; from
  // here on note_ can be called without a test.
  if (!note_) note_ = [](const std::string&) {};
  if (!bus_.isConnected()) {
    refuse("no session bus");
    return;
  }
  QString token;
  // The path, and with it the subscription to the answer, is made before the request is sent.
  const QString path = nextRequestPath(&token);
  request(Pending::session, QStringLiteral("CreateSession"),
          {QVariantMap{{QStringLiteral("handle_token"), token},
                       {QStringLiteral("session_handle_token"), QStringLiteral("parly_keys")}}},
          path);
}

PortalKeySynth::~PortalKeySynth() {
  // What is left in requests_ are the requests still unanswered; answered and failed ones were
  // already disconnected.
  for (const auto& [path, _] : requests_)
    bus_.disconnect(QString(), path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
  if (!session_.isEmpty()) {
    bus_.disconnect(QString(), session_, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
    // Sent without waiting for a reply, so destruction does not hang on the portal.
    bus_.call(QDBusMessage::createMethodCall(kService, session_, kSession, QStringLiteral("Close")), QDBus::NoBlock);
  }
}

// Makes a fresh token (parlykeys1, parlykeys2 and so on), works out the request's object path from
// it and subscribes there. Subscribing before the call matters because the answer is a signal, and
// a quick one would otherwise be missed. The caller must put the same token in the request's
// options.
QString PortalKeySynth::nextRequestPath(QString* token) {
  *token = QStringLiteral("parlykeys") + QString::number(++tokenCount_);
  const QString path = portalRequestPath(bus_, *token);
  bus_.connect(QString(), path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
  return path;
}

void PortalKeySynth::request(Pending pending, const QString& method, const QList<QVariant>& arguments,
                             const QString& path) {
  // Recorded before the call goes out, so that the answer, matched by path in onResponse, finds
  // its step.
  requests_[path] = pending;
  auto call = QDBusMessage::createMethodCall(kService, kObject, kInterface, method);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // Watches just for the call itself failing; the outcome of an accepted call comes as a Response
  // signal.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path, method](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // Erasing also tells who came first: if the Response already removed the entry, nothing is
    // erased and this error does not refuse again.
    if (!w->isError() || !requests_.erase(path)) return;
    bus_.disconnect(QString(), path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
    refuse("its " + method.toStdString() + " failed with " + w->error().name().toStdString());
  });
}

void PortalKeySynth::onResponse(const QDBusMessage& message) {
  const auto found = requests_.find(message.path());
  if (found == requests_.end()) return;
  const Pending pending = found->second;
  // Removed before the answer is handled, so each request is acted on once.
  requests_.erase(found);
  bus_.disconnect(QString(), message.path(), kRequest, QStringLiteral("Response"), this,
                  SLOT(onResponse(QDBusMessage)));
  // An answer that arrives after a refusal, such as after the session closed, must not revive the
  // chain.
  if (phase_ != Phase::asking) return;
  const auto args = message.arguments();
  // An answer without arguments is treated as code 2, an interaction that ended.
  const uint code = args.size() > 0 ? args[0].toUInt() : 2;
  const QVariantMap results = args.size() > 1 ? asMap(args[1]) : QVariantMap{};
  if (code != 0) {
    refuse(responseText(code));
    return;
  }
  QString token;
  switch (pending) {
    case Pending::session: {
      session_ = asPath(results.value(QStringLiteral("session_handle")));
      if (session_.isEmpty()) {
        refuse("it gave no session");
        return;
      }
      // Subscribed as soon as the session is known, since the desktop may close it before the
      // keyboard is allowed as well as later.
      bus_.connect(QString(), session_, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
      QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(kKeyboardDevice)},
                          {QStringLiteral("persist_mode"), QVariant::fromValue(kPersistUntilRevoked)}};
      // The token is added just when the store has one; without it the request goes out the same
      // way, lacking that option.
      if (const auto restore = tokens_ ? tokens_->load() : std::nullopt)
        options.insert(QStringLiteral("restore_token"), QString::fromStdString(*restore));
      const QString path = nextRequestPath(&token);
      options.insert(QStringLiteral("handle_token"), token);
      request(Pending::devices, QStringLiteral("SelectDevices"),
              {QVariant::fromValue(QDBusObjectPath(session_)), options}, path);
      return;
    }
    case Pending::devices: {
      const QString path = nextRequestPath(&token);
      request(Pending::start, QStringLiteral("Start"),
              {QVariant::fromValue(QDBusObjectPath(session_)), QString(),
               QVariantMap{{QStringLiteral("handle_token"), token}}},
              path);
      return;
    }
    case Pending::start: {
      // The granted devices are a bit mask and only the keyboard bit counts: 3 passes (3 & 1 is
      // 1), 2 is refused.
      if ((results.value(QStringLiteral("devices")).toUInt() & kKeyboardDevice) == 0) {
        refuse("it gave no keyboard");
        return;
      }
      // Set before the token is dealt with: keys may be sent from here on, and failing to keep the
      // token changes only what is logged.
      phase_ = Phase::allowed;
      note_("desktop keys: the RemoteDesktop portal's keyboard is allowed");
      const std::string restore = results.value(QStringLiteral("restore_token")).toString().toStdString();
      if (restore.empty() || !tokens_) {
        note_("desktop keys: the portal gave no restore token; the desktop asks again at the next start");
      } else if (tokens_->save(restore)) {
        note_("desktop keys: the portal's restore token is kept with the Secret Service");
      } else {
        note_(
            "desktop keys: no Secret Service keeps the portal's restore token; it is kept for this process only, "
            "and the desktop asks again at the next start");
      }
      return;
    }
  }
}

// Can also come after the keyboard was allowed; keys then move to the fallback. A signal for
// another session, or one after a refusal, is ignored.
void PortalKeySynth::onSessionClosed(const QDBusMessage& message) {
  if (message.path() != session_ || phase_ == Phase::refused) return;
  bus_.disconnect(QString(), session_, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
  // Cleared so that the destructor does not try to close a session that is already gone.
  session_.clear();
  refuse("the desktop closed its session");
}

// Ends the portal's part and logs the reason with what happens to keys now. It may be called in
// the asking phase or, when the session closes, in the allowed one.
void PortalKeySynth::refuse(const std::string& why) {
  phase_ = Phase::refused;
  const std::string then =
      typingFallback() ? "keys go through the Wayland virtual keyboard" : "no other way to type keys is available";
  note_("desktop keys: the RemoteDesktop portal gave no keyboard (" + why + "); " + then);
}

// Asked anew on each use, so a change in the fallback's availability is seen. The pointer is
// borrowed from fallback_; null means there is none or it cannot type now.
WaylandKeySynth* PortalKeySynth::typingFallback() const {
  return fallback_ && fallback_->available() ? fallback_.get() : nullptr;
}

bool PortalKeySynth::available() const {
  return phase_ == Phase::allowed || typingFallback() != nullptr;
}

// Blocks the caller for each event and stops at the first one that fails, so an error can come
// after part of the text has been typed.
std::expected<void, DesktopFailure> PortalKeySynth::send(const std::vector<PortalKeyEvent>& events) {
  // One call at a time, each answered before the next goes: a portal may handle calls that arrive
  // together in any order, and keys out of order are wrong text.
  for (const auto& [keysym, pressed] : events) {
    auto call = QDBusMessage::createMethodCall(kService, kObject, kInterface, QStringLiteral("NotifyKeyboardKeysym"));
    // QtDBus derives the wire types from the C++ types, so the casts are part of the call's
    // signature: a signed keysym and an unsigned state, 1 for down and 0 for up. The largest
    // keysym made here, 0x0110ffff, fits a signed int.
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap{} << static_cast<int>(keysym)
         << static_cast<uint>(pressed ? 1 : 0);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kKeyCallTimeoutMs);
    // Told before the reply is checked, so the observer also hears of a key that the portal
    // refused.
    if (observer_) observer_(keysym, pressed);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      return std::unexpected(
          DesktopFailure{-1, "the RemoteDesktop portal refused a key: " + reply.errorName().toStdString()});
    }
  }
  return {};
}

std::expected<void, DesktopFailure> PortalKeySynth::typeText(const std::u32string& codePoints) {
  if (phase_ == Phase::allowed) return send(portalTypingEvents(codePoints));
  if (auto* other = typingFallback()) return other->typeText(codePoints);
  return std::unexpected(DesktopFailure{-1, "the desktop has not allowed the keyboard"});
}

std::expected<void, DesktopFailure> PortalKeySynth::backspace(int count) {
  // Nothing to delete is a success, even while no keyboard is available.
  if (count <= 0) return {};
  if (phase_ == Phase::allowed) {
    std::vector<PortalKeyEvent> events;
    // One press and release for each deletion: a count of 2 sends four events.
    for (int i = 0; i < count; ++i) {
      events.emplace_back(kBackSpace, true);
      events.emplace_back(kBackSpace, false);
    }
    return send(events);
  }
  if (auto* other = typingFallback()) return other->backspace(count);
  return std::unexpected(DesktopFailure{-1, "the desktop has not allowed the keyboard"});
}

std::expected<void, DesktopFailure> PortalKeySynth::paste(bool terminal) {
  // The phase is looked at before the fallback, so a working portal is preferred even when the
  // virtual keyboard is available.
  if (phase_ == Phase::allowed) return send(portalPasteEvents(terminal));
  if (auto* other = typingFallback()) return other->paste(terminal);
  return std::unexpected(DesktopFailure{-1, "the desktop has not allowed the keyboard"});
}

void PortalKeySynth::setKeyEventObserver(KeyEventObserver observer) {
  // Copied here and then moved into the fallback: either of the two may type during this object's
  // life, and both must report to the same observer.
  observer_ = observer;
  if (fallback_) fallback_->setKeyEventObserver(std::move(observer));
}

}  // namespace parly::platform
