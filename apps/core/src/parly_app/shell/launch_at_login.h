// Starting the application at login: an XDG autostart entry, "parly.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), that runs the recorded executable.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace parly::app {

struct LaunchAtLoginManager {
  // true writes the entry (atomically, through a temporary file and a rename); false removes it, a
  // missing entry being fine. Failures come back unchanged.
  static std::expected<void, common::Error> setEnabled(bool enabled);
  // The entry exists and starts this executable.
  static bool isEnabled();

  // Where the entry lives; nothing without a home folder.
  static std::optional<std::filesystem::path> entryPath();
  // The whole entry for an executable path.
  static std::string desktopEntry(const std::filesystem::path& executable);
  // An Exec value for one program path: quoted, with the characters the desktop-entry format
  // reserves escaped, then escaped again as a string value.
  static std::string execValue(const std::filesystem::path& executable);
  // The program an Exec value starts (its first argument, unescaped), or nothing when it cannot be
  // read.
  static std::optional<std::string> execProgram(std::string_view value);
};

}  // namespace parly::app
