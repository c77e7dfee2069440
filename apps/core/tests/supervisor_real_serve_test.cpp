// The supervisor running the real parly-serve on a generated tiny model, polled every 2 s as the
// menu does: the application's time is a manual clock moved 2 s per poll, and the real server's
// progress is awaited with bounded waits between polls.
#include <signal.h>

#include <QTcpServer>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "parly_app/app/shared_supervisor.h"
#include "parly_app/process/child_process.h"
#include "parly_app/serve/realtime_engine_prewarmer.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_app/supervisor/supervisor_decisions.h"
#include "parly_app/supervisor/supervisor_prewarm.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/loopback_port.h"
#include "supervisor_test_support.h"

using namespace parly::app;
using namespace supervisor_testing;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Turns the event loop for `span` of real time: the pause between two polls of a real server.
void pause(std::chrono::milliseconds span) {
  turnEventLoop(span);
}

class SupervisorRealServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bundle = home.root() / "bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    AppPaths::setExecutablePathForTesting(bundle / "Parly");
    const auto modelDir = home.root() / "model";
    auto made = runChildProcess({PARLY_MAKE_TEST_MODEL_BIN, {modelDir.string(), "--seed", "7"}, {}, {}, {}});
    ASSERT_TRUE(made && made->succeeded());
    home.set("PARLY_MODEL_DIR", modelDir.string());
    port = parly_testing::reserved_loopback_port();
  }
  void TearDown() override {
    supervisor.reset();
    AppPaths::setExecutablePathForTesting({});
  }

  Supervisor& make(std::optional<std::string> apiKey = std::nullopt, SupervisorPrewarm prewarm = {}) {
    SupervisorDependencies d;
    d.serveURL = QUrl(QString("http://127.0.0.1:%1/v1").arg(port));
    d.apiKey = std::move(apiKey);
    d.modelCommands = std::make_shared<FakeModelCommands>();
    d.configStore = &store;
    d.modelPrepareActivityStore = &activity;
    d.clock = &clock;
    d.scheduler = &clock;
    d.prewarm = std::move(prewarm);
    // The optimisation's waits go through the manual clock; its requests keep their own limits.
    d.makeCalibrationClient = [](const QUrl& base, const std::optional<std::string>& key) {
      return std::shared_ptr<const LiveCalibrationClient>(
          std::make_shared<ServeClient>(base, key, parly::platform::mainScheduler()));
    };
    d.managedModelDownloadQueue = queue;
    d.appLog = &appLog;
    supervisor = std::make_unique<Supervisor>(std::move(d));
    client = std::make_unique<ServeClient>(supervisor->serveBaseURL(), supervisor->apiKey());
    return *supervisor;
  }

  // One poll: 2 s of application time, one status fetch whose reply (or failure) the supervisor
  // takes, then a short real pause for the server to move on.
  void poll(std::chrono::milliseconds between = 100ms) {
    clock.advance(2s);
    queue->runAll();
    bool replied = false;
    client->fetchStatus([&](std::expected<ServeStatus, parly::common::Error> status) {
      if (status) {
        supervisor->applyStatus(*status);
      } else {
        supervisor->applyStatusError(status.error());
      }
      replied = true;
    });
    EXPECT_TRUE(waitFor([&] { return replied; }, 30s));
    queue->runAll();
    pause(between);
  }
  // Polls until `done` holds. The bound (`limit` of real time for the plain build, longer under a
  // sanitizer) only keeps a broken test from hanging: a server started with every core busy may
  // take a while to load its model.
  bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 40s,
                 std::chrono::milliseconds between = 100ms) {
    const auto until = std::chrono::steady_clock::now() + parly::common::scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      poll(between);
      if (done()) return true;
    }
    return false;
  }
  bool pollUntilReady() {
    return pollUntil([&] { return supervisor->state() == SupervisorState::ready(); });
  }
  void expectFourCrashesThenFailed(Supervisor& s, const std::string& reason);
  std::string serveLog() {
    supervisor->serveLog().flush();
    return readFile(supervisor->serveLog().fileURL());
  }
  std::string applicationLog() {
    appLog.flush();
    return readFile(*FileLogWriter::logDirectory() / "parly-app.log");
  }
  std::string commandLine(qint64 pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  }

  parly_app_testing::TempHome home;
  int port = 0;
  parly::platform::ManualClock clock;
  SettingsNotificationCenter notices;
  Logger appLog{"parly-app.log", clock};
  ConfigStore store{home.configHome() / "parly/config.json", false, &notices, &appLog};
  ModelPrepareActivityStore activity;
  std::shared_ptr<ManualDownloadQueue> queue = std::make_shared<ManualDownloadQueue>();
  std::unique_ptr<Supervisor> supervisor;
  std::unique_ptr<ServeClient> client;
};

// Ready, one killed child, one restart for a pace change made in the settings, and a clean stop.
TEST_F(SupervisorRealServeTest, ThePolledServerSurvivesAKillAndAPaceChange) {
  auto& s = make(std::string("real-secret-key"));
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  const auto first = *s.childPid();
  EXPECT_EQ(commandLine(first).find("real-secret-key"), std::string::npos) << commandLine(first);

  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return s.restartAttemptsForTesting() == 1; }));
  EXPECT_EQ(s.launchGeneration(), 1u);
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  EXPECT_EQ(s.launchGeneration(), 2u);
  const auto second = *s.childPid();
  EXPECT_NE(second, first);

  // The terminating server may still answer a poll or two before the new one starts.
  store.setTranscriptionPace(TranscriptionPace::blitz);
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(pollUntil([&] { return s.launchGeneration() == 3 && s.state() == SupervisorState::ready(); }))
      << serveLog();
  EXPECT_EQ(commandLine(*s.childPid()).find("real-secret-key"), std::string::npos);
  for (int n = 0; n < 5; ++n) poll();
  EXPECT_EQ(s.launchGeneration(), 3u);
  EXPECT_EQ(s.state(), SupervisorState::ready());

  s.stop(true);
  EXPECT_EQ(s.state(), SupervisorState::off());
  EXPECT_FALSE(s.childRunning());
  const std::string log = serveLog();
  EXPECT_EQ(occurrences(log, "started parly-serve pid="), 3u) << log;
  EXPECT_NE(log.find("parly-serve exited status=9\n"), std::string::npos) << log;
  EXPECT_NE(log.find("pace=blitz commitMs=160"), std::string::npos) << log;
  EXPECT_EQ(log.find("force killing"), std::string::npos) << log;
  EXPECT_EQ(log.find("real-secret-key"), std::string::npos);
  // The server's own output, not only the supervisor's lines.
  EXPECT_GT(log.size(), 0u);
  std::size_t supervisorLines = 0;
  std::size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++lines) {
    if (line.find("parly-serve pid=") != std::string::npos || line.find("parly-serve exited") != std::string::npos) {
      ++supervisorLines;
    }
  }
  EXPECT_GT(lines, supervisorLines) << log;
}

TEST_F(SupervisorRealServeTest, ABackgroundOptimisationCarriesItsCadenceIntoTheRestart) {
  auto& s = make();
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  // The optimisation starts at the first ready reply; the restart follows once it has saved.
  const auto optimisationEnded = [&] {
    return applicationLog().find("starting background live dictation optimization") != std::string::npos &&
           !s.liveOptimizationInFlightForTesting();
  };
  ASSERT_TRUE(pollUntil([&] { return s.launchGeneration() == 2 || optimisationEnded(); }, 90s, 250ms))
      << applicationLog() << "\n"
      << serveLog();
  const auto saved = store.load().liveCadenceCalibration;
  if (!saved && s.launchGeneration() == 1) {
    // Whether the measured paces are safe depends on how fast this machine ran the calibration;
    // a run that kept the defaults says nothing about the supervisor.
    s.stop(true);
    GTEST_SKIP() << "the calibration on this machine kept the defaults: " << applicationLog();
  }
  ASSERT_TRUE(saved) << applicationLog();
  ASSERT_TRUE(pollUntil([&] { return s.launchGeneration() == 2; }, 90s, 250ms)) << serveLog();
  EXPECT_NE(applicationLog().find("background live dictation optimization saved"), std::string::npos);
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  const LiveCadenceValues values = liveCadenceFor(store.load());
  const std::string line = serveLog();
  const std::string expected = fmt::format(
      "commitMs={} transcriptionDelayMs={} partialDecodeEveryNCommits={} "
      "partialDecodeAfterFirstDeltaEveryNCommits=none "
      "streamingMinFeedTokens={}",
      values.commitMs, values.transcriptionDelayMs, values.partialDecodeEveryNCommits, values.streamingMinFeedTokens);
  const auto restartLine = line.rfind("started parly-serve pid=");
  ASSERT_NE(restartLine, std::string::npos);
  EXPECT_NE(line.find(expected, restartLine), std::string::npos) << line;
  EXPECT_NE(line.find("deferred engine config apply until live optimisation is idle"), std::string::npos);
  // The stored calibration matches the engine: no second run.
  for (int n = 0; n < 5; ++n) poll();
  EXPECT_EQ(s.launchGeneration(), 2u);
  EXPECT_EQ(occurrences(applicationLog(), "starting background live dictation optimization"), 1u);
  s.stop(true);
}

// Each start exits at once and counts as a crash: restarts after 1, 2 and 4 s, then failed.
void SupervisorRealServeTest::expectFourCrashesThenFailed(Supervisor& s, const std::string& reason) {
  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  const std::chrono::milliseconds delays[] = {1000ms, 2000ms, 4000ms};
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_TRUE(waitFor([&] { return s.restartAttemptsForTesting() == crash; }, 60s)) << crash << serveLog();
    EXPECT_EQ(s.state(), SupervisorState::loading());
    const auto before = s.launchGeneration();
    clock.advance(delays[crash - 1] - 1ms);
    EXPECT_EQ(s.launchGeneration(), before);
    clock.advance(1ms);
    EXPECT_EQ(s.launchGeneration(), before + 1);
  }
  ASSERT_TRUE(waitFor([&] { return s.state().isFailed(); }, 60s)) << serveLog();
  // The failed state names the server's own error line, which the log keeps too.
  const std::string message = s.state().message();
  EXPECT_TRUE(message.starts_with(std::string(kStoppedUnexpectedlyMessage) + ": ")) << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;
  const std::string log = serveLog();
  EXPECT_EQ(occurrences(log, "started parly-serve pid="), 4u) << log;
  // A server that cannot start for another reason than its model does not say it is the model.
  EXPECT_NE(s.state().cause(), parly::common::ErrorKind::model_unusable) << log;
  EXPECT_EQ(occurrences(log, reason), 5u) << log;
  EXPECT_NE(log.find("parly-serve not restarted after 3 restarts error=" +
                     message.substr(kStoppedUnexpectedlyMessage.size() + 2)),
            std::string::npos)
      << log;
}

// Another program holds the port.
// A key setting with blanks and a line break around it: the server is started with the trimmed
// key and the application's own client, holding the same key, brings it to ready.
TEST_F(SupervisorRealServeTest, APaddedKeySettingGivesAReadyServerThatWantsTheTrimmedKey) {
  auto& s = make(std::string("  padded-secret \n"));
  EXPECT_EQ(s.apiKey(), std::optional<std::string>("padded-secret"));
  s.start();
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/v1/health";
  auto with = runChildProcess(
      {"/usr/bin/curl", {"-sf", "--noproxy", "*", "-H", "Authorization: Bearer padded-secret", health}, {}, {}, {}});
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(with->succeeded());
  auto without = runChildProcess({"/usr/bin/curl", {"-sf", "--noproxy", "*", health}, {}, {}, {}});
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->succeeded());
}

TEST_F(SupervisorRealServeTest, AServerThatCannotTakeItsPortCountsAsACrash) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
  auto& s = make();
  expectFourCrashesThenFailed(s, "Address already in use");
  if (HasFatalFailure()) return;

  holder.close();
  s.restart();
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  s.stop(true);
  EXPECT_EQ(serveLog().find("force killing"), std::string::npos);
}

// Another server, running on a port of its own, holds this port's pid file.
TEST_F(SupervisorRealServeTest, AServerWhosePidFileIsHeldCountsAsACrash) {
  const auto otherRuntime = home.root() / "other-run";
  std::filesystem::create_directories(otherRuntime);
  QProcess other;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("PARLY_RUNTIME_DIR", QString::fromStdString(otherRuntime.string()));
  other.setProcessEnvironment(environment);
  other.setStandardInputFile(QProcess::nullDevice());
  other.start(PARLY_SERVE_BIN,
              {"start", "--host", "127.0.0.1", "--port", QString::number(parly_testing::reserved_loopback_port())});
  ASSERT_TRUE(other.waitForStarted());
  const auto runtime = AppPaths::ensureRuntimeDirectory();
  ASSERT_TRUE(runtime);
  std::ofstream(*runtime / ("parly-serve-" + std::to_string(port) + ".pid")) << other.processId() << "\n";

  auto& s = make();
  expectFourCrashesThenFailed(s, "already running (pid=" + std::to_string(other.processId()) + ")");
  other.terminate();
  if (!other.waitForFinished(15000)) {
    other.kill();
    other.waitForFinished();
  }
}

// The program's prewarmer runs once against the server after it is ready.
TEST_F(SupervisorRealServeTest, TheRealPrewarmRunsOnceAfterReady) {
  auto prewarmer = std::make_shared<RealtimeEnginePrewarmer>();
  auto& s = make(std::nullopt, supervisorPrewarm(prewarmer));
  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  ASSERT_TRUE(waitFor([&] { return prewarmer->lastAttemptCompleted().has_value(); }, 120s)) << serveLog();
  EXPECT_EQ(prewarmer->lastAttemptCompleted(), true) << serveLog();
  for (int n = 0; n < 5; ++n) poll();
  EXPECT_EQ(prewarmer->activeAttemptId(), 0u);
  EXPECT_EQ(occurrences(serveLog(), "started realtime engine prewarm"), 1u);
  s.stop(true);
}

// The program's own supervisor dependencies carry the prewarm: it starts once after ready and
// its attempt ends.
TEST_F(SupervisorRealServeTest, TheProgramsSupervisorPrewarmsOnceAfterReady) {
  const SupervisorDependencies shared = sharedSupervisorDependencies({"127.0.0.1", port, std::nullopt});
  EXPECT_EQ(shared.serveURL, QUrl(QString("http://127.0.0.1:%1/v1").arg(port)));
  ASSERT_TRUE(shared.prewarm.start && shared.prewarm.cancel);
  int starts = 0;
  int ends = 0;
  SupervisorPrewarm counted{[&, start = shared.prewarm.start](const QUrl& base, const std::optional<std::string>& key,
                                                              std::function<void()> completion) {
                              ++starts;
                              start(base, key, [&ends, completion = std::move(completion)] {
                                ++ends;
                                completion();
                              });
                            },
                            shared.prewarm.cancel};
  auto& s = make(std::nullopt, std::move(counted));
  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  ASSERT_TRUE(pollUntilReady()) << serveLog();
  EXPECT_EQ(starts, 1);
  ASSERT_TRUE(waitFor([&] { return ends == 1; }, 120s)) << serveLog();
  for (int n = 0; n < 5; ++n) poll();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  s.stop(true);
}

}  // namespace
