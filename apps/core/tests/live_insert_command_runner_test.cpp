/*
 * Runs the live-insert command runner against real child processes inside a temporary home, and
 * checks both the result it hands back and the lines it logs. The fixture lays out a bundle folder
 * with a server script in it; a test then puts either the built client or a shell script there as
 * `parly-cli`. Commands go through `run`, which waits for the callback, and the log is read back
 * with `logLines`, which relies on the fixed session id given to the runner. The last two tests
 * need no child: one hammers the pipe buffer from several threads, the other checks how command
 * output is reduced to byte counts.
 */
#include "parly_app/live_insert/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "parly_app/live_insert/pipe_buffer.h"
#include "common/records/stream_event.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using parly_app_testing::waitUntil;
using namespace std::chrono_literals;

// Words the stand-in replies dictate; none may reach the log.
constexpr const char* kSecretWords[] = {"purple", "elephant", "marmalade"};

// A file that cannot be opened gives an empty string rather than an error. Callers that must tell
// "missing" from "empty" have to check for the file themselves.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of its statement,
// before the permissions change, because Linux refuses to execute a file that is still open for
// writing.
void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class CommandRunnerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Nothing creates the `Parly` file named below; what counts is its folder, where the tests
    // place or remove the programs that belong beside the application.
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
    // Never started: the daemon supervises no server of its own in these runs.
    writeExecutable(bundle_ / "parly-serve", "#!/bin/sh\nexit 0\n");
    // Put into the test's own environment, so ChildEnvironment can show that a variable the runner
    // has no rule for reaches the child unchanged.
    home_.set("PARLY_I46_INHERITED", "kept as it is");
    writer_ = std::make_shared<FileLogWriter>("live-insert.log");
    configFile_ = home_.root() / "settings" / "config.json";
    // The save below has to come before `runner()` is called, because the client settings are
    // taken from this store when the runner is built.
    home_.set("PARLY_APP_CONFIG_FILE", configFile_.string());
    store_ = std::make_unique<ConfigStore>(configFile_);
    // Live metrics on, the other two switches at their defaults.
    ParlyAppConfig config = store_->load();
    config.liveMetricsEnabled = true;
    store_->save(config);
  }
  // The override points into this test's temporary home, so it is cleared before the fixture's
  // members, and the home with them, are destroyed.
  void TearDown() override { AppPaths::setExecutablePathForTesting({}); }

  // A test uses either this or `useStandIn`, not both: writing a script over the symlink would
  // follow it and overwrite the built client.
  void useRealClient() { fs::create_symlink(PARLY_CLI_BIN, bundle_ / "parly-cli"); }
  void useStandIn(const std::string& script) { writeExecutable(bundle_ / "parly-cli", "#!/bin/sh\n" + script); }

  // The session id is the constant that `logLines` searches for; a change here must be made there
  // too, including the prefix length.
  LiveInsertCommandRunner runner() {
    return LiveInsertCommandRunner(LiveInsertCommandRunner::sessionLog(writer_, [] { return std::string("ab12cd34"); }),
                                   LiveInsertClientSettings::fromStore(*store_));
  }

  // Starts a command and waits until its callback has stored a result. If none arrives in the
  // waiting time, the expectation fails and a default result is returned, so the caller goes on to
  // its own checks instead of reading an empty optional.
  LiveInsertCommandResult run(LiveInsertCommandRunner& r, std::vector<std::string> args, double timeout = 10) {
    std::optional<LiveInsertCommandResult> result;
    bool calledInline = true;
    r.runParly(std::move(args), timeout, [&](LiveInsertCommandResult got) { result = std::move(got); });
    // Taken before any waiting: a result that is already there at this point can only have been
    // delivered from inside `runParly`.
    calledInline = result.has_value();
    EXPECT_FALSE(calledInline) << "the result must come back later, on the event loop";
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return result.value_or(LiveInsertCommandResult{});
  }

  // Returns the log without its time and session prefix, so tests can compare whole lines. The
  // flush comes first because the writer may still hold lines back. An empty log path counts as a
  // log without lines.
  std::vector<std::string> logLines() {
    writer_->flush();
    std::vector<std::string> lines;
    std::istringstream in(writer_->fileURL().empty() ? std::string() : readFile(writer_->fileURL()));
    for (std::string line; std::getline(in, line);) {
      // "<time> session=ab12cd34 <text>"
      const auto mark = line.find(" session=ab12cd34 ");
      EXPECT_NE(mark, std::string::npos) << line;
      // 18 is the length of " session=ab12cd34 " with both spaces. For "T session=ab12cd34 command
      // timed out" the mark is 1, so the kept text starts at 19 with "command".
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 18));
    }
    return lines;
  }

  // Searches the raw file and not the output of `logLines`, so a word would also be found in a
  // part of the line that `logLines` cuts off.
  void expectNoSecretWordsLogged() {
    writer_->flush();
    const std::string log = writer_->fileURL().empty() ? "" : readFile(writer_->fileURL());
    for (const char* word : kSecretWords) EXPECT_EQ(log.find(word), std::string::npos) << word << " in\n" << log;
  }

  // Declared first and therefore destroyed last: the writer and the store below work on files
  // inside this home.
  parly_app_testing::TempHome home_;
  fs::path bundle_;
  std::shared_ptr<FileLogWriter> writer_;
  fs::path configFile_;
  std::unique_ptr<ConfigStore> store_;
};

TEST_F(CommandRunnerTest, RealClientStatusProbeThatSucceedsLeavesNoLine) {
  useRealClient();
  auto r = runner();
  // This exact form is the status probe. A probe that succeeds leaves the log empty; one that
  // fails is logged with its finished line, as StopRepliesAndPauseOutputAreLoggedWithoutTheirWords
  // shows.
  const auto result = run(r, {"transcribe", "status", "--json", "--no-debug"}, 3);
  EXPECT_EQ(result.status, 0) << result.stderr;
  EXPECT_FALSE(result.timedOut);
  const auto reply = records::decode_command_reply(result.stdout);
  ASSERT_TRUE(reply.has_value()) << result.stdout;
  EXPECT_TRUE(reply->ok);
  EXPECT_FALSE(reply->recording);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CommandRunnerTest, RealClientStopAndPauseLogTheirLines) {
  useRealClient();
  auto r = runner();
  // No daemon runs: the client answers the stop itself and succeeds.
  const auto stop = run(r, {"transcribe", "stop", "live_insert", "--json"});
  EXPECT_EQ(stop.status, 0) << stop.stderr;
  const auto reply = records::decode_command_reply(stop.stdout);
  ASSERT_TRUE(reply.has_value()) << stop.stdout;
  EXPECT_FALSE(reply->recording);
  // Pausing without a daemon fails with the client's error on standard error.
  const auto pause = run(r, {"transcribe", "pause", "--json"}, 5);
  EXPECT_EQ(pause.status, 1);
  EXPECT_NE(pause.stderr.find("recording not active"), std::string::npos) << pause.stderr;

  // Three lines per command: starting, started, finished. The byte counts come from the results
  // themselves, so the client may change its wording without breaking this test.
  const std::vector<std::string> expected{
      "command starting: parly transcribe stop live_insert --json",
      "command started: parly transcribe stop live_insert --json",
      "command finished status=0 timedOut=false stdout=<" + std::to_string(stop.stdout.size()) + " bytes> stderr=<" +
          std::to_string(stop.stderr.size()) + " bytes>",
      "command starting: parly transcribe pause --json",
      "command started: parly transcribe pause --json",
      "command finished status=1 timedOut=false stdout=<" + std::to_string(pause.stdout.size()) + " bytes> stderr=<" +
          std::to_string(pause.stderr.size()) + " bytes>",
  };
  EXPECT_EQ(logLines(), expected);
}

TEST_F(CommandRunnerTest, RealDaemonAnswersTypedReplies) {
  useRealClient();
  auto r = runner();
  // If the start fails, the test ends here, before `stopDaemon` exists, and no stop is sent.
  ASSERT_EQ(run(r, {"--json", "start"}, 20).status, 0);
  // Stops the daemon in its destructor, so that a failed ASSERT further down, which returns early,
  // cannot leave it running. It is declared after `r` and so destroyed before it, while the runner
  // can still be used.
  struct StopDaemon {
    CommandRunnerTest* test;
    LiveInsertCommandRunner* runner;
    ~StopDaemon() { EXPECT_EQ(test->run(*runner, {"--json", "stop"}, 20).status, 0); }
  } stopDaemon{this, &r};

  const auto status = run(r, {"transcribe", "status", "--json", "--no-debug"}, 3);
  ASSERT_EQ(status.status, 0) << status.stderr;
  const auto statusReply = records::decode_command_reply(status.stdout);
  ASSERT_TRUE(statusReply.has_value()) << status.stdout;
  EXPECT_TRUE(statusReply->ok);
  EXPECT_FALSE(statusReply->recording);

  // Nothing records: the daemon refuses the pause with its own text.
  const auto pause = run(r, {"transcribe", "pause", "--json"}, 5);
  EXPECT_EQ(pause.status, 1);
  const auto pauseReply = records::decode_command_reply(pause.stdout);
  ASSERT_TRUE(pauseReply.has_value()) << pause.stdout;
  EXPECT_FALSE(pauseReply->ok);
  EXPECT_FALSE(pauseReply->recording);
  EXPECT_EQ(pauseReply->error, "recording not active");

  // Unlike the pause, a stop with nothing recording succeeds, and the same words arrive as the
  // message instead of the error.
  const auto stop = run(r, {"transcribe", "stop", "live_insert", "--json"});
  EXPECT_EQ(stop.status, 0) << stop.stderr;
  const auto stopReply = records::decode_command_reply(stop.stdout);
  ASSERT_TRUE(stopReply.has_value()) << stop.stdout;
  EXPECT_TRUE(stopReply->ok);
  EXPECT_FALSE(stopReply->recording);
  EXPECT_EQ(stopReply->message, "recording not active");
  // The transcript is optional, so this asks for one that is present and empty; an absent
  // transcript would not compare equal.
  EXPECT_EQ(stopReply->transcript, "");
}

TEST_F(CommandRunnerTest, ChildEnvironment) {
  // The script prints the environment it was given, so the child's view is what gets checked.
  useStandIn("env\n");
  home_.set("PARLY_TRANSCRIBE_UI_BIN", "/opt/elsewhere/overlay");
  // Set to the opposite value on purpose: the "1" expected below shows that the runner's value
  // wins over an inherited one.
  home_.set("PARLY_NO_FORWARD", "0");
  auto r = runner();
  // Splits at the first equals sign, so a value that contains further ones stays whole. Lines
  // without any are dropped.
  const auto env = [](const std::string& dump) {
    std::map<std::string, std::string> out;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  };
  auto first = env(run(r, {"transcribe", "status", "--json", "--no-debug"}).stdout);
  EXPECT_EQ(first["PARLY_NO_FORWARD"], "1");
  EXPECT_EQ(first["PARLY_SERVE_BIN"], (bundle_ / "parly-serve").string());
  EXPECT_EQ(first["PARLY_DISABLE_MANAGED_SERVE"], "1");
  EXPECT_EQ(first["PARLY_RUNTIME_DIR"], (home_.runtimeParent() / "parly").string());
  EXPECT_TRUE(fs::is_directory(first["PARLY_RUNTIME_DIR"]));
  // These three follow the stored settings: live metrics was turned on in `SetUp`, the other two
  // are the defaults.
  EXPECT_EQ(first["PARLY_LIVE_METRICS"], "1");
  EXPECT_EQ(first["PARLY_RELAXED_INITIAL_LIVE_PARTIAL"], "0");
  EXPECT_EQ(first["PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT"], "1");
  EXPECT_EQ(first["PARLY_I46_INHERITED"], "kept as it is");
  EXPECT_EQ(first["HOME"], home_.home().string());
  // No overlay beside the application: the inherited value passes through.
  EXPECT_EQ(first["PARLY_TRANSCRIBE_UI_BIN"], "/opt/elsewhere/overlay");
  const fs::path config = first["PARLY_CONFIG_FILE"];
  EXPECT_EQ(config, home_.dataHome() / "Parly" / "parly-cli-config.toml");
  EXPECT_NE(readFile(config).find("[server]"), std::string::npos) << readFile(config);

  // Written again for the next command, the probe included.
  fs::remove(config);
  // The overlay appears after `r` was built and after its first command, so finding it in the
  // second environment shows that the runner looks for it per command. It also replaces the
  // inherited path.
  writeExecutable(bundle_ / "parly-transcribe-ui", "#!/bin/sh\nexit 0\n");
  auto second = env(run(r, {"transcribe", "status", "--json", "--no-debug"}).stdout);
  EXPECT_EQ(second["PARLY_TRANSCRIBE_UI_BIN"], (bundle_ / "parly-transcribe-ui").string());
  EXPECT_EQ(fs::path(second["PARLY_CONFIG_FILE"]), config);
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CommandRunnerTest, ChildIgnoringTerminateIsKilledAfterTheGrace) {
  // Only SIGKILL ends it: it ignores SIGTERM and would sleep for minutes.
  useStandIn("trap '' TERM\nprintf 'half a reply'\nexec sleep 300\n");
  auto r = runner();
  const auto result = run(r, {"transcribe", "stop", "live_insert", "--json"}, 1.0);
  // A time-out gives status -2 and keeps the output read so far, while the error text becomes the
  // runner's own "command timed out".
  EXPECT_EQ(result, (LiveInsertCommandResult{-2, "half a reply", "command timed out", true}));
  const auto lines = logLines();
  // One line more than a command that ends by itself: the time-out is logged between the started
  // and the finished line. "half a reply" is 12 bytes.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "command timed out: parly transcribe stop live_insert --json");
  EXPECT_EQ(lines[3], "command finished status=-2 timedOut=true stdout=<12 bytes> stderr=command timed out");
}

TEST_F(CommandRunnerTest, ReplyLargerThanAPipeWrittenJustBeforeExitArrivesWhole) {
  std::string reply = R"({"ok":true,"recording":false,"transcript":")";
  // 30000 times 10 bytes gives a transcript of 300000, well beyond the 64 KiB a Linux pipe holds
  // by default. The child can therefore finish writing only while the runner reads, and what is
  // left in the pipe at exit must still be collected.
  for (int i = 0; i < 30000; ++i) reply += "marmalade ";
  reply += R"("})";
  const fs::path payload = home_.root() / "payload.json";
  std::ofstream(payload, std::ios::binary) << reply;
  useStandIn("cat '" + payload.string() + "'\nexit 0\n");
  auto r = runner();
  const auto result = run(r, {"transcribe", "stop", "live_insert", "--json"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout.size(), reply.size());
  EXPECT_EQ(result.stdout, reply);
  const auto decoded = records::decode_command_reply(result.stdout);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->transcript->size(), 300000u);
  EXPECT_EQ(logLines().back(), "command finished status=0 timedOut=false stdout=<" + std::to_string(reply.size()) +
                                   " bytes> stderr=<0 bytes>");
  expectNoSecretWordsLogged();
}

TEST_F(CommandRunnerTest, ManySmallChunksAreJoinedInOrder) {
  // Writes to both streams in turn with a short sleep between the rounds, so the output arrives in
  // many pieces. Standard output becomes "1,2,3," and so on, standard error "e1 e2 e3 ".
  useStandIn("i=1\nwhile [ $i -le 150 ]; do printf '%s,' $i; printf 'e%s ' $i >&2; sleep 0.002; i=$((i+1)); done\n");
  auto r = runner();
  const auto result = run(r, {"transcribe", "status", "--json", "--no-debug"});
  std::string expectedOut;
  std::string expectedErr;
  for (int i = 1; i <= 150; ++i) {
    const std::string n = std::to_string(i);
    expectedOut.append(n).append(",");
    expectedErr.append("e").append(n).append(" ");
  }
  EXPECT_EQ(result.stdout, expectedOut);
  EXPECT_EQ(result.stderr, expectedErr);
}

TEST_F(CommandRunnerTest, StopRepliesAndPauseOutputAreLoggedWithoutTheirWords) {
  const std::string reply =
      R"({"ok":true,"recording":false,"transcript":"purple elephant","debug":{"last_decoded_text_tail":"purple"}})";
  const fs::path payload = home_.root() / "reply.json";
  std::ofstream(payload, std::ios::binary) << reply;
  // The script takes its exit code from this file, so the same reply can be sent once with a
  // success and once with a failure.
  const fs::path status = home_.root() / "status";
  std::ofstream(status) << "0";
  useStandIn("cat '" + payload.string() + "'\necho 'purple on stderr' >&2\nexit $(cat '" + status.string() + "')\n");
  auto r = runner();
  EXPECT_EQ(run(r, {"transcribe", "stop", "live_insert", "--json"}).status, 0);
  std::ofstream(status) << "1";
  EXPECT_EQ(run(r, {"transcribe", "stop", "live_insert", "--json"}).status, 1);

  useStandIn("echo 'paused: purple words'\necho 'elephant' >&2\nexit 1\n");
  EXPECT_EQ(run(r, {"transcribe", "pause", "--json"}).status, 1);
  useStandIn("echo 'marmalade'\nexit 0\n");
  EXPECT_EQ(run(r, {"transcribe", "resume", "--json"}).status, 0);
  // A status probe that fails writes exactly its finished line.
  useStandIn("echo 'error: daemon confused' >&2\nexit 1\n");
  EXPECT_EQ(run(r, {"transcribe", "status", "--json", "--no-debug"}).status, 1);

  const auto lines = logLines();
  // Four commands with three lines each, plus the single line of the failed probe. The finished
  // lines are thus at 2, 5, 8, 11 and 12.
  ASSERT_EQ(lines.size(), 13u);
  const std::string replyLength = std::to_string(reply.size());
  // The 17 bytes are "purple on stderr" and the newline `echo` adds; the counts below include that
  // newline in the same way.
  EXPECT_EQ(lines[2], "command finished status=0 timedOut=false stdout=<" + replyLength + " bytes> stderr=<17 bytes>");
  EXPECT_EQ(lines[5], "command finished status=1 timedOut=false stdout=<" + replyLength + " bytes> stderr=<17 bytes>");
  EXPECT_EQ(lines[8], "command finished status=1 timedOut=false stdout=<21 bytes> stderr=<9 bytes>");
  EXPECT_EQ(lines[11], "command finished status=0 timedOut=false stdout=<10 bytes> stderr=<0 bytes>");
  EXPECT_EQ(lines[12], "command finished status=1 timedOut=false stdout=<0 bytes> stderr=<23 bytes>");
  expectNoSecretWordsLogged();
}

TEST_F(CommandRunnerTest, TheStartLineIsWrittenWhileTheCommandRuns) {
  const fs::path release = home_.root() / "release";
  // Runs until the test has seen its start line.
  useStandIn("while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\nexit 0\n");
  auto r = runner();
  std::optional<LiveInsertCommandResult> result;
  r.runParly({"transcribe", "stop", "live_insert", "--json"}, 30, [&](LiveInsertCommandResult got) { result = got; });
  const auto has = [&](const std::string& line) {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  ASSERT_TRUE(waitUntil([&] { return has("command started: parly transcribe stop live_insert --json"); }));
  // Still no result although the started line is in the file: the line was written during the run
  // and not together with the finished one.
  EXPECT_FALSE(result);
  std::ofstream(release) << "";
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->status, 0);
}

TEST_F(CommandRunnerTest, TheRunnersOwnFailures) {
  auto r = runner();
  // No client beside the application.
  EXPECT_EQ(run(r, {"transcribe", "stop", "live_insert", "--json"}),
            (LiveInsertCommandResult{-1, "", "missing bundled parly", false}));
  useStandIn("exit 0\n");
  fs::remove(bundle_ / "parly-serve");
  EXPECT_EQ(run(r, {"transcribe", "stop", "live_insert", "--json"}),
            (LiveInsertCommandResult{-1, "", "missing bundled parly-serve", false}));
  // Both failures come back as results alone; not even a starting line is written for them.
  EXPECT_TRUE(logLines().empty());

  // A support folder that cannot be made: no configuration, no child.
  writeExecutable(bundle_ / "parly-serve", "#!/bin/sh\nexit 0\n");
  const fs::path marker = home_.root() / "ran";
  useStandIn("touch '" + marker.string() + "'\n");
  fs::remove_all(home_.dataHome() / "Parly");
  fs::create_directories(home_.dataHome());
  // A plain file now has the folder's name, so the folder cannot be created and the configuration
  // cannot be written into it.
  std::ofstream(home_.dataHome() / "Parly") << "a file where the folder belongs";
  const auto result = run(r, {"transcribe", "pause", "--json"});
  EXPECT_EQ(result.status, -1);
  EXPECT_FALSE(result.stderr.empty());
  // The script would have created the marker, so its absence shows that no child ran once the
  // configuration had failed.
  EXPECT_FALSE(fs::exists(marker));
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "command starting: parly transcribe pause --json");
  EXPECT_EQ(lines.back(), "failed to write cli config: " + result.stderr);
}

TEST_F(CommandRunnerTest, AClientThatCannotStartIsReportedAsNeverRan) {
  // Executable bits but no interpreter behind the first line.
  writeExecutable(bundle_ / "parly-cli", "#!/nonexistent/interpreter\n");
  auto r = runner();
  const auto result = run(r, {"transcribe", "stop", "live_insert", "--json"});
  // The same status as the runner's own failures, but here the starting line has already been
  // logged. There is no started and no finished line, since no process came to life.
  EXPECT_EQ(result.status, -1);
  EXPECT_FALSE(result.stderr.empty());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(logLines(), std::vector<std::string>{"command starting: parly transcribe stop live_insert --json"});
}

TEST(LiveInsertPipeBufferTest, ChunksFromSeveralThreadsAreKeptWhole) {
  LiveInsertPipeBuffer buffer;
  buffer.append("");
  EXPECT_EQ(buffer.snapshot(), "");
  std::vector<std::thread> writers;
  for (char c : std::string("abcd")) {
    // `c` is captured by value because the loop variable is gone by the time the thread may run.
    writers.emplace_back([&buffer, c] {
      for (int i = 0; i < 500; ++i) buffer.append(std::string(8, c));
    });
  }
  for (auto& w : writers) w.join();
  const std::string data = buffer.snapshot();
  ASSERT_EQ(data.size(), 4u * 500u * 8u);
  // The threads may interleave in any order, but a block of 8 must consist of one letter. Blocks
  // start at multiples of 8 as long as no append is split, which the size check above (16000
  // bytes) prepares for.
  for (std::size_t i = 0; i < data.size(); i += 8) EXPECT_EQ(data.substr(i, 8), std::string(8, data[i]));
}

// Checks the two helpers without a process. The command test goes by position, so an option in
// front of "transcribe" makes it false. Output is reduced to its length in bytes, and on a
// time-out the error side becomes a fixed text.
TEST(CommandLogOutputsTest, Table) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(isTranscribePauseOrResumeCommand({"transcribe", "pause", "--json"}));
  EXPECT_TRUE(isTranscribePauseOrResumeCommand({"transcribe", "resume"}));
  EXPECT_FALSE(isTranscribePauseOrResumeCommand({"transcribe"}));
  EXPECT_FALSE(isTranscribePauseOrResumeCommand({"--json", "transcribe", "pause"}));
  // A timed-out stop's partial reply, a failed stop's plain text, keys of any name: lengths only.
  EXPECT_EQ(commandLogOutputs(Args{"transcribe", "stop"}, R"({"transcript":"x"})", "", true, -2),
            std::pair(std::string("<18 bytes>"), std::string("command timed out")));
  EXPECT_EQ(commandLogOutputs(Args{"transcribe", "stop"}, "", "error: we need water", false, 1),
            std::pair(std::string("<0 bytes>"), std::string("<20 bytes>")));
  EXPECT_EQ(commandLogOutputs(Args{"transcribe", "stop"}, R"({"words":["we","need"]})", "", false, 0),
            std::pair(std::string("<23 bytes>"), std::string("<0 bytes>")));
  // The child's own "e" is dropped in favour of the time-out text, while standard output still
  // gets its length.
  EXPECT_EQ(commandLogOutputs(Args{"transcribe", "pause"}, "{}", "e", true, -2),
            std::pair(std::string("<2 bytes>"), std::string("command timed out")));
  EXPECT_EQ(commandLogOutputs(Args{"transcribe", "status"}, "plain", "oops", false, 1),
            std::pair(std::string("<5 bytes>"), std::string("<4 bytes>")));
}

}  // namespace
}  // namespace parly::app
