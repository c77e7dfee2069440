// The self-pipe: an async-signal-safe write in the handler, everything else on the main thread.
#include "parly_app/app/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace parly::app {

namespace {
// A signal handler receives no object pointer, so the write end is shared through this global. The
// value -1 means no pipe exists, and the handler then writes nothing.
std::atomic<int> gWriteFd{-1};

extern "C" void writeSignalNumber(int signal) {
  // The handler can interrupt code between a failed call and its errno check, so write must not
  // leave a changed value behind.
  const int saved = errno;
  const int fd = gWriteFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}
}  // namespace

SignalPipe::SignalPipe(std::function<void(int, const std::string&)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
  int expected = -1;
  // Swapping only from -1 lets one instance own the global. A loser keeps writeFd_ at -1, which
  // makes install return false and the destructor do nothing.
  if (!gWriteFd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

SignalPipe::~SignalPipe() {
  if (writeFd_ < 0) return;
  // Back to the default action before the pipe goes, so a late signal ends the process as usual.
  for (const auto& [signal, name] : names_) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  gWriteFd.store(-1);
  delete notifier_;
  ::close(readFd_);
  ::close(writeFd_);
}

bool SignalPipe::install(int signal, std::string name) {
  if (writeFd_ < 0) return false;
  struct sigaction action {};
  action.sa_handler = writeSignalNumber;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) return false;
  // A signal that lands before this line waits in the socket, and drain looks the name up later.
  names_.emplace_back(signal, std::move(name));
  return true;
}

void SignalPipe::drain() {
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    // The socket is non-blocking, so an emptied one also gives a negative read and ends the loop.
    // Only an interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const int signal = buffer[i];
      for (const auto& [known, name] : names_) {
        if (known == signal && onSignal_) onSignal_(signal, name);
      }
    }
  }
}

}  // namespace parly::app
