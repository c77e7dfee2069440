// The Linux probes. Each call opens and closes its own connections, so a desktop that changes
// (the accessibility bus started, a sound server gone) is seen at the next call. The microphone
// is granted when the sound server answers.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QUuid>

#include "parly_platform/permissions/permissions.h"
#include "parly_platform/linux/x11_session.h"
#include "parly_platform/session/session_backends.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace parly::platform {
namespace {

constexpr int kBusTimeoutMs = 1000;
constexpr int kSoundServerTimeoutMs = 1000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<AccessibilityProblem> probeX11() {
  Display* display = openSessionDisplay();
  if (!display) return AccessibilityProblem::noX11Desktop;
  int opcode = 0;
  int event = 0;
  int error = 0;
  std::optional<AccessibilityProblem> problem;
  if (!XQueryExtension(display, "XTEST", &opcode, &event, &error)) {
    problem = AccessibilityProblem::noXTest;
  } else if (!xinput21Opcode(display)) {
    // The version the raw-event listeners need, so trust means they can start.
    problem = AccessibilityProblem::noXInput2;
  }
  XCloseDisplay(display);
  return problem;
}

// Asks the session bus for the accessibility bus's address, then connects to that bus.
bool accessibilityBusReachable() {
  const QString sessionName = "parly-probe-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString a11yName = sessionName + "-a11y";
  const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  QDBusConnection session = address.empty()
                                ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, sessionName)
                                : QDBusConnection::connectToBus(QString::fromStdString(address), sessionName);
  bool reachable = false;
  if (session.isConnected()) {
    const auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage reply = session.call(call, QDBus::Block, kBusTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      const QString a11yAddress = reply.arguments().first().toString();
      if (!a11yAddress.isEmpty()) {
        QDBusConnection a11y = QDBusConnection::connectToBus(a11yAddress, a11yName);
        reachable = a11y.isConnected();
        QDBusConnection::disconnectFromBus(a11yName);
      }
    }
  }
  QDBusConnection::disconnectFromBus(sessionName);
  return reachable;
}

// Connects to the sound server the way the client's recording does, so every address libpulse
// would try counts: PULSE_SERVER, client.conf's default server, the X11 root window's property,
// PULSE_RUNTIME_PATH or the user's runtime folder, the system-wide instance.
bool soundServerAnswers() {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Parly");
  bool ready = false;
  if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSoundServerTimeoutMs);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        break;
    }
    pa_context_disconnect(context);
  }
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return ready;
}

}  // namespace

std::string_view describe(AccessibilityProblem problem) {
  switch (problem) {
    case AccessibilityProblem::noX11Desktop:
      return "no X11 desktop";
    case AccessibilityProblem::noXTest:
      return "no XTEST";
    case AccessibilityProblem::noXInput2:
      return "no XInput 2";
    case AccessibilityProblem::noAccessibilityBus:
      return "no accessibility bus";
  }
  return "";
}

AccessibilityTrust SystemPermissions::accessibilityTrust() const {
  // A Wayland session needs no X server: its fields are reached over the accessibility bus, its
  // keys through the compositor's virtual keyboard where it has one.
  if (!isWaylandSession(sessionEnvironment())) {
    if (auto problem = probeX11()) return AccessibilityTrust{problem};
  }
  if (!accessibilityBusReachable()) return AccessibilityTrust{AccessibilityProblem::noAccessibilityBus};
  return AccessibilityTrust{};
}

MicrophoneAuthorization SystemPermissions::microphoneAuthorization() const {
  return soundServerAnswers() ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::notDetermined;
}

}  // namespace parly::platform
