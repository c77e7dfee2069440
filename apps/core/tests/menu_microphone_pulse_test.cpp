// The microphone page with the real client against a private PulseAudio server holding two
// virtual microphones: `parly-cli --json input list` run by the live-insert runner puts both after
// "System default", and choosing one stores it, so the client, run again with the configuration
// the application writes, records from that device.
#include <gtest/gtest.h>

#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_app_testing/update_signing.h"
#include "parly_testing/pulse_server.h"

namespace {

using namespace menu_testing;
using parly_app_testing::spinUntil;
using parly_test::PulseServer;

class MenuMicrophonePulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new PulseServer();
    if (!pulse_->failure().empty()) return;
    second_ = pulse_->add_microphone("second_mic", "Second Mic");
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(pulse_->failure(), "");
    ASSERT_EQ(second_.status, 0) << second_.output;
    const auto bundle = f_.home.root() / "bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_symlink(PARLY_CLI_BIN, bundle / "parly-cli");
    std::filesystem::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    AppPaths::setExecutablePathForTesting(bundle / "Parly");
  }
  void TearDown() override {
    f_.controller.reset();
    AppPaths::setExecutablePathForTesting({});
  }

  // The application's own runner for the input list (unset `runParly`).
  MenuController& make() {
    auto services = f_.services();
    services.runParly = {};
    f_.controller = std::make_unique<MenuController>(f_.view, std::move(services));
    f_.clock.runDue();
    return *f_.controller;
  }

  static PulseServer* pulse_;
  static parly_test::CommandResult second_;
  MenuFixture f_{R"({"app": {"enabled": false}, "updates": {"auto_check": false}})"};
};

PulseServer* MenuMicrophonePulse::pulse_ = nullptr;
parly_test::CommandResult MenuMicrophonePulse::second_;

TEST_F(MenuMicrophonePulse, ThePageListsBothMicrophonesAndChoosingOneIsWhatTheClientUses) {
  auto& controller = make();
  const std::vector<std::string> expected{"System default", "ParlyTestMic", "Second Mic"};
  ASSERT_TRUE(spinUntil([&] {
    f_.clock.runDue();
    return controller.micDevices() == expected;
  })) << controller.micDevices().size();

  f_.view.find(MenuRow::Kind::microphone)->onClick();
  f_.clock.runDue();
  ASSERT_TRUE(spinUntil([&] {
    f_.clock.runDue();
    return f_.view.device("Second Mic") != nullptr;
  }));
  std::vector<std::string> shown;
  for (const auto& row : f_.view.rows) {
    if (row.kind == MenuRow::Kind::micDevice) shown.push_back(row.title);
  }
  EXPECT_EQ(shown, expected);
  EXPECT_TRUE(f_.view.device("System default")->selected);

  f_.view.device("Second Mic")->onClick();
  EXPECT_EQ(f_.store.load().audioInputDevice, "Second Mic");
  EXPECT_TRUE(f_.view.device("Second Mic")->selected);
  EXPECT_FALSE(f_.view.device("System default")->selected);

  // The client, given the configuration the application writes for it, has that device selected.
  LiveInsertCommandRunner runner({}, LiveInsertClientSettings::fromStore(f_.store));
  std::optional<LiveInsertCommandResult> listed;
  runner.runParly({"input", "list"}, 10, [&](LiveInsertCommandResult result) { listed = std::move(result); });
  ASSERT_TRUE(spinUntil([&] { return listed.has_value(); }));
  EXPECT_EQ(listed->status, 0) << listed->stderr;
  EXPECT_NE(listed->stdout.find("Second Mic (selected)"), std::string::npos) << listed->stdout;
}

}  // namespace
