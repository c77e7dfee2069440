// A private D-Bus session for one test, and the AT-SPI accessibility bus on it. The session bus has
// no service folders, so nothing is started on demand: the accessibility bus exists exactly while
// the test runs its launcher.
#pragma once

#include <filesystem>
#include <fstream>

#include "parly_app_testing/xvfb.h"

namespace parly_app_testing {

// The configuration of a private session bus listening in `socketFolder`. It has no service
// folders, so nothing is started on demand with the user's folders.
inline void writeSessionBusConfig(const std::filesystem::path& file, const std::filesystem::path& socketFolder) {
  std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << socketFolder.string()
                      << "</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

class PrivateSessionBus {
 public:
  PrivateSessionBus() : dir_("parly-bus") {
    const auto config = dir_.path() / "session.conf";
    writeSessionBusConfig(config, dir_.path());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawnProgram({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                         "--print-address=" + std::to_string(fds[1])},
                        fds[1]);
    ::close(fds[1]);
    if (pid_ > 0) {
      if (auto line = readLineFrom(fds[0], 20000)) address_ = *line;
    }
    ::close(fds[0]);
    if (address_.empty()) {
      stopProgram(pid_);
      return;
    }
    env_ = std::make_unique<parly_testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
  }
  ~PrivateSessionBus() {
    stopAccessibilityBus();
    env_.reset();
    stopProgram(pid_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Runs the AT-SPI bus launcher on this session bus.
  bool startAccessibilityBus() {
    launcher_ = spawnProgram({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    return launcher_ > 0;
  }
  void stopAccessibilityBus() { stopProgram(launcher_); }

 private:
  parly_testing::TempDir dir_;
  pid_t pid_ = -1;
  pid_t launcher_ = -1;
  std::string address_;
  std::unique_ptr<parly_testing::ScopedEnv> env_;
};

}  // namespace parly_app_testing
