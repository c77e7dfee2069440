// Build facts: the compiled table, or the one a test installed.
#include "parly_app/shell/app_build_info.h"

#include <mutex>

#include "parly_app/shell/build_facts.h"

namespace parly::app {
namespace {

std::mutex table_mutex;
std::optional<std::map<std::string, std::string>> test_table;

}  // namespace

std::optional<std::string> AppBuildInfo::value(std::string_view key) {
  std::lock_guard lock(table_mutex);
  const auto& table = test_table ? *test_table : compiledBuildFacts();
  auto it = table.find(std::string(key));
  if (it == table.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string AppBuildInfo::version() {
  return value("CFBundleShortVersionString").value_or("dev");
}
std::string AppBuildInfo::releaseChannel() {
  return value("ParlyReleaseChannel").value_or("development");
}
std::string AppBuildInfo::updaterPublicKey() {
  return value("ParlyUpdaterPublicKey").value_or("");
}

void AppBuildInfo::setTableForTesting(std::optional<std::map<std::string, std::string>> table) {
  std::lock_guard lock(table_mutex);
  test_table = std::move(table);
}

}  // namespace parly::app
