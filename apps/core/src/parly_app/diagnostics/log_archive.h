// The log archive a user attaches to a report: the tail of each application log and the
// diagnostics report, zipped into the Downloads folder as "Parly-logs-<UTC time>.zip" under one
// folder "ParlyLogs", then shown in the file browser.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "parly_app/diagnostics/url_opener.h"
#include "parly_platform/clock.h"

namespace parly::app {

struct LogArchive {
  // Each log keeps at most its last 5 MiB in the archive.
  static constexpr std::uintmax_t kMaxBytesPerFile = 5 * 1024 * 1024;
  // The updater's log is not archived.
  static constexpr std::array<std::string_view, 12> kLogNames{
      "parly-app.log",   "parly-app.log.1",   "parly-app.log.2",   "parly-app.log.3",
      "parly-serve.log", "parly-serve.log.1", "parly-serve.log.2", "parly-serve.log.3",
      "parly-cli.log",   "parly-cli.log.1",   "parly-cli.log.2",   "parly-cli.log.3"};

  // The XDG download folder, else ~/Downloads.
  static std::expected<std::filesystem::path, common::Error> downloadsDirectory();
  // "Parly-logs-yyyyMMdd-HHmmss.zip" in UTC.
  static std::string archiveName(std::chrono::system_clock::time_point now);

  // Writes the archive, opens its folder through `opener` and returns its path. No staging folder
  // and no partial archive remain after a failure.
  static std::expected<std::filesystem::path, common::Error> createZip(
      IUrlOpener& opener = desktopUrlOpener(), const platform::IClock& clock = platform::systemClock());

  // The last `maxBytes` of `source` written to the new file `destination`.
  static std::expected<void, common::Error> copyTail(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination, std::uintmax_t maxBytes);
};

}  // namespace parly::app
