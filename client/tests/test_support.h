// Helpers of the client's tests: short temporary folders (socket paths have a 108-byte limit),
// environment variables set for one test, child processes that are always reaped, and a listening
// socket on a free loopback port.
#pragma once

#include "parly_testing/scratch.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace parly_cli_test {
namespace fs = std::filesystem;
using parly_testing::ScopedEnv;
using parly_testing::TempDir;

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A TCP socket listening on a free IPv4 loopback port (the kernel's choice); `fd` is -1 when the
// system refused one. The caller closes it.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
inline LoopbackListener listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(address.sin_port)};
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child running a program; killed and reaped when dropped. posix_spawn returns after the exec,
// so /proc already shows the new program.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : Child(argv.at(0), argv) {}
  // Runs `program` with `argv`, whose first word may name it differently.
  Child(const std::string& program, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // posix_spawn returns while the kernel is still laying out the new program's arguments: wait
    // until /proc shows them, so probes see the child as it runs.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(cmdline, std::ios::binary);
      if (in.peek() != std::ifstream::traits_type::eof()) break;
      ::usleep(200);
    }
  }
  // Adopts a child made by fork.
  static Child adopt(pid_t pid) {
    Child child;
    child.pid_ = pid;
    return child;
  }
  Child(Child&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) { other.pid_ = -1; }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }
  std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }
  // Kills the child and waits until it has exited, without reaping it: it stays a zombie.
  void kill_to_zombie() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  // Waits for the child's end; its wait status.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  Child() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace parly_cli_test
