// The settings record's reading rules, one table per rule, run on JSON objects without a file.
#include <gtest/gtest.h>

#include <map>

#include "parly_app/settings/app_config.h"
#include "parly_app/settings/config_store.h"

namespace {

using nlohmann::json;
using namespace parly::app;

// Goes straight to the JSON reader, so a test can hand in just the group it is about and
// everything else takes its default.
ParlyAppConfig read(const json& raw) {
  return settings_file::configFromJson(raw);
}

// The record without the action identifiers, which are fresh on every load.
ParlyAppConfig withoutActionIds(ParlyAppConfig config) {
  // Both action lists need clearing, or two otherwise equal configs would compare as different.
  // The config is taken by value, so the caller's copy keeps its identifiers.
  for (auto& entry : config.transcriptionShortcuts) {
    for (auto& action : entry.startActions) action.id.clear();
    for (auto& action : entry.stopActions) action.id.clear();
  }
  return config;
}

TEST(SettingsRecordTest, AnEmptyFileReadsAsTheDefaults) {
  // The identifiers are removed on both sides, because the defaults get fresh ones as well.
  EXPECT_EQ(withoutActionIds(read(json::object())), withoutActionIds(ParlyAppConfig::defaults()));
  const auto& d = ParlyAppConfig::defaults();
  EXPECT_EQ(d.serveURL, "http://127.0.0.1:4077/v1");
  EXPECT_EQ(d.pasteMode, "cgevent");
  // Fatal on failure, because the lines below index into the list.
  ASSERT_EQ(d.transcriptionShortcuts.size(), 2u);
  EXPECT_EQ(d.transcriptionShortcuts[0].id, "insert");
  EXPECT_EQ(d.transcriptionShortcuts[1].id, "custom_example");
  EXPECT_EQ(d.transcriptionShortcuts[1].name, "Insert and Keep Clipboard");
}

TEST(SettingsRecordTest, PaceReading) {
  // Names match exactly, case included. "Blitz", a number, null and the empty string all read as
  // quick, the default pace, and none of them is an error.
  const std::vector<std::pair<json, TranscriptionPace>> cases = {
      {"blitz", TranscriptionPace::blitz}, {"moderate", TranscriptionPace::moderate},
      {"Blitz", TranscriptionPace::quick}, {3, TranscriptionPace::quick},
      {nullptr, TranscriptionPace::quick}, {"", TranscriptionPace::quick},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(read(json{{"transcribe", {{"pace", stored}}}}).transcriptionPace, expected) << stored;
  }
}

TEST(SettingsRecordTest, QualityReadingAcceptsOldNames) {
  // "standard" reads as balanced and "enhanced_accuracy" as enhanced. Case counts here too, so
  // "ENHANCED" is unknown and reads as automatic, as does a number.
  const std::vector<std::pair<json, ModelQualityPreference>> cases = {
      {"standard", ModelQualityPreference::balanced}, {"enhanced_accuracy", ModelQualityPreference::enhanced},
      {"enhanced", ModelQualityPreference::enhanced}, {"balanced", ModelQualityPreference::balanced},
      {"auto", ModelQualityPreference::automatic},    {"ENHANCED", ModelQualityPreference::automatic},
      {7, ModelQualityPreference::automatic},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(read(json{{"transcribe", {{"model_quality", stored}}}}).modelQualityPreference, expected) << stored;
  }
  // An old name is written back as its new one.
  json raw{{"transcribe", {{"model_quality", "standard"}}}};
  // The config is read before the merge changes raw in place, so the old name is still there to be
  // read and is then overwritten.
  settings_file::mergeConfigIntoJson(raw, read(raw));
  EXPECT_EQ(raw["transcribe"]["model_quality"], "balanced");
}

TEST(SettingsRecordTest, InputPauseTimeoutIsClampedAndNeedsANumber) {
  // The range is 60 to 900 seconds: 5 and -1 rise to 60, 3600 drops to 900. The text "300" is not
  // parsed as a number and gives the default of 900, while the number 300 is kept.
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {5, 60}, {3600, 900}, {900.7, 900}, {"300", 900}, {300, 300}, {60, 60}, {-1, 60},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(read(json{{"realtime", {{"input_pause", {{"timeout_seconds", stored}}}}}}).inputPauseTimeoutSeconds,
              expected)
        << stored;
  }
  ParlyAppConfig config = ParlyAppConfig::defaults();
  // The limit holds on writing as well, so a value set in memory past the range cannot reach the
  // stored form: 5000 is written as 900. The merge also creates the nested groups that the empty
  // object lacks.
  config.inputPauseTimeoutSeconds = 5000;
  json raw = json::object();
  settings_file::mergeConfigIntoJson(raw, config);
  EXPECT_EQ(raw["realtime"]["input_pause"]["timeout_seconds"], 900);
}

TEST(SettingsRecordTest, InputDeviceIsNormalised) {
  // White space is trimmed before the comparison, so the first row becomes "System default" and
  // reads as "default". The comparison respects case: "System Default" is kept as the name of a
  // device. Empty text and non-strings also give "default".
  const std::vector<std::pair<json, std::string>> cases = {
      {"  System default \n", "default"},
      {"System Default", "System Default"},
      {"  USB Mic ", "USB Mic"},
      {"", "default"},
      {42, "default"},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(read(json{{"audio", {{"input_device", stored}}}}).audioInputDevice, expected) << stored;
  }
}

TEST(SettingsRecordTest, AnEmptyApiKeyIsNoKeyAndIsWrittenBackAsNull) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {12, std::nullopt},
      {"secret", "secret"},
  };
  for (const auto& [stored, expected] : cases) {
    // The same object is read and then merged into, so the write has to replace the stored value:
    // "" and 12 both end up as null.
    json raw{{"serve", {{"api_key", stored}}}};
    const auto config = read(raw);
    EXPECT_EQ(config.serveAPIKey, expected) << stored;
    settings_file::mergeConfigIntoJson(raw, config);
    // Both branches are wrapped in json to give the conditional one common type.
    EXPECT_EQ(raw["serve"]["api_key"], expected ? json(*expected) : json(nullptr));
  }
}

TEST(SettingsRecordTest, ValuesOfAnotherTypeKeepTheirDefaults) {
  // Values are not converted between types: "no" does not switch the app off, 1 does not switch
  // launch at login on, and "true" does not enable refining.
  const auto config = read(json{{"app", {{"enabled", "no"}, {"log_level", 3}, {"launch_at_login", 1}}},
                                {"transcribe", {{"refine", "true"}, {"paste_mode", "applescript"}}},
                                {"hotkey", {{"modifiers", json::array({"cmd", 4})}, {"key", "space"}}}});
  EXPECT_TRUE(config.appEnabled);
  EXPECT_EQ(config.logLevel, "info");
  EXPECT_FALSE(config.launchAtLogin);
  EXPECT_FALSE(config.finalRecomputeEnabled);
  EXPECT_EQ(config.pasteMode, "applescript");
  // One element that is not a string discards the whole modifier list, the valid "cmd" included.
  // The key beside it is still read, so a bad value does not spoil its group.
  EXPECT_TRUE(config.hotkeyModifiers.empty());
  EXPECT_EQ(config.hotkeyKey, "space");
}

// Wraps one stored value in its group and returns only the rules, so the tables below can state
// the list alone.
std::vector<DictationReplacementRule> replacements(const json& stored) {
  return read(json{{"transcribe", {{"replacements", stored}}}}).replacementRules;
}

TEST(SettingsRecordTest, ReplacementRuleReading) {
  using Rules = std::vector<DictationReplacementRule>;
  // Terms and aliases are trimmed, blanks dropped and repeats removed ignoring case, with the
  // first spelling kept: "cube  ", "Cube", " " and "kates" leave cube and kates. An object without
  // a term loses only itself, but a list mixing strings and objects is rejected whole. Aliases
  // that are not an array read as none. A repeated term is dropped together with its aliases, so
  // "x" is not merged into GitHub.
  const std::vector<std::tuple<const char*, json, Rules>> cases = {
      {"old string form", json::array({"Parly", " parly ", ""}), Rules{{"Parly", {}}}},
      {"objects", json::array({{{"term", " Kubernetes "}, {"aliases", {"cube  ", "Cube", " ", "kates"}}}}),
       Rules{{"Kubernetes", {"cube", "kates"}}}},
      {"object without term skipped", json::array({{{"aliases", {"x"}}}, {{"term", "Y"}, {"aliases", "z"}}}),
       Rules{{"Y", {}}}},
      {"mixed strings and objects", json::array({"a", {{"term", "b"}}}), Rules{}},
      {"not an array", "Parly", Rules{}},
      {"empty", json::array(), Rules{}},
      {"repeated term ignoring case", json::array({{{"term", "GitHub"}}, {{"term", "github"}, {"aliases", {"x"}}}}),
       Rules{{"GitHub", {}}}},
  };
  for (const auto& [name, stored, expected] : cases) EXPECT_EQ(replacements(stored), expected) << name;
}

TEST(SettingsRecordTest, ReplacementListsAreCapped) {
  json aliases = json::array();
  // Of 25 distinct aliases the first 20 stay, in order, so the last one kept is alias19.
  for (int i = 0; i < 25; ++i) aliases.push_back("alias" + std::to_string(i));
  const auto one = replacements(json::array({{{"term", "t"}, {"aliases", aliases}}}));
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].aliases.size(), 20u);
  EXPECT_EQ(one[0].aliases.back(), "alias19");

  json many = json::array();
  // The old string form meets the cap on rules too: 510 terms are cut to the first 500, ending at
  // term499.
  for (int i = 0; i < 510; ++i) many.push_back("term" + std::to_string(i));
  const auto rules = replacements(many);
  ASSERT_EQ(rules.size(), 500u);
  EXPECT_EQ(rules.back().term, "term499");
}

TEST(SettingsRecordTest, ExpansionRuleReading) {
  using Rules = std::vector<DictationExpansionRule>;
  // Trigger and text are both trimmed, and both must be left with content. A missing text skips
  // just that object, while a bare string in the list rejects all of it. Triggers repeat ignoring
  // case and the first one wins, so "Sig" keeps the text "1".
  const std::vector<std::tuple<const char*, json, Rules>> cases = {
      {"trimmed", json::array({{{"trigger", " sig "}, {"text", " Best, A\n"}}}), Rules{{"sig", "Best, A"}}},
      {"blank text dropped", json::array({{{"trigger", "sig"}, {"text", "   "}}}), Rules{}},
      {"holding a string", json::array({{{"trigger", "a"}, {"text", "b"}}, "c"}), Rules{}},
      {"repeated trigger", json::array({{{"trigger", "Sig"}, {"text", "1"}}, {{"trigger", "sig"}, {"text", "2"}}}),
       Rules{{"Sig", "1"}}},
      {"missing text skipped", json::array({{{"trigger", "a"}}, {{"trigger", "b"}, {"text", "c"}}}), Rules{{"b", "c"}}},
  };
  for (const auto& [name, stored, expected] : cases) {
    EXPECT_EQ(read(json{{"transcribe", {{"expansions", stored}}}}).expansionRules, expected) << name;
  }
}

TEST(SettingsRecordTest, SliderPositions) {
  // The positions are 0 for moderate, 1 for quick and 2 for blitz. A value goes to the nearest
  // one, with halves going up: 1.49 gives 1 and 1.5 gives 2. Values off the scale end at its edge,
  // so 7 gives blitz.
  const std::vector<std::pair<double, TranscriptionPace>> cases = {
      {1.49, TranscriptionPace::quick}, {1.5, TranscriptionPace::blitz},     {0.49, TranscriptionPace::moderate},
      {0.5, TranscriptionPace::quick},  {-0.4, TranscriptionPace::moderate}, {7, TranscriptionPace::blitz},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(transcriptionPaceFromSlider(value), expected) << value;
  EXPECT_EQ(sliderPosition(TranscriptionPace::blitz), 2);
}

TEST(SettingsRecordTest, DebugEnvironmentOverwritesEarlierValues) {
  ParlyAppConfig config = ParlyAppConfig::defaults();
  config.relaxedInitialLivePartialEnabled = true;
  // PARLY_LIVE_METRICS starts as "yes" to show that an inherited value is replaced by "0" when the
  // setting is off, not left alone. Unrelated variables such as HOME pass through unchanged.
  std::map<std::string, std::string> env{{"PARLY_LIVE_METRICS", "yes"}, {"HOME", "/h"}};
  config.applyServeDebugEnvironment(env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", "/h"},
                                                     {"PARLY_LIVE_METRICS", "0"},
                                                     {"PARLY_RELAXED_INITIAL_LIVE_PARTIAL", "1"},
                                                     {"PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT", "1"}}));
  // The overload for Qt's process environment must follow the same rule as the one for the map.
  QProcessEnvironment qenv;
  qenv.insert("PARLY_LIVE_METRICS", "1");
  config.applyServeDebugEnvironment(qenv);
  EXPECT_EQ(qenv.value("PARLY_LIVE_METRICS"), "0");
}

TEST(SettingsRecordTest, RawTextsOfTheChoices) {
  EXPECT_EQ(rawValue(ModelQualityPreference::automatic), "auto");
  // Parsing reports an unknown text as nullopt; it does not pick automatic itself, so the caller
  // can tell the two apart.
  EXPECT_EQ(modelQualityPreferenceFromRaw("Auto"), std::nullopt);
  EXPECT_EQ(transcriptionPaceFromRaw("quick"), TranscriptionPace::quick);
}

}  // namespace
