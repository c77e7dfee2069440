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

// By the XDG rules the client reads them with too, so both programs agree on the runtime folder.
std::expected<std::filesystem::path, common::Error> xdgOrHome(common::XdgBase base) {
  auto dir = AppPaths::xdgBaseDirectory(base);
  if (!dir) return std::unexpected(common::Error("no home folder"));
  return *dir;
}

}  // namespace

std::optional<std::filesystem::path> AppPaths::xdgBaseDirectory(common::XdgBase base) {
  const auto value = common::env_text(std::string(common::xdg_variable(base)).c_str());
  return common::xdg_base_dir_for(base, value ? std::optional<std::string_view>(*value) : std::nullopt,
                                  homeDirectory());
}

std::optional<std::filesystem::path> AppPaths::homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home);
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
  auto base = xdgOrHome(common::XdgBase::data);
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
  auto base = xdgOrHome(common::XdgBase::runtime);
  if (!base) return base;
  const std::filesystem::path dir = *base / "parly";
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
