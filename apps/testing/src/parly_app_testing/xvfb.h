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
#include "parly_testing/session_bus.h"

namespace parly_app_testing {

using parly_testing::readLineFrom;
using parly_testing::spawnProgram;
using parly_testing::stopProgram;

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
