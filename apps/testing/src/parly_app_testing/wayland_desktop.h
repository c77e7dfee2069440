// A private Wayland desktop for one test fixture: sway, a wlroots compositor, run headless
// (WLR_BACKENDS=headless, no input devices, the pixman renderer) in a private runtime folder, with
// WAYLAND_DISPLAY naming its socket by path and the session type "wayland" while it runs. sway
// refuses to run as root, so under root it runs as the user nobody. Its IPC socket tells the tests
// which window has the focus, the one thing a Wayland client cannot ask the compositor itself.
// Stopped at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_app_testing/wait.h"
#include "parly_testing/scratch.h"

namespace parly_app_testing {

// The focused window as sway reports it.
struct WaylandFocus {
  std::int64_t pid = 0;
  std::string appID;
};

class WaylandDesktop {
 public:
  static constexpr uid_t kNobody = 65534;

  WaylandDesktop() : dir_("parly-sway") {
    for (const char* program : {"sway", "swaymsg"}) {
      if (QStandardPaths::findExecutable(program).isEmpty()) {
        reason_ = std::string(program) + " is not installed";
        return;
      }
    }
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::ofstream(dir_.path() / "config") << "output HEADLESS-1 resolution 1280x800\n"
                                             "xwayland disable\n"
                                             "default_border none\n";
    ::chmod(dir_.path().c_str(), 0755);
    if (::geteuid() == 0 && ::chown(runtime.c_str(), kNobody, kNobody) != 0) {
      reason_ = "cannot give the runtime folder to nobody";
      return;
    }
    QProcessEnvironment env;
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("HOME", QString::fromStdString(runtime.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("WLR_BACKENDS", "headless");
    env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    env.insert("WLR_RENDERER", "pixman");
    sway_.setProcessEnvironment(env);
    sway_.setStandardOutputFile((dir_.path() / "sway.log").c_str());
    sway_.setStandardErrorFile((dir_.path() / "sway.log").c_str());
    const QString config = QString::fromStdString((dir_.path() / "config").string());
    if (::geteuid() == 0) {
      sway_.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config});
    } else {
      sway_.start("sway", {"-c", config});
    }
    // Ready once both its Wayland and its IPC socket are there.
    const bool ready = waitUntil(
        [&] {
          if (sway_.state() == QProcess::NotRunning) return true;
          for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            const auto name = entry.path().filename().string();
            if (entry.is_socket() && name.starts_with("wayland-")) socket_ = entry.path();
            if (entry.is_socket() && name.starts_with("sway-ipc.")) ipc_ = entry.path();
          }
          return !socket_.empty() && !ipc_.empty() && swaymsg({"-t", "get_version"}).has_value();
        },
        std::chrono::seconds(60));
    if (!ready || sway_.state() == QProcess::NotRunning) {
      reason_ = "sway did not start: " + log();
      socket_.clear();
      return;
    }
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("WAYLAND_DISPLAY", socket_.string()));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>("DISPLAY", std::nullopt));
  }
  ~WaylandDesktop() {
    env_.clear();
    if (sway_.state() != QProcess::NotRunning) {
      sway_.terminate();
      if (!sway_.waitForFinished(10000)) {
        sway_.kill();
        sway_.waitForFinished(5000);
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
  std::optional<QByteArray> swaymsg(const QStringList& args) const {
    QProcess msg;
    msg.start("swaymsg", QStringList{"-s", QString::fromStdString(ipc_.string())} + args);
    if (!msg.waitForFinished(30000) || msg.exitStatus() != QProcess::NormalExit || msg.exitCode() != 0)
      return std::nullopt;
    return msg.readAllStandardOutput();
  }

  // The focused window, if any.
  std::optional<WaylandFocus> focused() const {
    const auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return std::nullopt;
    return findFocused(QJsonDocument::fromJson(*tree).object());
  }
  // Waits (bounded) until a window of the process has the focus.
  bool waitForFocus(std::int64_t pid) const {
    return waitUntil([&] {
      const auto f = focused();
      return f && f->pid == pid;
    });
  }

 private:
  static std::optional<WaylandFocus> findFocused(const QJsonObject& node) {
    if (node.value("focused").toBool() && node.contains("pid"))
      return WaylandFocus{node.value("pid").toInteger(), node.value("app_id").toString().toStdString()};
    for (const char* key : {"nodes", "floating_nodes"}) {
      for (const auto& child : node.value(key).toArray()) {
        if (auto found = findFocused(child.toObject())) return found;
      }
    }
    return std::nullopt;
  }

  parly_testing::TempDir dir_;
  QProcess sway_;
  std::filesystem::path socket_;
  std::filesystem::path ipc_;
  std::string reason_;
  std::vector<std::unique_ptr<parly_testing::ScopedEnv>> env_;
};

}  // namespace parly_app_testing
