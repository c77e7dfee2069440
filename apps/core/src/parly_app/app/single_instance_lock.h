// The one-instance-per-user guarantee: an advisory lock on `parly.lock` in the support folder,
// held through an open descriptor for the life of the process, with the process id written into
// the file. The file is deleted while the lock is still held, so no second and third instance can
// end up holding locks on two different files.
#pragma once

#include <filesystem>

namespace parly::app {

enum class LockOutcome {
  acquired,       // this process holds the lock
  heldElsewhere,  // another process holds it: start-up stops
  unguarded,      // the file could not be opened: start-up goes on without the guarantee
};

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // The support folder (created with its parents; a failure is ignored) joined with "parly.lock";
  // empty without a home folder.
  static std::filesystem::path defaultLockPath();

  // Opens (0600, created when missing, not truncated) and locks the file without blocking. After
  // the lock is taken the path must still name the locked file (a quitting instance may have
  // deleted it meanwhile); if not, the attempt starts over, a few times at most.
  LockOutcome acquire(const std::filesystem::path& path);
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Deletes the lock file while still holding the lock, then closes the descriptor. Nothing when
  // not held.
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace parly::app
