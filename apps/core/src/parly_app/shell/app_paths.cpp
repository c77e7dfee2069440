// The application's folders on XDG locations, each created private to the user. There is no shared
// fallback folder: without a home folder the calls fail, since another user could prepare a shared
// folder and plant the client configuration whose hooks the client runs.
#include "parly_app/shell/app_paths.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/env.h"
#include "common/paths.h"
#include "common/runtime_dir.h"
#include "common/utf8.h"

namespace parly::app {
namespace {

std::mutex state_mutex;
std::filesystem::path recorded_exe;
std::function<std::optional<std::filesystem::path>()> password_home_seam;

// A variable counts when it is set and holds more than white space, as the client reads it, so
// that both programs agree on the runtime folder.
std::optional<std::filesystem::path> envFolder(const char* name) {
  const auto text = common::env_text(name);
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

std::expected<std::filesystem::path, common::Error> xdgOrHome(const char* variable, const char* underHome) {
  if (auto dir = envFolder(variable)) return *dir;
  auto home = AppPaths::homeDirectory();
  if (!home) return std::unexpected(common::Error("no home folder"));
  return *home / underHome;
}

}  // namespace

std::optional<std::filesystem::path> AppPaths::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::function<std::optional<std::filesystem::path>()> seam;
  {
    std::lock_guard lock(state_mutex);
    seam = password_home_seam;
  }
  // With HOME unset, the common lookup asks the password database.
  return seam ? seam() : common::home_dir();
}

void AppPaths::setPasswordDatabaseHomeForTesting(std::function<std::optional<std::filesystem::path>()> lookup) {
  std::lock_guard lock(state_mutex);
  password_home_seam = std::move(lookup);
}

std::expected<std::filesystem::path, common::Error> AppPaths::supportDirectory() {
  auto base = xdgOrHome("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / "Parly";
}

std::expected<std::filesystem::path, common::Error> AppPaths::ensureSupportDirectory() {
  auto dir = supportDirectory();
  if (!dir) return dir;
  if (auto made = common::ensure_private_dir(*dir); !made) {
    return std::unexpected(made.error().context("failed creating the support folder " + common::path_text(*dir)));
  }
  return dir;
}

std::expected<std::filesystem::path, common::Error> AppPaths::ensureRuntimeDirectory() {
  if (auto support = ensureSupportDirectory(); !support) return support;
  std::filesystem::path dir;
  if (auto xdg = envFolder("XDG_RUNTIME_DIR")) {
    dir = *xdg / "parly";
  } else if (auto home = homeDirectory()) {
    dir = *home / ".local/state/parly";
  } else {
    return std::unexpected(common::Error("no home folder"));
  }
  if (auto made = common::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

void AppPaths::recordExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::lock_guard lock(state_mutex);
  if (!ec) recorded_exe = exe;
}

void AppPaths::setExecutablePathForTesting(const std::filesystem::path& path) {
  std::lock_guard lock(state_mutex);
  recorded_exe = path;
}

std::filesystem::path AppPaths::executablePath() {
  std::lock_guard lock(state_mutex);
  return recorded_exe;
}

std::filesystem::path AppPaths::executableDirectory() {
  auto exe = executablePath();
  return exe.empty() ? exe : exe.parent_path();
}

}  // namespace parly::app
