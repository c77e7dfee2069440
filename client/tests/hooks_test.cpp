// The hook runner in-process: fake programs on PATH that record their arguments, environment and
// input, a real UI bus with a reader, and the runtime folder in a temporary folder.
#include "hooks/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "common/process.h"
#include "ipc/ui_bus.h"
#include "hooks/actions.h"
#include "hooks/child_process.h"
#include "hooks/shell_words.h"
#include "hooks_test_support.h"

namespace hooks {
namespace {

namespace fs = std::filesystem;
using hooks_test::BusReader;
using hooks_test::ScopedEnv;
using hooks_test::TempDir;

toml::table parse_toml(const std::string& text) {
  return toml::parse(text);
}

class Hooks : public ::testing::Test {
 protected:
  Hooks()
      : path_env_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "run").string()),
        wayland_env_("WAYLAND_DISPLAY", std::nullopt),
        display_env_("DISPLAY", std::nullopt),
        ui_bin_env_("PARLY_TRANSCRIBE_UI_BIN", std::nullopt) {
    fs::create_directories(bin());
    fs::create_directories(calls());
    fs::create_directory(run());
    fs::permissions(run(), fs::perms::owner_all);
    hooks_test::write_recorder(bin(), "rec", calls(), false);
    bus_.emplace(std::move(*ui_ipc::UiEventRuntime::start(run() / "ui.sock")));
    ui_ipc::install_global_publisher(bus_->publisher());
    reader_.emplace(run() / "ui.sock");
  }
  ~Hooks() override {
    ui_ipc::clear_global_publisher();
    bus_.reset();
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path calls() const { return dir_.path() / "calls"; }
  fs::path run() const { return dir_.path() / "run"; }
  std::vector<hooks_test::RecordedCall> recorded() const { return hooks_test::recorded_calls(calls()); }
  std::string hook_log() const { return hooks_test::read_file(run() / "hooks.log"); }

  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv runtime_env_;
  ScopedEnv wayland_env_;
  ScopedEnv display_env_;
  ScopedEnv ui_bin_env_;
  std::optional<ui_ipc::UiEventRuntime> bus_;
  std::optional<BusReader> reader_;
};

// --- pure parts ---

TEST(HookActions, ParseTable) {
  struct Case {
    std::string action;
    std::optional<ParsedAction> parsed;
    std::string error;  // the whole chain when parsing fails
  };
  const std::vector<Case> cases = {
      {"copy", BuiltinAction::kCopy, ""},
      {"stash", BuiltinAction::kStash, ""},
      {"paste", BuiltinAction::kPaste, ""},
      {"unstash", BuiltinAction::kUnstash, ""},
      {"sound", BuiltinAction::kSound, ""},
      {"show_ui", BuiltinAction::kShowUi, ""},
      {"hide_ui", BuiltinAction::kHideUi, ""},
      {"Copy", ProgramAction{}, ""},
      {"copy ", ProgramAction{}, ""},
      {"restore", std::nullopt, "builtin action 'restore' was renamed to 'unstash'"},
      {"sleep 120", SleepAction{120}, ""},
      {"sleep +5", SleepAction{5}, ""},
      {"  sleep\t0 ", SleepAction{0}, ""},
      {"sleep 18446744073709551615", SleepAction{18446744073709551615ull}, ""},
      {"sleep", std::nullopt, "builtin action 'sleep' requires milliseconds (e.g. \"sleep 120\")"},
      {"sleep 1 2", std::nullopt, "builtin action 'sleep' accepts exactly one millisecond value"},
      {"sleep -5", std::nullopt, "invalid millisecond value for 'sleep': -5: invalid digit found in string"},
      {"sleep 1.5", std::nullopt, "invalid millisecond value for 'sleep': 1.5: invalid digit found in string"},
      {"sleep +", std::nullopt, "invalid millisecond value for 'sleep': +: invalid digit found in string"},
      {"sleep 18446744073709551616", std::nullopt,
       "invalid millisecond value for 'sleep': 18446744073709551616: number too large to fit in target type"},
      {"sleeps 5", ProgramAction{}, ""},
      {"", ProgramAction{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto parsed = parse_action(c.action);
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().chain(), c.error);
    }
  }
}

TEST(HookActions, SleepDurationSaturatesInsteadOfOverflowing) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kLargestMs = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
  EXPECT_EQ(sleep_duration(0), Duration::zero());
  EXPECT_EQ(sleep_duration(120), std::chrono::milliseconds(120));
  EXPECT_EQ(sleep_duration(kLargestMs), std::chrono::milliseconds(kLargestMs));
  EXPECT_EQ(sleep_duration(kLargestMs + 1), Duration::max());
  EXPECT_EQ(sleep_duration(std::numeric_limits<std::uint64_t>::max()), Duration::max());
}

TEST(ShellWords, SplitTable) {
  using Words = std::vector<std::string>;
  const std::vector<std::pair<std::string, Words>> cases = {
      {"echo hello  world", {"echo", "hello", "world"}},
      {"echo $PARLY_TRANSCRIPT *.txt | wc > out", {"echo", "$PARLY_TRANSCRIPT", "*.txt", "|", "wc", ">", "out"}},
      {"sh -c 'printf \"%s\" \"$PARLY_TRANSCRIPT\"'", {"sh", "-c", "printf \"%s\" \"$PARLY_TRANSCRIPT\""}},
      {"a 'it''s' b", {"a", "its", "b"}},
      {R"(a "x \" \$ \\ \n y")", {"a", R"(x " $ \ \n y)"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {"a '' \"\" b", {"a", "", "", "b"}},
      {"one \\\ntwo", {"one", "two"}},
      {"on\\\ne", {"one"}},
      {"'a\\\nb'", {"a\\\nb"}},
      {"\"a\\\nb\"", {"ab"}},
      {"cmd # a comment 'unterminated", {"cmd"}},
      {"cmd a#b", {"cmd", "a#b"}},
      {"cmd '#not'", {"cmd", "#not"}},
      {"# only a comment", {}},
      {"  \t\n ", {}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    const auto split = split_shell_words(text);
    ASSERT_TRUE(split.has_value()) << split.error().chain();
    EXPECT_EQ(*split, words);
  }
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"a 'b", "missing closing single quote"},
      {"a \"b", "missing closing double quote"},
      {"a b\\", "backslash at the end of the command"},
  };
  for (const auto& [text, error] : errors) {
    SCOPED_TRACE(text);
    const auto split = split_shell_words(text);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().chain(), error);
  }
}

TEST(HookConfig, ValidateTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"[event]\nother = 1", ""},
      {"[event.hooks.transcribe]\nstart = 'show_ui'\nstop = ['hide_ui', 'copy']\n[event.hooks.other]\nx = []", ""},
      {"[event]\nhooks = 5", "event.hooks must be a TOML table"},
      {"[event.hooks]\ntranscribe = 'copy'",
       "event.hooks.transcribe must be a TOML table (use event.hooks.transcribe.<event>)"},
      {"[event.hooks.transcribe]\nstop = ['copy', 1]", "event.hooks.transcribe.stop must contain only string actions"},
      {"[event.hooks.transcribe]\nstop = 1", "event.hooks.transcribe.stop must be a string or array of strings"},
      {"[event.hooks.transcribe.stop]\nx = 'copy'", "event.hooks.transcribe.stop must be a string or array of strings"},
      {"[event.hooks]\nzeta = 1\nalpha = 2", "event.hooks.alpha must be a TOML table (use event.hooks.alpha.<event>)"},
      {"[event.hooks.g]\nz = 1\nb = [true]", "event.hooks.g.b must contain only string actions"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto checked = validate_hook_config(parse_toml(text));
    if (error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().chain();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().chain(), error);
    }
  }
}

TEST(HookLog, LineFormat) {
  using std::chrono::system_clock;
  EXPECT_EQ(
      hook_log_line(system_clock::time_point{} + std::chrono::milliseconds(1234), "sound action failed with status 1"),
      "[1234] sound action failed with status 1\n");
  EXPECT_EQ(hook_log_line(system_clock::time_point{} - std::chrono::seconds(1), "x"), "[0] x\n");
}

// --- runs ---

TEST_F(Hooks, ConfigurationLookupTable) {
  struct Case {
    std::string name;
    std::string toml;
    bool stop;  // the stop list, else the start list
    std::optional<std::string> mode;
    std::string printed;
    std::vector<std::string> rec_args;  // the first argument of each rec run, in order
    std::string error;
  };
  const std::string lists =
      "[event.hooks.transcribe]\nstart = ['rec start']\nstop = ['rec plain']\nstop_insert = ['rec insert', 'rec "
      "again']\n";
  const std::vector<Case> cases = {
      {"no event table",
       "[server]\nmodel = 'x'\n",
       true,
       std::nullopt,
       "no hooks configured for transcribe.stop\n",
       {},
       ""},
      {"plain stop", lists, true, std::nullopt, "ran 1 hook action(s) for transcribe.stop\n", {"plain"}, ""},
      {"moded stop",
       lists,
       true,
       "insert",
       "ran 2 hook action(s) for transcribe.stop_insert\n",
       {"insert", "again"},
       ""},
      {"mode without a list", lists, true, "other", "no hooks configured for transcribe.stop_other\n", {}, ""},
      {"start", lists, false, std::nullopt, "ran 1 hook action(s) for transcribe.start\n", {"start"}, ""},
      {"moded start has no fall-back",
       lists,
       false,
       "insert",
       "no hooks configured for transcribe.start_insert\n",
       {},
       ""},
      {"one string",
       "[event.hooks.transcribe]\nstop = 'rec single'\n",
       true,
       std::nullopt,
       "ran 1 hook action(s) for transcribe.stop\n",
       {"single"},
       ""},
      {"empty array",
       "[event.hooks.transcribe]\nstop = []\n",
       true,
       std::nullopt,
       "no hooks configured for transcribe.stop\n",
       {},
       ""},
      {"dotted mode goes deeper",
       "[event.hooks.transcribe.stop_a]\nb = 'rec deep'\n",
       true,
       "a.b",
       "ran 1 hook action(s) for transcribe.stop_a.b\n",
       {"deep"},
       ""},
      {"hooks not a table",
       "[event]\nhooks = 3\n",
       true,
       std::nullopt,
       "no hooks configured for transcribe.stop\n",
       {},
       ""},
      {"non-string element",
       "[event.hooks.transcribe]\nstop = ['rec a', 2]\n",
       true,
       std::nullopt,
       "",
       {},
       "hook action for transcribe.stop must be a string"},
      {"other value",
       "[event.hooks.transcribe]\nstop = 2\n",
       true,
       std::nullopt,
       "",
       {},
       "hook value for transcribe.stop must be a string or array of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(calls());
    fs::create_directory(calls());
    const toml::table config = parse_toml(c.toml);
    testing::internal::CaptureStdout();
    const auto result = c.stop ? run_stop_hooks_with_transcript(config, c.mode, "the text")
                               : run_transcribe_start_hooks_with_transcript(config, c.mode, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    std::vector<std::string> firsts;
    for (const auto& call : recorded()) firsts.push_back(call.args.at(0));
    EXPECT_EQ(firsts, c.rec_args);
    EXPECT_EQ(result->actions.size(), c.rec_args.size());
  }
}

const std::string kSpawnAdvice =
    "; check that the program is installed and on the daemon's PATH, or correct the hook in config.toml";

TEST_F(Hooks, ActionListTable) {
  struct Case {
    std::vector<std::string> actions;
    std::string error;                           // empty: the run succeeds
    std::vector<std::vector<std::string>> runs;  // the arguments of each rec run
  };
  const std::vector<Case> cases = {
      {{"sleep 120", "sleep +5", "sleep 0", "rec done"}, "", {{"done"}}},
      {{"rec first", "sleep", "rec never"},
       "builtin action 'sleep' requires milliseconds (e.g. \"sleep 120\")",
       {{"first"}}},
      {{"sleep 1 2"}, "builtin action 'sleep' accepts exactly one millisecond value", {}},
      {{"sleep -5"}, "invalid millisecond value for 'sleep': -5: invalid digit found in string", {}},
      {{"sleep 1.5"}, "invalid millisecond value for 'sleep': 1.5: invalid digit found in string", {}},
      {{"Copy"}, "failed spawning hook command: Copy: No such file or directory (os error 2)" + kSpawnAdvice, {}},
      {{"copy "}, "failed spawning hook command: copy : No such file or directory (os error 2)" + kSpawnAdvice, {}},
      {{"rec $PARLY_TRANSCRIPT '$HOME' \"a b\""}, "", {{"$PARLY_TRANSCRIPT", "$HOME", "a b"}}},
      {{"restore", "rec never"}, "builtin action 'restore' was renamed to 'unstash'", {}},
      {{"rec 'open"}, "failed parsing hook command: rec 'open: missing closing single quote", {}},
      {{"   "}, "hook command is empty", {}},
      {{""}, "hook command is empty", {}},
      {{"# nothing but a comment"}, "hook command is empty", {}},
      {{"false", "rec never"}, "hook command failed (false) with status 1", {}},
      {{"sh -c 'exit 7'"}, "hook command failed (sh -c 'exit 7') with status 7", {}},
      {{"unstash", "rec after"}, "", {{"after"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions.front());
    fs::remove_all(calls());
    fs::create_directory(calls());
    const auto result = execute_actions("transcribe.stop", std::nullopt, "the text", c.actions);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().chain();
      EXPECT_EQ(result->event, "transcribe.stop");
      EXPECT_EQ(result->actions, c.actions);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), c.error);
    }
    std::vector<std::vector<std::string>> runs;
    for (const auto& call : recorded()) runs.push_back(call.args);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(Hooks, ProgramsGetTheFourVariablesWithOneTimestampPerRun) {
  const std::string transcript = "Hello \"world\" $HOME `x`\nsecond line";
  const auto result =
      execute_actions("transcribe.stop_insert", "insert", transcript, {"rec one", "sleep 5", "rec two"});
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  const auto runs = recorded();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& call : runs) {
    EXPECT_EQ(hooks_test::env_value(call.env, "PARLY_EVENT"), "transcribe.stop_insert");
    EXPECT_EQ(hooks_test::env_value(call.env, "PARLY_MODE"), "insert");
    EXPECT_EQ(hooks_test::env_value(call.env, "PARLY_TRANSCRIPT"), "Hello \"world\" $HOME `x`")
        << "env prints one line each";
    EXPECT_TRUE(call.env.find("PARLY_TRANSCRIPT=" + transcript + "\n") != std::string::npos);
    EXPECT_EQ(hooks_test::env_value(call.env, "PARLY_RUNTIME_DIR"), run().string()) << "the daemon's environment";
  }
  const auto stamp = hooks_test::env_value(runs[0].env, "PARLY_TIMESTAMP");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(std::regex_match(*stamp, std::regex("[0-9]{13}")));
  EXPECT_EQ(hooks_test::env_value(runs[1].env, "PARLY_TIMESTAMP"), stamp);

  fs::remove_all(calls());
  fs::create_directory(calls());
  ASSERT_TRUE(execute_actions("transcribe.stop", std::nullopt, "", {"rec"}).has_value());
  EXPECT_EQ(hooks_test::env_value(recorded().at(0).env, "PARLY_MODE"), "");
}

// Live, non-zombie processes whose environment carries the given entry.
std::set<pid_t> processes_with_env(const std::string& entry) {
  std::set<pid_t> found;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = hooks_test::read_file(proc.path() / "environ");
    if (env.find(std::string("\0", 1) + entry + std::string("\0", 1)) == std::string::npos &&
        !env.starts_with(entry + '\0')) {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (parly::common::process_is_alive_non_zombie(pid)) found.insert(static_cast<pid_t>(pid));
  }
  return found;
}

TEST_F(Hooks, ProgramStillRunningAfterTwoSecondsIsKilledWithEverythingItStarted) {
  const std::string label = "transcribe.stop_timeout" + std::to_string(::getpid());
  const std::string marker = "PARLY_EVENT=" + label;
  const std::string command = "sh -c 'sleep 30 & sleep 30'";
  std::optional<std::expected<HookExecutionResult, Error>> result;
  std::atomic<bool> finished{false};
  std::thread run([&] {
    result = execute_actions(label, std::nullopt, "", {command, "rec never"});
    finished = true;
  });
  // While it runs, the shell's processes carry the run's variables.
  const bool seen = hooks_test::eventually([&] { return processes_with_env(marker).size() >= 2 || finished; });
  EXPECT_TRUE(seen);
  EXPECT_GE(processes_with_env(marker).size(), 2u);
  run.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().chain(), "hook command timed out after 2s: " + command);
  EXPECT_TRUE(recorded().empty()) << "the rest of the list is skipped";
  EXPECT_TRUE(hooks_test::eventually([&] { return processes_with_env(marker).empty(); })) << "nothing is left behind";
}

TEST_F(Hooks, FailingSoundIsLoggedAndTheRunGoesOn) {
  hooks_test::write_recorder(bin(), "paplay", calls(), false, "exit 3\n");
  ASSERT_TRUE(execute_actions("transcribe.stop", std::nullopt, "secret words", {"sound", "rec next"}).has_value());
  auto runs = recorded();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "paplay");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{sound_file().string()});
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"next"});
  EXPECT_TRUE(std::regex_match(hook_log(), std::regex(R"(\[[0-9]{13}\] transcribe\.stop hook failed: sound action )"
                                                      R"(failed with status 3; check that the sound server runs )"
                                                      R"(and .* exists\n)")))
      << hook_log();
  EXPECT_NE(hook_log().find(sound_file().string() + " exists\n"), std::string::npos) << hook_log();

  // Without any paplay on PATH the start fails; still logged, still going on.
  fs::remove(bin() / "paplay");
  const ScopedEnv only_fakes("PATH", bin().string());
  ASSERT_TRUE(execute_actions("transcribe.stop", std::nullopt, "secret words", {"sound", "rec last"}).has_value());
  EXPECT_EQ(recorded().size(), 3u);
  const std::string log = hook_log();
  EXPECT_NE(log.find("] transcribe.stop hook failed: sound action failed to run paplay: No such file or directory (os "
                     "error 2); check that paplay (pulseaudio-utils) is installed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "no transcript text in the log";
  struct stat st {};
  ASSERT_EQ(::stat(run().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Hooks, AProgramThatCannotStartIsLoggedUnderTheHooksNameWithWhatToDo) {
  hooks_test::write_file(bin() / "not-executable", "#!/bin/sh\n");
  const auto result =
      execute_actions("transcribe.stop_insert", "insert", "secret words", {"rec first", "not-executable", "rec never"});
  ASSERT_FALSE(result.has_value());
  const std::string expected =
      "failed spawning hook command: not-executable: Permission denied (os error 13)" + kSpawnAdvice;
  EXPECT_EQ(result.error().chain(), expected);
  EXPECT_EQ(recorded().size(), 1u) << "the rest of the list is skipped";
  EXPECT_NE(hook_log().find("] transcribe.stop_insert hook failed: " + expected + "\n"), std::string::npos)
      << hook_log();
  EXPECT_EQ(hook_log().find("secret"), std::string::npos) << "no transcript text in the log";
}

TEST_F(Hooks, HookLogCreatesAPrivateRuntimeFolder) {
  const fs::path fresh = dir_.path() / "fresh" / "parly";
  const ScopedEnv runtime("PARLY_RUNTIME_DIR", fresh.string());
  append_hook_log("first");
  append_hook_log("second");
  EXPECT_TRUE(std::regex_match(hooks_test::read_file(fresh / "hooks.log"),
                               std::regex(R"(\[[0-9]+\] first\n\[[0-9]+\] second\n)")));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Hooks, HideUiOnlyPublishes) {
  ASSERT_TRUE(execute_actions("transcribe.stop", std::nullopt, "", {"hide_ui"}).has_value());
  const auto envelope = reader_->next_of_type("ui.hide");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ((*envelope)["payload"].dump(), R"({"event":"transcribe.stop","mode":null})");
  EXPECT_TRUE(recorded().empty());
}

// --- show_ui ---

TEST_F(Hooks, ShowUiWithOverlayRunningStartsNothing) {
  // A real program whose file name is the overlay's.
  fs::copy_file("/bin/sleep", bin() / "parly-transcribe-ui");
  const pid_t overlay = hooks_test::start_quietly({(bin() / "parly-transcribe-ui").string(), "30"});
  ASSERT_GT(overlay, 0);
  hooks_test::write_file(run() / "transcribe-ui.pid", std::to_string(overlay) + "\n");
  hooks_test::write_recorder(bin(), "fake-ui", calls(), false);
  const ScopedEnv ui_bin("PARLY_TRANSCRIBE_UI_BIN", (bin() / "fake-ui").string());

  ASSERT_TRUE(execute_actions("transcribe.start_insert", "insert", "", {"show_ui"}).has_value());
  const auto envelope = reader_->next_of_type("ui.show");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ((*envelope)["payload"].dump(), R"({"event":"transcribe.start_insert","mode":"insert"})");
  EXPECT_TRUE(fs::exists(run() / "transcribe-ui.pid"));
  EXPECT_TRUE(recorded().empty());
  ::kill(overlay, SIGKILL);
  ::waitpid(overlay, nullptr, 0);
}

TEST_F(Hooks, ShowUiReplacesAStalePidFileAndReapsTheOverlay) {
  const fs::path ran = dir_.path() / "ran.pid";
  hooks_test::write_script(bin() / "fake-ui", "echo $$ > '" + ran.string() + ".tmp' && mv '" + ran.string() +
                                                  ".tmp' '" + ran.string() + "'\n");
  const ScopedEnv ui_bin("PARLY_TRANSCRIBE_UI_BIN", (bin() / "fake-ui").string());

  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(hooks_test::eventually([&] {
    const auto snap = parly::common::process_snapshot(static_cast<std::uint32_t>(zombie));
    return snap && snap->state == "Z";
  }));
  const std::vector<std::pair<std::string, std::string>> stale = {
      {"a zombie", std::to_string(zombie)},
      {"another program", std::to_string(::getpid())},
      {"not a number", "overlay"},
  };
  for (const auto& [name, text] : stale) {
    SCOPED_TRACE(name);
    fs::remove(ran);
    hooks_test::write_file(run() / "transcribe-ui.pid", text);
    ASSERT_TRUE(execute_actions("transcribe.start", std::nullopt, "", {"show_ui"}).has_value());
    EXPECT_FALSE(fs::exists(run() / "transcribe-ui.pid"));
    const auto envelope = reader_->next_of_type("ui.show");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ((*envelope)["payload"].dump(), R"({"event":"transcribe.start","mode":null})");
    ASSERT_TRUE(hooks_test::eventually([&] { return fs::exists(ran); })) << "the overlay started";
    const auto started = static_cast<std::uint32_t>(std::stoul(hooks_test::read_file(ran)));
    EXPECT_TRUE(hooks_test::eventually([&] { return !parly::common::process_snapshot(started).has_value(); }))
        << "the finished overlay was reaped, not left a zombie";
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST(ChildWaiters, StopReturnsWhileAChildRunsOnAndWatchingAfterwardsStillReaps) {
  SpawnOptions quiet;
  quiet.stdin_mode = ChildStream::kNull;
  quiet.stdout_mode = ChildStream::kNull;
  ChildWaiters waiters;
  auto running = spawn_child({"sleep", "30"}, quiet);
  ASSERT_TRUE(running.has_value()) << running.error().chain();
  ASSERT_TRUE(waiters.watch(running->pid).has_value());
  // The daemon's end: the waiter is woken and joined although its child still runs.
  waiters.stop();
  const auto still = parly::common::process_snapshot(static_cast<std::uint32_t>(running->pid));
  ASSERT_TRUE(still.has_value());
  EXPECT_NE(still->state, "Z");
  auto quick = spawn_child({"true"}, quiet);
  ASSERT_TRUE(quick.has_value()) << quick.error().chain();
  ASSERT_TRUE(waiters.watch(quick->pid).has_value());
  EXPECT_TRUE(hooks_test::eventually([&] {
    return !parly::common::process_snapshot(static_cast<std::uint32_t>(quick->pid)).has_value();
  })) << "the ended child was reaped, not left a zombie";
  kill_group_and_reap(running->pid);
}

TEST_F(Hooks, ShowUiFailingToStartIsReportedAndTheRunGoesOn) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt,
       "ui client launch attempts failed: parly-transcribe-ui (No such file or directory (os error 2)); source "
       "checkout "
       "(not configured)"},
      {(dir_.path() / "missing-ui").string(), "failed spawning ui client: No such file or directory (os error 2)"},
  };
  const ScopedEnv only_fakes("PATH", bin().string());
  for (const auto& [ui_bin, failure] : cases) {
    SCOPED_TRACE(failure);
    fs::remove(run() / "hooks.log");
    fs::remove_all(calls());
    fs::create_directory(calls());
    const ScopedEnv ui_bin_env("PARLY_TRANSCRIBE_UI_BIN", ui_bin);
    testing::internal::CaptureStderr();
    const auto result = execute_actions("transcribe.start", "dictate", "", {"show_ui", "rec after"});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    const std::string message = "parly show_ui: failed to start ui client: " + failure;
    EXPECT_EQ(err, message + "\n");
    EXPECT_TRUE(std::regex_match(
        hook_log(),
        std::regex(R"(\[[0-9]+\] )" + std::regex_replace(message, std::regex(R"([().])"), R"(\$&)") + "\n")))
        << hook_log();
    EXPECT_EQ(recorded().size(), 1u);
    const auto envelope = reader_->next_of_type("ui.show");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ((*envelope)["payload"].dump(), R"({"event":"transcribe.start","mode":"dictate"})");
  }
}

}  // namespace
}  // namespace hooks
