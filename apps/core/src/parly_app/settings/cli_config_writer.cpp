// The client configuration's fixed template, filled from one settings record.
#include "parly_app/settings/cli_config_writer.h"

#include <set>

#include <fmt/format.h>

#include "common/api_key.h"
#include "common/atomic_file.h"
#include "common/server_defaults.h"
#include "common/toml_quote.h"
#include "parly_app/shell/app_paths.h"

namespace parly::app {
namespace {

// Puts the separator only between items, so one item stays as it is and an empty list gives an
// empty string, which the array builders below turn into "[]". Nothing is escaped here: items must
// already be finished TOML values.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The key as the supervised server holds it (trimmed by the shared key rule); a key that rule
// refuses is written as set, so the client refuses it too, with the same message, before it sends
// anything.
std::string clientApiKey(const std::optional<std::string>& setting) {
  const auto key = common::ApiKey::from_optional_setting(setting);
  // The dereference needs a setting that is present, so it relies on the key rule accepting an
  // absent one.
  if (!key) return *setting;
  return common::api_key_text(*key);
}

// Lines 1 to 27: everything up to the hook table's header.
std::string commonLines(const ParlyAppConfig& config) {
  // TOML assigns a key to the table header above it, so the order of these lines carries meaning
  // and a new key has to go under its own header.
  std::string out;
  out += "[server]\n";
  out += "llmApi = \"openai-realtime\"\n";
  out += "baseUrl = " + CLIConfigWriter::quoted(config.serveURL) + "\n";
  out += "apiKey = " + CLIConfigWriter::quoted(clientApiKey(config.serveAPIKey)) + "\n";
  out += "model = " + CLIConfigWriter::quoted("model-4bit") + "\n";
  out += "mode = \"live\"\n";
  out += "\n";
  out += "[audio]\n";
  out += "device = " + CLIConfigWriter::quoted(config.audioInputDevice) + "\n";
  out += "sample_rate = " + std::to_string(common::kSampleRateHz) + "\n";
  out += "channels = 1\n";
  out += "\n";
  out += "[realtime]\n";
  out += "commit_ms = " + std::to_string(CLIConfigWriter::commitMs(config)) + "\n";
  out += "\n";
  out += "[transcription]\n";
  out += "inactivity_timeout_seconds = 300\n";
  out += "\n";
  out += "[realtime.input_pause]\n";
  out += std::string("enabled = ") + (config.inputPauseEnabled ? "true" : "false") + "\n";
  // Clamped at this point too, because the field is a plain integer that a caller can set to a
  // value outside the range.
  out += "timeout_seconds = " + std::to_string(clampedInputPauseTimeoutSeconds(config.inputPauseTimeoutSeconds)) + "\n";
  out += "\n";
  out += "[dictation]\n";
  out += "replacements = " + CLIConfigWriter::tomlReplacementArray(config.replacementRules) + "\n";
  out += "expansions = " + CLIConfigWriter::tomlExpansionArray(config.expansionRules) + "\n";
  out += "\n";
  // The text ends inside this open table. Whatever a caller appends next becomes a hook key until
  // another header is written.
  out += "[event.hooks.transcribe]\n";
  return out;
}

// Works on its own copy, so the caller's list stays unchanged. An empty list becomes just
// "hide_ui", so a stop list built here is never empty.
std::vector<std::string> withHideUi(std::vector<std::string> values) {
  values.insert(values.begin(), "hide_ui");
  return values;
}

std::expected<std::filesystem::path, common::Error> writeFile(std::string_view fileName, const std::string& text) {
  auto folder = AppPaths::ensureSupportDirectory();
  // Without the folder nothing is written, and the folder's own error goes back to the caller.
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path path = *folder / fileName;
  // The file holds the server's API key.
  if (auto written = common::replace_file_atomically(path, text, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

}  // namespace

std::string CLIConfigWriter::quoted(std::string_view value) {
  return common::toml_quoted(value);
}

std::string CLIConfigWriter::key(std::string_view key) {
  return common::toml_key(key);
}

std::string CLIConfigWriter::tomlArray(const std::vector<std::string>& items) {
  std::vector<std::string> quotedItems;
  // Each item is quoted before joining, so a comma or quote inside an item cannot split it. The
  // items "paste" and "sleep 120" give ["paste", "sleep 120"].
  for (const auto& item : items) quotedItems.push_back(quoted(item));
  return fmt::format("[{}]", joined(quotedItems));
}

std::string CLIConfigWriter::tomlReplacementArray(const std::vector<DictationReplacementRule>& rules) {
  std::vector<std::string> items;
  for (const auto& rule : rules) {
    // A rule without aliases is written as a bare string and one with aliases as an inline table,
    // so one array can mix both: ["Qt", { term = "JSON", aliases = ["jason"] }].
    if (rule.aliases.empty()) {
      items.push_back(quoted(rule.term));
    } else {
      items.push_back("{ term = " + quoted(rule.term) + ", aliases = " + tomlArray(rule.aliases) + " }");
    }
  }
  return fmt::format("[{}]", joined(items));
}

std::string CLIConfigWriter::tomlExpansionArray(const std::vector<DictationExpansionRule>& rules) {
  std::vector<std::string> items;
  for (const auto& rule : rules) {
    // Trigger and text both go through the quoting, so an expansion text of several lines still
    // fits in this one-line inline table.
    items.push_back("{ trigger = " + quoted(rule.trigger) + ", text = " + quoted(rule.text) + " }");
  }
  return fmt::format("[{}]", joined(items));
}

std::int64_t CLIConfigWriter::commitMs(const ParlyAppConfig& config) {
  // A calibration takes precedence over the formula below, which then has no part in the result.
  if (config.liveCadenceCalibration) return config.liveCadenceCalibration->values(config.transcriptionPace).commitMs;
  // Slider position 0 gives 240, position 1 gives 200 and position 2 gives 160, so a higher
  // position commits more often.
  return 240 - 40 * sliderPosition(config.transcriptionPace);
}

std::vector<std::string> CLIConfigWriter::startActions(const TranscriptionShortcutEntry& entry) {
  std::vector<std::string> out;
  for (const auto& action : entry.startActions) {
    // An action without a hook value is dropped, so the result can be shorter than the entry's
    // list, or empty.
    if (auto value = action.hookValue()) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<std::string> CLIConfigWriter::serializedStopActionValues(const std::vector<TranscriptionAction>& actions) {
  std::vector<std::string> out;
  // pastePending means a paste was written and no unstash has followed it yet. sleepSeen means a
  // sleep came after that paste.
  bool pastePending = false;
  bool sleepSeen = false;
  for (const auto& action : actions) {
    auto value = action.hookValue();
    // Skipped before the flags are touched, so an action without a hook value neither counts as a
    // pause nor ends a pending paste.
    if (!value) continue;
    if (*value == "paste") {
      out.push_back(*value);
      pastePending = true;
      // A new paste needs its own pause, so a sleep seen after an earlier paste no longer counts.
      sleepSeen = false;
    } else if (value->starts_with("sleep ")) {
      out.push_back(*value);
      // A sleep ahead of the first paste is written but not counted: sleep 50, paste, unstash
      // still gets "sleep 120" before the unstash.
      if (pastePending) sleepSeen = true;
    } else if (*value == "unstash") {
      // For example, paste, unstash becomes paste, sleep 120, unstash, while paste, sleep 50,
      // unstash stays as it is, since a sleep of whatever length counts.
      if (pastePending && !sleepSeen) out.push_back("sleep 120");
      out.push_back(*value);
      // The paste is now dealt with, so a second unstash directly after this one gets no extra
      // sleep.
      pastePending = false;
      sleepSeen = false;
    } else {
      // Other values leave both flags alone, so one standing between a paste and an unstash does
      // not replace the pause.
      out.push_back(*value);
    }
  }
  return out;
}

std::string CLIConfigWriter::toml(const ParlyAppConfig& config) {
  std::string out = commonLines(config);
  out += "start = [\"show_ui\"]\n";
  out += "start_live_insert = []\n";
  out += "stop = [\"hide_ui\", \"copy\"]\n";
  out += "stop_live_insert = []\n";
  out += "stop_insert = " +
         tomlArray(withHideUi(serializedStopActionValues(TranscriptionShortcutEntry::reservedInsertActions())));
  // A key written twice makes the client refuse the whole file, so only the first entry of an id
  // is written, and an entry whose keys would repeat a fixed one is left out.
  std::set<std::string> written{"start", "start_live_insert", "stop", "stop_live_insert", "stop_insert"};
  for (const auto& entry : config.transcriptionShortcuts) {
    // stop_insert was already written above from the reserved actions, so the stop actions stored
    // in this entry are not used here.
    if (entry.id == kInsertShortcutId) continue;
    const std::string startKey = "start_" + entry.id;
    const std::string stopKey = "stop_" + entry.id;
    // Both keys are checked before either is recorded, so an entry is written as a pair or not at
    // all. An id of "live_insert" is left out because start_live_insert is fixed above.
    if (written.contains(startKey) || written.contains(stopKey)) continue;
    written.insert(startKey);
    written.insert(stopKey);
    // The newline comes first because the last fixed line has none. The finished text therefore
    // ends without a newline.
    out += fmt::format("\n{} = {}", key(startKey), tomlArray(startActions(entry)));
    out += fmt::format("\n{} = {}", key(stopKey), tomlArray(withHideUi(serializedStopActionValues(entry.stopActions))));
  }
  return out;
}

std::string CLIConfigWriter::quietToml(const ParlyAppConfig& config, std::string_view stopMode) {
  std::string out = commonLines(config);
  out += "start = []\n";
  out += "stop = []\n";
  // The mode must differ from "start" and "stop", or the table would hold the same key twice.
  out += key(stopMode) + " = []";
  return out;
}

std::expected<std::filesystem::path, common::Error> CLIConfigWriter::write(const ParlyAppConfig& config) {
  return writeFile(kCLIConfigFileName, toml(config));
}

std::expected<std::filesystem::path, common::Error> CLIConfigWriter::writeOnboardingPractice(
    const ParlyAppConfig& config) {
  // Goes to a file name of its own, so a practice recording leaves the full configuration
  // untouched.
  return writeFile(kOnboardingCLIConfigFileName, quietToml(config, kOnboardingStopMode));
}

}  // namespace parly::app
