// The check-and-install alert's states on a manual clock against a loopback feed: the spinner
// stays for 1.5 s, an available release waits for the user's yes, and failures show their texts.
#include "parly_app/updates/check_and_install_flow.h"

#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/logging.h"
#include "parly_app_testing/static_http_server.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/update_signing.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

using Buttons = UpdateAlertState::Buttons;
using namespace std::chrono_literals;

class RecordingAlert final : public IUpdateAlert {
 public:
  void present(const UpdateAlertState& state) override { states.push_back(state); }
  std::vector<UpdateAlertState> states;
};

class CheckAndInstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("PARLY_UPDATE_BASE_URL", server_.baseURL());
    home_.set("TMPDIR", home_.root().string());
    AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{
        {"CFBundleShortVersionString", "1.4.2"}, {"ParlyUpdaterPublicKey", signer_.publicKeyBase64()}});
    Updater::resetInstallGuardForTesting();
  }
  void TearDown() override { AppBuildInfo::setTableForTesting(std::nullopt); }

  std::shared_ptr<CheckAndInstallFlow> makeFlow() {
    UpdaterHooks hooks;
    hooks.terminateSidecars = [] {};
    hooks.requestQuit = [] {};
    hooks.clock = &clock_;
    return CheckAndInstallFlow::create(std::make_unique<Updater>(session_, log_, hooks), alert_, clock_, clock_);
  }

  // The check's answer has arrived once the flow has scheduled the result.
  void awaitCheck() {
    ASSERT_TRUE(parly_app_testing::spinUntil([&] { return clock_.pendingCount() > 0; }));
  }

  parly_app_testing::TempHome home_;
  parly_app_testing::StaticHttpServer server_;
  parly_app_testing::SigningKey signer_;
  QNetworkAccessManager session_;
  FileLogWriter log_{"updater.log"};
  platform::ManualClock clock_;
  RecordingAlert alert_;
};

TEST_F(CheckAndInstallFlowTest, AnAvailableReleaseIsInstalledOnlyAfterTheUserAgrees) {
  const QByteArray archive("zip");
  nlohmann::json manifest{{"version", "1.5"},
                          {"artifacts",
                           {{"app_zip", server_.url("/Parly.zip")},
                            {"app_zip_sig", signer_.signBase64("a different archive")},
                            {"installer", server_.url("/install.sh")},
                            {"installer_sig", signer_.signBase64("#!/bin/sh\n")}}}};
  server_.set("/latest.json", QByteArray::fromStdString(manifest.dump()));
  server_.set("/Parly.zip", archive);

  auto flow = makeFlow();
  flow->start();
  ASSERT_EQ(alert_.states.size(), 1u);
  EXPECT_EQ(alert_.states[0], (UpdateAlertState{true, "Checking for updates\u2026", "", Buttons::hidden}));
  awaitCheck();
  clock_.advance(1499ms);
  EXPECT_EQ(alert_.states.size(), 1u);
  clock_.advance(1ms);
  ASSERT_EQ(alert_.states.size(), 2u);
  EXPECT_EQ(alert_.states[1].title, "Update available");
  EXPECT_EQ(alert_.states[1].buttons, Buttons::installOrNotNow);
  EXPECT_FALSE(alert_.states[1].spinner);

  // Without the user's yes, nothing is downloaded however long the alert stays open.
  clock_.advance(60s);
  EXPECT_EQ(server_.count("/Parly.zip"), 0u);

  flow->installConfirmed();
  ASSERT_EQ(alert_.states.size(), 3u);
  EXPECT_EQ(alert_.states[2],
            (UpdateAlertState{false, "Installing update",
                              "Parly 1.5 is downloading. The app will restart when complete.", Buttons::ok}));
  clock_.advance(1999ms);
  EXPECT_EQ(server_.count("/latest.json"), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(parly_app_testing::spinUntil([&] { return alert_.states.size() == 4; }));
  EXPECT_EQ(alert_.states[3],
            (UpdateAlertState{false, "Update failed", "Update signature could not be verified.", Buttons::ok}));
  EXPECT_EQ(server_.count("/Parly.zip"), 1u);
}

TEST_F(CheckAndInstallFlowTest, FailuresAndUpToDateShowTheirTexts) {
  auto flow = makeFlow();
  flow->start();
  awaitCheck();
  clock_.advance(1500ms);
  EXPECT_EQ(flow->state(), (UpdateAlertState{false, "Could not check for updates",
                                             "Could not fetch update manifest: HTTP 404", Buttons::ok}));
  // A failed check offers nothing to install.
  flow->installConfirmed();
  EXPECT_EQ(alert_.states.size(), 2u);

  server_.set("/latest.json",
              QByteArray(R"({"version":"1.4.2","artifacts":{"app_zip":"z","app_zip_sig":"s","installer":"i"}})"));
  flow = makeFlow();
  flow->start();
  awaitCheck();
  clock_.advance(1500ms);
  EXPECT_EQ(flow->state(), (UpdateAlertState{false, "You're up to date",
                                             "Parly 1.4.2 is currently the newest version available.", Buttons::ok}));
}

// The release is withdrawn between the check and the installation: the installation finds this
// version newest, and the alert says so instead of "downloading" for ever.
TEST_F(CheckAndInstallFlowTest, AnUpToDateOutcomeAfterInstallAndRestartEndsTheDownloadingText) {
  server_.set("/latest.json",
              QByteArray(R"({"version":"1.5","artifacts":{"app_zip":"z","app_zip_sig":"s","installer":"i"}})"));
  auto flow = makeFlow();
  flow->start();
  awaitCheck();
  clock_.advance(1500ms);
  ASSERT_EQ(flow->state().title, "Update available");
  server_.set("/latest.json",
              QByteArray(R"({"version":"1.4.2","artifacts":{"app_zip":"z","app_zip_sig":"s","installer":"i"}})"));
  flow->installConfirmed();
  EXPECT_EQ(flow->state().title, "Installing update");
  clock_.advance(2000ms);
  ASSERT_TRUE(parly_app_testing::spinUntil([&] { return flow->state().title != "Installing update"; }));
  EXPECT_EQ(flow->state(), (UpdateAlertState{false, "You're up to date",
                                             "Parly 1.4.2 is currently the newest version available.", Buttons::ok}));
}

TEST_F(CheckAndInstallFlowTest, ACheckSlowerThanTheMinimumShowsItsResultAtOnce) {
  auto flow = makeFlow();
  flow->start();
  clock_.advance(2s);  // time passes while the request is on its way
  awaitCheck();
  clock_.runDue();
  EXPECT_EQ(flow->state().title, "Could not check for updates");
}

}  // namespace
}  // namespace parly::app
