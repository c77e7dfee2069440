// A private home for one application test: HOME and the XDG folders point into a fresh temporary
// folder (runtime folder included), and the variables that would redirect the settings file are
// cleared. Everything comes back when the test ends.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parly_testing/scratch.h"

namespace parly_app_testing {

class TempHome {
 public:
  TempHome() : dir_("parly-app") {
    home_ = dir_.path() / "home";
    runtime_ = dir_.path() / "run";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    set("HOME", home_.string());
    set("XDG_DATA_HOME", (home_ / ".local/share").string());
    set("XDG_STATE_HOME", (home_ / ".local/state").string());
    set("XDG_CONFIG_HOME", (home_ / ".config").string());
    set("XDG_CACHE_HOME", (home_ / ".cache").string());
    set("XDG_RUNTIME_DIR", runtime_.string());
    set("PARLY_APP_CONFIG_FILE", std::nullopt);
    set("PARLY_RUNTIME_DIR", std::nullopt);
    set("PARLY_CONFIG_FILE", std::nullopt);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtimeParent() const { return runtime_; }
  std::filesystem::path dataHome() const { return home_ / ".local/share"; }
  std::filesystem::path stateHome() const { return home_ / ".local/state"; }
  std::filesystem::path configHome() const { return home_ / ".config"; }

  // Sets or unsets one more variable for the test's lifetime.
  void set(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<parly_testing::ScopedEnv>(name, value));
  }

 private:
  parly_testing::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::vector<std::unique_ptr<parly_testing::ScopedEnv>> env_;
};

}  // namespace parly_app_testing
