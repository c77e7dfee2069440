// The menu's update state with the application's Updater against a signed release feed on
// 127.0.0.1: a newer version badges the icon and the version button, an unchanged answer when the
// menu opens rebuilds nothing, and the version button closes the menu and presents the alert
// (injected here) without the feed ever being asked for the archive.
#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "parly_app/shell/app_build_info.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/static_http_server.h"
#include "parly_app_testing/update_signing.h"

namespace {

using namespace menu_testing;
using parly_app_testing::SigningKey;
using parly_app_testing::spinUntil;
using parly_app_testing::StaticHttpServer;

// The real checker, counting its answers so the test knows when one has come back.
class CountingChecker final : public IMenuUpdateChecker {
 public:
  CountingChecker(std::unique_ptr<IMenuUpdateChecker> real, int& answers) : real_(std::move(real)), answers_(answers) {}
  void checkForUpdate(std::function<void(std::expected<UpdateStatus, UpdaterError>)> done) override {
    // The count rises and the answer is passed on within one callback, so by the time a wait sees
    // the new number the controller has been handed the result too. The callback captures this
    // wrapper, which therefore has to live until the answer is in.
    real_->checkForUpdate([this, done = std::move(done)](std::expected<UpdateStatus, UpdaterError> result) {
      ++answers_;
      done(std::move(result));
    });
  }

 private:
  std::unique_ptr<IMenuUpdateChecker> real_;
  // Refers to the fixture's counter, because the controller owns the checker and the tests have no
  // other way to reach it.
  int& answers_;
};

class MenuUpdateFeed : public ::testing::Test {
 protected:
  // Automatic checks are on here: both tests expect a first answer straight after make(), without
  // a click.
  MenuUpdateFeed() : f_(R"({"app": {"enabled": false}, "updates": {"auto_check": true}})") {}

  void SetUp() override {
    // The address and the build table are in place before make() builds a checker. The table
    // carries the public half of signer_, the key with which publish() signs.
    f_.home.set("PARLY_UPDATE_BASE_URL", feed_.baseURL());
    AppBuildInfo::setTableForTesting(
        std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.4.2"},
                                           {"ParlyReleaseChannel", "production"},
                                           {"ParlyUpdaterPublicKey", signer_.publicKeyBase64()},
                                           {"ParlyUpdateBaseURL", ""}});
  }
  void TearDown() override {
    // The controller has to go first. It holds the checker, which uses session_, log_ and
    // answers_; these are declared after f_ and so are destroyed before it.
    f_.controller.reset();
    AppBuildInfo::setTableForTesting(std::nullopt);
  }

  // Each signature covers exactly the bytes served under the matching address.
  void publish(const std::string& version) {
    const QByteArray archive("archive bytes");
    const QByteArray script("#!/bin/sh\nexit 0\n");
    nlohmann::json manifest{{"version", version},
                            {"release_notes", "Faster start."},
                            {"artifacts",
                             {{"app_zip", feed_.url("/Parly.zip")},
                              {"app_zip_sig", signer_.signBase64(archive)},
                              {"installer", feed_.url("/install.sh")},
                              {"installer_sig", signer_.signBase64(script)}}}};
    feed_.set("/latest.json", QByteArray::fromStdString(manifest.dump()));
    feed_.set("/Parly.zip", archive);
    feed_.set("/install.sh", script);
  }

  MenuController& make() {
    auto services = f_.services();
    services.version = "1.4.2";
    // The factory captures the fixture, so the real checker shares its session and log, and the
    // wrapper its counter.
    services.makeUpdateChecker = [this]() -> std::unique_ptr<IMenuUpdateChecker> {
      return std::make_unique<CountingChecker>(menuUpdateChecker(session_, log_), answers_);
    };
    f_.controller = std::make_unique<MenuController>(f_.view, std::move(services));
    f_.clock.runDue();
    return *f_.controller;
  }

  MenuFixture f_;
  StaticHttpServer feed_;
  SigningKey signer_;
  QNetworkAccessManager session_;
  FileLogWriter log_{"updater.log"};
  int answers_ = 0;
};

TEST_F(MenuUpdateFeed, ANewerVersionBadgesTheMenuAndTheVersionButtonPresentsTheAlert) {
  // 1.5 counts as newer than the running 1.4.2, although it has one part fewer.
  publish("1.5");
  auto& controller = make();
  ASSERT_TRUE(spinUntil([&] { return answers_ == 1; }));
  EXPECT_TRUE(controller.updateAvailable());
  EXPECT_EQ(controller.lastUpdateStatus()->currentVersion, "1.4.2");
  EXPECT_EQ(controller.lastUpdateStatus()->newVersion, std::optional<std::string>("1.5"));
  EXPECT_TRUE(f_.view.iconUpdate);
  ASSERT_NE(f_.view.find(MenuRow::Kind::footer), nullptr);
  EXPECT_TRUE(f_.view.find(MenuRow::Kind::footer)->updateAvailable);
  EXPECT_EQ(f_.view.find(MenuRow::Kind::footer)->title, "v1.4.2");

  // Opening the menu asks again; the same answer changes nothing on screen.
  const int rebuilds = f_.view.rebuilds;
  f_.view.menuWillOpen();
  // The clock is run on every turn of the wait, so that work put on it by the opening menu can
  // lead to the second answer.
  ASSERT_TRUE(spinUntil([&] {
    f_.clock.runDue();
    return answers_ == 2;
  }));
  // One more run lets any rebuild queued by the second answer happen before the counts are
  // compared.
  f_.clock.runDue();
  EXPECT_EQ(feed_.count("/latest.json"), 2u);
  EXPECT_EQ(f_.view.rebuilds, rebuilds);
  EXPECT_TRUE(controller.updateAvailable());

  // The click closes the menu at once but leaves the alert to the clock, hence no alert before
  // runDue() and one after it.
  f_.view.find(MenuRow::Kind::footer)->onClick();
  EXPECT_EQ(f_.view.closes, 1);
  EXPECT_EQ(f_.alerts, 0);  // after the click has returned
  f_.clock.runDue();
  EXPECT_EQ(f_.alerts, 1);
  EXPECT_EQ(feed_.count("/Parly.zip"), 0);
  EXPECT_EQ(feed_.count("/install.sh"), 0);
}

TEST_F(MenuUpdateFeed, TheSameVersionLeavesTheMenuUnbadged) {
  publish("1.4.2");
  auto& controller = make();
  // Without this wait the checks below could pass before the feed had answered at all.
  ASSERT_TRUE(spinUntil([&] { return answers_ == 1; }));
  EXPECT_FALSE(controller.updateAvailable());
  EXPECT_FALSE(f_.view.iconUpdate);
  EXPECT_FALSE(f_.view.find(MenuRow::Kind::footer)->updateAvailable);
}

}  // namespace
