// A loopback port for a server that a test starts as a program of its own and must name before
// the server listens. A port the kernel hands out for a moment (bind to port 0, then close) is free
// only until the kernel hands it out again: to another test program's client connection, or to the
// next test that asks for a free port while this test's server is down between a kill and its
// restart (a supervisor test then saw its restarted server refused the port for 20 s, and another
// test's server answer its polls). These ports lie below the kernel's range for passing ports, so
// it never hands them out, and each is held for the rest of the test program by a socket in the
// abstract namespace named after it, so that no other test program on the machine takes it.
// Header-only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace parly_testing {

namespace loopback_port_detail {

// The first port of the kernel's range for passing ports (32768 where it cannot be read).
inline int passing_ports_from() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  if (!(range >> low)) low = 32768;
  return low;
}

// Holds the name of `port` among the test programs of this machine; -1 when another holds it.
inline int hold_name(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length =
      std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "parly-test-loopback-port-%d", port);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a server could listen on 127.0.0.1:`port` now (as the servers do, with
// SO_REUSEADDR: the closing connections of an earlier server do not count).
inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace loopback_port_detail

// A port no other test program holds and nothing listens on; 0 when none is left.
inline uint16_t reserved_loopback_port() {
  namespace d = loopback_port_detail;
  static std::mutex lock;
  static std::vector<int> held;  // kept open until the program ends
  static unsigned asked = 0;
  const std::lock_guard<std::mutex> guard(lock);
  const int first = 10000;
  const int end = d::passing_ports_from();
  if (end - first < 100) return 0;
  const int span = end - first;
  // Programs started together begin their search at different places.
  const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + asked++ * 104729u) % span);
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    const int name = d::hold_name(port);
    if (name < 0) continue;
    if (!d::bindable(port)) {
      ::close(name);
      continue;
    }
    held.push_back(name);
    return static_cast<uint16_t>(port);
  }
  return 0;
}

}  // namespace parly_testing
