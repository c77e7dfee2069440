// Pid file handling for `start`. The liveness probe is the signal-0 check; a recorded pid that
// cannot be probed, or that names nobody we may signal, is taken to be stale.
#include "serve/pid_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "common/process.h"
#include "common/runtime_dir.h"

namespace serve {
namespace fs = std::filesystem;

namespace {

std::string os_message(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::expected<fs::path, Error> runtime_dir() { return parly::common::runtime_dir(); }

fs::path pid_file_path(const fs::path& dir, std::uint16_t port) {
  return dir / fmt::format("{}-{}.pid", "parly-serve", port);
}

std::optional<std::uint32_t> read_pid_from_path(const fs::path& path) {
  return parly::common::read_pid_from_path(path);
}

bool pid_is_running(std::uint32_t pid) {
  // kill(0, ...) signals our own process group and kill(-1, ...) every process we may signal; a
  // value above INT_MAX would wrap to a negative group id. None of these is a recorded server.
  if (!parly::common::pid_is_addressable(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::expected<ParlyServePidGuard, Error> ParlyServePidGuard::acquire(std::uint16_t port) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return acquire_in(*dir, port, static_cast<std::uint32_t>(::getpid()), pid_is_running);
}

std::expected<ParlyServePidGuard, Error> ParlyServePidGuard::acquire_in(const fs::path& dir, std::uint16_t port,
                                                                        std::uint32_t own_pid, const Probe& probe) {
  const fs::path path = pid_file_path(dir, port);
  // The folder is shared with the client's daemon sockets: it is created, or accepted, private.
  if (auto made = parly::common::ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  std::error_code ec;
  if (const auto recorded = read_pid_from_path(path)) {
    if (probe(*recorded)) {
      return std::unexpected(Error(fmt::format("parly-serve already running (pid={})", *recorded)));
    }
    fs::remove(path, ec);  // stale: a failed removal is harmless, the write below replaces it
  }
  {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << own_pid << '\n';
    if (out) out.flush();
    if (!out) {
      const int err = errno != 0 ? errno : EIO;
      return std::unexpected(Error("failed writing pid file " + path.string(),
                                   os_message(std::error_code(err, std::generic_category()))));
    }
  }
  ParlyServePidGuard guard(path, own_pid);
  guard.armed_ = true;
  return guard;
}

ParlyServePidGuard::ParlyServePidGuard(ParlyServePidGuard&& other) noexcept
    : path_(std::move(other.path_)), pid_(other.pid_), armed_(std::exchange(other.armed_, false)) {}

ParlyServePidGuard& ParlyServePidGuard::operator=(ParlyServePidGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    pid_ = other.pid_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ParlyServePidGuard::~ParlyServePidGuard() { release(); }

void ParlyServePidGuard::release() noexcept {
  if (!armed_) return;
  armed_ = false;
  // Another server may have taken the file over since; only our own pid is ours to remove.
  if (read_pid_from_path(path_) == pid_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

}  // namespace serve
