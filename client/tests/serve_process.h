// The real parly-serve as the client's tests run it: on loopback at a free port, with its output
// in a log file, stopped with SIGTERM and reaped when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.h"
#include "parly_testing/loopback_port.h"
#include "parly_testing/pulse_server.h"

extern char** environ;

namespace parly_test {

class ServeProcess {
 public:
  // `extra` follows the address and model options (for instance an API key).
  ServeProcess(const std::filesystem::path& model, const std::filesystem::path& log,
               const std::vector<std::string>& extra = {}) {
    port_ = parly_testing::reserved_loopback_port();
    std::vector<std::string> argv = {PARLY_SERVE_BIN,       "--host",      "127.0.0.1",   "--port",
                                     std::to_string(port_), "--model-dir", model.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Waits until the health route answers with success, asked with `api_key` when the server has one.
  bool wait_healthy(const std::string& api_key = "") const {
    std::vector<std::string> curl = {"curl", "-sf", "-o", "/dev/null", "--noproxy", "*"};
    if (!api_key.empty()) curl.insert(curl.end(), {"-H", "Authorization: Bearer " + api_key});
    curl.push_back(base_url() + "/health");
    for (int i = 0; i < 600; ++i) {
      if (run_command(curl).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace parly_test
