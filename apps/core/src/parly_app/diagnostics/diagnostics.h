// The plain-text report that goes into a log archive: build facts, the operating system, power,
// memory and processors, and a short summary of the application's executable and its sidecar
// programs, one "key=value" line each. It never fails: what cannot be read is left out or marked.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parly_platform/clock.h"

namespace parly::app {

// Where the machine's facts come from; tests give a folder of fake /proc and /sys files.
struct DiagnosticsProbe {
  std::filesystem::path root = "/";  // proc/, sys/ and etc/os-release are read below it
  std::optional<long> configuredProcessors;
  std::optional<long> onlineProcessors;
  std::string kernelRelease;
  std::string machine;
  std::chrono::system_clock::time_point now;
  std::string home;

  static DiagnosticsProbe system(const platform::IClock& clock = platform::systemClock());
};

struct Diagnostics {
  static std::vector<std::string> summaryLines(
      const std::optional<std::filesystem::path>& serveExecutable = std::nullopt);
  static std::vector<std::string> summaryLines(const DiagnosticsProbe& probe,
                                               const std::optional<std::filesystem::path>& serveExecutable);

  // The operating system's pretty name and kernel release, as the report and the feedback show it.
  static std::string osVersion(const DiagnosticsProbe& probe);
  // "~" plus the rest when `path` lies below a non-empty `home`.
  static std::string homeShortened(const std::string& path, const std::string& home);
};

}  // namespace parly::app
