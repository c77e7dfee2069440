// Records, framing and the client's side of a conversation over daemon.sock.
#include "daemon/protocol.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <cstring>
#include <system_error>

#include "common/file_descriptor.h"
#include "common/utf8.h"
#include "ipc/runtime.h"

namespace parly::records::codec {
template <>
struct RecordName<daemon::DaemonRequest> {
  static constexpr std::string_view name = "DaemonRequest";
  // Only `cmd` must be given; the rest may be left off the end.
  static constexpr bool short_positional_form = true;
};
}  // namespace parly::records::codec

namespace parly::daemon {

namespace {

std::string os_message(int err) {
  const std::error_code ec(err, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

constexpr std::size_t kReadBuffer = 8192;

// Trailing white space only: anything before the JSON is the decoder's to judge.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = parly::common::trim_whitespace(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

}  // namespace

template <class R, class V>
requires std::same_as<std::remove_const_t<R>, DaemonRequest>
void visit_fields(R& r, V&& v) {
  v("cmd", r.cmd);
  v("mode", r.mode);
  v("hook_mode", r.hook_mode);
  v("include_debug", r.include_debug);
  v("hooks_enabled", r.hooks_enabled);
  v("stop_reason", r.stop_reason);
  v("recording_id", r.recording_id);
}

PARLY_RECORD_CODEC_DEFINITIONS(DaemonRequest)

std::string to_json_line(const DaemonRequest& request) {
  return codec::write_record(request, false);
}

std::expected<DaemonRequest, Error> decode_request(std::string_view line) {
  auto request = codec::decode_record<DaemonRequest>(line);
  if (!request) return std::unexpected(std::move(request.error()));
  return std::move(*request);
}

std::string pretty_json(const codec::Tree& tree) {
  return codec::pretty_tree(tree);
}

std::expected<std::string, Error> read_line(int fd) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A receive time-out set on the socket ran out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected(Error(os_message(errno), parly::common::ErrorKind::timed_out));
      }
      return std::unexpected(Error(os_message(errno)));
    }
    if (got == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    if (const auto feed = chunk.find('\n'); feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed));
      break;
    }
    line.append(chunk);
  }
  if (!parly::common::is_valid_utf8(line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  line.resize(trim_end(line).size());
  return line;
}

std::expected<void, Error> write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_message(errno)));
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<parly::common::FileDescriptor, Error> connect_daemon_socket(const std::filesystem::path& socket) {
  const std::string shown = socket.string();
  const auto failed = [&](std::string cause) {
    return std::unexpected(Error(fmt::format("failed connecting to socket {}", shown), std::move(cause)));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that does not fit (with its terminating NUL) would be cut to another path.
  if (shown.size() >= sizeof address.sun_path) return failed("socket path too long: " + shown);
  std::memcpy(address.sun_path, shown.c_str(), shown.size() + 1);

  parly::common::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(os_message(errno));
  // A daemon whose accept queue is full must not hold the client: the send time-out bounds a
  // blocking connect on a Unix socket.
  const timeval connect_bound{.tv_sec = kDaemonConnectTimeout.count(), .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &connect_bound, sizeof connect_bound);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // No socket there, or nobody listening on it: the daemon is not running (yet).
    if (err == ENOENT || err == ECONNREFUSED) {
      return std::unexpected(Error(fmt::format("failed connecting to socket {}", shown), {os_message(err)},
                                   parly::common::ErrorKind::unreachable));
    }
    return failed(os_message(err));
  }

  // Whatever listens there must be our own daemon: another user's process could otherwise start
  // our microphone or answer in its name.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return failed(os_message(errno));
  if (peer.uid != ::geteuid()) return failed("socket belongs to another user");

  return fd;
}

std::chrono::milliseconds daemon_reply_timeout(std::string_view cmd) {
  return cmd == "transcribe_stop" ? kDaemonStopReplyTimeout : kDaemonReplyTimeout;
}

std::expected<DaemonResponse, Error> send_request_to(const std::filesystem::path& socket, DaemonRequest request) {
  auto connected = connect_daemon_socket(socket);
  if (!connected) return std::unexpected(std::move(connected.error()));
  const parly::common::FileDescriptor fd = std::move(*connected);
  const auto reply_bound = daemon_reply_timeout(request.cmd);
  const auto bound_s = std::chrono::duration_cast<std::chrono::seconds>(reply_bound);
  const timeval idle{.tv_sec = bound_s.count(), .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);

  if (auto written = write_line(fd.get(), to_json_line(request)); !written) {
    return std::unexpected(std::move(written.error()).context("failed writing daemon request"));
  }
  auto line = read_line(fd.get());
  if (!line && line.error().kind() == parly::common::ErrorKind::timed_out) {
    return std::unexpected(Error(fmt::format("no reply from the daemon within {} s", bound_s.count()),
                                 parly::common::ErrorKind::timed_out));
  }
  if (!line) return std::unexpected(std::move(line.error()).context("failed reading daemon response"));
  auto response = decode_response(*line);
  if (!response) return std::unexpected(std::move(response.error()).context("failed parsing daemon response JSON"));
  return std::move(*response);
}

std::expected<DaemonResponse, Error> send_request(DaemonRequest request) {
  auto paths = runtime_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  return send_request_to(paths->daemon_socket, std::move(request));
}

DaemonResponse status_response() {
  if (auto reply = send_request(DaemonRequest{.cmd = "status"})) return std::move(*reply);
  DaemonResponse made_up;
  made_up.ok = true;
  if (const auto paths = runtime_paths()) made_up.pid = read_pid_from_path(paths->daemon_pid_file);
  return made_up;
}

}  // namespace parly::daemon
