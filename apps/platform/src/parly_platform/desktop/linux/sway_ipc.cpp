/*
 * Asks sway for its layout tree over a Unix socket and works out where the focused window's
 * surface begins on its output. A request opens a connection, sends a bare header, reads a header
 * and then a body, and closes the connection again; the body is then parsed and searched depth
 * first. Failures along the way, from an unset socket name to a missing coordinate, end in an
 * empty optional.
 */
#include "parly_platform/desktop/linux/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace parly::platform {

namespace {

constexpr char kMagic[] = "i3-ipc";
// Leaves out the terminating NUL: 7 - 1 = 6 bytes, which with two 4-byte integers gives a header
// of 14.
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
constexpr std::size_t kHeaderSize = kMagicSize + 8;
constexpr unsigned kGetTree = 4;
// A reply larger than this is no layout tree of a desktop.
constexpr std::uint32_t kLargestReply = 64u << 20;

// Both point into the parsed tree, so they hold only while that tree lives. The output stays null
// when the window has no output node above it.
struct Found {
  const nlohmann::json* window = nullptr;
  const nlohmann::json* output = nullptr;
};

std::optional<double> number(const nlohmann::json& rect, const char* key) {
  if (!rect.is_object()) return std::nullopt;
  const auto it = rect.find(key);
  if (it == rect.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The focused node that is a window (it has a surface: a pid or an app id), with its output.
void findFocused(const nlohmann::json& node, const nlohmann::json* output, Found& found) {
  if (!node.is_object() || found.window) return;
  // Read without throwing: a member of another type than sway's is no match.
  const auto typeIt = node.find("type");
  const std::string type = typeIt != node.end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
  const auto focusedIt = node.find("focused");
  const bool focused = focusedIt != node.end() && focusedIt->is_boolean() && focusedIt->get<bool>();
  // The pointer is a by-value parameter, so only this node's descendants see the new output.
  if (type == "output") output = &node;
  if ((type == "con" || type == "floating_con") && focused && (node.contains("pid") || node.contains("app_id"))) {
    found = {&node, output};
    return;
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) findFocused(child, output, found);
  }
}

// Waits at most until `deadline` for `fd` to be ready for `events`.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds down to zero and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or error also wakes poll; without the asked bit it is reported as not ready.
    if (n > 0) return (p.revents & events) != 0;
    // A time-out or an interrupting signal goes round again, and the deadline check above ends the
    // loop.
    if (n < 0 && errno != EINTR) return false;
  }
}

bool readAll(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::read(fd, into + got, size - got);
    // The stream ended before all bytes came: a short reply is a failure, not a partial result.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<DesktopPoint> swayFocusedWindowOrigin(std::string_view tree) {
  const auto root = nlohmann::json::parse(tree, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  Found found;
  findFocused(root, nullptr, found);
  if (!found.window || !found.output) return std::nullopt;
  const auto member = [](const nlohmann::json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() ? *it : nlohmann::json();
  };
  const auto rect = member(*found.window, "rect"), outputRect = member(*found.output, "rect");
  const auto x = number(rect, "x"), y = number(rect, "y");
  const auto outX = number(outputRect, "x"), outY = number(outputRect, "y");
  if (!x || !y || !outX || !outY) return std::nullopt;
  // The surface sits inside the container by the window rectangle's offset (border, title bar).
  const auto inside = found.window->find("window_rect");
  const double dx = inside != found.window->end() ? number(*inside, "x").value_or(0) : 0;
  const double dy = inside != found.window->end() ? number(*inside, "y").value_or(0) : 0;
  // With the container at x 2020, an inner offset of 2 and the output at 1920, x becomes 2020 + 2
  // - 1920 = 102.
  return DesktopPoint{*x + dx - *outX, *y + dy - *outY};
}

std::optional<std::string> swayRequest(const std::string& socket, unsigned type, std::chrono::milliseconds bound) {
  sockaddr_un address{};
  // The path needs room for its NUL, which the copy below includes.
  if (socket.empty() || socket.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // One deadline covers connecting, sending and both reads, so slow steps do not add up beyond the
  // bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<std::string> reply;
  // Runs once; each break skips to the close below with the reply still empty.
  do {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS || !ready(fd, POLLOUT, deadline)) break;
      // Writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
      int failure = 0;
      socklen_t size = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) break;
    }
    char header[kHeaderSize];
    std::memcpy(header, kMagic, kMagicSize);
    const std::uint32_t length = 0, kind = type;
    std::memcpy(header + kMagicSize, &length, 4);
    std::memcpy(header + kMagicSize + 4, &kind, 4);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    if (!ready(fd, POLLOUT, deadline) || ::send(fd, header, sizeof header, MSG_NOSIGNAL) != ssize_t(sizeof header))
      break;
    char answer[kHeaderSize];
    if (!readAll(fd, answer, sizeof answer, deadline) || std::memcmp(answer, kMagic, kMagicSize) != 0) break;
    std::uint32_t size = 0;
    std::memcpy(&size, answer + kMagicSize, 4);
    // Checked before the allocation, since the size comes from the peer.
    if (size > kLargestReply) break;
    std::string body(size, '\0');
    if (!readAll(fd, body.data(), size, deadline)) break;
    reply = std::move(body);
  } while (false);
  ::close(fd);
  return reply;
}

std::optional<DesktopPoint> swayFocusedWindowOriginNow() {
  const char* socket = std::getenv("SWAYSOCK");
  if (!socket || !*socket) return std::nullopt;
  const auto tree = swayRequest(socket, kGetTree, std::chrono::milliseconds(250));
  if (!tree) return std::nullopt;
  return swayFocusedWindowOrigin(*tree);
}

}  // namespace parly::platform
