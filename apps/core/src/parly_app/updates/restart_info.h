// The two records that survive an in-app update's restart: what was installed (written just before
// the installer takes over) and release notes parked while the onboarding runs first. Each is read
// once and deleted, so a damaged record never blocks later starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parly::app {

struct RestartInfo {
  std::string fromVersion;
  std::string toVersion;
  std::optional<std::string> releaseNotes;
  bool modelsUpdated = false;

  // Compact JSON with snake-case keys ("release_notes" left out when absent).
  std::string encoded() const;
  // Nothing for text that is not JSON, a missing required key or a wrong type.
  static std::optional<RestartInfo> decode(std::string_view json);

  static std::optional<std::filesystem::path> fileURL();
  // Writes `restart_info.json` in the support folder; failures are logged, never returned.
  void save() const;
  // The stored record, or nothing; the file is removed in both cases.
  static std::optional<RestartInfo> readAndClear();

  friend bool operator==(const RestartInfo&, const RestartInfo&) = default;
};

struct PendingChangelog {
  std::string version;
  std::string notes;

  std::string encoded() const;
  static std::optional<PendingChangelog> decode(std::string_view json);

  static std::optional<std::filesystem::path> fileURL();
  void save() const;
  static std::optional<PendingChangelog> readAndClear();

  friend bool operator==(const PendingChangelog&, const PendingChangelog&) = default;
};

}  // namespace parly::app
