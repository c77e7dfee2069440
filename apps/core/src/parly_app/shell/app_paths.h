// The application's own folders (support, runtime) and where its executable is. The folders are
// XDG ones, private to the user (0700); without a home folder there is no fallback: the calls fail
// with "no home folder" rather than use a shared temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/error.h"
#include "common/xdg.h"

namespace parly::app {

struct AppPaths {
  // $XDG_DATA_HOME/Parly, else ~/.local/share/Parly. Creates nothing.
  static std::expected<std::filesystem::path, common::Error> supportDirectory();
  // Creates the support folder (0700, with parents) and returns it.
  static std::expected<std::filesystem::path, common::Error> ensureSupportDirectory();
  // After ensureSupportDirectory: $XDG_RUNTIME_DIR/parly, else ~/.local/state/parly, created
  // private; an existing one of another user or writable by others is refused.
  static std::expected<std::filesystem::path, common::Error> ensureRuntimeDirectory();

  // $HOME when it holds an absolute path, else the password database's entry; nothing without either.
  static std::optional<std::filesystem::path> homeDirectory();
  // An XDG base folder by the shared rules (common/xdg.h) over homeDirectory(); nothing when the
  // variable does not count and there is no home folder.
  static std::optional<std::filesystem::path> xdgBaseDirectory(common::XdgBase base);
  // Replaces the password-database lookup (asked only when HOME is unset or empty) until called
  // again with an empty function.
  static void setPasswordDatabaseHomeForTesting(std::function<std::optional<std::filesystem::path>()> lookup);

  // The executable's path and folder as recorded once at start-up (from /proc/self/exe), so that
  // they stay right after an update replaced the file.
  static void recordExecutablePath();
  static void setExecutablePathForTesting(const std::filesystem::path& path);
  static std::filesystem::path executablePath();
  static std::filesystem::path executableDirectory();
};

}  // namespace parly::app
