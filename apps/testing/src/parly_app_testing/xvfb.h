// A private X server for one test fixture: Xvfb on a display number it picks itself (-displayfd),
// with DISPLAY pointing at it and the session type cleared while it runs. Stopped at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_testing/scratch.h"

extern char** environ;

namespace parly_app_testing {

// Starts a program with the given arguments; the pipe's write end (if any) stays open in the child.
inline pid_t spawnProgram(const std::vector<std::string>& args, int keepFd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);  // clears close-on-exec
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stopProgram(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Reads one line from a pipe, waiting at most `timeoutMs` for it.
inline std::optional<std::string> readLineFrom(int fd, int timeoutMs) {
  std::string line;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawnProgram(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"},
        fds[1]);
    ::close(fds[1]);
    if (pid_ > 0) {
      if (auto n = readLineFrom(fds[0], 20000)) display_ = ":" + *n;
    }
    ::close(fds[0]);
    if (display_.empty()) {
      stopProgram(pid_);
      return;
    }
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("DISPLAY", display_));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("XDG_SESSION_TYPE", std::nullopt));
  }
  ~Xvfb() {
    env_.clear();
    stopProgram(pid_);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::vector<std::unique_ptr<parly_testing::ScopedEnv>> env_;
};

}  // namespace parly_app_testing
