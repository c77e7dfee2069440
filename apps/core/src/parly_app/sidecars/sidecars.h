// The companion programs beside the application's executable (`parly-serve`, the client shipped as
// `parly-cli`, the optional overlay) and the clean-up of those left running from this folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parly_platform/clock.h"

namespace parly::app {

struct RunningSidecar {
  pid_t pid = 0;
  std::string path;
};

// File names that count as this folder's sidecars when running.
inline constexpr std::array<std::string_view, 5> kSidecarProcessNames{"parly-cli", "parly", "parly-serve",
                                                                      "parly-transcribe-ui", "parly-ui-tail"};

// Where a lookup may search: the recorded executable folder (empty: none). The build tree's bundle
// folder and an installation's program folder both hold the companions beside the application.
struct SidecarLookupPlaces {
  std::filesystem::path executableDirectory;
};

// What a clean-up works on. `turnEventLoop` runs the caller's event loop for at most `step`,
// returning early when one of `pidfds` becomes readable (its process has ended).
struct SidecarSweep {
  std::filesystem::path folder;
  pid_t ownPid = 0;
  const platform::IClock* clock = nullptr;
  std::function<void(std::chrono::milliseconds step, const std::vector<int>& pidfds)> turnEventLoop;
};

struct Sidecars {
  // "parly" (the client, found as "parly-cli"), "parly-serve", "parly-transcribe-ui".
  static std::optional<std::filesystem::path> executable(std::string_view name);
  // What every client command the application starts needs in its environment: the bundled
  // server at `serve` (and the bundled overlay when there is one), no forwarding to an installed
  // client, and no server of the client's own, since the application supervises it.
  static std::map<std::string, std::string> clientEnvironment(const std::filesystem::path& serve);
  // SIGTERM to every sidecar process of this folder; with `wait`, SIGKILL to those still alive
  // after 0.4 s.
  static void terminateRunningSidecars(bool wait);

  // The places `executable` tries: beside the executable under the candidate file name.
  static std::vector<std::filesystem::path> candidates(std::string_view name, const SidecarLookupPlaces& places);
  // A process's /proc exe link without the " (deleted)" the kernel adds once the file is replaced.
  static std::string withoutDeletedSuffix(std::string path);
  // The path lies below `folder` (at any depth) and its file name is a sidecar process name.
  static bool isBundledSidecarPath(std::string_view path, const std::filesystem::path& folder);

  // The recorded executable folder, this process, the system clock and the Qt event loop in
  // 20 ms turns.
  static SidecarSweep defaultSweep();
  // This session's live processes (never `ownPid`) whose executable is a sidecar of `folder`, in
  // process-list order. A session's processes have its HOME: those of another session of this user
  // (its own Parly, from the same installed folder) are not this one's to stop.
  static std::vector<RunningSidecar> runningBundledSidecars(const std::filesystem::path& folder, pid_t ownPid);
  // Whether a process environment (/proc/<pid>/environ: NUL-separated NAME=value) has HOME=`home`.
  static bool environmentHasHome(std::string_view environment, std::string_view home);
  static void terminateRunningSidecars(bool wait, const SidecarSweep& sweep);
};

}  // namespace parly::app
