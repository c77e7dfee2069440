// The application's folders on XDG locations, each created private to the user.
#include "parly_app/shell/app_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/paths.h"
#include "common/runtime_dir.h"

namespace parly::app {
namespace {

std::optional<std::filesystem::path> xdgOrHome(const char* variable, const char* underHome) {
  if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') return std::filesystem::path(v);
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / underHome;
}

std::mutex exe_mutex;
std::filesystem::path recorded_exe;

}  // namespace

std::expected<std::filesystem::path, common::Error> AppPaths::supportDirectory() {
  auto base = xdgOrHome("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(common::Error("no home folder"));
  return *base / "Parly";
}

std::expected<std::filesystem::path, common::Error> AppPaths::ensureSupportDirectory() {
  auto dir = supportDirectory();
  if (!dir) return dir;
  if (auto made = common::ensure_private_dir(*dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, common::Error> AppPaths::ensureRuntimeDirectory() {
  if (auto support = ensureSupportDirectory(); !support) return support;
  std::optional<std::filesystem::path> dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    dir = std::filesystem::path(v) / "parly";
  } else if (auto home = common::home_dir()) {
    dir = *home / ".local/state/parly";
  } else {
    return std::unexpected(common::Error("no home folder"));
  }
  if (auto made = common::ensure_private_dir(*dir); !made) return std::unexpected(made.error());
  return *dir;
}

void AppPaths::recordExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::lock_guard lock(exe_mutex);
  if (!ec) recorded_exe = exe;
}

void AppPaths::setExecutablePathForTesting(const std::filesystem::path& path) {
  std::lock_guard lock(exe_mutex);
  recorded_exe = path;
}

std::filesystem::path AppPaths::executablePath() {
  std::lock_guard lock(exe_mutex);
  return recorded_exe;
}

std::filesystem::path AppPaths::executableDirectory() {
  return executablePath().parent_path();
}

}  // namespace parly::app
