// The companion programs beside the application's executable (`parly-serve`, the client shipped as
// `parly-cli`, the optional overlay) and the clean-up of those left running from this folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parly::app {

struct RunningSidecar {
  pid_t pid = 0;
  std::string path;
};

struct Sidecars {
  // "parly" (the client, found as "parly-cli"), "parly-serve", "parly-transcribe-ui".
  static std::optional<std::filesystem::path> executable(std::string_view name);
  // SIGTERM to every sidecar process of this folder; with `wait`, SIGKILL to those still alive
  // after 0.4 s.
  static void terminateRunningSidecars(bool wait);
};

}  // namespace parly::app
