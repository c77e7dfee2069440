// A private D-Bus session for one test, and the AT-SPI accessibility bus on it. The session bus has
// no service folders, so nothing is started on demand: the accessibility bus exists exactly while
// the test runs its launcher. Also the small process helpers it starts its daemons with.
//
// The bus, its launcher and whatever they start on demand are one process group, ended as one: a
// daemon started on demand outlives the bus that started it otherwise (at-spi2-registryd, started
// by the accessibility bus the desktop portal asked for, stayed and held the test's output open,
// so the test runner waited on a test long passed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parly_testing/scratch.h"

extern char** environ;

namespace parly_testing {

// Starts a program with the given arguments; the pipe's write end (if any) stays open in the child.
// With `group` it joins that process group (0: a new one, its own pid).
inline pid_t spawnProgram(const std::vector<std::string>& args, int keepFd = -1,
                          std::optional<pid_t> group = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);  // clears close-on-exec
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, *group);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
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

// Ends every process of the group `leader` leads: SIGTERM, then SIGKILL to what is left after
// `grace`. The leader is reaped; the others (started on demand, whose parent is gone) are their new
// parent's to reap.
inline void stopGroup(pid_t& leader, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (leader <= 0) return;
  const pid_t group = leader;
  ::kill(-group, SIGTERM);
  int status = 0;
  ::waitpid(leader, &status, 0);
  leader = -1;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-group, SIGKILL);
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

// The configuration of a private session bus listening in `socketFolder`. It has no service
// folders, so nothing is started on demand with the user's folders; with `systemServices` it has
// the system's (and the user's) session service folders, so services such as the desktop portal
// start on demand as on a user's desktop. With `anyUser` every user may connect (a program the
// test runs as another user: sway and its bar as nobody under root).
inline void writeSessionBusConfig(const std::filesystem::path& file, const std::filesystem::path& socketFolder,
                                  bool systemServices = false, bool anyUser = false) {
  std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << socketFolder.string() << "</listen>"
                      << (systemServices ? "<standard_session_servicedirs/>" : "")
                      << "<auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                      << (anyUser ? "<allow user=\"*\"/>" : "") << "</policy></busconfig>\n";
}

class PrivateSessionBus {
 public:
  // With `systemServices`, services start on demand from the system's folders (see above); the
  // environment they start with is the test's at this point. With `anyUser`, other users may connect
  // too (see above).
  explicit PrivateSessionBus(bool systemServices = false, bool anyUser = false) : dir_("parly-bus") {
    const auto config = dir_.path() / "session.conf";
    writeSessionBusConfig(config, dir_.path(), systemServices, anyUser);
    if (anyUser)
      std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawnProgram({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                         "--print-address=" + std::to_string(fds[1])},
                        fds[1], 0);
    ::close(fds[1]);
    if (pid_ > 0) {
      if (auto line = readLineFrom(fds[0], 20000)) address_ = *line;
    }
    ::close(fds[0]);
    if (address_.empty()) {
      stopGroup(pid_);
      return;
    }
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
  }
  ~PrivateSessionBus() {
    stopAccessibilityBus();
    env_.reset();
    stopGroup(pid_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Runs the AT-SPI bus launcher on this session bus. Its bus's socket goes into the user's runtime
  // folder (else ~/.cache/at-spi): a private one, so tests running side by side never take each
  // other's accessibility bus.
  bool startAccessibilityBus() {
    const auto runtime = dir_.path() / "a11y-run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ScopedEnv privateRuntime("XDG_RUNTIME_DIR", runtime.string());
    launcher_ = spawnProgram({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1,
                             pid_ > 0 ? std::optional<pid_t>(pid_) : std::nullopt);
    return launcher_ > 0;
  }
  void stopAccessibilityBus() { stopProgram(launcher_); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  pid_t launcher_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace parly_testing
