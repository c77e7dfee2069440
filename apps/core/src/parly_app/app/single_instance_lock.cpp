// The lock file's I/O: open, flock, the same-file check, the pid, and the delete-before-close.
#include "parly_app/app/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "parly_app/shell/app_paths.h"

namespace parly::app {

namespace {
constexpr int kMaxAttempts = 5;

bool namesSameFile(int fd, const std::filesystem::path& path) {
  struct stat open {
  }, named{};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}
}  // namespace

SingleInstanceLock::~SingleInstanceLock() {
  // A lock still held at destruction stays on disk only as a stale file; the advisory lock ends
  // with the descriptor.
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path SingleInstanceLock::defaultLockPath() {
  (void)AppPaths::ensureSupportDirectory();
  const auto folder = AppPaths::supportDirectory();
  if (!folder) return {};
  return *folder / "parly.lock";
}

LockOutcome SingleInstanceLock::acquire(const std::filesystem::path& path) {
  if (fd_ >= 0) return LockOutcome::acquired;
  path_ = path;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LockOutcome::unguarded;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return LockOutcome::heldElsewhere;
    }
    if (!namesSameFile(fd, path)) {
      // The holder before us deleted this file after we opened it: lock the new one instead.
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0) {
      (void)::pwrite(fd, pid.data(), pid.size(), 0);
    }
    fd_ = fd;
    return LockOutcome::acquired;
  }
  // Every attempt lost the file to other instances coming and going: one of them runs.
  return LockOutcome::heldElsewhere;
}

void SingleInstanceLock::release() {
  if (fd_ < 0) return;
  if (namesSameFile(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace parly::app
