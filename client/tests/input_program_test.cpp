// The `input` verbs through the real parly-cli program: a private PulseAudio server with the
// virtual microphone and a second source whose name has a blank, a temporary configuration file,
// and, for the reload, a daemon stand-in on the runtime folder's daemon.sock.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "daemon_stand_in.h"
#include "config/config.h"
#include "program_support.h"
#include "parly_testing/pulse_server.h"

namespace {

using client_test::read_file;
using client_test::run_program;
using client_test::RunResult;
using client_test::TempDir;
using client_test::write_file;
using parly::daemon::DaemonRequest;
using parly::daemon::DaemonResponse;
using parly_test::PulseServer;
namespace fs = std::filesystem;

// The blank inside the name has to survive trimming and storing: `--name "  Second Mic "` ends up
// in the file as exactly this text.
constexpr const char* kSecondMic = "Second Mic";
constexpr const char* kHint = "hint: run `parly-cli input list` then `parly-cli input set <id>`\n";

// gtest builds a new fixture object for each test, so the configuration file and runtime folder
// under dir_ start fresh, while the sound server and its two microphones are shared. A test that
// added a device to the server would therefore change the lists that the other tests expect.
class InputProgram : public ::testing::Test {
 protected:
  // Failures are kept instead of asserted here. When the server does not start, no microphone is
  // added, and SetUp then fails the tests with the stored reason.
  static void SetUpTestSuite() {
    pulse_ = new PulseServer();
    if (!pulse_->failure().empty()) return;
    // A second microphone, not the default, whose description holds a blank.
    second_ = pulse_->add_microphone("second_mic", "Second Mic");
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  // A failed assertion here keeps the test body from running, so the bodies may rely on both
  // microphones. The server is checked first, because second_ holds a real result only once the
  // server has started.
  void SetUp() override {
    ASSERT_EQ(pulse_->failure(), "");
    ASSERT_EQ(second_.status, 0) << second_.output;
    // Only the runtime folder is made in advance. The configuration folder stays absent until
    // write_config or the program itself creates it, so a first `input set` also covers making
    // that folder.
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
  }

  // Both paths lie under dir_ and are handed to the program by run, so the file a test writes or
  // reads back is the one the program uses.
  fs::path config_file() const { return dir_ / "conf" / "config.toml"; }
  fs::path runtime_dir() const { return dir_ / "run"; }

  void write_config(const std::string& text) const {
    fs::create_directories(config_file().parent_path());
    write_file(config_file(), text);
  }
  // audio.device as the file holds it, or "<no file>".
  std::string stored_device() const {
    // The bracketed results match no device name used here, so a failed comparison tells apart a
    // file never written, one that does not load and a value of another type.
    if (!fs::exists(config_file())) return "<no file>";
    const auto table = config::load_config_from(config_file());
    if (!table) return "<unreadable>";
    const auto* node = config::get_value_by_key(*table, "audio.device");
    return node != nullptr && node->is_string() ? node->as_string()->get() : "<not a string>";
  }

  // Points the program at this test's own folder and at the private sound server. PATH names a
  // folder that the fixture never creates, so no helper program can be found through it. The call
  // returns after the program has ended, with its exit status and both output streams.
  RunResult run(const std::vector<std::string>& args) const {
    const std::map<std::string, std::string> env = {
        {"HOME", dir_.path().string()},
        {"PARLY_CONFIG_FILE", config_file().string()},
        {"PARLY_RUNTIME_DIR", runtime_dir().string()},
        {"PARLY_NO_FORWARD", "1"},
        {"PATH", (dir_ / "empty-path").string()},
        {"PULSE_SERVER", pulse_->server_address()},
    };
    return run_program(PARLY_CLI_BIN, args, env, dir_.path());
  }

  TempDir dir_;
  // Static because the fixture object is replaced for each test while the server must outlive them
  // all. It is set in SetUpTestSuite and deleted in TearDownTestSuite.
  static PulseServer* pulse_;
  static parly_test::CommandResult second_;
};

PulseServer* InputProgram::pulse_ = nullptr;
parly_test::CommandResult InputProgram::second_;

// Runs `list` and `show` against the same file in each case, so the two verbs must agree about
// which device is configured and whether it is there.
TEST_F(InputProgram, ListAndShowTable) {
  struct Case {
    std::string config;  // empty: no configuration file
    std::string list;
    std::string show;
  };
  // The first and third cases expect the same text, as a number under audio.device counts as
  // nothing configured. Then the default device is also the selected one and [0] carries both
  // marks. Naming Second Mic moves `selected` to [1] and leaves `default` on [0]. A name without a
  // device is no failure: the status stays 0.
  const std::vector<Case> cases = {
      {"",
       "configured input: default (system default input device)\n"
       "available input devices:\n"
       "  [0] ParlyTestMic (selected, default)\n"
       "  [1] Second Mic\n",
       "configured input: default\n"
       "configured available: yes\n"
       "active input: ParlyTestMic [0] (default)\n"
       "default input: ParlyTestMic\n"},
      // Matched case-sensitively, so the capitalised word names no device.
      {"[audio]\ndevice = \" Default \"\n",
       "configured input: Default\n"
       "warning: configured input device is not currently available\n"
       "available input devices:\n"
       "  [0] ParlyTestMic (default)\n"
       "  [1] Second Mic\n",
       std::string("configured input: Default\n"
                   "configured available: no\n"
                   "active input: unavailable\n") +
           kHint + "default input: ParlyTestMic\n"},
      {"[audio]\ndevice = 7\n",
       "configured input: default (system default input device)\n"
       "available input devices:\n"
       "  [0] ParlyTestMic (selected, default)\n"
       "  [1] Second Mic\n",
       "configured input: default\n"
       "configured available: yes\n"
       "active input: ParlyTestMic [0] (default)\n"
       "default input: ParlyTestMic\n"},
      {"[audio]\ndevice = \"Second Mic\"\n",
       "configured input: Second Mic\n"
       "available input devices:\n"
       "  [0] ParlyTestMic (default)\n"
       "  [1] Second Mic (selected)\n",
       "configured input: Second Mic\n"
       "configured available: yes\n"
       "active input: Second Mic [1]\n"
       "default input: ParlyTestMic\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::error_code ec;
    // Removing the file first makes an empty `config` really mean no file, whatever the case
    // before it wrote. The error_code overload reports problems without throwing.
    fs::remove(config_file(), ec);
    if (!c.config.empty()) write_config(c.config);
    const auto list = run({"input", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.list);
    // The warning about an unavailable device belongs to standard output, so standard error stays
    // empty in that case too.
    EXPECT_EQ(list.err, "");
    const auto show = run({"input", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, c.show);
    EXPECT_EQ(show.err, "");
  }
}

// No daemon listens in the runtime folder here, so a successful set ends with the line that the
// configuration applies on the next start.
TEST_F(InputProgram, SetTable) {
  struct Case {
    std::vector<std::string> args;
    std::string stored;  // audio.device afterwards
    std::string err;     // empty: success
  };
  // Ids are parsed as numbers, not compared as text: `+1` picks device 1, and `007` is reported as
  // id 7. The `--` lets `-1` reach the verb as an id instead of being taken for an option. Names
  // are trimmed but matched case-sensitively, so `second mic` finds nothing, and a name of blanks
  // only is refused as empty.
  const std::vector<Case> cases = {
      {{"input", "set", "0"}, "ParlyTestMic", ""},
      {{"input", "set", "+1"}, kSecondMic, ""},
      {{"input", "set", "--name", "  Second Mic "}, kSecondMic, ""},
      {{"input", "set", "default"}, "default", ""},
      {{"input", "set", "--name", " default "}, "default", ""},
      {{"input", "set", "5"}, "<no file>", "error: input device id 5 not found (available ids: 0, 1)\n"},
      {{"input", "set", "007"}, "<no file>", "error: input device id 7 not found (available ids: 0, 1)\n"},
      {{"input", "set", "a1"}, "<no file>", "error: invalid input device id: a1: invalid digit found in string\n"},
      {{"input", "set", "--", "-1"},
       "<no file>",
       "error: invalid input device id: -1: invalid digit found in string\n"},
      {{"input", "set", "--name", "second mic"},
       "<no file>",
       "error: input device 'second mic' not found (available devices: ParlyTestMic, Second Mic)\n"},
      {{"input", "set", "--name", "  "}, "<no file>", "error: input device name cannot be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::error_code ec;
    // Without this a refused set would leave the previous case's value behind, and "<no file>"
    // could not prove that nothing was written.
    fs::remove(config_file(), ec);
    const auto r = run(c.args);
    EXPECT_EQ(stored_device(), c.stored);
    EXPECT_EQ(r.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "updated audio.device in " + config_file().string() + "\naudio.device=" + c.stored +
                           "\ndaemon not running; config applies on next start\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
    }
  }
}

// A new file holds the whole built-in table with the one value changed; an existing file keeps
// its other values.
TEST_F(InputProgram, SetWritesTheWholeTable) {
  // Id 1 is Second Mic, the same device as kSecondMic in the expected table below.
  ASSERT_EQ(run({"input", "set", "1"}).status, 0);
  toml::table expected = config::builtin_config();
  ASSERT_TRUE(
      config::set_value_by_key(expected, "audio.device", std::make_unique<toml::value<std::string>>(kSecondMic)));
  // Whole tables are compared, so a built-in value that was lost or changed on the way to the file
  // fails the test as well.
  EXPECT_EQ(*config::load_config_from(config_file()), expected);

  // This file has no [audio] table and lacks the built-in values. The set must add audio.device
  // and nothing else; filling in defaults would make the tables differ.
  write_config("[server]\nmodel = \"kept\"\n");
  ASSERT_EQ(run({"input", "set", "0"}).status, 0);
  toml::table kept = toml::parse("[server]\nmodel = \"kept\"\n[audio]\ndevice = \"ParlyTestMic\"\n");
  EXPECT_EQ(*config::load_config_from(config_file()), kept);
}

// Most replies are compared as raw text, so key order, indentation and the final line feed are
// part of what is checked. The flag is given both before the verb and after it, and must work in
// either place.
TEST_F(InputProgram, JsonShapes) {
  const auto list = run({"--json", "input", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, R"({
  "ok": true,
  "configuredDevice": "default",
  "configuredDeviceAvailable": true,
  "devices": [
    {
      "id": "0",
      "name": "ParlyTestMic",
      "isDefault": true,
      "isSelected": true
    },
    {
      "id": "1",
      "name": "Second Mic",
      "isDefault": false,
      "isSelected": false
    }
  ]
}
)");
  // Names a device the server does not have. The active fields become null and false, while the
  // default device is still reported and the status stays 0.
  write_config("[audio]\ndevice = \"Gone Mic\"\n");
  const auto show = run({"input", "show", "--json"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, R"({
  "ok": true,
  "configuredDevice": "Gone Mic",
  "configuredDeviceAvailable": false,
  "activeDevice": null,
  "activeId": null,
  "activeIsDefault": false,
  "defaultDevice": "ParlyTestMic"
}
)");
  // dump() gives the path with its quotes and any escapes, ready to be spliced into the expected
  // JSON text.
  const auto path = nlohmann::json(config_file().string()).dump();
  const auto by_name = run({"--json", "input", "set", "--name", "Second Mic "});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  // A device chosen by name is reported with a null id. The second raw string needs the J
  // delimiter because its message contains a parenthesis followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(by_name.out, R"({
  "ok": true,
  "id": null,
  "name": "Second Mic",
  "device": "Second Mic",
  "key": "audio.device",
  "path": )" + path + R"J(,
  "daemonReloaded": false,
  "message": "input device saved (daemon not running)"
}
)J");
  // Although given through --name, the word `default` is reported as the id, with a null name,
  // because it stands for no particular device.
  const auto by_default = run({"--json", "input", "set", "--name", " default"});
  EXPECT_EQ(by_default.status, 0) << by_default.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(by_default.out)["id"], "default");
  EXPECT_EQ(nlohmann::ordered_json::parse(by_default.out)["name"], nullptr);
}

// A running daemon is asked `ping`, then `reload`; its refusal is the verb's error although the
// file was already saved.
TEST_F(InputProgram, SetReloadsARunningDaemon) {
  std::atomic<bool> refuse_reload = false;
  parly_cli_test::StandIn daemon(runtime_dir() / "daemon.sock",
                                 [&](const std::expected<DaemonRequest, parly::common::Error>& request) {
                                   // `running` must be true in the answer to `ping`; otherwise the
                                   // program takes the daemon as not running and never sends
                                   // `reload`.
                                   DaemonResponse reply{.ok = true, .running = true};
                                   if (request && request->cmd == "reload") {
                                     if (refuse_reload) {
                                       reply.ok = false;
                                       reply.error = "hooks.stop must be an array";
                                     } else {
                                       reply.message = "runtime config reloaded";
                                     }
                                   }
                                   return std::optional<std::string>(parly::daemon::to_json_line(reply));
                                 });
  const auto text = run({"input", "set", "1"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "updated audio.device in " + config_file().string() +
                          "\naudio.device=Second Mic\ndaemon runtime config reloaded\n");
  const auto json = run({"--json", "input", "set", "0"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto reply = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(reply["daemonReloaded"], true);
  EXPECT_EQ(reply["message"], "input device saved and daemon reloaded");

  // Two successful sets, one with text and one with JSON output, give two pairs of commands. This
  // is read before the refused run, which would add a third pair.
  std::vector<std::string> commands;
  for (const auto& line : daemon.received()) commands.push_back(parly::daemon::decode_request(line)->cmd);
  EXPECT_EQ(commands, (std::vector<std::string>{"ping", "reload", "ping", "reload"}));

  refuse_reload = true;
  // The refusal replaces the usual report: nothing goes to standard output, not even the line
  // about the updated file.
  const auto refused = run({"input", "set", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: hooks.stop must be an array\n");
  // The run before this one stored ParlyTestMic, so finding Second Mic here proves that the save
  // came before the refused reload and was not undone.
  EXPECT_EQ(stored_device(), kSecondMic);
}

}  // namespace
