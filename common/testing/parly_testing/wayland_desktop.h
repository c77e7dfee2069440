// A private Wayland desktop for one test fixture: sway, a wlroots compositor, run headless
// (WLR_BACKENDS=headless, no input devices, the pixman renderer) in a private runtime folder, with
// WAYLAND_DISPLAY naming its socket by path, the session type "wayland" and no DISPLAY while it
// runs. sway refuses to run as root, so under root it runs as the user nobody. Its IPC socket tells
// the tests which window has the focus, the one thing a Wayland client cannot ask the compositor
// itself. Extra lines of sway configuration may be given (a compositor without a protocol, say),
// and extra variables of sway's environment ("NAME=value"), which its bar inherits.
// Stopped at the end. Shared by the client's and the application's tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "parly_testing/scratch.h"

extern char** environ;

namespace parly_testing {

// The focused window as sway reports it.
struct WaylandFocus {
  std::int64_t pid = 0;
  std::string appID;
};

// Whether a program is on the search path.
inline bool onSearchPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const std::string folder = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Waits for a child at most `limit`; true once it is reaped.
inline bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

class WaylandDesktop {
 public:
  static constexpr uid_t kNobody = 65534;

  explicit WaylandDesktop(const std::vector<std::string>& extraConfig = {},
                          const std::vector<std::string>& extraEnv = {})
      : dir_("parly-sway") {
    for (const char* program : {"sway", "swaymsg"}) {
      if (!onSearchPath(program)) {
        reason_ = std::string(program) + " is not installed";
        return;
      }
    }
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    {
      std::ofstream config(dir_.path() / "config");
      config << "output HEADLESS-1 resolution 1280x800\n"
                "xwayland disable\n"
                "default_border none\n";
      for (const auto& line : extraConfig) config << line << "\n";
    }
    ::chmod(dir_.path().c_str(), 0755);
    if (::geteuid() == 0 && ::chown(runtime.c_str(), kNobody, kNobody) != 0) {
      reason_ = "cannot give the runtime folder to nobody";
      return;
    }
    const char* path = std::getenv("PATH");
    std::vector<std::string> env{"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                 "HOME=" + runtime.string(),
                                 "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1",
                                 "WLR_RENDERER=pixman"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string config = (dir_.path() / "config").string();
    std::vector<std::string> args{"sway", "-c", config};
    if (::geteuid() == 0) {
      args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config};
    }
    sway_ = spawnWith(args, env, dir_.path() / "sway.log");
    if (sway_ <= 0) {
      reason_ = "sway could not be started";
      return;
    }
    // Ready once both its Wayland and its IPC socket are there and it answers.
    bool ended = false;
    const bool ready = eventually(
        [&] {
          if (::waitpid(sway_, nullptr, WNOHANG) == sway_) {
            ended = true;
            sway_ = -1;
            return true;
          }
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
            const auto name = entry.path().filename().string();
            if (entry.is_socket() && name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = entry.path();
            if (entry.is_socket() && name.starts_with("sway-ipc.")) ipc_ = entry.path();
          }
          return !socket_.empty() && !ipc_.empty() && swaymsg({"-t", "get_version"}).has_value();
        },
        std::chrono::seconds(60));
    if (!ready || ended) {
      reason_ = "sway did not start: " + log();
      socket_.clear();
      return;
    }
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", socket_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("SWAYSOCK", ipc_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
  }
  ~WaylandDesktop() {
    env_.clear();
    if (sway_ > 0) {
      ::kill(sway_, SIGTERM);
      if (!reapWithin(sway_, std::chrono::seconds(10))) {
        ::kill(sway_, SIGKILL);
        ::waitpid(sway_, nullptr, 0);
      }
    }
  }
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  bool running() const { return !socket_.empty(); }
  const std::string& skipReason() const { return reason_; }
  const std::filesystem::path& socket() const { return socket_; }
  std::string log() const {
    std::ifstream in(dir_.path() / "sway.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // swaymsg's output, or nothing when it fails.
  std::optional<std::string> swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"swaymsg", "-s", ipc_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> words;
    for (auto& a : argv) words.push_back(a.data());
    words.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool complete = false;
    while (pid > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (pid <= 0) return std::nullopt;
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
  }

  // The focused window, if any.
  std::optional<WaylandFocus> focused() const {
    const auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return std::nullopt;
    const auto json = nlohmann::json::parse(*tree, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return findFocused(json);
  }
  // Waits (bounded) until a window of the process has the focus.
  bool waitForFocus(std::int64_t pid) const {
    return eventually(
        [&] {
          const auto f = focused();
          return f && f->pid == pid;
        },
        std::chrono::seconds(60));
  }

 private:
  static std::optional<WaylandFocus> findFocused(const nlohmann::json& node) {
    if (node.value("focused", false) && node.contains("pid") && node["pid"].is_number_integer()) {
      const auto appID = node.find("app_id");
      return WaylandFocus{node["pid"].get<std::int64_t>(),
                          appID != node.end() && appID->is_string() ? appID->get<std::string>() : ""};
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      const auto children = node.find(key);
      if (children == node.end() || !children->is_array()) continue;
      for (const auto& child : *children) {
        if (auto found = findFocused(child)) return found;
      }
    }
    return std::nullopt;
  }

  // Starts a program with exactly this environment, its output and errors to `log`.
  static pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argWords = args;
    std::vector<std::string> envWords = env;
    std::vector<char*> argv;
    for (auto& a : argWords) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envWords) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  TempDir dir_;
  pid_t sway_ = -1;
  std::filesystem::path socket_;
  std::filesystem::path ipc_;
  std::string reason_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace parly_testing
