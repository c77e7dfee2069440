// A daemon stand-in for the client's tests: it listens on a daemon.sock path and answers each
// connection as the daemon would (one request line in, the handler's line out, then the
// connection closes), recording every request line it read.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/protocol.h"

namespace parly_cli_test {

inline int listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves until dropped.
class StandIn {
 public:
  using Handler = std::function<std::optional<std::string>(
      const std::expected<parly::daemon::DaemonRequest, parly::common::Error>&)>;

  StandIn(const std::filesystem::path& socket, Handler handler) : handler_(std::move(handler)) {
    listener_ = listen_at(socket);
    EXPECT_GE(listener_, 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const auto line = parly::daemon::read_line(fd);
      if (line) {
        {
          std::lock_guard lock(mutex_);
          received_.push_back(*line);
        }
        if (const auto reply = handler_(parly::daemon::decode_request(*line))) {
          (void)parly::daemon::write_line(fd, *reply);
        }
      }
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace parly_cli_test
