// The practice's client runs against the real client, and stand-in scripts where the real client
// cannot show a behaviour (a child that ignores SIGTERM, a very large output).
#include "parly_app/onboarding/practice_client_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <filesystem>
#include <fstream>

#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, before the file is made executable.
// That order matters because Linux refuses to run a file that is still open for writing.
void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Each test gets a bundle folder under a temporary home that holds a stub parly-serve but no
// parly-cli. A test that needs a client puts its own script or link there before calling run().
class PracticeRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = home_.root() / "bundle";
    fs::create_directories(bundle_);
    // Only the folder part matters here, since no file named "Parly" is created. The override is
    // static and would reach later tests, so TearDown clears it.
    AppPaths::setExecutablePathForTesting(bundle_ / "Parly");
    writeExecutable(bundle_ / "parly-serve", "#!/bin/sh\nexit 0\n");
    home_.set("PARLY_APP_CONFIG_FILE", (home_.root() / "config.json").string());
    home_.set("PARLY_DISABLE_MANAGED_SERVE", "1");
    store_ = std::make_unique<ConfigStore>(home_.root() / "config.json", false);
    runner_ =
        std::make_unique<PracticeClientRunner>(*store_, [this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override { AppPaths::setExecutablePathForTesting({}); }

  // Starts one command, pumps the event loop until its completion arrives, and returns the result
  // with the number of completions seen. Checks here are EXPECT, because ASSERT cannot be used in
  // a function that returns a value.
  std::pair<PracticeRunResult, int> run(std::vector<std::string> args, double timeout, const std::string& label) {
    std::optional<PracticeRunResult> result;
    int calls = 0;
    runner_->runParly(std::move(args), timeout, label, [&](PracticeRunResult r) {
      ++calls;
      result = std::move(r);
    });
    EXPECT_EQ(calls, 0) << "the completion must come later, on the event loop";
    EXPECT_TRUE(parly_app_testing::waitUntil([&] { return result.has_value(); }));
    // Nothing more arrives.
    QDeadlineTimer settle(300);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // After a failed wait there is no result, so a default one is returned and the caller's checks
    // fail without an exception.
    return {result.value_or(PracticeRunResult{}), calls};
  }

  // Members are destroyed in reverse order, so the runner goes before the store it was built from,
  // and the temporary home goes last.
  parly_app_testing::TempHome home_;
  fs::path bundle_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<PracticeClientRunner> runner_;
  std::vector<std::string> log_;
};

TEST_F(PracticeRunnerTest, MissingClientLaunchesNothing) {
  const auto [result, calls] = run({"--json", "transcribe", "start", "--background"}, 12, "onboarding start");
  EXPECT_EQ(result.status, 127);
  EXPECT_EQ(result.standardError, "missing bundled parly");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(FirstRecordingPracticeController::failureMessage("Failed to start recording", result.standardOutput,
                                                             result.standardError),
            "Failed to start recording: missing bundled parly");
}

TEST_F(PracticeRunnerTest, ChildIgnoringTerminateIsKilled) {
  // The script prints before it loops, so the test also shows that output written before the kill
  // is kept.
  writeExecutable(bundle_ / "parly-cli", "#!/bin/sh\ntrap '' TERM\necho started\nwhile :; do sleep 0.05; done\n");
  const auto [result, calls] = run({"transcribe", "status"}, 0.3, "onboarding status");
  EXPECT_EQ(calls, 1);
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.standardOutput, "started\n");
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "onboarding command timeout label=onboarding status timeout=0.3s");
  // rfind with position 0 is a "starts with" test. It leaves the status number open, as only a
  // nonzero value is required.
  EXPECT_EQ(log_[1].rfind("onboarding command failed label=onboarding status status=", 0), 0u);
}

TEST_F(PracticeRunnerTest, EveryByteOfBothStreamsInOrder) {
  // The script writes 848,890 bytes to standard output and 188,890 to standard error. Both exceed
  // a default 64 KiB Linux pipe, so a runner that read only after the exit, or drained one stream
  // before the other, would leave the child blocked.
  writeExecutable(bundle_ / "parly-cli",
                  "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do echo \"line $i transcript_preview=secret words\"; "
                  "echo \"err $i\" >&2; i=$((i+1)); done\nexit 3\n");
  const auto [result, calls] = run({"--json", "transcribe", "stop", "onboarding"}, 25, "onboarding stop source=hotkey");
  std::string expectedOut, expectedErr;
  for (int i = 0; i < 20000; ++i) {
    expectedOut += "line " + std::to_string(i) + " transcript_preview=secret words\n";
    expectedErr += "err " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(result.status, 3);
  // Comparing inside EXPECT_TRUE makes a failure print the size instead of hundreds of kilobytes
  // of text.
  EXPECT_TRUE(result.standardOutput == expectedOut) << result.standardOutput.size();
  EXPECT_TRUE(result.standardError == expectedErr) << result.standardError.size();
  // The log names the command and its status, never what it printed.
  EXPECT_EQ(log_, std::vector<std::string>{"onboarding command failed label=onboarding stop source=hotkey status=3"});
}

TEST_F(PracticeRunnerTest, RealClientGetsThePracticeEnvironment) {
  fs::create_symlink(PARLY_CLI_BIN, bundle_ / "parly-cli");
  const auto [result, calls] = run({"transcribe", "status"}, 10, "onboarding status");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.status, 0) << result.standardError;
  // A command that exits with 0 in time logs nothing.
  EXPECT_TRUE(log_.empty());
}

TEST(PracticeRunnerFormatTest, TimeoutKeepsItsFraction) {
  // Whole seconds still show one decimal, the same form as the "timeout=0.3s" log line checked
  // above.
  EXPECT_EQ(PracticeClientRunner::formatTimeout(12), "12.0");
  EXPECT_EQ(PracticeClientRunner::formatTimeout(1.2), "1.2");
  EXPECT_EQ(PracticeClientRunner::formatTimeout(25), "25.0");
}

}  // namespace
}  // namespace parly::app
