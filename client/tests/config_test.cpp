// The configuration in-process: path rules, loading (built-in table only without a file), dot-path
// reads and edits, the JSON conversion, the saved layout, and the safe save.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/toml_text.h"
#include "program_support.h"

namespace {

using client_test::read_file;
using client_test::TempDir;
using client_test::write_file;
namespace fs = std::filesystem;

// The sources rank as PARLY_CONFIG_FILE, then XDG_CONFIG_HOME, then HOME. A value is trimmed first
// and counts as unset if nothing remains, so three blanks in PARLY_CONFIG_FILE let XDG_CONFIG_HOME
// decide. The first variable names the file itself; the other two name folders, to which
// parly/config.toml or .config/parly/config.toml is added.
TEST(ConfigPath, RulesInOrder) {
  struct Case {
    std::optional<std::string> file, xdg, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  /etc/p/c.toml \t", "/x", "/h", "/etc/p/c.toml"},
      {"   ", "/x", "/h", "/x/parly/config.toml"},
      {std::nullopt, "/x", "/h", "/x/parly/config.toml"},
      {"", " ", "/h", "/h/.config/parly/config.toml"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/parly/config.toml"},
  };
  for (const auto& c : cases) {
    // Scoped, so the later tests of this program keep their own environment.
    const parly_testing::ScopedEnv file("PARLY_CONFIG_FILE", c.file);
    // All three variables are fixed for a case, so a value in the tester's own environment cannot
    // decide the result.
    const parly_testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const parly_testing::ScopedEnv home("HOME", c.home);
    const auto path = config::config_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), c.expected);
  }
}

// A missing file is not an error: the load succeeds and returns the defaults.
TEST(ConfigLoad, NoFileGivesExactlyTheBuiltInTable) {
  TempDir dir;
  const auto table = config::load_config_from(dir / "missing.toml");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, config::builtin_config());
  // The comparison above ties the loader to builtin_config(); this text pins the default values
  // themselves, so a changed default has to be changed here too. nlohmann::json keeps object keys
  // sorted, which makes the dump stable enough to compare as text.
  EXPECT_EQ(config::to_json(*table).dump(),
            R"({"audio":{"channels":1,"device":"default","sample_rate":16000},)"
            R"("dictation":{"expansions":[],"replacements":[]},)"
            R"("event":{"hooks":{"transcribe":{"start":["show_ui"],"stop":["hide_ui","copy"],)"
            R"("stop_insert":["hide_ui","stash","copy","paste","sleep 120","unstash"]}}},)"
            R"("realtime":{"commit_ms":200,"input_pause":{"enabled":false,"timeout_seconds":120}},)"
            R"("server":{"apiKey":"","baseUrl":"http://127.0.0.1:4077/v1","llmApi":"openai-realtime",)"
            R"("mode":"live","model":"model"},)"
            R"("transcription":{"inactivity_timeout_seconds":300}})");
}

// Defaults are not merged under a file. A file that sets just audio.device yields null for
// server.baseUrl, so code that reads a loaded table has to cope with absent keys.
TEST(ConfigLoad, FileIsUsedExactlyAsWritten) {
  TempDir dir;
  write_file(dir / "only-audio.toml", "[audio]\ndevice = \"USB Mic\"\n");
  const auto partial = config::load_config_from(dir / "only-audio.toml");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(config::to_json(*partial).dump(), R"({"audio":{"device":"USB Mic"}})");
  EXPECT_EQ(config::get_value_by_key(*partial, "server.baseUrl"), nullptr);
  EXPECT_EQ(config::get_value_by_key(*partial, "event.hooks"), nullptr);

  // An empty file is not the same as a missing one: it loads as an empty table, with none of the
  // defaults.
  write_file(dir / "empty.toml", "");
  const auto empty = config::load_config_from(dir / "empty.toml");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The table header lacks its closing bracket. The outer message names the path, and the parser's
  // own detail, with the line number, travels as the single cause.
  write_file(dir / "bad.toml", "[audio\ndevice = 1\n");
  const auto bad = config::load_config_from(dir / "bad.toml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed parsing TOML config: " + (dir / "bad.toml").string());
  ASSERT_EQ(bad.error().causes().size(), 1u);
  EXPECT_NE(bad.error().causes()[0].find("line 1"), std::string::npos) << bad.error().causes()[0];

  // A folder at the path exists, so it does not count as missing, yet it cannot be read as a file.
  // This gives a read failure even when the tests run as root, which permission bits would not.
  fs::create_directory(dir / "folder.toml");
  const auto unreadable = config::load_config_from(dir / "folder.toml");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "failed reading config file: " + (dir / "folder.toml").string());
}

// A key is split at the dots, its parts are trimmed and empty parts are dropped, so
// "audio..device" and ".audio.device." both mean audio, device. A key with no parts left gives
// null rather than the root table. Names are case-sensitive, and a path that goes on below a plain
// value, such as audio.device.name, gives null.
TEST(ConfigKeys, GetByDotPath) {
  const toml::table root = config::builtin_config();
  struct Case {
    const char* key;
    std::optional<std::string> inline_text;  // nothing: absent
  };
  const std::vector<Case> cases = {
      {"audio.device", "\"default\""},
      {" audio . device ", "\"default\""},
      {"audio..device", "\"default\""},
      {".audio.device.", "\"default\""},
      {"realtime.input_pause.timeout_seconds", "120"},
      {"audio", "{ channels = 1, device = \"default\", sample_rate = 16000 }"},
      {"event.hooks.transcribe.stop", "[\"hide_ui\", \"copy\"]"},
      {"", std::nullopt},
      {"...", std::nullopt},
      {" . . ", std::nullopt},
      {"audio.device.name", std::nullopt},
      {"audio.missing", std::nullopt},
      {"Audio.device", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const toml::node* value = config::get_value_by_key(root, c.key);
    if (!c.inline_text) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(config::to_toml_inline(*value), *c.inline_text);
  }
}

// A set creates the tables it passes through and replaces a plain value that stands where a table
// is needed. An unset tells whether it removed something, and leaves the emptied parent table in
// place.
TEST(ConfigKeys, SetAndUnsetByDotPath) {
  // The false argument selects plain text, so str("3") is the string "3" and not a number; the
  // third case expects "c":"3" for that reason.
  const auto str = [](const char* s) { return *config::parse_set_value(s, false); };
  struct Case {
    std::string start_toml;
    std::function<std::expected<bool, config::Error>(toml::table&)> edit;  // the unset result, true for a set
    std::string expected_json;
  };
  const std::vector<Case> cases = {
      {"",
       [&](toml::table& t) {
         // Starting from an empty table, this has to create a before it can store b in it. A set
         // has no removed-or-not result, so its success is mapped to true and both kinds of edit
         // fit the one loop below.
         return config::set_value_by_key(t, " a . b ", str("x")).has_value()
                    ? std::expected<bool, config::Error>(true)
                    : std::unexpected(config::Error("set failed"));
       },
       R"({"a":{"b":"x"}})"},
      {"a = \"text\"",
       [&](toml::table& t) {
         // Here a holds a string, which gives way to a table with b in it.
         return config::set_value_by_key(t, "a.b", str("x")).has_value() ? std::expected<bool, config::Error>(true)
                                                                         : std::unexpected(config::Error("set failed"));
       },
       R"({"a":{"b":"x"}})"},
      {"a = 1\n[b]\nc = 2",
       [&](toml::table& t) {
         // The integer 2 under b becomes a string, while the neighbouring a stays as it was.
         return config::set_value_by_key(t, "b..c", str("3")).has_value()
                    ? std::expected<bool, config::Error>(true)
                    : std::unexpected(config::Error("set failed"));
       },
       R"({"a":1,"b":{"c":"3"}})"},
      {"[audio]\ndevice = \"x\"", [](toml::table& t) { return config::unset_value_by_key(t, "audio.device"); },
       R"({"audio":{}})"},
      {"[audio]\ndevice = \"x\"", [](toml::table& t) { return config::unset_value_by_key(t, "audio.nothing.device"); },
       R"({"audio":{"device":"x"}})"},
      {"[audio]\ndevice = \"x\"", [](toml::table& t) { return config::unset_value_by_key(t, "audio.device.sub"); },
       R"({"audio":{"device":"x"}})"},
  };
  // Matched to the cases by position, so a case and its result must be added at the same index.
  // The last two are false, not errors: unsetting something that is not there succeeds without a
  // change.
  const std::vector<bool> expected_result = {true, true, true, true, false, false};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    toml::table table = toml::parse(cases[k].start_toml);
    const auto result = cases[k].edit(table);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, expected_result[k]);
    EXPECT_EQ(config::to_json(table).dump(), cases[k].expected_json);
  }
  // With no part left in the key, both edits fail, whereas a read just returns null. The final
  // comparison shows that the refused edits left the table as it was.
  for (const char* empty : {"", "..", " . "}) {
    toml::table table = config::builtin_config();
    const auto set = config::set_value_by_key(table, empty, str("x"));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "config key cannot be empty");
    const auto unset = config::unset_value_by_key(table, empty);
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error().message(), "config key cannot be empty");
    EXPECT_EQ(table, config::builtin_config());
  }
}

// Without the JSON flag the text is stored exactly as given, blanks included. With it the text is
// parsed and keeps its type, object keys come out sorted, and a null at any depth is refused
// because TOML has no such value.
TEST(ConfigValues, SetValueConversion) {
  struct Case {
    const char* text;
    bool json;
    std::optional<std::string> stored_inline;  // nothing: the error below
    // Has a default so that the rows that expect a stored value can leave it out.
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"300", false, "\"300\""},
      {" true ", false, "\" true \""},
      {"300", true, "300"},
      {" true ", true, "true"},
      {"1.5", true, "1.5"},
      {"-7", true, "-7"},
      {"[1, \"a\"]", true, "[1, \"a\"]"},
      {R"({"b": 1, "a": {"c": [true]}})", true, "{ a = { c = [true] }, b = 1 }"},
      {"18446744073709551615", true, "1.8446744073709552e+19"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"null", true, std::nullopt, "null is not representable in TOML"},
      {"[1, [2, null]]", true, std::nullopt, "null is not representable in TOML"},
      {R"({"a": null})", true, std::nullopt, "null is not representable in TOML"},
      {"1 2", true, std::nullopt, "invalid JSON for --json-value: 1 2"},
      {"", true, std::nullopt, "invalid JSON for --json-value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = config::parse_set_value(c.text, c.json);
    if (!c.stored_inline) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(value.has_value()) << value.error().chain();
    // The first star opens the expected, the second the holder of the node.
    EXPECT_EQ(config::to_toml_inline(**value), *c.stored_inline);
  }
  // 18446744073709551615 is 2^64 - 1, above the signed 64-bit limit of 9223372036854775807 that
  // TOML integers have here, so it is kept as a floating-point number. The limit itself, in the
  // cases above, still comes out as an integer.
  const auto big = config::parse_set_value("18446744073709551615", true);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE((*big)->is_floating_point());
}

// Saving, loading and printing again must give back both the same table and the same text, so
// repeated saves do not alter the file.
TEST(ConfigSave, RoundTripWithSortedKeysAndOneElementPerLine) {
  TempDir dir;
  toml::table root = config::builtin_config();
  // The object names term before aliases, and the saved text below has them the other way round:
  // keys inside an inline table are sorted too.
  ASSERT_TRUE(config::set_value_by_key(
      root, "dictation.replacements",
      *config::parse_set_value(R"(["iOS", {"term": "GitHub", "aliases": ["git hub"]}])", true)));
  // The dot splits this into two names, one with a blank and one with quotes, neither of which
  // TOML allows as a bare key. The value adds a line break and a quote, so the round trip depends
  // on correct quoting of names and strings.
  ASSERT_TRUE(config::set_value_by_key(root, "z key.\"q\"", *config::parse_set_value("x\ny\"", false)));
  // Neither folder exists yet; the save has to create both.
  const fs::path path = dir / "sub" / "folder" / "config.toml";
  const auto saved = config::save_config_to(path, root);
  ASSERT_TRUE(saved.has_value()) << saved.error().chain();
  EXPECT_EQ(*saved, path);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("[server]\napiKey = \"\"\nbaseUrl = \"http://127.0.0.1:4077/v1\"\nllmApi = \"openai-realtime\"\n"
                      "mode = \"live\"\nmodel = \"model\"\n"),
            std::string::npos)
      << text;
  // Each element gets its own line, indented by four spaces and followed by a comma, the last one
  // too. A table inside an array stays on one line, as the next check shows.
  EXPECT_NE(text.find("stop = [\n    \"hide_ui\",\n    \"copy\",\n]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("replacements = [\n    \"iOS\",\n    { aliases = [\"git hub\"], term = \"GitHub\" },\n]\n"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("[audio]"), text.find("[dictation]"));
  EXPECT_LT(text.find("[realtime]"), text.find("[server]"));
  const auto loaded = config::load_config_from(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  EXPECT_EQ(*loaded, root);
  EXPECT_EQ(config::to_toml_document(*loaded), text);
}

// A new file is readable by its owner alone, which matters because the configuration can hold an
// API key. A mode the user chose later survives further saves.
TEST(ConfigSave, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  ASSERT_TRUE(config::save_config_to(path, config::builtin_config()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(path.c_str(), 0640);
  // An empty table is saved as an empty text, so the last check proves the file was really
  // rewritten and did not keep its mode merely by being left alone.
  ASSERT_TRUE(config::save_config_to(path, toml::table{}).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(path), "");
}

TEST(ConfigSave, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  write_file(path, "# mine\n[audio]\ndevice = \"USB Mic\"\n");
  // The hook stands in for the write and returns an errno value, here that of a full disk.
  config::testing::set_write_hook([](int fd, std::string_view text) {
    // Half the text reaches the file, then the disk is full.
    (void)!::write(fd, text.data(), text.size() / 2);
    return ENOSPC;
  });
  const auto saved = config::save_config_to(path, config::builtin_config());
  // The hook outlives this test unless it is removed, and a failed ASSERT returns at once, so it
  // is taken out before the first check.
  config::testing::set_write_hook(nullptr);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().chain(), "failed writing config file: " + path.string() + ": No space left on device");
  // The old text, with the user's own comment line, is still whole, so the half-written text went
  // to a different file.
  EXPECT_EQ(read_file(path), "# mine\n[audio]\ndevice = \"USB Mic\"\n");
  // Counting the entries finds a leftover temporary whatever its name is.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigSave, SymlinkedConfigurationKeepsItsLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "parly.toml", "[audio]\n");
  // The target is relative, so it is resolved from the folder that holds the link. Renaming a new
  // file over the link would leave a plain file here and the old text in real/parly.toml; the two
  // checks below rule out both.
  fs::create_symlink("real/parly.toml", dir / "config.toml");
  ASSERT_TRUE(config::save_config_to(dir / "config.toml", config::builtin_config()).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  const auto loaded = config::load_config_from(dir / "real" / "parly.toml");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, config::builtin_config());
}

// A plain file stands where the folder should be, so creating the folder fails for root as well.
// The error names the folder, and the file in the way keeps its content.
TEST(ConfigSave, FolderThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "x");
  const auto saved = config::save_config_to(dir / "file" / "config.toml", config::builtin_config());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "failed creating config directory: " + (dir / "file").string());
  EXPECT_EQ(read_file(dir / "file"), "x");
}

// JSON has no date type, so dates become strings there, while the inline TOML form leaves them
// unquoted. The float 2.0 keeps its fraction in both forms and does not turn into an integer.
TEST(ConfigJson, DatetimesAreTheirTomlText) {
  const toml::table table = toml::parse("when = 1979-05-27T07:32:00Z\nday = 1979-05-27\nf = 2.0\n");
  EXPECT_EQ(config::to_json(table).dump(), R"({"day":"1979-05-27","f":2.0,"when":"1979-05-27T07:32:00Z"})");
  EXPECT_EQ(config::to_toml_inline(table), "{ day = 1979-05-27, f = 2.0, when = 1979-05-27T07:32:00Z }");
}

}  // namespace
