// Helpers of the daemon tests: the real `parly-cli __daemon` started on a temporary runtime folder
// with its own home and configuration (always stopped and reaped, a sanitizer's report in its
// standard error failing the test), requests over its socket, and a reader of its ui.sock.
#pragma once

#include "parly_testing/child_env.h"
#include "parly_testing/scratch.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/protocol.h"
#include "hooks_test_support.h"

namespace daemon_test {

namespace fs = std::filesystem;
using parly::daemon::DaemonRequest;
using parly::daemon::DaemonResponse;

using parly_testing::eventually;

class SpawnedDaemon {
 public:
  // `dir` holds the runtime folder "rt", the home "home" and "config.toml".
  explicit SpawnedDaemon(fs::path dir, std::map<std::string, std::string> extra = {}) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "home");
    env_ = {
        {"HOME", (dir_ / "home").string()},
        {"PARLY_RUNTIME_DIR", runtime_dir().string()},
        {"PARLY_CONFIG_FILE", (dir_ / "config.toml").string()},
        {"PARLY_NO_FORWARD", "1"},
        {"PARLY_DISABLE_MANAGED_SERVE", "1"},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
    };
    if (const char* pulse = std::getenv("PULSE_SERVER")) env_["PULSE_SERVER"] = pulse;
    for (auto& [k, v] : extra) {
      if (v.empty()) {
        env_.erase(k);
      } else {
        env_[k] = v;
      }
    }
  }
  ~SpawnedDaemon() {
    if (pid_ > 0 && !exited_) {
      (void)request({.cmd = "stop"});
      if (!wait_exit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    // A sanitizer build's daemon writes its findings to standard error: each is the test's failure.
    for (int run = 1; run <= runs_; ++run) {
      const std::string text = hooks_test::read_file(dir_ / ("daemon-" + std::to_string(run) + ".err"));
      if (parly_testing::has_sanitizer_report(text)) ADD_FAILURE() << "the daemon's sanitizer report:\n" << text;
    }
  }
  SpawnedDaemon(const SpawnedDaemon&) = delete;
  SpawnedDaemon& operator=(const SpawnedDaemon&) = delete;

  fs::path runtime_dir() const { return dir_ / "rt"; }
  fs::path socket() const { return runtime_dir() / "daemon.sock"; }
  fs::path ui_socket() const { return runtime_dir() / "ui.sock"; }
  fs::path err_file() const { return dir_ / ("daemon-" + std::to_string(runs_) + ".err"); }
  pid_t pid() const { return pid_; }
  std::map<std::string, std::string>& env() { return env_; }

  // Starts the program; false when it could not run.
  bool spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ++runs_;
    const std::string err = err_file().string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{PARLY_CLI_BIN, "__daemon"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = parly_testing::child_environment(env_);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const int error = posix_spawn(&pid_, PARLY_CLI_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    exited_ = false;
    return true;
  }

  // Spawns and waits until a ping is answered.
  bool start() { return spawn() && wait_ready(); }

  bool wait_ready() {
    return eventually([&] {
             if (has_exited()) return true;
             auto reply = parly::daemon::send_request_to(socket(), {.cmd = "ping"});
             return reply && reply->ok && reply->running;
           }) &&
           !exited_;
  }

  bool has_exited() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }

  bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return has_exited(); }, limit);
  }
  int exit_status() const { return status_; }

  std::expected<DaemonResponse, parly::common::Error> request(DaemonRequest r) const {
    return parly::daemon::send_request_to(socket(), std::move(r));
  }
  // A request whose conversation must succeed.
  DaemonResponse ask(DaemonRequest r) const {
    auto reply = request(std::move(r));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().chain());
    return reply ? *reply : DaemonResponse{};
  }

  std::string err() const { return hooks_test::read_file(err_file()); }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  bool exited_ = true;
  int status_ = -1;
  int runs_ = 0;
};

}  // namespace daemon_test
