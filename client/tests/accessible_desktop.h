// An X desktop with an accessibility bus for the paste tests: an Xvfb server, a private D-Bus
// session bus (no service folders, so nothing of the user's starts on demand), at-spi2-core's
// accessibility bus on it, openbox for the active window, and the GTK 3 text target as the
// application the paste goes to.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hooks/child_process.h"
#include "hooks/clipboard.h"
#include "hooks_test_support.h"
#include "parly_testing/session_bus.h"

namespace hooks_test {

// Starts a program with standard input and output on pipes of ours (standard error on /dev/null).
struct PipedProgram {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

inline PipedProgram start_piped(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return {};
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  PipedProgram program;
  if (posix_spawnp(&program.pid, args[0], &actions, nullptr, args.data(), environ) != 0) program.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  program.in = to_child[1];
  program.out = from_child[0];
  return program;
}

// One line of a pipe, waited for at most `limit`.
inline std::optional<std::string> read_line(int fd, std::string& buffer,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

inline void stop_program(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class AccessibleDesktop {
 public:
  AccessibleDesktop() {
    if (!xvfb_.running()) {
      fail("Xvfb did not start");
      return;
    }
    if (!bus_.running()) {
      fail("dbus-daemon gave no address");
      return;
    }
    bus_.startAccessibilityBus();
    // GTK looks for the accessibility bus once, at start: it must be on the session bus first.
    if (!eventually(
            [] {
              return hooks::capture_output_bounded(
                         {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                         std::chrono::seconds(5))
                         .value_or("")
                         .find("boolean true") != std::string::npos;
            },
            std::chrono::seconds(20))) {
      fail("the accessibility bus never came up");
      return;
    }
    // A window manager that gives up while the fresh server is still busy (a loaded machine) is
    // started again, a few times; its claim on the root window is the sign it runs.
    bool managed = false;
    std::string ends;
    for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
      stop_program(openbox_);
      openbox_ = start_quietly({"openbox", "--sm-disable"});
      if (openbox_ <= 0) {
        ends += " (could not start)";
        continue;
      }
      managed = eventually(
          [this, &ends] {
            int status = 0;
            if (::waitpid(openbox_, &status, WNOHANG) == openbox_) {
              openbox_ = -1;
              ends += WIFSIGNALED(status) ? " (ended by signal " + std::to_string(WTERMSIG(status)) + ")"
                                          : " (exited with " + std::to_string(WEXITSTATUS(status)) + ")";
              return true;  // ended: stop waiting, and start it again
            }
            return root_has("_NET_SUPPORTING_WM_CHECK");
          },
          std::chrono::seconds(30));
      managed = managed && openbox_ > 0;
    }
    if (!managed) {
      fail("openbox never took over" + ends);
      return;
    }
    ready_ = true;
  }
  ~AccessibleDesktop() {
    stop_target();
    stop_program(openbox_);
  }
  AccessibleDesktop(const AccessibleDesktop&) = delete;
  AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

  // Starts the GTK target with these arguments and waits until its entry is the focused object of
  // the active window on the accessibility bus.
  bool start_target(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PARLY_GTK_TARGET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    target_ = start_piped(argv);
    const auto ready = read_line(target_.out, buffer_);
    if (!ready || !ready->starts_with("ready ")) return false;
    const std::int32_t pid = std::stoi(ready->substr(6));
    return eventually(
        [&] { return hooks::focused_x11_window().pid == pid && hooks::FocusedAccessible::of_process(pid).has_value(); },
        std::chrono::seconds(20));
  }

  // The entry's text, as the target itself reports it.
  std::optional<std::string> target_text() {
    const std::string command = "dump\n";
    if (::write(target_.in, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
      return std::nullopt;
    const auto line = read_line(target_.out, buffer_);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line)["line"]["text"].get<std::string>();
  }

 private:
  void fail(std::string why) { why_not_ = std::move(why); }
  static bool root_has(const char* name) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom atom = XInternAtom(display, name, True);
    bool there = false;
    if (atom != None) {
      int count = 0;
      Atom* props = XListProperties(display, DefaultRootWindow(display), &count);
      for (int i = 0; i < count; ++i) there = there || props[i] == atom;
      if (props) XFree(props);
    }
    XCloseDisplay(display);
    return there;
  }
  void stop_target() {
    if (target_.in >= 0) ::close(target_.in);
    if (target_.out >= 0) ::close(target_.out);
    target_.in = target_.out = -1;
    stop_program(target_.pid);
  }

  Xvfb xvfb_;
  parly_testing::PrivateSessionBus bus_;
  pid_t openbox_ = -1;
  PipedProgram target_;
  std::string buffer_;
  bool ready_ = false;
  std::string why_not_;
};

}  // namespace hooks_test
