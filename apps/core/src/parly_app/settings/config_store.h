// The one keeper of the application's JSON settings file. Every load re-reads the file and merges
// the defaults in memory; every change goes through a setter that reads the file again, applies
// the change, writes every key back (keys it does not know included), rewrites the client's
// configuration and then, outside its lock, announces the change.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parly_app/settings/app_config.h"
#include "parly_app/settings/settings_notices.h"

namespace parly::app {

class Logger;

// The record's reading and writing rules on the file's JSON object, without the file.
namespace settings_file {
ParlyAppConfig configFromJson(const nlohmann::json& raw);
// Writes every known key of the record over `raw`; other keys stay.
void mergeConfigIntoJson(nlohmann::json& raw, const ParlyAppConfig& config);
}  // namespace settings_file

class ConfigStore {
 public:
  // The application's instance: the resolved path, syncing the client configuration.
  static ConfigStore& shared();

  // PARLY_APP_CONFIG_FILE when not empty, else $XDG_CONFIG_HOME/parly/config.json when that is
  // not empty, else ~/.config/parly/config.json.
  static std::filesystem::path resolvedFilePath();

  // Nothing is read yet. `notices` and `logger` default to the process-wide ones.
  explicit ConfigStore(std::optional<std::filesystem::path> fileURL = std::nullopt, bool syncCLIOnSave = true,
                       SettingsNotificationCenter* notices = nullptr, Logger* logger = nullptr);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Held by every public operation for its whole read-change-write; recursive, so a component
  // holding it for a sequence of its own can call the store again.
  std::recursive_mutex& lock() { return lock_; }

  ParlyAppConfig load();
  // The caller holds lock(). Reads the file and merges the record into memory; never writes.
  ParlyAppConfig loadLocked();
  // Writes the whole record (its every known key) and the client configuration; posts nothing.
  void save(const ParlyAppConfig& config);
  // Makes sure the file exists with every key; returns its path.
  std::filesystem::path writeCurrentSettings();

  void setShowChangelogAfterUpdate(bool value);
  void setOnboardingCompleted(bool value);
  void setLaunchAtLogin(bool value);
  void setLogLevel(const std::string& value);
  void setLiveInsertEnabled(bool value);
  void setPlayCaptureSounds(bool value);
  void setModelQualityPreference(ModelQualityPreference value);
  void setTranscriptionPace(TranscriptionPace value);
  void setFinalRecomputeEnabled(bool value);
  void setLiveCadenceCalibration(const std::optional<LiveCadenceCalibration>& calibration);
  // True when the cached calibration of the identity became current.
  bool selectLiveCadenceCalibration(const LiveCadenceCalibrationIdentity& identity);
  void setReplacementRules(const std::vector<DictationReplacementRule>& rules);
  void setExpansionRules(const std::vector<DictationExpansionRule>& rules);
  void setAutoCheckUpdates(bool value);
  void setAudioInputDevice(const std::string& device);
  void setTranscriptionShortcuts(const std::vector<TranscriptionShortcutEntry>& entries);
  // The binding of the first entry with the id; for "insert" also the legacy binding fields.
  void setShortcutBinding(const ShortcutBinding& binding, const std::string& entryId);

 private:
  // Loads, lets `change` edit the record, and saves unless it returns false; then posts the
  // notice, if any, after the lock is released. Returns whether it saved.
  template <typename Change>
  bool update(Change&& change, std::optional<SettingsNotice> notice);

  nlohmann::json readRaw();
  void writeRaw();
  void keepUnparsableFile();
  void syncCLIConfig(const ParlyAppConfig& config);
  void saveLocked(const ParlyAppConfig& config);
  Logger& logger();

  nlohmann::json raw_ = nlohmann::json::object();
  std::filesystem::path fileURL_;
  std::recursive_mutex lock_;
  bool syncCLIOnSave_;
  SettingsNotificationCenter* notices_;
  Logger* logger_;
};

}  // namespace parly::app
