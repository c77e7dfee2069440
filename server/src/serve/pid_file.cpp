// Pid file handling for `start`. A recorded pid holds the file only while it is a live parly-serve
// of this user (its program file, seen through /proc): after a reboot the pid may be anyone's. The
// file is written beside its final name and renamed over it, never through a link.
#include "serve/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <system_error>

#include "common/process.h"
#include "common/runtime_dir.h"
#include "common/try.h"

namespace serve {
namespace fs = std::filesystem;

namespace {

std::string os_message(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<void, Error> write_failure(const fs::path& path, int err) {
  return std::unexpected(
      Error("failed writing pid file " + path.string(), os_message(std::error_code(err, std::generic_category()))));
}

// The pid and a newline into a new file beside `path` (O_EXCL, O_NOFOLLOW, 0600), renamed over it:
// a reader sees the old file or the whole new one, and a planted link is replaced, never followed.
std::expected<void, Error> write_pid_file(const fs::path& path, std::uint32_t pid) {
  const fs::path temp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_failure(path, errno);
  const std::string text = fmt::format("{}\n", pid);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return write_failure(path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return write_failure(path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return write_failure(path, err);
  }
  return {};
}

}  // namespace

std::expected<fs::path, Error> runtime_dir() {
  return parly::common::runtime_dir();
}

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

bool pid_is_live_server(std::uint32_t pid) {
  return parly::common::process_runs_program(pid, "parly-serve");
}

std::expected<ParlyServePidGuard, Error> ParlyServePidGuard::acquire(std::uint16_t port) {
  PARLY_TRY(dir, runtime_dir());
  return acquire_in(*dir, port, static_cast<std::uint32_t>(::getpid()), pid_is_live_server);
}

std::expected<ParlyServePidGuard, Error> ParlyServePidGuard::acquire_in(const fs::path& dir, std::uint16_t port,
                                                                        std::uint32_t own_pid, const Probe& probe) {
  const fs::path path = pid_file_path(dir, port);
  // The folder is shared with the client's daemon sockets: it is created, or accepted, private.
  PARLY_TRY_VOID(parly::common::ensure_private_dir(dir));
  std::error_code ec;
  // A link in the pid file's place was put there by someone else: it is neither read nor followed.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return std::unexpected(Error(fmt::format("pid file {} is a symbolic link; remove it", path.string())));
  }
  if (const auto recorded = read_pid_from_path(path)) {
    if (probe(*recorded)) {
      return std::unexpected(Error(fmt::format("parly-serve already running (pid={})", *recorded)));
    }
  }
  PARLY_TRY_VOID(write_pid_file(path, own_pid));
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

ParlyServePidGuard::~ParlyServePidGuard() {
  release();
}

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
