// A process held by a pidfd: signals reach the process the descriptor was opened on, or none,
// never another one that reused its pid; the descriptor turns readable once that process ended.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/file_descriptor.h"

namespace parly::common {

class ProcessHandle {
 public:
  // Nothing when no such process exists (or pidfds are not available).
  static std::optional<ProcessHandle> open(pid_t pid);

  // Whether the signal was delivered (signal 0 only asks whether the process still exists).
  bool signal(int sig) const;
  // Not yet ended (a zombie has ended).
  bool alive() const;
  // The descriptor, for poll or an event loop's notifier.
  int fd() const { return fd_.get(); }

 private:
  explicit ProcessHandle(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace parly::common
