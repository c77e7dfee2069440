// The Linux probes. Each call opens and closes its own connections, so a desktop that changes
// (the accessibility bus started, a sound server gone) is seen at the next call.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QUuid>

#include "parly_platform/permissions/permissions.h"
#include "parly_platform/linux/x11_session.h"
#include "parly_platform/session/session_backends.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace parly::platform {
namespace {

// Bounds the wait for the GetAddress reply.
constexpr int kBusTimeoutMs = 1000;
// Bounds each single connection attempt, not the whole probe: several servers or addresses add up.
constexpr int kSoundServerTimeoutMs = 1000;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns the first problem found, or nothing when the desktop has all that is needed. Past the
// null check there is a single exit, so the display is closed on each path.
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
  // Qt keeps connections by name and hands back an existing one for a known name. The random part
  // makes each probe open a connection of its own.
  const QString sessionName = "parly-probe-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString a11yName = sessionName + "-a11y";
  const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  // The address is read from the environment at each call; without one, Qt looks up the session
  // bus itself.
  QDBusConnection session = address.empty()
                                ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, sessionName)
                                : QDBusConnection::connectToBus(QString::fromStdString(address), sessionName);
  bool reachable = false;
  if (session.isConnected()) {
    const auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage reply = session.call(call, QDBus::Block, kBusTimeoutMs);
    // An error reply, a timeout and an empty address all leave reachable false.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      const QString a11yAddress = reply.arguments().first().toString();
      if (!a11yAddress.isEmpty()) {
        QDBusConnection a11y = QDBusConnection::connectToBus(a11yAddress, a11yName);
        reachable = a11y.isConnected();
        QDBusConnection::disconnectFromBus(a11yName);
      }
    }
  }
  // Needed even when connecting failed, because Qt holds the named connection until it is removed.
  QDBusConnection::disconnectFromBus(sessionName);
  return reachable;
}

// Waits a bounded time for a non-blocking connect to finish.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{fd, POLLOUT, 0};
  // Zero means the time ran out and a negative result an error; both count as no answer.
  if (::poll(&p, 1, kSoundServerTimeoutMs) <= 0) return false;
  // A refused connection also makes the socket ready, so poll alone does not prove success.
  // SO_ERROR holds the actual result of the connect.
  int err = 0;
  socklen_t errLen = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for its terminating null, which the zeroed addr supplies since only
  // the characters are copied. A longer path is refused, not cut.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connectWithin(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return ok;
}

// Splits host and port, then tries the addresses the name resolves to until one accepts.
// "box:5000" gives host "box" and port "5000"; "box" alone keeps the default port.
bool tcpServerAnswers(std::string hostPort) {
  std::string host = hostPort;
  std::string port = "4713";
  // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:4713" the bracket
  // closes at index 4, so the port is read from index 6 and the host is "::1".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // A family this machine has no socket for does not end the search.
    if (fd < 0) continue;
    ok = connectWithin(fd, a->ai_addr, a->ai_addrlen);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

// One server address of PULSE_SERVER's forms: "unix:/path", "/path", "tcp:host[:port]",
// "host[:port]", optionally led by "{machine-id}".
bool soundServerAnswers(std::string server) {
  // The machine id is skipped, not compared: "{abc}unix:/run/p" is tried as "unix:/run/p". A brace
  // that is never closed makes the address invalid.
  if (!server.empty() && server.front() == '{') {
    const auto end = server.find('}');
    if (end == std::string::npos) return false;
    server = server.substr(end + 1);
  }
  if (server.starts_with("unix:")) return unixSocketAnswers(server.substr(5));
  if (server.starts_with("/")) return unixSocketAnswers(server);
  if (server.starts_with("tcp4:") || server.starts_with("tcp6:")) return tcpServerAnswers(server.substr(5));
  if (server.starts_with("tcp:")) return tcpServerAnswers(server.substr(4));
  if (server.empty()) return false;
  // Comes last, because anything without a known prefix is taken as a host name.
  return tcpServerAnswers(server);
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
  // Reached only by a value outside the enumerators above.
  return "";
}

// X11 is checked before the accessibility bus, so when both are missing the X11 problem is the one
// reported. A default-made result carries no problem.
AccessibilityTrust SystemPermissions::accessibilityTrust() const {
  // A Wayland session needs no X server: its fields are reached over the accessibility bus, its
  // keys through the compositor's virtual keyboard where it has one.
  if (!isWaylandSession(sessionEnvironment())) {
    if (auto problem = probeX11()) return AccessibilityTrust{problem};
  }
  if (!accessibilityBusReachable()) return AccessibilityTrust{AccessibilityProblem::noAccessibilityBus};
  return AccessibilityTrust{};
}

// No answer yields notDetermined rather than a refusal. When PULSE_SERVER is set, only its servers
// are tried and the socket in the runtime folder is not.
MicrophoneAuthorization SystemPermissions::microphoneAuthorization() const {
  const std::string servers = env("PULSE_SERVER");
  if (!servers.empty()) {
    // A list of servers separated by blanks: the first that answers counts.
    std::size_t pos = 0;
    // For "unix:/a  tcp:b" with two blanks, the first round takes "unix:/a" and moves to 8, the
    // second finds an empty piece and skips it, and the third takes "tcp:b" from 9 to the end.
    while (pos < servers.size()) {
      const auto end = servers.find(' ', pos);
      const std::string one = servers.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!one.empty() && soundServerAnswers(one)) return MicrophoneAuthorization::authorized;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return MicrophoneAuthorization::notDetermined;
  }
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && unixSocketAnswers(runtime + "/pulse/native")) return MicrophoneAuthorization::authorized;
  return MicrophoneAuthorization::notDetermined;
}

}  // namespace parly::platform
