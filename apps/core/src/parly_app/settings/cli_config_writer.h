// The client's TOML configuration, built from the settings: the file `parly-cli` reads as its
// whole configuration for every recording the application starts (full variant), and the variant
// without hook actions for the onboarding's practice recording. Both files hold the server's key,
// so they are private to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parly_app/settings/app_config.h"

namespace parly::app {

inline constexpr std::string_view kCLIConfigFileName = "parly-cli-config.toml";
inline constexpr std::string_view kOnboardingCLIConfigFileName = "parly-onboarding-cli-config.toml";
inline constexpr std::string_view kOnboardingStopMode = "stop_onboarding";

struct CLIConfigWriter {
  // Writes the full variant into the support folder (created when missing) in one step and
  // returns its path, for PARLY_CONFIG_FILE.
  static std::expected<std::filesystem::path, common::Error> write(const ParlyAppConfig& config);
  // The quiet variant, with the one extra stop line "stop_onboarding = []".
  static std::expected<std::filesystem::path, common::Error> writeOnboardingPractice(const ParlyAppConfig& config);

  static std::string toml(const ParlyAppConfig& config);
  // `stopMode` is the complete key of the one extra, empty stop list.
  static std::string quietToml(const ParlyAppConfig& config, std::string_view stopMode);

  // A TOML basic string: backslash and double quote escaped, and control characters written
  // with TOML's escapes so the client can always parse the file.
  static std::string quoted(std::string_view value);
  // A key as written: bare when it holds only letters, digits, "_" and "-", else quoted.
  static std::string key(std::string_view key);
  static std::string tomlArray(const std::vector<std::string>& items);
  static std::string tomlReplacementArray(const std::vector<DictationReplacementRule>& rules);
  static std::string tomlExpansionArray(const std::vector<DictationExpansionRule>& rules);
  // Without a calibration 240, 200 or 160 by pace; with one, its commit interval for the pace.
  static std::int64_t commitMs(const ParlyAppConfig& config);
  static std::vector<std::string> startActions(const TranscriptionShortcutEntry& entry);
  // The hook values in order, with "sleep 120" put before an unstash that follows a paste with
  // no sleep between them, so the paste lands before the clipboard is restored.
  static std::vector<std::string> serializedStopActionValues(const std::vector<TranscriptionAction>& actions);
};

}  // namespace parly::app
