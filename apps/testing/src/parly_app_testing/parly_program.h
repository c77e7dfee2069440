// The built Parly program run as a user runs it, for the program tests: its bundle programs
// (Parly with its own server and client beside it) copied into a folder of the test's home, its
// settings file written there, the program started and ended, its leftover client daemon stopped,
// its log files read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/client_daemon.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"

extern char** environ;

namespace parly_app_testing {

// Carbon's space key and its Control and Option modifier bits: Ctrl+Alt+Space on Linux.
constexpr std::int64_t kCarbonSpace = 49;
constexpr std::int64_t kCarbonControlOption = 0x1000 | 0x0800;

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The user's Ctrl+Alt+Space, set in the settings.
inline parly::app::ShortcutBinding ctrlAltSpace() {
  parly::app::ShortcutBinding binding;
  binding.carbonKeyCode = kCarbonSpace;
  binding.carbonModifiers = kCarbonControlOption;
  binding.shortcutSource = parly::app::HotkeyShortcutSource::custom;
  return binding;
}

// The settings of a user who dictates live with Ctrl+Alt+Space into the focused field, the server
// at `serveURL`; the input pause off, no update checks.
inline parly::app::ParlyAppConfig liveInsertConfig(const std::string& serveURL) {
  parly::app::ParlyAppConfig config;
  config.onboardingCompleted = true;
  config.liveInsertEnabled = true;
  config.inputPauseEnabled = false;
  config.autoCheckUpdates = false;
  config.serveURL = serveURL;
  config.transcriptionShortcuts = {parly::app::TranscriptionShortcutEntry::insertEntry(ctrlAltSpace())};
  return config;
}

class ParlyProgram {
 public:
  // Copies the programs of the bundle folder of `bundleParly` (the built Parly) into a folder of
  // its own: at start-up a Parly ends every companion program running from its folder, so another
  // test's Parly started from the build's bundle would end this one's server and client.
  ParlyProgram(const TempHome& home, const std::filesystem::path& bundleParly)
      : home_(home), bundle_(home.root() / "bundle"), logs_(home.stateHome() / "Parly" / "logs") {
    std::filesystem::create_directories(bundle_);
    for (const char* program : {"Parly", "parly-serve", "parly-cli"})
      std::filesystem::copy_file(bundleParly.parent_path() / program, bundle_ / program);
  }
  ~ParlyProgram() { stop(); }
  ParlyProgram(const ParlyProgram&) = delete;
  ParlyProgram& operator=(const ParlyProgram&) = delete;

  const std::filesystem::path& bundle() const { return bundle_; }
  std::filesystem::path program() const { return bundle_ / "Parly"; }
  pid_t pid() const { return pid_; }

  // The settings file the program reads at start-up.
  void writeConfig(const parly::app::ParlyAppConfig& config) const {
    nlohmann::json raw = nlohmann::json::object();
    parly::app::settings_file::mergeConfigIntoJson(raw, config);
    std::filesystem::create_directories(home_.configHome() / "parly");
    std::ofstream(home_.configHome() / "parly" / "config.json") << raw.dump(2);
  }

  // Starts the program, its output into the home's "parly-output".
  bool launch() {
    const std::string path = program().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto output = outputFile().string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  // Ends the program as the session's end would, and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Stops the client daemon a dictation started, should the program have left it behind.
  void stopClientDaemon() const { parly_app_testing::stopClientDaemon(bundle_ / "parly-cli"); }

  std::string log(const char* name) const { return readFile(logs_ / name); }
  // The named logs and the program's output, to show when a check fails.
  std::string logs(std::initializer_list<const char*> names) const {
    std::string all;
    for (const char* name : names) all += std::string("--- ") + name + "\n" + log(name);
    return all + "--- output\n" + readFile(outputFile());
  }
  // Waits until the log holds `text` `count` times.
  bool logReaches(const char* name, const std::string& text, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return waitUntil([&] { return occurrences(log(name), text) >= count; }, limit);
  }

 private:
  std::filesystem::path outputFile() const { return home_.root() / "parly-output"; }

  const TempHome& home_;
  std::filesystem::path bundle_;
  std::filesystem::path logs_;
  pid_t pid_ = -1;
};

}  // namespace parly_app_testing
