// The settings store on real files in a private home: what loads and saves do to the file, which
// keys survive, the change notices, concurrency, and the faults the store must survive.
#include "parly_app/settings/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_run.h"
#include "config/config.h"
#include "parly_app/settings/cli_config_writer.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/live_cadence_fixtures.h"
#include "parly_app_testing/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace parly::app;

// Reads the raw bytes, with no newline translation. A file that cannot be opened gives an empty
// string rather than an error, so a test that needs the file to exist has to assert that
// separately.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes missing parent folders and truncates what was there. The stream is a temporary, so it is
// closed at the end of the statement and the text can be read back as soon as this returns. No
// mode is set: the permissions come from the umask.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The struct keyword is needed because the function and the type share the name stat. A failed
// call is recorded as a test failure but does not stop the test, and the caller then gets a struct
// filled with zeros.
struct stat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A store on the default path of a private home, with its own notices and log.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // The nullopt path makes the store resolve its own location, which has to agree with file()
  // below. The observers bump plain counters, so a test can tell exactly how many notices one
  // setter caused.
  SettingsStoreTest() : logger_("settings-test.log"), store_(std::nullopt, true, &notices_, &logger_) {
    notices_.addObserver(SettingsNotice::parlyTranscriptionShortcutsChanged, [this] { ++shortcutNotices_; });
    notices_.addObserver(SettingsNotice::parlyEngineConfigChanged, [this] { ++engineNotices_; });
  }

  fs::path file() const { return home_.configHome() / "parly" / "config.json"; }
  // Parses the file anew at each call, without going through the store, so tests also see keys and
  // nulls that load() does not expose. A missing or broken file makes json::parse throw, which
  // fails the test.
  json stored() const { return json::parse(fileText(file())); }
  // The flush comes first so that lines already logged are in the file before it is read.
  std::string log() {
    logger_.flush();
    return fileText(home_.stateHome() / "Parly" / "logs" / "settings-test.log");
  }

  // Order matters: home_ has to be built first, because the logger and the store place their files
  // below the private folders, and it has to be destroyed last. The store in turn holds pointers
  // to notices_ and logger_, so both are declared before it.
  parly_app_testing::TempHome home_;
  SettingsNotificationCenter notices_;
  Logger logger_;
  ConfigStore store_;
  // Atomic, so that the counts stay correct when a setter runs on a thread of its own, as in two
  // of the tests below.
  std::atomic<int> shortcutNotices_ = 0;
  std::atomic<int> engineNotices_ = 0;
};

// Checks the precedence step by step. With XDG_CONFIG_HOME unset the path falls back to .config in
// the home folder, and an empty PARLY_APP_CONFIG_FILE counts as unset. In the last step both
// variables are set and PARLY_APP_CONFIG_FILE wins.
TEST(SettingsStorePathTest, FileLocation) {
  parly_app_testing::TempHome home;
  home.set("XDG_CONFIG_HOME", std::nullopt);
  home.set("PARLY_APP_CONFIG_FILE", "");
  EXPECT_EQ(ConfigStore::resolvedFilePath(), home.home() / ".config/parly/config.json");
  home.set("XDG_CONFIG_HOME", (home.root() / "xdg").string());
  EXPECT_EQ(ConfigStore::resolvedFilePath(), home.root() / "xdg/parly/config.json");
  home.set("PARLY_APP_CONFIG_FILE", (home.root() / "mine.json").string());
  EXPECT_EQ(ConfigStore::resolvedFilePath(), home.root() / "mine.json");
}

TEST_F(SettingsStoreTest, LoadingCreatesNothingAndTheFirstSaveWritesEveryKey) {
  const auto config = store_.load();
  EXPECT_EQ(config.transcriptionPace, TranscriptionPace::quick);
  // The parent folder is checked, not just the file: a load must not even create the directory.
  EXPECT_FALSE(fs::exists(file().parent_path()));

  store_.setPlayCaptureSounds(false);
  ASSERT_TRUE(fs::exists(file()));
  // The mask 07777 drops the file type from st_mode and keeps the permission bits together with
  // setuid, setgid and sticky, so the comparison is exact.
  EXPECT_EQ(statOf(file()).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(file().parent_path()).st_mode & 07777, 0700u);
  // Keys in sorted order at every level, as written.
  const auto ordered = nlohmann::ordered_json::parse(fileText(file()));
  std::vector<std::string> keys;
  // ordered_json iterates in the order of the text. Plain json sorts object keys itself, so with
  // it the check below could not fail.
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "audio", "calibration", "debug", "hotkey", "onboarding", "realtime",
                                            "serve", "transcribe", "updates", "version"}));
  // Const matters for the null check on api_key: on a non-const json, operator[] adds a missing
  // key as null, and the comparison would hold for a key that is not in the file.
  const json raw = stored();
  EXPECT_EQ(raw["version"], 1);
  EXPECT_EQ(raw["transcribe"]["play_capture_sounds"], false);
  // One setter was called, yet the whole group is written with its ten keys, the other nine at
  // their current values.
  EXPECT_EQ(raw["transcribe"].size(), 10u);
  EXPECT_EQ(raw["serve"]["api_key"], nullptr);
  EXPECT_EQ(raw["calibration"]["live_cadence"], json::object());
  EXPECT_EQ(raw["calibration"]["live_cadence_cache"]["schema"], 3);
  EXPECT_EQ(raw["realtime"]["input_pause"]["timeout_seconds"], 900);
  EXPECT_EQ(raw["hotkey"]["gesture"]["modifier"], "control");
  // The client's configuration is written with it.
  EXPECT_TRUE(fs::exists(home_.dataHome() / "Parly" / "parly-cli-config.toml"));
}

TEST_F(SettingsStoreTest, AHandWrittenFileLoadsAndKeepsUnknownKeysThroughSaves) {
  // The nested braces below follow the library's rule that a list of pairs, each starting with a
  // string, becomes an object. Lists of objects therefore go through json::array, which rules out
  // that reading.
  json cache = parly_app_testing::cacheObject({parly_app_testing::calibrationObject()});
  const json hand{
      {"future_feature", {{"level", 3}}},
      {"transcribe",
       {{"pace", "blitz"},
        {"experimental", "keep me"},
        {"replacements", json::array({{{"term", "Parly"}, {"aliases", {"parlay"}}}})},
        {"expansions", json::array({{{"trigger", "sig"}, {"text", "Regards"}}})},
        {"shortcuts", json::array({{{"id", "insert"}, {"carbon_key_code", 49}, {"carbon_modifiers", 256}},
                                   {{"id", "notes"},
                                    {"name", "Notes"},
                                    {"start_actions", json::array({{{"type", "sound"}}})},
                                    {"stop_actions",
                                     json::array({{{"type", "copy"}}, {{"type", "run_script"}, {"value", "x"}}})}}})}}},
      {"calibration", {{"live_cadence_cache", cache}}},
      {"serve", {{"api_key", "secret"}}},
  };
  writeFile(file(), hand.dump(2));

  const auto config = store_.load();
  EXPECT_EQ(config.transcriptionPace, TranscriptionPace::blitz);
  ASSERT_EQ(config.transcriptionShortcuts.size(), 2u);
  EXPECT_EQ(config.transcriptionShortcuts[0].carbonKeyCode, 49);
  EXPECT_EQ(config.transcriptionShortcuts[1].name, "Notes");
  // The file has no live_cadence group, just the cache, so this calibration was found through the
  // cache's selected key.
  ASSERT_TRUE(config.liveCadenceCalibration);
  EXPECT_EQ(config.liveCadenceCalibration, parly_app_testing::calibration());
  EXPECT_EQ(config.replacementRules.size(), 1u);

  // Two saves in a row through setters that touch neither transcribe nor the unknown keys: what
  // the first save reads back and writes again must also survive the second.
  store_.setAutoCheckUpdates(false);
  store_.setLogLevel("debug");
  const json raw = stored();
  EXPECT_EQ(raw["future_feature"], (json{{"level", 3}}));
  EXPECT_EQ(raw["transcribe"]["experimental"], "keep me");
  EXPECT_EQ(raw["updates"]["auto_check"], false);
  EXPECT_EQ(raw["calibration"]["live_cadence_cache"]["selected_key"], cache["selected_key"]);
  EXPECT_EQ(raw["transcribe"]["shortcuts"][1]["id"], "notes");

  // The client configuration written beside it carries the entries and the calibration.
  const auto toml = config::load_config_from(home_.dataHome() / "Parly" / "parly-cli-config.toml");
  ASSERT_TRUE(toml) << toml.error().chain();
  EXPECT_EQ(config::get_value_by_key(*toml, "realtime.commit_ms")->value<std::int64_t>(), 160);
  // The hook's name is built from the list and the entry's id: the stop actions of the entry
  // "notes" become stop_notes.
  EXPECT_NE(config::get_value_by_key(*toml, "event.hooks.transcribe.stop_notes"), nullptr);
  EXPECT_EQ(config::get_value_by_key(*toml, "server.apiKey")->value<std::string>(), "secret");
  // Runs the client itself on the file, which shows that it accepts the configuration as a whole
  // and not just the keys looked up above.
  const auto show =
      parly_app_core_tests::runClient(home_.dataHome() / "Parly" / "parly-cli-config.toml", {"config", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("stop_notes"), std::string::npos);
  // No log line carries the key.
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

// A group of the wrong type must not spoil its neighbours: audio still loads from the same file.
// The next save puts a full object of ten keys where the string was.
TEST_F(SettingsStoreTest, ATranscribeGroupThatIsNotAnObjectIsReplaced) {
  writeFile(file(), R"({"transcribe": "oops", "audio": {"input_device": "USB"}})");
  EXPECT_EQ(store_.load().audioInputDevice, "USB");
  store_.setTranscriptionPace(TranscriptionPace::moderate);
  const json raw = stored();
  ASSERT_TRUE(raw["transcribe"].is_object());
  EXPECT_EQ(raw["transcribe"]["pace"], "moderate");
  EXPECT_EQ(raw["transcribe"].size(), 10u);
  EXPECT_EQ(raw["audio"]["input_device"], "USB");
}

TEST_F(SettingsStoreTest, UnchangedSkippedSettersWriteAndPostNothing) {
  store_.setTranscriptionPace(TranscriptionPace::blitz);
  EXPECT_EQ(engineNotices_, 1);
  const auto before = statOf(file());

  store_.setTranscriptionPace(TranscriptionPace::blitz);
  // These two pass the values the store already has by default, so they are as unchanged as the
  // repeated pace above.
  store_.setModelQualityPreference(ModelQualityPreference::automatic);
  store_.setFinalRecomputeEnabled(false);
  EXPECT_EQ(engineNotices_, 1);
  const auto after = statOf(file());
  // The inode shows whether the file was replaced; size and modification time would also show a
  // rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // This one always rewrites (a new file replaces the old) and always posts.
  store_.setLiveInsertEnabled(true);
  EXPECT_EQ(shortcutNotices_, 1);
  // A new file made while the old one still exists cannot share its inode number, so a different
  // number proves the replacement.
  EXPECT_NE(statOf(file()).st_ino, before.st_ino);
}

TEST_F(SettingsStoreTest, ASetterCalledFromAnObserverCompletes) {
  bool ran = false;
  // The setter called in here must not post the engine notice itself, or this observer would start
  // again without end.
  notices_.addObserver(SettingsNotice::parlyEngineConfigChanged, [&] {
    // From another thread, so this would wait forever if the notice came while the lock is held.
    std::thread other([&] { store_.setOnboardingCompleted(true); });
    other.join();
    ran = true;
  });
  store_.setTranscriptionPace(TranscriptionPace::moderate);
  // Checked right after the setter, with no waiting: the notice has to be delivered before the
  // setter returns.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(store_.load().onboardingCompleted);
}

// Each setter reads the settings, changes one value and writes the whole file. Without a lock
// around all three steps, one thread could read device-38, the other write device-39, and the
// first then write device-38 back with its log level.
TEST_F(SettingsStoreTest, ConcurrentSettersKeepBothChanges) {
  constexpr int kRounds = 40;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) store_.setLogLevel("level-" + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) store_.setAudioInputDevice("device-" + std::to_string(i));
  });
  a.join();
  b.join();
  const auto config = store_.load();
  // With 40 rounds the last values are level-39 and device-39, and both must be in the final file
  // whichever thread ended last.
  EXPECT_EQ(config.logLevel, "level-" + std::to_string(kRounds - 1));
  EXPECT_EQ(config.audioInputDevice, "device-" + std::to_string(kRounds - 1));
}

TEST_F(SettingsStoreTest, AnUnparsableFileIsKeptBesideTheNewOne) {
  // The comma before the closing brace makes this invalid JSON, although a lenient reader could
  // still find the pace. The load must give the default pace, quick, and not blitz.
  const std::string broken = R"({"transcribe": {"pace": "blitz",}})";
  writeFile(file(), broken);
  EXPECT_EQ(store_.load().transcriptionPace, TranscriptionPace::quick);
  // Loading leaves the broken text where it is; it is moved aside by the next save.
  EXPECT_EQ(fileText(file()), broken);
  EXPECT_NE(log().find("[ERROR] failed parsing config json at " + file().string()), std::string::npos);

  store_.setLaunchAtLogin(true);
  std::vector<fs::path> kept;
  for (const auto& item : fs::directory_iterator(file().parent_path())) {
    // The name is matched by its prefix because the rest of it is chosen by the store.
    if (item.path().filename().string().starts_with("config.json.invalid-")) kept.push_back(item.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fileText(kept[0]), broken);
  EXPECT_EQ(statOf(kept[0]).st_mode & 07777, 0600u);
  EXPECT_NE(log().find("kept unparsable config json as " + kept[0].string()), std::string::npos);
  EXPECT_EQ(stored()["app"]["launch_at_login"], true);

  // The next save has nothing left to keep.
  store_.setLaunchAtLogin(false);
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(file().parent_path())) files += item.is_regular_file() ? 1 : 0;
  // The two are config.json and the one kept copy. Counting every regular file also catches a
  // temporary file left behind by a save.
  EXPECT_EQ(files, 2u);
}

TEST_F(SettingsStoreTest, AFailedWriteIsLoggedAndTheNoticeStillPosted) {
  writeFile(home_.root() / "blocker", "a file where a folder should be");
  // A path below a regular file cannot be created, whatever the permissions are, so the write
  // fails even for root. This second store shares the fixture's notices and log, which is why the
  // counter and log() still apply.
  ConfigStore store(home_.root() / "blocker" / "config.json", false, &notices_, &logger_);
  store.setTranscriptionShortcuts({});
  EXPECT_EQ(shortcutNotices_, 1);
  EXPECT_NE(log().find("failed writing config json: "), std::string::npos);
}

TEST_F(SettingsStoreTest, StoringAndSelectingCalibrations) {
  const auto calibration = parly_app_testing::calibration();
  store_.setLiveCadenceCalibration(calibration);
  const auto firstWrite = statOf(file());
  // Storing an equal calibration again neither writes nor posts, so the count stays at 1 and the
  // inode stays the same.
  store_.setLiveCadenceCalibration(calibration);
  EXPECT_EQ(engineNotices_, 1);
  EXPECT_EQ(statOf(file()).st_ino, firstWrite.st_ino);
  EXPECT_EQ(store_.load().liveCadenceCalibration, calibration);
  EXPECT_EQ(stored()["calibration"]["live_cadence"]["hardware_key"], "hw-0123456789abcdef");

  // Clearing keeps the cache entry; selecting its identity restores it.
  store_.setLiveCadenceCalibration(std::nullopt);
  EXPECT_EQ(engineNotices_, 2);
  EXPECT_FALSE(store_.load().liveCadenceCalibration);
  EXPECT_EQ(store_.load().liveCadenceCalibrationCache.size(), 1u);
  EXPECT_TRUE(store_.selectLiveCadenceCalibration(parly_app_testing::calibrationIdentity()));
  EXPECT_EQ(engineNotices_, 3);
  EXPECT_EQ(store_.load().liveCadenceCalibration, calibration);
  // Selecting the identity that is already in use returns false, just as an unknown one does.
  // Neither posts, so the count stays at 3.
  EXPECT_FALSE(store_.selectLiveCadenceCalibration(parly_app_testing::calibrationIdentity()));
  EXPECT_FALSE(store_.selectLiveCadenceCalibration(parly_app_testing::calibrationIdentity("hw-unknown-machine-01")));
  EXPECT_EQ(engineNotices_, 3);

  // Every identity keeps its own entry.
  for (int i = 0; i < 4; ++i)
    store_.setLiveCadenceCalibration(parly_app_testing::calibration("hw-machine-number-" + std::to_string(i)));
  // Four new identities plus the one stored at the start make five; setting a calibration adds to
  // the cache and does not replace the other entries.
  EXPECT_EQ(stored()["calibration"]["live_cadence_cache"]["entries"].size(), 5u);
  EXPECT_EQ(store_.load().liveCadenceCalibrationCache.size(), 5u);
}

// A cache with schema 2 is ignored on load although its entries are well formed, and a save
// through an unrelated setter then writes an empty cache with schema 3 and no selection.
TEST_F(SettingsStoreTest, AnOldCacheSchemaIsReplaced) {
  json cache = parly_app_testing::cacheObject({parly_app_testing::calibrationObject()});
  cache["schema"] = 2;
  writeFile(file(), json{{"calibration", {{"live_cadence_cache", cache}}}}.dump());
  EXPECT_FALSE(store_.load().liveCadenceCalibration);
  store_.setShowChangelogAfterUpdate(false);
  EXPECT_EQ(stored()["calibration"]["live_cadence_cache"],
            (json{{"schema", 3}, {"selected_key", nullptr}, {"entries", json::object()}}));
}

TEST_F(SettingsStoreTest, ShortcutSettersKeepTheLegacyGroupInStep) {
  store_.setTranscriptionShortcuts({});
  auto config = store_.load();
  // An empty list is not kept as such: the default entry, triggered by a double tap of Control,
  // takes its place.
  ASSERT_EQ(config.transcriptionShortcuts.size(), 1u);
  EXPECT_EQ(config.transcriptionShortcuts[0].gesture,
            (HotkeyGesture{HotkeyGestureKind::doubleModifier, HotkeyGestureModifier::control}));
  EXPECT_EQ(shortcutNotices_, 1);

  const ShortcutBinding recorded{"insert", 49, 4096, std::nullopt, HotkeyShortcutSource::custom};
  store_.setShortcutBinding(recorded, "insert");
  EXPECT_EQ(shortcutNotices_, 2);
  config = store_.load();
  EXPECT_EQ(config.transcriptionShortcuts[0].binding(), recorded);
  // The same combination read through the legacy group has an empty id, because that group stores
  // none.
  EXPECT_EQ(config.hotkeyBinding(), (ShortcutBinding{{}, 49, 4096, std::nullopt, HotkeyShortcutSource::custom}));
  const json raw = stored();
  EXPECT_EQ(raw["hotkey"]["carbon_key_code"], 49);
  // A recorded combination replaces the gesture, so the double tap of the default entry is written
  // as null in the group.
  EXPECT_EQ(raw["hotkey"]["gesture"], nullptr);
  EXPECT_EQ(raw["hotkey"]["source"], "custom");
  EXPECT_FALSE(raw["hotkey"].contains("id"));  // the binding's id is the entry's, stored with it only
  EXPECT_EQ(raw["transcribe"]["shortcuts"][0]["id"], "insert");

  // An unknown id changes no entry but still saves and posts.
  store_.setShortcutBinding(ShortcutBinding{}, "nobody");
  EXPECT_EQ(shortcutNotices_, 3);
  EXPECT_EQ(store_.load().transcriptionShortcuts[0].binding(), recorded);
}

TEST_F(SettingsStoreTest, RuleSettersNormalise) {
  // Terms and aliases are trimmed and compared without regard to case, so " Parlay " repeats
  // "parlay" and is dropped. Of the three rules the first remains: the second has no aliases and
  // differs from the first term in case alone, and the third has no term.
  store_.setReplacementRules({{" Parly ", {"parlay", " Parlay "}}, {"parly", {}}, {"", {"x"}}});
  // The text of "sig" is blank after trimming, so that rule goes; the other one loses its outer
  // spaces on both sides.
  store_.setExpansionRules({{"sig", "  "}, {" brb ", " be right back "}});
  const auto config = store_.load();
  EXPECT_EQ(config.replacementRules, (std::vector<DictationReplacementRule>{{"Parly", {"parlay"}}}));
  EXPECT_EQ(config.expansionRules, (std::vector<DictationExpansionRule>{{"brb", "be right back"}}));
  EXPECT_EQ(stored()["transcribe"]["replacements"], (json::array({{{"term", "Parly"}, {"aliases", {"parlay"}}}})));
}

TEST_F(SettingsStoreTest, WriteCurrentSettingsAndSave) {
  // Writes the file although no setting was changed, and returns the path it wrote to.
  EXPECT_EQ(store_.writeCurrentSettings(), file());
  EXPECT_EQ(stored()["version"], 1);
  auto config = store_.load();
  config.appEnabled = false;
  config.serveAPIKey = "k";
  store_.save(config);
  // Unlike the setters, a save of a whole configuration posts neither notice, even though
  // appEnabled and the key have changed.
  EXPECT_EQ(shortcutNotices_ + engineNotices_, 0);
  EXPECT_FALSE(store_.load().appEnabled);
  EXPECT_EQ(statOf(file()).st_mode & 07777, 0600u);
  // The client's file carries the API key too, so it needs the same owner-only mode as the
  // settings file.
  EXPECT_EQ(statOf(home_.dataHome() / "Parly" / "parly-cli-config.toml").st_mode & 07777, 0600u);
}

}  // namespace
