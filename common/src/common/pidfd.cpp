// pidfd_open, pidfd_send_signal and the readability test behind ProcessHandle.
#include "common/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace parly::common {

// Asks the kernel through raw system calls for a descriptor of a process, which signal and alive
// then use instead of the pid.
std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  FileDescriptor fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return std::nullopt;
  return ProcessHandle(std::move(fd));
}

bool ProcessHandle::signal(int sig) const {
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

bool ProcessHandle::alive() const {
  // A zero time-out makes poll return at once; a result of 0 means no exit yet.
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace parly::common
