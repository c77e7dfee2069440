// The menu controller with the application's supervisor running the real parly-serve on a
// generated tiny model, on a free loopback port: the status polls bring the header from
// "Starting…" to "Active" although the stored key has blanks around it, and the engine switch
// stops the server's process and starts a new one. The controller's 2 s polls run on the manual
// clock, moved on while the test waits for the real server.
#include <signal.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "parly_app/app/app_routing.h"
#include "parly_app/process/child_process.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_app_testing/menu_fakes.h"
#include "parly_testing/loopback_port.h"
#include "supervisor_test_support.h"

namespace {

using namespace menu_testing;
using supervisor_testing::FakeCalibrationClient;
using supervisor_testing::FakeModelCommands;
using supervisor_testing::ManualDownloadQueue;
using supervisor_testing::waitFor;

bool processGone(qint64 pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

class MenuRealServe : public ::testing::Test {
 protected:
  MenuRealServe()
      : port_(parly_testing::reserved_loopback_port()),
        f_(R"({"app": {"enabled": true}, "updates": {"auto_check": false},
               "serve": {"url": "http://127.0.0.1:)" +
           std::to_string(port_) + R"(/v1", "api_key": "  menu-secret \n"}})") {}

  void SetUp() override {
    const auto bundle = f_.home.root() / "bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    AppPaths::setExecutablePathForTesting(bundle / "Parly");
    const auto model = f_.home.root() / "model";
    auto made = runChildProcess({PARLY_MAKE_TEST_MODEL_BIN, {model.string(), "--seed", "7"}, {}, {}, {}});
    ASSERT_TRUE(made && made->succeeded());
    f_.home.set("PARLY_MODEL_DIR", model.string());
    buildSupervisor(std::make_shared<FakeModelCommands>());
  }

  // The supervisor as the application builds it: from the settings' address and key.
  void buildSupervisor(std::shared_ptr<const ModelCommanding> commands) {
    adapter_.reset();
    supervisor_.reset();
    const auto config = f_.store.load();
    const auto endpoint = supervisorEndpoint(config.serveURL, config.serveAPIKey);
    SupervisorDependencies d;
    d.serveURL = QUrl(QString("http://%1:%2/v1").arg(QString::fromStdString(endpoint.host)).arg(endpoint.port));
    d.apiKey = endpoint.apiKey;
    d.modelCommands = std::move(commands);
    d.configStore = &f_.store;
    d.modelPrepareActivityStore = &activity_;
    d.managedModelDownloadQueue = queue_;
    d.appLog = &f_.appLog;
    d.scheduler = &f_.clock;
    d.makeCalibrationClient = [](const QUrl&, const std::optional<std::string>&) {
      return std::make_shared<FakeCalibrationClient>();
    };
    supervisor_ = std::make_unique<Supervisor>(std::move(d));
    supervisor_->setBackgroundLiveOptimizationSuppressed(true);
    adapter_ = menuSupervisor(*supervisor_);
  }

  void TearDown() override {
    f_.controller.reset();
    supervisor_.reset();
    AppPaths::setExecutablePathForTesting({});
  }

  // The controller's own status client (unset `fetchStatus`): the one under test.
  MenuController& make() {
    auto services = f_.services();
    services.supervisor = adapter_.get();
    services.fetchStatus = {};
    services.showNotice = [this](const DictationNotice& notice) { notices_.push_back(notice); };
    f_.controller = std::make_unique<MenuController>(f_.view, std::move(services));
    f_.clock.runDue();
    return *f_.controller;
  }

  // Turns the event loop and moves the manual clock on by a poll interval now and then, until
  // the header reads `text`; a status that timed out on the moved clock is only polled again.
  bool headerReaches(const std::string& text) {
    int turns = 0;
    return waitFor(
        [&] {
          f_.clock.runDue();
          if (++turns % 10 == 0) f_.clock.advance(MenuController::kPollInterval);
          return f_.view.headerText() == text;
        },
        std::chrono::seconds(90));
  }

  int port_;
  MenuFixture f_;
  std::shared_ptr<ManualDownloadQueue> queue_ = std::make_shared<ManualDownloadQueue>();
  ModelPrepareActivityStore activity_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<IMenuSupervisor> adapter_;
  std::vector<DictationNotice> notices_;
};

TEST_F(MenuRealServe, AKeyWithBlanksReachesActiveAndTheSwitchStopsAndStartsTheServer) {
  auto& controller = make();
  EXPECT_EQ(supervisor_->apiKey(), std::optional<std::string>("menu-secret"));
  EXPECT_EQ(f_.view.headerText(), "Starting\u2026");
  EXPECT_EQ(f_.view.icon, MenubarIconState::loading);
  EXPECT_TRUE(controller.loadingPulseRunning());

  ASSERT_TRUE(headerReaches("Active")) << f_.view.headerText() << " / " << f_.view.toolTip;
  EXPECT_EQ(f_.view.icon, MenubarIconState::ready);
  EXPECT_EQ(f_.view.toolTip, "Parly is ready");
  EXPECT_FALSE(controller.loadingPulseRunning());
  EXPECT_EQ(f_.hotkeys->available, true);
  const auto first = supervisor_->childPid();
  ASSERT_TRUE(first);

  controller.setServeEnabled(false);
  EXPECT_EQ(f_.view.headerText(), "Idle");
  EXPECT_EQ(f_.view.icon, MenubarIconState::off);
  EXPECT_EQ(f_.view.toolTip, "Parly is off");
  EXPECT_EQ(f_.hotkeys->resets, 1);
  EXPECT_FALSE(f_.store.load().appEnabled);
  ASSERT_TRUE(waitFor([&] { return processGone(*first); }, std::chrono::seconds(30)));
  // Polls stop with the engine: the header stays "Idle" while the clock moves on.
  for (int i = 0; i < 3; ++i) f_.clock.advance(MenuController::kPollInterval);
  EXPECT_EQ(f_.view.headerText(), "Idle");

  controller.setServeEnabled(true);
  EXPECT_TRUE(f_.store.load().appEnabled);
  ASSERT_TRUE(headerReaches("Active")) << f_.view.headerText() << " / " << f_.view.toolTip;
  const auto second = supervisor_->childPid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  controller.dispose(true, true);
  EXPECT_TRUE(waitFor([&] { return processGone(*second); }, std::chrono::seconds(30)));
}

// Model commands whose download of the balanced tier puts the generated model back where the
// server looks for it, once the mirror is "reachable".
class MovingModelCommands final : public ModelCommanding {
 public:
  MovingModelCommands(std::filesystem::path from, std::filesystem::path to)
      : from_(std::move(from)), to_(std::move(to)) {}
  std::expected<ModelCacheInventory, parly::common::Error> loadInventory() const override {
    return ModelCacheInventory{};
  }
  std::expected<ManagedModelDownloadPlan, parly::common::Error> planModelTiers(ModelQualityPreference,
                                                                               bool) const override {
    return ManagedModelDownloadPlan{ModelTierID::balanced, ModelTierID::balanced, std::nullopt, false, true, {}};
  }
  std::expected<ModelTierUIPolicy, parly::common::Error> loadModelTierUIPolicy() const override {
    return ModelTierUIPolicy{};
  }
  std::expected<void, parly::common::Error> downloadModel(ModelTierID) const override {
    ++downloads;
    if (!reachable) return std::unexpected(parly::common::Error("could not resolve host"));
    std::filesystem::rename(from_, to_);
    return {};
  }
  std::expected<void, parly::common::Error> activateModel(const std::string&) const override { return {}; }

  bool reachable = false;
  mutable int downloads = 0;

 private:
  std::filesystem::path from_, to_;
};

// After "Delete Models…" the server finds no model and gives up after its restarts, the first
// download having failed: the menu shows "Stopped" with the Restart row, whose click asks for the
// download at once; with the model back the header reaches "Active".
TEST_F(MenuRealServe, AServerWithoutItsModelComesBackFromTheMenusRestart) {
  const auto model = f_.home.root() / "model";
  const auto downloaded = f_.home.root() / "downloaded";
  std::filesystem::rename(model, downloaded);
  auto commands = std::make_shared<MovingModelCommands>(downloaded, model);
  buildSupervisor(commands);
  make();
  queue_->runAll();
  EXPECT_EQ(commands->downloads, 1);
  ASSERT_TRUE(headerReaches("Stopped")) << f_.view.headerText();
  // The server's own words say why: no model.
  EXPECT_TRUE(f_.view.toolTip.starts_with("Parly failed: Parly stopped unexpectedly: ")) << f_.view.toolTip;
  EXPECT_NE(f_.view.toolTip.find("model"), std::string::npos) << f_.view.toolTip;
  const MenuRow* retry = f_.view.find(MenuRow::Kind::retry);
  ASSERT_NE(retry, nullptr);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, "server_model");
  EXPECT_EQ(notices_[0].action, DictationNotice::Action::modelStep);
  // The server's exit status named the cause; the menu did not read it from the words.
  EXPECT_EQ(supervisor_->state().cause(), parly::common::ErrorKind::model_unusable);

  // The click itself asks for the download; the retry timer's own plans, if any, ran before.
  queue_->runAll();
  const int failedDownloads = commands->downloads;
  commands->reachable = true;
  retry->onClick();
  EXPECT_FALSE(queue_->tasks.empty());
  queue_->runAll();
  EXPECT_EQ(commands->downloads, failedDownloads + 1);
  ASSERT_TRUE(headerReaches("Active")) << f_.view.headerText() << " / " << f_.view.toolTip;
  EXPECT_EQ(f_.view.find(MenuRow::Kind::retry), nullptr);
  f_.controller->dispose(true, true);
}

// A model the server cannot load (its configuration cut short): the server gives up after its
// restarts, the notice says so in plain words with the server's own line and leads to the model
// step, the log keeps that line, and the switch shows off as the server is. Switching it on starts
// the server again.
TEST_F(MenuRealServe, AppFailureShownWhenTheServerCannotStartWithABrokenModel) {
  const auto model = f_.home.root() / "model";
  std::ofstream(model / "config.json", std::ios::trunc) << "{\"dim\": ";
  make();
  ASSERT_TRUE(headerReaches("Stopped")) << f_.view.headerText();
  ASSERT_TRUE(f_.view.header.has_value());
  EXPECT_FALSE(f_.view.header->first) << "the switch follows the stopped server";
  EXPECT_TRUE(f_.controller->serveEnabled());
  EXPECT_TRUE(f_.store.load().appEnabled) << "the setting stays on: the next launch starts the server again";

  ASSERT_EQ(notices_.size(), 1u);
  const DictationNotice& notice = notices_[0];
  EXPECT_EQ(notice.kind, "server_model");
  EXPECT_EQ(notice.title, "The speech server could not start");
  EXPECT_EQ(notice.action, DictationNotice::Action::modelStep);
  const std::string line = f_.view.toolTip.substr(std::string("Parly failed: Parly stopped unexpectedly: ").size());
  EXPECT_FALSE(line.empty()) << f_.view.toolTip;
  EXPECT_NE(notice.text.find(line), std::string::npos) << notice.text;
  EXPECT_NE(notice.text.find("Open the model step"), std::string::npos) << notice.text;
  supervisor_->serveLog().flush();
  std::ifstream in(supervisor_->serveLog().fileURL());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("parly-serve not restarted after 3 restarts error=" + line), std::string::npos) << log;
  EXPECT_NE(log.find("parly-serve exited status=5\n"), std::string::npos) << log;
  EXPECT_EQ(supervisor_->state().cause(), parly::common::ErrorKind::model_unusable);

  // The switch turned on again starts the server again: the same restart as the Restart row.
  const auto generation = supervisor_->launchGeneration();
  f_.view.find(MenuRow::Kind::header)->onToggle(true);
  EXPECT_GT(supervisor_->launchGeneration(), generation);
  ASSERT_TRUE(headerReaches("Starting\u2026")) << f_.view.headerText();
  EXPECT_TRUE(f_.view.header->first);
  f_.controller->dispose(true, true);
}

}  // namespace
