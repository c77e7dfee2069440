// Start-up, accept loop and shutdown of the daemon. Only this user may talk to it: the socket is
// 0600 in a private folder and every connection's peer is checked, since a request can open the
// microphone or read transcripts.
#include "daemon/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/exit_status.h"
#include "common/runtime_dir.h"
#include "common/thread_set.h"
#include "common/utf8.h"
#include "daemon/dispatch_command.h"
#include "daemon/protocol.h"
#include "config/config.h"
#include "daemon/timers.h"
#include "hooks/child_process.h"
#include "ipc/ui_bus.h"

namespace parly::daemon {

namespace {

using parly::common::FileDescriptor;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kAcceptPause{200};
constexpr std::chrono::seconds kAcceptErrorLogQuiet{10};

// SIGTERM and SIGINT end the daemon as `parly-cli stop` does, its managed server with it. The
// handler only notes the signal and wakes the accept (both safe in a handler); the loop then
// shuts down in order. The handlers before are put back when the daemon ends.
volatile std::sig_atomic_t g_termination_signalled = 0;
std::atomic<int> g_signal_listener{-1};

extern "C" void on_termination_signal(int) {
  g_termination_signalled = 1;
  const int fd = g_signal_listener.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

class TerminationSignals {
 public:
  explicit TerminationSignals(int listener) {
    g_termination_signalled = 0;
    g_signal_listener = listener;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_term_);
    ::sigaction(SIGINT, &action, &previous_int_);
  }
  ~TerminationSignals() {
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGINT, &previous_int_, nullptr);
    g_signal_listener = -1;
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  static bool signalled() { return g_termination_signalled != 0; }

 private:
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
};

std::string os_text(int err) {
  return std::strerror(err);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::expected<FileDescriptor, Error> bind_control_socket(const fs::path& path) {
  const std::string shown = path.string();
  const auto failed = [&](std::string cause) {
    return std::unexpected(Error(fmt::format("failed binding socket at {}", shown), std::move(cause)));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (shown.size() >= sizeof address.sun_path) return failed("socket path too long: " + shown);
  std::memcpy(address.sun_path, shown.c_str(), shown.size() + 1);
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return failed(os_text(errno));
  // Start-up is still single-threaded, so the narrower mask cannot leak into other files.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) return failed(os_text(bind_errno));
  if (::chmod(path.c_str(), 0600) != 0) return failed(os_text(errno));
  if (::listen(listener.get(), 128) != 0) return failed(os_text(errno));
  return listener;
}

std::expected<void, Error> write_pid_file(const fs::path& path, std::uint32_t pid) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pid << '\n';
  out.close();
  if (!out) return std::unexpected(Error(fmt::format("failed writing pid file {}", path.string())));
  return {};
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

DaemonResponse handler_error_reply(std::uint32_t pid, const DaemonState& state, const Error& error) {
  DaemonResponse reply;
  reply.ok = false;
  reply.running = true;
  reply.recording = state.active != nullptr;
  reply.ui_visible = ui_visible_of(state.active.get());
  reply.pid = pid;
  reply.error = error.chain();
  reply.error_kind = std::string(parly::common::error_kind_name(error.kind()));
  return reply;
}

// One connection: read, decode, dispatch, answer. Only the dispatch holds the state lock, so a
// slow peer never holds the others. A connection error is the result.
std::expected<void, Error> serve_connection(int fd, std::uint32_t pid, bool& shutdown, DaemonState& state,
                                            const DaemonServices& services, std::mutex& state_mutex) {
  const auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(Error("failed reading peer credentials", os_text(errno)));
  if (*uid != ::geteuid()) {
    return std::unexpected(Error(fmt::format("connection refused: peer uid {} is not this user", *uid)));
  }
  auto line = read_request_line(fd);
  if (!line) return std::unexpected(std::move(line.error()).context("failed reading request line"));
  auto request = decode_request(*line);
  if (!request) return std::unexpected(std::move(request.error()).context("failed parsing daemon request JSON"));
  std::unique_lock lock(state_mutex);
  auto reply = dispatch_command(std::move(*request), pid, shutdown, state, services);
  const DaemonResponse answer = reply ? std::move(*reply) : handler_error_reply(pid, state, reply.error());
  lock.unlock();
  if (auto written = write_line(fd, to_json_line(answer)); !written) {
    return std::unexpected(std::move(written.error()).context("failed writing daemon response"));
  }
  return {};
}

}  // namespace

std::expected<FileDescriptor, Error> lock_runtime_dir(const fs::path& runtime_dir) {
  const fs::path path = runtime_dir / kDaemonLockName;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return std::unexpected(Error(fmt::format("failed opening daemon lock {}", path.string()), os_text(errno)));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(Error(fmt::format("another parly daemon is running in {}", runtime_dir.string())));
    }
    return std::unexpected(Error(fmt::format("failed locking daemon lock {}", path.string()), os_text(errno)));
  }
  return fd;
}

std::expected<std::string, Error> read_request_line(int fd, std::chrono::milliseconds deadline, std::size_t limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  std::string line;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(Error(fmt::format("no complete request line within {} ms", deadline.count())));
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_text(errno)));
    }
    if (ready == 0) continue;  // the deadline check above ends it
    // Never read past the limit (plus the line feed) into memory.
    const std::size_t room = std::min(sizeof buffer, limit + 1 - line.size());
    const ssize_t got = ::recv(fd, buffer, room, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error(os_text(errno)));
    }
    if (got == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    const auto feed = chunk.find('\n');
    line.append(chunk.substr(0, feed));
    if (line.size() > limit) {
      return std::unexpected(Error(fmt::format("request line longer than {} bytes", limit)));
    }
    if (feed != std::string_view::npos) break;
  }
  if (!parly::common::is_valid_utf8(line)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  line.resize(trim_end(line).size());
  return line;
}

ManagedServeHooks configured_managed_serve(ManagedServeOptions options) {
  auto supervisor = std::make_shared<std::optional<ParlyServeSupervisorHandle>>();
  ManagedServeHooks hooks;
  hooks.start = [supervisor, options](const RuntimePaths& paths) -> std::expected<void, Error> {
    if (managed_parly_serve_disabled()) return {};
    auto config = config::load_config();
    if (!config) {
      report_managed_parly_serve_unavailable(config.error(), options);
      return std::unexpected(std::move(config.error()));
    }
    auto started = start_managed_parly_serve(*config, paths, options);
    if (!started) return std::unexpected(std::move(started.error()));
    *supervisor = std::move(*started);
    return {};
  };
  hooks.shutdown = [supervisor](const RuntimePaths& paths) {
    shutdown_managed_parly_serve(*supervisor, paths.runtime_dir);
  };
  return hooks;
}

DaemonProcessOptions default_daemon_options() {
  DaemonProcessOptions options;
  options.managed_serve = configured_managed_serve();
  return options;
}

std::expected<void, Error> run_foreground() {
  return run_foreground(default_daemon_options());
}

std::expected<void, Error> run_foreground(DaemonProcessOptions options) {
  const auto notice = options.notice ? options.notice : [](std::string_view line) {
    std::cerr << line << '\n' << std::flush;
  };
  auto paths = runtime_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  if (auto made = parly::common::ensure_private_dir(paths->runtime_dir); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // Held until the process ends: a second daemon on this folder must not take its sockets.
  auto lock = lock_runtime_dir(paths->runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  std::error_code ignored;
  fs::remove(paths->daemon_socket, ignored);
  fs::remove(paths->ui_socket, ignored);
  auto listener = bind_control_socket(paths->daemon_socket);
  if (!listener) return std::unexpected(std::move(listener.error()));
  const TerminationSignals signals(listener->get());

  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (auto written = write_pid_file(paths->daemon_pid_file, pid); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (options.managed_serve.start) {
    if (auto started = options.managed_serve.start(*paths); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  auto bus = ui_ipc::UiEventRuntime::start(paths->ui_socket);
  if (!bus) return std::unexpected(std::move(bus.error()));
  ui_ipc::install_global_publisher(bus->publisher());

  // Each connection is served on a thread of its own and the requests take turns on the state
  // lock; a stop releases it while it joins its worker and runs its fallback upload, so status,
  // ping and the timers' requests are answered meanwhile.
  DaemonState state;
  std::mutex state_mutex;
  DaemonServices services = options.services;
  services.without_state_lock = [&state_mutex](const std::function<void()>& work) {
    state_mutex.unlock();
    struct Relock {
      std::mutex& mutex;
      ~Relock() { mutex.lock(); }
    } relock{state_mutex};
    work();
  };
  std::atomic<bool> stopping = false;
  std::mutex live_mutex;
  std::condition_variable live_changed;
  std::size_t live = 0;
  const auto serve = [&](FileDescriptor connection) {
    bool shutdown = false;
    if (auto served = serve_connection(connection.get(), pid, shutdown, state, services, state_mutex); !served) {
      notice(fmt::format("parly daemon client error: {}", served.error().chain()));
    }
    connection.close();
    if (shutdown && !stopping.exchange(true)) {
      // Wakes the accept below, which then ends the loop.
      ::shutdown(listener->get(), SHUT_RDWR);
    }
  };
  const auto done = [&] {
    std::lock_guard guard(live_mutex);
    --live;
    live_changed.notify_all();
  };
  // Declared after what its threads use, so that on every way out they are joined first.
  parly::common::ThreadSet connections;
  // Only a stop ends the loop. A failing accept (out of descriptors, most likely: the waiting
  // connection stays queued) pauses until a connection ends or a moment has passed. It is logged
  // once: the same error again only after ten seconds without it.
  int logged_accept_error = 0;
  std::chrono::steady_clock::time_point last_accept_error{};
  while (!stopping && !TerminationSignals::signalled()) {
    const int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (stopping || TerminationSignals::signalled()) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      const auto now = std::chrono::steady_clock::now();
      if (err != logged_accept_error || now - last_accept_error > kAcceptErrorLogQuiet) {
        notice(fmt::format("parly daemon socket accept error: {}; retrying", os_text(err)));
        logged_accept_error = err;
      }
      last_accept_error = now;
      std::unique_lock guard(live_mutex);
      const std::size_t before = live;
      live_changed.wait_for(guard, kAcceptPause, [&] { return live < before || stopping; });
      continue;
    }
    if (TerminationSignals::signalled()) {
      ::close(fd);
      break;
    }
    FileDescriptor connection(fd);
    {
      std::lock_guard guard(live_mutex);
      ++live;
    }
    try {
      // std::function wants a copyable body; the connection goes with it all the same.
      connections.start([&serve, &done, connection = std::make_shared<FileDescriptor>(std::move(connection))] {
        serve(std::move(*connection));
        done();
      });
    } catch (const std::system_error& e) {
      // No thread to be had: the connection is dropped and its client sees the daemon close it.
      notice(fmt::format("parly daemon client error: no thread for the connection: {}", e.what()));
      done();
    }
  }
  if (TerminationSignals::signalled()) {
    stopping = true;
    notice("parly daemon stopping on a termination signal");
  }
  // Each connection ends within its request line's deadline or once its request is answered.
  connections.join_all();

  cleanup_active_recording(std::move(state.active));
  ui_ipc::clear_global_publisher();
  bus->shutdown();
  if (options.managed_serve.shutdown) options.managed_serve.shutdown(*paths);
  auto cleaned = cleanup_runtime_files(*paths);
  listener->close();
  // The recording is gone, so its timers have woken; with the socket closed, a stop request one
  // of them still waited on has its answer (the connection refused). A worker whose stop did not
  // wait for it ends within its close's bound; the overlay's waiter is woken.
  timer_threads().join_all();
  recording::retired_realtime_workers().join_all();
  hooks::detached_child_waiters().stop();
  return cleaned;
}

}  // namespace parly::daemon
