// The client configuration the application writes: exact texts for the template, every text read
// back with toml++, and the written file accepted by the client's own loader and by the real
// parly-cli.
#include "parly_app/settings/cli_config_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "client_run.h"
#include "hooks/hooks.h"
#include "config/config.h"
#include "parly_app_testing/live_cadence_fixtures.h"
#include "parly_app_testing/temp_home.h"
#include "replacements/post_processor.h"

namespace {

using namespace parly::app;
using T = TranscriptionActionType;
using parly_app_core_tests::runClient;

const std::string kHead = R"([server]
llmApi = "openai-realtime"
baseUrl = "http://127.0.0.1:4077/v1"
apiKey = ""
model = "model-4bit"
mode = "live"

[audio]
device = "default"
sample_rate = 16000
channels = 1

[realtime]
commit_ms = 200

[transcription]
inactivity_timeout_seconds = 300

[realtime.input_pause]
enabled = true
timeout_seconds = 900

[dictation]
replacements = []
expansions = []

[event.hooks.transcribe]
)";

const std::string kFixedHooks = R"(start = ["show_ui"]
start_live_insert = []
stop = ["hide_ui", "copy"]
stop_live_insert = []
stop_insert = ["hide_ui", "stash", "copy", "paste", "sleep 120", "unstash"])";

ParlyAppConfig onlyInsert() {
  ParlyAppConfig config = ParlyAppConfig::defaults();
  config.transcriptionShortcuts.resize(1);
  return config;
}

TranscriptionAction act(T type, std::string value = {}, bool enabled = true) {
  auto a = TranscriptionAction::make(type, std::move(value));
  a.enabled = enabled;
  return a;
}

TranscriptionShortcutEntry entry(std::string id, std::vector<TranscriptionAction> start,
                                 std::vector<TranscriptionAction> stop, bool enabled = true) {
  TranscriptionShortcutEntry e;
  e.id = std::move(id);
  e.name = "Entry";
  e.enabled = enabled;
  e.startActions = std::move(start);
  e.stopActions = std::move(stop);
  return e;
}

toml::table parsed(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not TOML: " << e.description() << "\n" << text;
    return {};
  }
}

std::vector<std::string> hookList(const toml::table& root, const std::string& key) {
  const auto* group = root.at_path("event.hooks.transcribe").as_table();
  if (group == nullptr || group->get(key) == nullptr) {
    ADD_FAILURE() << "no hook list " << key;
    return {};
  }
  std::vector<std::string> out;
  for (const auto& item : *group->get(key)->as_array()) out.push_back(item.value<std::string>().value_or("?"));
  return out;
}

TEST(CLIConfigWriterTest, OnlyTheInsertEntry) {
  const std::string text = CLIConfigWriter::toml(onlyInsert());
  EXPECT_EQ(text, kHead + kFixedHooks);
  EXPECT_EQ(hookList(parsed(text), "stop_insert"),
            (std::vector<std::string>{"hide_ui", "stash", "copy", "paste", "sleep 120", "unstash"}));
}

TEST(CLIConfigWriterTest, TwoEntriesOneDisabled) {
  ParlyAppConfig config = onlyInsert();
  // The stored actions of "insert" are never written.
  config.transcriptionShortcuts[0].stopActions = {act(T::sound)};
  config.transcriptionShortcuts.push_back(
      entry("keep", {act(T::showUi), act(T::sound)}, {act(T::copy), act(T::paste), act(T::sleep, "300")}));
  config.transcriptionShortcuts.push_back(entry("off-1", {}, {act(T::copy)}, false));
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_EQ(text, kHead + kFixedHooks + R"(
start_keep = ["show_ui", "sound"]
stop_keep = ["hide_ui", "copy", "paste", "sleep 300"]
start_off-1 = []
stop_off-1 = ["hide_ui", "copy"])");
  const auto root = parsed(text);
  EXPECT_EQ(hookList(root, "stop_off-1"), (std::vector<std::string>{"hide_ui", "copy"}));
}

TEST(CLIConfigWriterTest, QuotesAndBackslashesInTheUrlAndDevice) {
  ParlyAppConfig config = onlyInsert();
  config.serveURL = R"(http://h/"a"\b)";
  config.audioInputDevice = R"(Mic "Pro" \ 2)";
  config.serveAPIKey = "k\"ey";
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_NE(text.find(R"(baseUrl = "http://h/\"a\"\\b")"), std::string::npos);
  EXPECT_NE(text.find(R"(device = "Mic \"Pro\" \\ 2")"), std::string::npos);
  EXPECT_NE(text.find(R"(apiKey = "k\"ey")"), std::string::npos);
  const auto root = parsed(text);
  EXPECT_EQ(root.at_path("server.baseUrl").value<std::string>(), config.serveURL);
  EXPECT_EQ(root.at_path("audio.device").value<std::string>(), config.audioInputDevice);
  EXPECT_EQ(root.at_path("server.apiKey").value<std::string>(), "k\"ey");
}

// The client gets the key the supervised server is started with: trimmed by the shared rule.
TEST(CLIConfigWriterTest, TheKeyIsWrittenAsTheServerHoldsIt) {
  struct Case {
    std::optional<std::string> setting;
    std::string written;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"  padded-key \n", "padded-key"},
      {"inner blank", "inner blank"},
      // Refused by the rule: written as set, so the client refuses it with the same message.
      {" \t ", " \t "},
  };
  for (const auto& c : cases) {
    ParlyAppConfig config = onlyInsert();
    config.serveAPIKey = c.setting;
    const auto root = parsed(CLIConfigWriter::toml(config));
    EXPECT_EQ(root.at_path("server.apiKey").value<std::string>(), c.written) << c.setting.value_or("<unset>");
  }
}

TEST(CLIConfigWriterTest, StopListsGetAWaitBetweenPasteAndUnstash) {
  struct Case {
    const char* name;
    std::vector<TranscriptionAction> actions;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"paste, unstash", {act(T::paste), act(T::unstash)}, {"paste", "sleep 120", "unstash"}},
      {"own sleep", {act(T::paste), act(T::sleep, "300"), act(T::unstash)}, {"paste", "sleep 300", "unstash"}},
      {"unstash alone", {act(T::unstash)}, {"unstash"}},
      {"twice",
       {act(T::paste), act(T::unstash), act(T::paste), act(T::unstash)},
       {"paste", "sleep 120", "unstash", "paste", "sleep 120", "unstash"}},
      {"disabled sleep",
       {act(T::paste), act(T::sleep, "300", false), act(T::unstash)},
       {"paste", "sleep 120", "unstash"}},
      {"script is no sleep",
       {act(T::paste), act(T::runScript, "sleep 1"), act(T::unstash)},
       {"paste", "'sleep 1'", "sleep 120", "unstash"}},
      {"blank sleep and script left out", {act(T::sleep, "  "), act(T::runScript, "\n"), act(T::copy)}, {"copy"}},
      {"sleep before paste does not count",
       {act(T::sleep, "50"), act(T::paste), act(T::unstash)},
       {"sleep 50", "paste", "sleep 120", "unstash"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CLIConfigWriter::serializedStopActionValues(c.actions), c.expected) << c.name;
    ParlyAppConfig config = onlyInsert();
    config.transcriptionShortcuts.push_back(entry("e", {}, c.actions));
    auto expected = c.expected;
    expected.insert(expected.begin(), "hide_ui");
    EXPECT_EQ(hookList(parsed(CLIConfigWriter::toml(config)), "stop_e"), expected) << c.name;
  }
}

TEST(CLIConfigWriterTest, ScriptsWithSingleQuotes) {
  ParlyAppConfig config = onlyInsert();
  config.transcriptionShortcuts.push_back(entry("s", {act(T::runScript, " say 'hi' ")}, {act(T::copy)}));
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_TRUE(text.ends_with(R"(
start_s = ["'say '\\''hi'\\'''"]
stop_s = ["hide_ui", "copy"])"))
      << text;
  EXPECT_EQ(hookList(parsed(text), "start_s"), std::vector<std::string>{R"('say '\''hi'\''')"});
}

TEST(CLIConfigWriterTest, QuietVariant) {
  ParlyAppConfig config = ParlyAppConfig::defaults();
  const std::string text = CLIConfigWriter::quietToml(config, "stop_onboarding");
  EXPECT_EQ(text, kHead + "start = []\nstop = []\nstop_onboarding = []");
  const auto root = parsed(text);
  EXPECT_TRUE(hookList(root, "stop_onboarding").empty());
  EXPECT_EQ(root.at_path("event.hooks.transcribe.stop_custom_example").node(), nullptr);
}

TEST(CLIConfigWriterTest, CommitInterval) {
  struct Case {
    TranscriptionPace pace;
    bool calibrated;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {TranscriptionPace::moderate, false, 240}, {TranscriptionPace::quick, false, 200},
      {TranscriptionPace::blitz, false, 160},    {TranscriptionPace::quick, true, 180},
      {TranscriptionPace::moderate, true, 240},  {TranscriptionPace::blitz, true, 160},
  };
  for (const auto& c : cases) {
    ParlyAppConfig config = onlyInsert();
    config.transcriptionPace = c.pace;
    if (c.calibrated) config.liveCadenceCalibration = parly_app_testing::calibration();
    const std::string text = CLIConfigWriter::toml(config);
    EXPECT_NE(text.find("\ncommit_ms = " + std::to_string(c.expected) + "\n"), std::string::npos) << text;
    EXPECT_EQ(parsed(text).at_path("realtime.commit_ms").value<std::int64_t>(), c.expected);
  }
}

TEST(CLIConfigWriterTest, InputPauseTimeoutIsClamped) {
  for (const auto& [stored, written] : std::vector<std::pair<int, int>>{{30, 60}, {1200, 900}, {300, 300}}) {
    ParlyAppConfig config = onlyInsert();
    config.inputPauseTimeoutSeconds = stored;
    config.inputPauseEnabled = false;
    const auto root = parsed(CLIConfigWriter::toml(config));
    EXPECT_EQ(root.at_path("realtime.input_pause.timeout_seconds").value<int>(), written);
    EXPECT_EQ(root.at_path("realtime.input_pause.enabled").value<bool>(), false);
  }
}

TEST(CLIConfigWriterTest, DictationRules) {
  ParlyAppConfig config = onlyInsert();
  config.replacementRules = {{"Parly", {}}, {"Kubernetes", {"cube", "kates"}}};
  config.expansionRules = {{"sig", "Best, \"A\""}};
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_NE(text.find(R"(replacements = ["Parly", { term = "Kubernetes", aliases = ["cube", "kates"] }])"),
            std::string::npos);
  EXPECT_NE(text.find(R"(expansions = [{ trigger = "sig", text = "Best, \"A\"" }])"), std::string::npos);
  const auto root = parsed(text);
  EXPECT_EQ(root.at_path("dictation.replacements[1].aliases[1]").value<std::string>(), "kates");
  EXPECT_EQ(root.at_path("dictation.expansions[0].text").value<std::string>(), "Best, \"A\"");
}

TEST(CLIConfigWriterTest, ControlCharactersAreEscaped) {
  ParlyAppConfig config = onlyInsert();
  config.audioInputDevice = "line\nbreak\ttab\rcr\x01\x7f";
  config.replacementRules = {{"a\bb", {"c\fd"}}};
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_NE(text.find(R"(device = "line\nbreak\ttab\rcr\u0001\u007F")"), std::string::npos) << text;
  const auto root = parsed(text);
  EXPECT_EQ(root.at_path("audio.device").value<std::string>(), config.audioInputDevice);
  EXPECT_EQ(root.at_path("dictation.replacements[0].term").value<std::string>(), "a\bb");
  EXPECT_EQ(root.at_path("dictation.replacements[0].aliases[0]").value<std::string>(), "c\fd");
}

TEST(CLIConfigWriterTest, OddAndRepeatedIdsNeverRepeatAKey) {
  ParlyAppConfig config = onlyInsert();
  config.transcriptionShortcuts.push_back(entry("dup", {act(T::sound)}, {act(T::copy)}));
  config.transcriptionShortcuts.push_back(entry("dup", {}, {act(T::paste)}));
  config.transcriptionShortcuts.push_back(entry("live_insert", {}, {act(T::paste)}));
  config.transcriptionShortcuts.push_back(entry("with space.and\"dot", {}, {act(T::paste)}));
  config.transcriptionShortcuts.push_back(entry("insert", {}, {act(T::paste)}));
  const std::string text = CLIConfigWriter::toml(config);
  EXPECT_NE(text.find("\n\"start_with space.and\\\"dot\" = []"), std::string::npos) << text;
  const auto root = parsed(text);
  EXPECT_EQ(hookList(root, "start_dup"), std::vector<std::string>{"sound"});
  EXPECT_EQ(hookList(root, "stop_dup"), (std::vector<std::string>{"hide_ui", "copy"}));
  EXPECT_TRUE(hookList(root, "stop_live_insert").empty());
  EXPECT_EQ(hookList(root, "stop_with space.and\"dot"), (std::vector<std::string>{"hide_ui", "paste"}));
  EXPECT_EQ(hookList(root, "stop_insert").size(), 6u);
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A configuration with rules, an API key, entries and a calibration: what the client must accept.
ParlyAppConfig fullConfig() {
  ParlyAppConfig config = ParlyAppConfig::defaults();
  config.serveAPIKey = "secret-key";
  config.inputPauseTimeoutSeconds = 450;
  config.liveCadenceCalibration = parly_app_testing::calibration();
  config.replacementRules = {{"Parly", {}}, {"Kubernetes", {"cube", "kates"}}};
  config.expansionRules = {{"sig", "Best regards"}};
  config.transcriptionShortcuts.push_back(
      entry("script", {act(T::runScript, "echo 'started'")}, {act(T::paste), act(T::unstash)}));
  return config;
}

TEST(CLIConfigWriterTest, WritesPrivateFilesInTheSupportFolder) {
  parly_app_testing::TempHome home;
  const auto path = CLIConfigWriter::write(fullConfig());
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(*path, home.dataHome() / "Parly" / "parly-cli-config.toml");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(path->parent_path()), 0700u);
  EXPECT_EQ(fileText(*path), CLIConfigWriter::toml(fullConfig()));
  // A replace keeps the mode even when someone widened it.
  ::chmod(path->c_str(), 0644);
  ASSERT_TRUE(CLIConfigWriter::write(fullConfig()));
  EXPECT_EQ(modeOf(*path), 0600u);

  const auto quiet = CLIConfigWriter::writeOnboardingPractice(fullConfig());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->filename(), "parly-onboarding-cli-config.toml");
  EXPECT_EQ(modeOf(*quiet), 0600u);
  EXPECT_TRUE(fileText(*quiet).ends_with("stop_onboarding = []"));
}

TEST(CLIConfigWriterTest, TheClientsLoaderAcceptsTheFile) {
  parly_app_testing::TempHome home;
  const auto path = CLIConfigWriter::write(fullConfig());
  ASSERT_TRUE(path);
  const auto root = config::load_config_from(*path);
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_TRUE(hooks::validate_hook_config(*root)) << hooks::validate_hook_config(*root).error().chain();
  const auto rules = replacements::DictationPostProcessor::from_config(*root);
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->apply("cube"), "Kubernetes");
  EXPECT_EQ(config::get_value_by_key(*root, "realtime.commit_ms")->value<std::int64_t>(), 180);
}

TEST(CLIConfigWriterTest, TheRealClientReadsTheValuesWritten) {
  parly_app_testing::TempHome home;
  const auto path = CLIConfigWriter::write(fullConfig());
  ASSERT_TRUE(path);
  const std::vector<std::pair<QString, std::string>> cases = {
      {"realtime.commit_ms", "180"},
      {"realtime.input_pause.timeout_seconds", "450"},
      {"event.hooks.transcribe.stop_insert", R"(["hide_ui", "stash", "copy", "paste", "sleep 120", "unstash"])"},
  };
  for (const auto& [key, expected] : cases) {
    const auto run = runClient(*path, {"config", "get", key});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << key.toStdString();
  }
  const auto show = runClient(*path, {"config", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("stop_script"), std::string::npos);
}

}  // namespace
