// The real parly-cli program, spawned with a temporary home and configuration file: the config
// verbs' outputs and statuses, the serve pass-through against fake server programs, and the
// forwarding to the application's copy through a test build whose bundle path is in the build
// folder.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "program_support.h"

namespace {

using client_test::read_file;
using client_test::run_program;
using client_test::RunResult;
using client_test::TempDir;
using client_test::write_file;
namespace fs = std::filesystem;

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

class Program : public ::testing::Test {
 protected:
  fs::path config_file() const { return dir_ / "conf" / "config.toml"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"PARLY_CONFIG_FILE", config_file().string()},
            {"PARLY_NO_FORWARD", "1"},
            {"PATH", (dir_ / "empty-path").string()}};
  }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return run_program(PARLY_CLI_BIN, args, e, dir_.path());
  }

  TempDir dir_;
};

TEST_F(Program, NoArgumentsAndVersion) {
  const auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_TRUE(none.err.starts_with("A real-time CLI transcription tool\n")) << none.err;
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "parly 0.1.41\n");
}

TEST_F(Program, ConfigReadsWithTheBuiltInTable) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"config", "get", "server.baseUrl"}, "http://127.0.0.1:4077/v1\n"},
      {{"config", "get", "realtime.commit_ms"}, "200\n"},
      {{"config", "get", "audio"}, "{ channels = 1, device = \"default\", sample_rate = 16000 }\n"},
      {{"--json", "config", "get", "server.baseUrl"}, "\"http://127.0.0.1:4077/v1\"\n"},
      {{"config", "get", "realtime.commit_ms", "--json"}, "200\n"},
      {{"--json", "config", "get", "audio"},
       "{\n  \"channels\": 1,\n  \"device\": \"default\",\n  \"sample_rate\": 16000\n}\n"},
      {{"config", "path"}, config_file().string() + "\n"},
      {{"config", "path", "--json"}, "{\n  \"path\": " + nlohmann::json(config_file().string()).dump() + "\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  const auto show = run({"--json", "config", "show"});
  ASSERT_EQ(show.status, 0);
  const auto shown = nlohmann::ordered_json::parse(show.out);
  std::vector<std::string> server_keys;
  for (const auto& [key, value] : shown["server"].items()) server_keys.push_back(key);
  EXPECT_EQ(server_keys, (std::vector<std::string>{"apiKey", "baseUrl", "llmApi", "mode", "model"}));
  const auto text = run({"config", "show"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("[server]\napiKey = \"\"\n"), std::string::npos) << text.out;
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Program, ConfigSetWritesTheWholeTablePrivately) {
  const auto r = run({"config", "set", "audio.device", "USB Mic"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updated audio.device in " + config_file().string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  toml::table expected = config::builtin_config();
  ASSERT_TRUE(config::set_value_by_key(expected, "audio.device", *config::parse_set_value("USB Mic", false)));
  EXPECT_EQ(*config::load_config_from(config_file()), expected);

  const auto json = run({"--json", "config", "set", "realtime.commit_ms", "300", "--json-value"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"ok\": true,\n  \"action\": \"set\",\n  \"key\": \"realtime.commit_ms\",\n  \"path\": " +
                          nlohmann::json(config_file().string()).dump() + "\n}\n");
  EXPECT_EQ(run({"config", "get", "realtime.commit_ms"}).out, "300\n");
  EXPECT_EQ(run({"config", "set", "realtime.commit_ms", "300"}).status, 0);
  EXPECT_EQ(run({"--json", "config", "get", "realtime.commit_ms"}).out, "\"300\"\n");

  const auto removed = run({"config", "unset", "audio.device"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed audio.device from " + config_file().string() + "\n");
  EXPECT_EQ(run({"config", "get", "audio"}).out, "{ channels = 1, sample_rate = 16000 }\n");
}

TEST_F(Program, MissingKeysFailWithoutWriting) {
  for (const char* verb : {"get", "unset"}) {
    const auto r = run({"config", verb, "audio.nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: config key not found: audio.nothing\n");
  }
  EXPECT_FALSE(fs::exists(config_file()));
  fs::create_directories(config_file().parent_path());
  write_file(config_file(), "# kept as written\n[audio]\n");
  EXPECT_EQ(run({"config", "unset", "audio.device"}).status, 1);
  EXPECT_EQ(read_file(config_file()), "# kept as written\n[audio]\n");
  write_file(config_file(), "[audio\n");
  const auto bad = run({"config", "show"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("error: failed parsing TOML config: " + config_file().string() + ": ")) << bad.err;
  fs::remove(config_file());
  const auto empty_key = run({"config", "set", " . ", "x"});
  EXPECT_EQ(empty_key.status, 1);
  EXPECT_EQ(empty_key.err, "error: config key cannot be empty\n");
}

TEST_F(Program, PathThatIsNotTextIsPrintedAsIs) {
  const std::string home = (dir_ / "home\xff").string();
  auto e = env();
  e.erase("PARLY_CONFIG_FILE");
  e["HOME"] = home;
  const auto text = run_program(PARLY_CLI_BIN, {"config", "path"}, e, dir_.path());
  EXPECT_EQ(text.out, home + "/.config/parly/config.toml\n");
  const auto json = run_program(PARLY_CLI_BIN, {"--json", "config", "path"}, e, dir_.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)["path"],
            (dir_ / "home\xEF\xBF\xBD").string() + "/.config/parly/config.toml");
}

TEST_F(Program, ServePassesItsArgumentsAndEndsWithTheServerStatus) {
  const fs::path record = dir_ / "args.txt";
  const fs::path fake = dir_ / "fake serve";
  write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\nexit 3\n",
             kExecutable);
  const std::map<std::string, std::string> bin{{"PARLY_SERVE_BIN", "  " + fake.string() + "\t"}};
  struct Case {
    std::vector<std::string> args;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{"--json", "serve", "--port", "5000"}, "--port\n5000\n--json\n"},
      {{"serve", "--json", "--port", "5000"}, "--port\n5000\n--json\n"},
      {{"--json", "serve", "--port", "1", "--json"}, "--port\n1\n--json\n"},
      {{"serve", "--port", "5000", "--json"}, "--port\n5000\n--json\n"},
      {{"serve", "--help", "a b"}, "--help\na b\n"},
      {{"serve"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(record);
    const auto r = run(c.args, bin);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(read_file(record), c.recorded);
  }
}

TEST_F(Program, ServeEndedBySignalOrNotFound) {
  const fs::path fake = dir_ / "killed-serve";
  write_file(fake, "#!/bin/sh\nkill -TERM $$\n", kExecutable);
  EXPECT_EQ(run({"serve"}, {{"PARLY_SERVE_BIN", fake.string()}}).status, 1);

  const auto missing = run({"serve", "--port", "1"}, {{"PARLY_SERVE_BIN", (dir_ / "nothing").string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            std::string("error: parly-serve not found. Install it with: ") + PARLY_SERVE_INSTALL_HINT + "\n");

  // Through the search path when nothing else names a program.
  fs::create_directories(dir_ / "bin");
  write_file(dir_ / "bin" / "parly-serve", "#!/bin/sh\nexit 4\n", kExecutable);
  EXPECT_EQ(run({"serve"}, {{"PATH", (dir_ / "bin").string()}, {"PARLY_SERVE_BIN", "   "}}).status, 4);
}

// One test walks every forwarding case in turn, since they share the one bundle path.
TEST(Forwarding, ToTheApplicationsCopy) {
  TempDir dir;
  const fs::path bundle = PARLY_TEST_BUNDLE_CLI;
  const fs::path probe = PARLY_FORWARD_PROBE_BIN;
  fs::create_directories(bundle.parent_path());
  fs::remove(bundle);
  std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                         {"PARLY_CONFIG_FILE", (dir / "config.toml").string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"MARK", "forwarded env"}};
  const std::string own_path_line = (dir / "config.toml").string() + "\n";

  // Nothing installed: the probe runs itself.
  auto r = run_program(probe, {"config", "path"}, env, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, own_path_line);

  // Run through a link to the installed copy: the same program, no forwarding. The usage line names
  // argument zero, which would be the bundle path after a forward.
  fs::copy_file(probe, bundle);
  fs::create_symlink(bundle, dir / "linked-cli");
  r = run_program(dir / "linked-cli", {"bogus"}, env, dir.path(), (dir / "linked-cli").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage: linked-cli "), std::string::npos) << r.err;

  // Another copy hands over with the same arguments and environment.
  fs::remove(bundle);
  const fs::path record = dir / "forwarded.txt";
  write_file(bundle,
             "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
             "printf '%s\\n' \"$MARK\"; } > '" +
                 record.string() + "'\nexit 5\n",
             kExecutable);
  r = run_program(probe, {"config", "get", "a b", "--bogus"}, env, dir.path());
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(read_file(record), bundle.string() + "\nconfig\nget\na b\n--bogus\nforwarded env\n");

  // PARLY_NO_FORWARD, even empty, keeps this copy.
  auto no_forward = env;
  no_forward["PARLY_NO_FORWARD"] = "";
  r = run_program(probe, {"config", "path"}, no_forward, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, own_path_line);

  // A copy that cannot be run.
  fs::permissions(bundle, fs::perms::owner_read | fs::perms::owner_write);
  r = run_program(probe, {"config", "path"}, env, dir.path());
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "parly: failed forwarding to app bundle: Permission denied\n");
  EXPECT_EQ(r.out, "");
  fs::remove(bundle);
}

}  // namespace
