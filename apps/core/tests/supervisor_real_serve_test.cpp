// The supervisor running the real parly-serve on a generated tiny model: real status polls bring
// it to ready, a child killed with SIGKILL comes back after the back-off, a waited stop ends it on
// SIGTERM, and the key never appears in the child's command line.
#include <signal.h>

#include <QTcpServer>

#include <gtest/gtest.h>

#include "parly_app/process/child_process.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_app_testing/temp_home.h"
#include "supervisor_test_support.h"

using namespace parly::app;
using namespace supervisor_testing;

namespace {

int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

TEST(SupervisorRealServeTest, ReadyKilledRestartedAndStopped) {
  parly_app_testing::TempHome home;
  const auto bundle = home.root() / "bundle";
  std::filesystem::create_directories(bundle);
  std::filesystem::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
  AppPaths::setExecutablePathForTesting(bundle / "Parly");
  const auto modelDir = home.root() / "model";
  auto made = runChildProcess({PARLY_MAKE_TEST_MODEL_BIN, {modelDir.string(), "--seed", "7"}, {}, {}, {}});
  ASSERT_TRUE(made && made->succeeded());
  home.set("PARLY_MODEL_DIR", modelDir.string());

  SettingsNotificationCenter notices;
  Logger appLog("parly-app.log");
  ConfigStore store(home.configHome() / "parly/config.json", false, &notices, &appLog);
  ModelPrepareActivityStore activity;
  const int port = freePort();
  SupervisorDependencies d;
  d.serveURL = QUrl(QString("http://127.0.0.1:%1/v1").arg(port));
  d.apiKey = "real-secret-key";
  d.modelCommands = std::make_shared<FakeModelCommands>();
  d.configStore = &store;
  d.modelPrepareActivityStore = &activity;
  d.managedModelDownloadQueue = std::make_shared<ManualDownloadQueue>();
  d.appLog = &appLog;
  d.makeCalibrationClient = [](const QUrl&, const std::optional<std::string>&) {
    return std::make_shared<FakeCalibrationClient>();
  };
  Supervisor s(std::move(d));
  ServeClient client(s.serveBaseURL(), s.apiKey());
  auto pollUntilReady = [&] {
    return waitFor(
        [&] {
          bool replied = false;
          client.fetchStatus([&](std::expected<ServeStatus, parly::common::Error> status) {
            if (status) {
              s.applyStatus(*status);
            } else {
              s.applyStatusError(status.error());
            }
            replied = true;
          });
          waitFor([&] { return replied; });
          return s.state() == SupervisorState::ready();
        },
        std::chrono::seconds(60));
  };

  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(pollUntilReady());
  const auto pid = *s.childPid();
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline").find("real-secret-key"), std::string::npos);

  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  ASSERT_TRUE(pollUntilReady());

  s.stop(true);
  EXPECT_EQ(s.state(), SupervisorState::off());
  const std::string log = [&] {
    s.serveLog().drainForTesting();
    return readFile(s.serveLog().fileURL());
  }();
  EXPECT_NE(log.find("parly-serve exited status=9"), std::string::npos) << log;
  EXPECT_NE(log.find("started parly-serve pid="), std::string::npos);
  EXPECT_EQ(log.find("force killing"), std::string::npos);
  EXPECT_EQ(log.find("real-secret-key"), std::string::npos);
  AppPaths::setExecutablePathForTesting({});
}

}  // namespace
