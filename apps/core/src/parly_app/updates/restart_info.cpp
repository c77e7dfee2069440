// Records on disk as compact JSON in the support folder, replaced atomically.
#include "parly_app/updates/restart_info.h"

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/text_file.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app/updates/file_writing.h"

namespace parly::app {
namespace {

constexpr const char* kRestartInfoFile = "restart_info.json";
constexpr const char* kPendingChangelogFile = "pending_changelog.json";

// A missing key and a value of another type look the same to the caller, which decides whether
// that refuses the record.
std::optional<std::string> stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Stops at the first failing step, folder or write, and logs it under the caller's prefix; the
// caller learns nothing of it.
void saveRecord(const char* fileName, const std::string& bytes, const char* failurePrefix) {
  auto folder = AppPaths::ensureSupportDirectory();
  if (!folder) {
    Logger::shared().error(failurePrefix + folder.error().chain());
    return;
  }
  if (auto written = writeFileAtomically(*folder / fileName, bytes); !written) {
    Logger::shared().error(failurePrefix + written.error().chain());
  }
}

// The bytes of the record, or nothing; the file is gone afterwards whatever it held.
std::optional<std::string> takeRecord(const char* fileName) {
  auto folder = AppPaths::supportDirectory();
  if (!folder) return std::nullopt;
  const auto path = *folder / fileName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and gets
  // removed below.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto text = common::read_text_file(path);
  // The text is already in memory, so the file can go. This runs before the read result is
  // checked, so an unreadable record is removed too; a failed removal is ignored through ec.
  std::filesystem::remove(path, ec);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::filesystem::path> recordPath(const char* fileName) {
  auto folder = AppPaths::supportDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

}  // namespace

std::string RestartInfo::encoded() const {
  // ordered_json keeps the keys in the order they are inserted, where the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["from_version"] = fromVersion;
  j["to_version"] = toVersion;
  if (releaseNotes) j["release_notes"] = *releaseNotes;
  j["models_updated"] = modelsUpdated;
  return j.dump();
}

std::optional<RestartInfo> RestartInfo::decode(std::string_view json) {
  auto parsed = common::parse_json_strict(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  RestartInfo info;
  auto from = stringMember(j, "from_version");
  auto to = stringMember(j, "to_version");
  auto models = j.find("models_updated");
  // Both versions and the flag are required; one missing or mistyped member refuses the whole
  // record rather than leaving a default in place.
  if (!from || !to || models == j.end() || !models->is_boolean()) return std::nullopt;
  // An absent key and an explicit null both mean no notes, but a number or an object here refuses
  // the record.
  if (auto notes = j.find("release_notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::nullopt;
    info.releaseNotes = notes->get<std::string>();
  }
  info.fromVersion = std::move(*from);
  info.toVersion = std::move(*to);
  info.modelsUpdated = models->get<bool>();
  return info;
}

std::optional<std::filesystem::path> RestartInfo::fileURL() {
  return recordPath(kRestartInfoFile);
}

void RestartInfo::save() const {
  saveRecord(kRestartInfoFile, encoded(), "failed writing restart info: ");
}

// The file is already removed when decoding starts, so a record that does not decode yields
// nothing now and is not met again at the next start.
std::optional<RestartInfo> RestartInfo::readAndClear() {
  auto bytes = takeRecord(kRestartInfoFile);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

std::string PendingChangelog::encoded() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["notes"] = notes;
  return j.dump();
}

// Unlike the optional release notes of RestartInfo, the notes are required here: {"version":"2.0"}
// alone gives nothing. Unknown extra keys are not looked at.
std::optional<PendingChangelog> PendingChangelog::decode(std::string_view json) {
  auto parsed = common::parse_json_strict(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto version = stringMember(*parsed, "version");
  auto notes = stringMember(*parsed, "notes");
  if (!version || !notes) return std::nullopt;
  return PendingChangelog{std::move(*version), std::move(*notes)};
}

std::optional<std::filesystem::path> PendingChangelog::fileURL() {
  return recordPath(kPendingChangelogFile);
}

void PendingChangelog::save() const {
  saveRecord(kPendingChangelogFile, encoded(), "failed writing pending changelog: ");
}

// Taking the record consumes it: a second call finds no file and returns nothing until save()
// writes a new one.
std::optional<PendingChangelog> PendingChangelog::readAndClear() {
  auto bytes = takeRecord(kPendingChangelogFile);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

}  // namespace parly::app
