// What build is running: the build facts compiled into the program as a key/value table (version,
// release channel, updater key, build time, feed, feedback and model mirror addresses). An empty or
// missing value gives the fallback of its reader. Tests install their own table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace parly::app {

struct AppBuildInfo {
  // "CFBundleShortVersionString", else "dev".
  static std::string version();
  // "ParlyReleaseChannel", else "development". Only "production" is a release build.
  static std::string releaseChannel();
  // "ParlyUpdaterPublicKey" (base64 Ed25519), else the empty text.
  static std::string updaterPublicKey();
  static bool isProductionBuild() { return releaseChannel() == "production"; }

  // Any build fact by key; nothing when it is missing or empty. Keys: "CFBundleShortVersionString",
  // "ParlyReleaseChannel", "ParlyUpdaterPublicKey", "ParlyBuiltAt", "ParlyUpdateBaseURL",
  // "ParlyFeedbackURL", "ParlyModelMirrorURL".
  static std::optional<std::string> value(std::string_view key);

  // Replaces the compiled table until called again with nothing.
  static void setTableForTesting(std::optional<std::map<std::string, std::string>> table);
};

}  // namespace parly::app
