// The settings file: path rules, the reading rules of every key, the merge that keeps unknown keys,
// and the private, atomic write. A file that does not parse is kept beside the new one before the
// first save replaces it, so a typo in a hand edit costs no setting.
#include "parly_app/settings/config_store.h"

#include <QDateTime>

#include <fstream>
#include <sstream>

#include "common/atomic_file.h"
#include "common/env.h"
#include "common/paths.h"
#include "common/xdg.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/settings/settings_json.h"
#include "parly_app/shell/logging.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sj = settings_json;

template <typename T>
void take(std::optional<T> value, T& field) {
  // An empty optional leaves the field alone, which is how a key without a usable value keeps its
  // built-in default.
  if (value) field = std::move(*value);
}

std::vector<DictationReplacementRule> replacementRulesFrom(const json* value) {
  std::vector<DictationReplacementRule> rules;
  // A missing key and a value of another type both mean no rules.
  if (value == nullptr || !value->is_array()) return rules;
  // The form is chosen for the array as a whole. One that mixes strings and objects matches
  // neither branch and yields no rules, and an empty array passes this test and adds nothing.
  if (std::all_of(value->begin(), value->end(), [](const json& item) { return item.is_string(); })) {
    // The form of earlier versions: bare terms.
    for (const auto& item : *value) rules.push_back({item.get<std::string>(), {}});
  } else if (std::all_of(value->begin(), value->end(), [](const json& item) { return item.is_object(); })) {
    for (const auto& item : *value) {
      const auto term = sj::stringValue(sj::member(item, "term"));
      // Only the object without a term is skipped; its neighbours are still read. Missing aliases
      // count as none.
      if (!term) continue;
      rules.push_back({*term, sj::stringArrayValue(sj::member(item, "aliases")).value_or(std::vector<std::string>{})});
    }
  }
  return normalizedReplacementRules(rules);
}

std::vector<DictationExpansionRule> expansionRulesFrom(const json* value) {
  std::vector<DictationExpansionRule> rules;
  if (value == nullptr || !value->is_array()) return rules;
  // Unlike a missing field inside an object, one item that is not an object discards the whole
  // list.
  if (!std::all_of(value->begin(), value->end(), [](const json& item) { return item.is_object(); })) return rules;
  for (const auto& item : *value) {
    const auto trigger = sj::stringValue(sj::member(item, "trigger"));
    const auto text = sj::stringValue(sj::member(item, "text"));
    // An expansion needs both halves, so an object with only a trigger or only a text is passed
    // over.
    if (trigger && text) rules.push_back({*trigger, *text});
  }
  return normalizedExpansionRules(rules);
}

json replacementDictionaries(const std::vector<DictationReplacementRule>& rules) {
  json out = json::array();
  // Writes the object form even for a rule without aliases, so a list read as bare terms is stored
  // as objects at the next save.
  for (const auto& rule : rules) out.push_back(json{{"term", rule.term}, {"aliases", rule.aliases}});
  return out;
}

json expansionDictionaries(const std::vector<DictationExpansionRule>& rules) {
  json out = json::array();
  for (const auto& rule : rules) out.push_back(json{{"trigger", rule.trigger}, {"text", rule.text}});
  return out;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A read error is reported like a file that cannot be opened, so a partly read text is not taken
  // for the whole file. An empty file is different: it gives an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// The file's object, or none when the text is not a JSON object.
std::optional<json> parsedObject(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw. An empty text
  // ends up there too, and valid JSON such as [] or 3 is refused by the object test that follows.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

namespace settings_file {

ParlyAppConfig configFromJson(const json& raw) {
  // Starts from a copy of the defaults and overlays the keys one by one, so one unusable value
  // does not affect the others.
  ParlyAppConfig c = ParlyAppConfig::defaults();
  const auto at = [&raw](sj::Path path) { return sj::valueAt(raw, path); };

  take(sj::boolValue(at({"app", "enabled"})), c.appEnabled);
  take(sj::boolValue(at({"app", "launch_at_login"})), c.launchAtLogin);
  take(sj::stringValue(at({"app", "log_level"})), c.logLevel);
  take(sj::boolValue(at({"app", "show_changelog_after_update"})), c.showChangelogAfterUpdate);
  take(sj::boolValue(at({"onboarding", "completed"})), c.onboardingCompleted);
  take(sj::stringValue(at({"hotkey", "key"})), c.hotkeyKey);
  take(sj::stringArrayValue(at({"hotkey", "modifiers"})), c.hotkeyModifiers);
  // The older hotkey fields are read first and handed to the shortcut loader. Both the binding and
  // the entries are then taken from its one result, so they come from the same decision.
  const auto loaded =
      shortcut_json::loadShortcuts(at({"transcribe", "shortcuts"}), shortcut_json::legacyBinding(at({"hotkey"})));
  c.setHotkeyBinding(loaded.legacyBinding);
  c.transcriptionShortcuts = loaded.entries;
  take(sj::stringValue(at({"transcribe", "paste_mode"})), c.pasteMode);
  take(sj::boolValue(at({"transcribe", "restore_clipboard"})), c.restoreClipboard);
  take(sj::boolValue(at({"transcribe", "live_insert_enabled"})), c.liveInsertEnabled);
  take(sj::boolValue(at({"transcribe", "play_capture_sounds"})), c.playCaptureSounds);
  const auto quality = sj::stringValue(at({"transcribe", "model_quality"}));
  // The view points into the local string above, which therefore has to stay alive until this call
  // returns.
  c.modelQualityPreference =
      storedModelQualityPreference(quality ? std::optional<std::string_view>(*quality) : std::nullopt);
  const auto pace = sj::stringValue(at({"transcribe", "pace"}));
  // A missing pace and an unknown word both end as quick.
  c.transcriptionPace = (pace ? transcriptionPaceFromRaw(*pace) : std::nullopt).value_or(TranscriptionPace::quick);
  take(sj::boolValue(at({"transcribe", "refine"})), c.finalRecomputeEnabled);
  // Assigned directly rather than through take, so a missing or unusable list gives an empty one.
  c.replacementRules = replacementRulesFrom(at({"transcribe", "replacements"}));
  c.expansionRules = expansionRulesFrom(at({"transcribe", "expansions"}));
  take(sj::boolValue(at({"updates", "auto_check"})), c.autoCheckUpdates);
  if (const auto device = sj::stringValue(at({"audio", "input_device"}))) {
    c.audioInputDevice = normalizedAudioInputDevice(*device);
  }
  take(sj::stringValue(at({"serve", "url"})), c.serveURL);
  // An empty string counts as no key, so the field holds either a non-empty key or nothing.
  if (auto key = sj::stringValue(at({"serve", "api_key"})); key && !key->empty()) c.serveAPIKey = std::move(*key);
  // The current calibration and the cache both come out of the live_cadence_cache value. The
  // separate live_cadence value that the merge below writes is not read here.
  auto calibrations = live_cadence_json::cacheFrom(at({"calibration", "live_cadence_cache"}));
  c.liveCadenceCalibration = std::move(calibrations.current);
  c.liveCadenceCalibrationCache = std::move(calibrations.cache);
  take(sj::boolValue(at({"debug", "live_metrics"})), c.liveMetricsEnabled);
  take(sj::boolValue(at({"debug", "relaxed_initial_live_partial"})), c.relaxedInitialLivePartialEnabled);
  take(sj::boolValue(at({"debug", "live_first_delta_every_commit"})), c.liveFirstDeltaEveryCommitEnabled);
  take(sj::boolValue(at({"realtime", "input_pause", "enabled"})), c.inputPauseEnabled);
  // A number in a hand-edited file is clamped on reading, and the merge clamps again on writing,
  // so neither direction relies on the other.
  if (const auto timeout = sj::intValue(at({"realtime", "input_pause", "timeout_seconds"}))) {
    c.inputPauseTimeoutSeconds = clampedInputPauseTimeoutSeconds(*timeout);
  }
  take(sj::boolValue(at({"debug", "allow_diagnostic_live_cadence"})), c.allowDiagnosticLiveCadence);
  return c;
}

void mergeConfigIntoJson(json& raw, const ParlyAppConfig& c) {
  // A value of another type cannot take keys, so it is replaced by an empty object first.
  if (!raw.is_object()) raw = json::object();
  // Values are set one path at a time in the existing document rather than by building a new one,
  // which is what lets keys unknown to this code survive a save.
  const auto set = [&raw](sj::Path path, json value) { sj::setValueAt(raw, path, std::move(value)); };
  set({"version"}, 1);
  set({"hotkey", "key"}, c.hotkeyKey);
  set({"hotkey", "modifiers"}, c.hotkeyModifiers);
  set({"hotkey", "carbon_key_code"}, sj::nullableInt(c.hotkeyCarbonKeyCode));
  set({"hotkey", "carbon_modifiers"}, sj::nullableInt(c.hotkeyCarbonModifiers));
  set({"hotkey", "gesture"}, shortcut_json::gestureDictionary(c.hotkeyGesture));
  set({"hotkey", "source"}, c.hotkeyShortcutSource ? json(std::string(rawValue(*c.hotkeyShortcutSource))) : json());
  set({"transcribe", "paste_mode"}, c.pasteMode);
  set({"transcribe", "restore_clipboard"}, c.restoreClipboard);
  set({"transcribe", "live_insert_enabled"}, c.liveInsertEnabled);
  set({"transcribe", "model_quality"}, std::string(rawValue(c.modelQualityPreference)));
  set({"transcribe", "pace"}, std::string(rawValue(c.transcriptionPace)));
  set({"transcribe", "refine"}, c.finalRecomputeEnabled);
  set({"transcribe", "replacements"}, replacementDictionaries(c.replacementRules));
  set({"transcribe", "play_capture_sounds"}, c.playCaptureSounds);
  set({"transcribe", "expansions"}, expansionDictionaries(c.expansionRules));
  set({"updates", "auto_check"}, c.autoCheckUpdates);
  set({"transcribe", "shortcuts"}, shortcut_json::shortcutDictionaries(c.transcriptionShortcuts));
  set({"audio", "input_device"}, c.audioInputDevice);
  set({"serve", "url"}, c.serveURL);
  set({"serve", "api_key"}, c.serveAPIKey ? json(*c.serveAPIKey) : json());
  set({"debug", "allow_diagnostic_live_cadence"}, c.allowDiagnosticLiveCadence);
  set({"debug", "live_metrics"}, c.liveMetricsEnabled);
  set({"debug", "relaxed_initial_live_partial"}, c.relaxedInitialLivePartialEnabled);
  set({"debug", "live_first_delta_every_commit"}, c.liveFirstDeltaEveryCommitEnabled);
  set({"realtime", "input_pause", "enabled"}, c.inputPauseEnabled);
  set({"realtime", "input_pause", "timeout_seconds"}, clampedInputPauseTimeoutSeconds(c.inputPauseTimeoutSeconds));
  set({"calibration", "live_cadence"}, live_cadence_json::calibrationDictionary(c.liveCadenceCalibration));
  set({"calibration", "live_cadence_cache"},
      live_cadence_json::cacheDictionary(c.liveCadenceCalibration, c.liveCadenceCalibrationCache));
  set({"app", "enabled"}, c.appEnabled);
  set({"app", "launch_at_login"}, c.launchAtLogin);
  set({"app", "log_level"}, c.logLevel);
  set({"app", "show_changelog_after_update"}, c.showChangelogAfterUpdate);
  set({"onboarding", "completed"}, c.onboardingCompleted);
}

}  // namespace settings_file

ConfigStore& ConfigStore::shared() {
  // Built on the first call. The language guarantees that concurrent first calls construct it only
  // once.
  static ConfigStore store;
  return store;
}

fs::path ConfigStore::resolvedFilePath() {
  // The environment variable wins over the user's configuration folder, and one set to an empty
  // text counts as not set.
  if (auto file = common::env_text("PARLY_APP_CONFIG_FILE"); file && !file->empty()) return fs::path(*file);
  if (auto base = common::xdg_base_dir(common::XdgBase::config)) return *base / "parly" / "config.json";
  // Without a home folder there is nowhere private to keep settings: loads see defaults and
  // saves report the failure.
  return {};
}

// A given path is used as it stands, and the rules above apply only when there is none. The
// notification centre is settled here, while a null logger is kept and resolved at each use.
ConfigStore::ConfigStore(std::optional<fs::path> fileURL, bool syncCLIOnSave, SettingsNotificationCenter* notices,
                         Logger* logger)
    : fileURL_(fileURL ? std::move(*fileURL) : resolvedFilePath()),
      syncCLIOnSave_(syncCLIOnSave),
      notices_(notices != nullptr ? notices : &SettingsNotificationCenter::shared()),
      logger_(logger) {}

Logger& ConfigStore::logger() {
  // Resolved per call, so a store without its own logger touches the shared one only when it has
  // something to log.
  return logger_ != nullptr ? *logger_ : Logger::shared();
}

// No path, an unreadable file and a file that does not parse all give an empty object, and so the
// defaults. Only the last is logged, and the file itself is left as it is.
json ConfigStore::readRaw() {
  if (fileURL_.empty()) return json::object();
  const auto text = readFile(fileURL_);
  if (!text) return json::object();
  auto parsed = parsedObject(*text);
  if (!parsed) {
    logger().error("failed parsing config json at " + common::path_text(fileURL_));
    return json::object();
  }
  return std::move(*parsed);
}

void ConfigStore::keepUnparsableFile() {
  // Reads the file again, because raw_ holds an empty object after a failed parse and no longer
  // has the user's text.
  const auto text = readFile(fileURL_);
  // No copy is made when there is nothing to read or when the text parses, so an ordinary save
  // leaves no extra file behind.
  if (!text || parsedObject(*text)) return;
  const std::string stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString();
  fs::path backup = fs::path(fileURL_.string() + ".invalid-" + stamp);
  // Looks for a free name: the stamp is exact to the second, so a second copy within the same
  // second gets "-2", the next "-3". symlink_status does not follow links, so a dangling link also
  // counts as a taken name.
  for (int n = 2; fs::exists(fs::symlink_status(backup)); ++n) {
    backup = fs::path(fileURL_.string() + ".invalid-" + stamp + "-" + std::to_string(n));
  }
  if (auto kept = common::replace_file_atomically(backup, *text, 0600); !kept) {
    // Throwing ends writeRaw before it replaces the settings file, so the user's text is still
    // there when no copy could be made.
    throw std::runtime_error("could not keep the unparsable settings file: " + kept.error().chain());
  }
  logger().error("kept unparsable config json as " + common::path_text(backup));
}

void ConfigStore::writeRaw() {
  // Each step turns its failure into an exception, so the first one skips the remaining steps and
  // ends in the single log line below. Nothing is thrown to the caller.
  try {
    if (fileURL_.empty()) throw std::runtime_error("no home folder");
    if (auto folder = common::create_directories_with_mode(fileURL_.parent_path(), 0700); !folder) {
      throw std::runtime_error(folder.error().chain());
    }
    // Has to run before the replacement below, which overwrites the only other copy of a text that
    // did not parse.
    keepUnparsableFile();
    // Indented by two spaces. The replace handler substitutes invalid UTF-8 bytes, where the
    // library's default would throw and lose the whole save over one bad string.
    const std::string text = raw_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // The file may hold the server's API key.
    if (auto written = common::replace_file_atomically(fileURL_, text, 0600); !written) {
      throw std::runtime_error(written.error().chain());
    }
  } catch (const std::exception& e) {
    logger().error(std::string("failed writing config json: ") + e.what());
  }
}

void ConfigStore::syncCLIConfig(const ParlyAppConfig& config) {
  // A store built without this flag writes its settings file and leaves the client's configuration
  // alone.
  if (!syncCLIOnSave_) return;
  if (auto written = CLIConfigWriter::write(config); !written) {
    logger().error("failed writing parly cli config: " + written.error().chain());
  }
}

ParlyAppConfig ConfigStore::loadLocked() {
  // The caller must hold lock_, because this replaces raw_. Changes made only in memory are
  // dropped in favour of what the file says.
  raw_ = readRaw();
  ParlyAppConfig config = settings_file::configFromJson(raw_);
  // Puts defaults and normalised values back into raw_ beside the unknown keys. This changes
  // memory only; the file stays as it is until a save.
  settings_file::mergeConfigIntoJson(raw_, config);
  return config;
}

ParlyAppConfig ConfigStore::load() {
  // Even a plain read needs the lock, since loading replaces the shared raw_.
  std::lock_guard guard(lock_);
  return loadLocked();
}

void ConfigStore::saveLocked(const ParlyAppConfig& config) {
  // The caller must hold lock_. The record is laid over raw_ as it stands, so the unknown keys
  // that get written are those of the last load.
  settings_file::mergeConfigIntoJson(raw_, config);
  writeRaw();
  // Runs after the settings file and is not tied to its result: a failure here is logged and does
  // not undo the settings.
  syncCLIConfig(config);
}

void ConfigStore::save(const ParlyAppConfig& config) {
  std::lock_guard guard(lock_);
  // Does not read the file again, unlike update below. The given record replaces every setting the
  // merge covers, including one changed since the caller took its copy.
  saveLocked(config);
}

fs::path ConfigStore::writeCurrentSettings() {
  std::lock_guard guard(lock_);
  // Load and save share one guard, so no other thread can change the settings in between. The
  // argument is evaluated first, which means saveLocked already finds the fresh raw_.
  saveLocked(loadLocked());
  return fileURL_;
}

// The common path of the setters below: lock, read the file again, let the callback edit the
// record, then save. Because the record is fresh, a setter changes its own field and keeps edits
// made to the file in the meantime. The callback returns whether there is something to save; on
// false nothing is written and no notice goes out.
template <typename Change>
bool ConfigStore::update(Change&& change, std::optional<SettingsNotice> notice) {
  bool saved = false;
  {
    // The inner block ends the guard before the notice is posted.
    std::lock_guard guard(lock_);
    ParlyAppConfig record = loadLocked();
    if (change(record)) {
      saveLocked(record);
      saved = true;
    }
  }
  // Posted without the lock held, so an observer that calls load or a setter in response does not
  // wait on a lock its own thread still holds.
  if (saved && notice) notices_->post(*notice);
  return saved;
}

void ConfigStore::setShowChangelogAfterUpdate(bool value) {
  // The comma expression assigns and then yields true. The bare assignment would yield the value
  // itself, and setting false would then count as nothing to save.
  update([&](ParlyAppConfig& c) { return c.showChangelogAfterUpdate = value, true; }, std::nullopt);
}

void ConfigStore::setOnboardingCompleted(bool value) {
  update([&](ParlyAppConfig& c) { return c.onboardingCompleted = value, true; }, std::nullopt);
}

void ConfigStore::setLaunchAtLogin(bool value) {
  update([&](ParlyAppConfig& c) { return c.launchAtLogin = value, true; }, std::nullopt);
}

void ConfigStore::setLogLevel(const std::string& value) {
  update([&](ParlyAppConfig& c) { return c.logLevel = value, true; }, std::nullopt);
}

void ConfigStore::setLiveInsertEnabled(bool value) {
  // Saves and posts the notice even when the value is the same as before.
  update([&](ParlyAppConfig& c) { return c.liveInsertEnabled = value, true; },
         SettingsNotice::parlyTranscriptionShortcutsChanged);
}

void ConfigStore::setPlayCaptureSounds(bool value) {
  update([&](ParlyAppConfig& c) { return c.playCaptureSounds = value, true; }, std::nullopt);
}

void ConfigStore::setModelQualityPreference(ModelQualityPreference value) {
  update(
      [&](ParlyAppConfig& c) {
        // An equal value ends here, with no write and no notice, so observers of the engine
        // configuration hear only of a real change. The comparison is with the record just read
        // from the file, not with an older copy.
        if (c.modelQualityPreference == value) return false;
        c.modelQualityPreference = value;
        return true;
      },
      SettingsNotice::parlyEngineConfigChanged);
}

void ConfigStore::setTranscriptionPace(TranscriptionPace value) {
  update(
      [&](ParlyAppConfig& c) {
        if (c.transcriptionPace == value) return false;
        c.transcriptionPace = value;
        return true;
      },
      SettingsNotice::parlyEngineConfigChanged);
}

void ConfigStore::setFinalRecomputeEnabled(bool value) {
  update(
      [&](ParlyAppConfig& c) {
        // Same rule as for quality and pace: setting the stored value again has no effect.
        if (c.finalRecomputeEnabled == value) return false;
        c.finalRecomputeEnabled = value;
        return true;
      },
      SettingsNotice::parlyEngineConfigChanged);
}

void ConfigStore::setLiveCadenceCalibration(const std::optional<LiveCadenceCalibration>& calibration) {
  update(
      [&](ParlyAppConfig& c) {
        // The current calibration and the cache are handed over together, so both change in one
        // save. The helper's result decides whether anything is written and announced.
        return applyLiveCadenceCalibration(c.liveCadenceCalibration, c.liveCadenceCalibrationCache, calibration);
      },
      SettingsNotice::parlyEngineConfigChanged);
}

bool ConfigStore::selectLiveCadenceCalibration(const LiveCadenceCalibrationIdentity& identity) {
  return update(
      [&](ParlyAppConfig& c) {
        // The qualified name is needed: inside this member function the plain name would find the
        // member itself and not the free function.
        return parly::app::selectLiveCadenceCalibration(c.liveCadenceCalibration, c.liveCadenceCalibrationCache,
                                                        identity);
      },
      SettingsNotice::parlyEngineConfigChanged);
}

void ConfigStore::setReplacementRules(const std::vector<DictationReplacementRule>& rules) {
  // Normalised before storing, so the saved list already has the form that reading the file would
  // produce. The result may be shorter than the list given.
  update([&](ParlyAppConfig& c) { return c.replacementRules = normalizedReplacementRules(rules), true; }, std::nullopt);
}

void ConfigStore::setExpansionRules(const std::vector<DictationExpansionRule>& rules) {
  update([&](ParlyAppConfig& c) { return c.expansionRules = normalizedExpansionRules(rules), true; }, std::nullopt);
}

void ConfigStore::setAutoCheckUpdates(bool value) {
  update([&](ParlyAppConfig& c) { return c.autoCheckUpdates = value, true; }, std::nullopt);
}

void ConfigStore::setAudioInputDevice(const std::string& device) {
  // Uses the same normalisation as reading, so an empty name is stored as "default".
  update([&](ParlyAppConfig& c) { return c.audioInputDevice = normalizedAudioInputDevice(device), true; },
         std::nullopt);
}

void ConfigStore::setTranscriptionShortcuts(const std::vector<TranscriptionShortcutEntry>& entries) {
  update(
      [&](ParlyAppConfig& c) {
        // The old binding has to be passed before the lines below overwrite it with that of the
        // new insert entry.
        c.transcriptionShortcuts = replacedTranscriptionShortcuts(entries, c.hotkeyBinding());
        const auto insert = std::find_if(c.transcriptionShortcuts.begin(), c.transcriptionShortcuts.end(),
                                         [](const auto& entry) { return entry.id == kInsertShortcutId; });
        // Keeps the older hotkey fields in step with the insert entry. When the list has no such
        // entry they keep their earlier binding.
        if (insert != c.transcriptionShortcuts.end()) c.setHotkeyBinding(insert->binding());
        return true;
      },
      SettingsNotice::parlyTranscriptionShortcutsChanged);
}

void ConfigStore::setShortcutBinding(const ShortcutBinding& binding, const std::string& entryId) {
  update(
      [&](ParlyAppConfig& c) {
        const auto entry = std::find_if(c.transcriptionShortcuts.begin(), c.transcriptionShortcuts.end(),
                                        [&](const auto& e) { return e.id == entryId; });
        // An unknown id changes no entry, yet the record is still saved and the notice still
        // posted.
        if (entry != c.transcriptionShortcuts.end()) entry->setBinding(binding);
        // Decided by the id and not by the search above, so the older hotkey fields take the new
        // binding even when the list holds no insert entry.
        if (entryId == kInsertShortcutId) c.setHotkeyBinding(binding);
        return true;
      },
      SettingsNotice::parlyTranscriptionShortcutsChanged);
}

}  // namespace parly::app
