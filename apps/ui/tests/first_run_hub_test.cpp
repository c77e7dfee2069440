// The first run's onboarding window, offscreen, with no model mirror and the Hugging Face hub's
// address pointed at a loopback stand-in serving the release-layout twin of the committed trained
// model: the model step runs the real parly-serve (its own planner commands, the download, the
// conversion) and shows its progress; the real server then loads the installed model from the cache,
// and the window goes on to its end. The practice recording's client replies are scripted (the
// practice has tests of its own with the real client); the permissions are the fakes' grants.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/models/model_commands.h"
#include "parly_app/onboarding/model_setup_planner.h"
#include "parly_app/onboarding/onboarding_disk.h"
#include "parly_app/onboarding/onboarding_flow.h"
#include "parly_app/onboarding/preflight.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/wait.h"
#include "parly_testing/fake_hub.h"
#include "parly_ui/onboarding/model_setup_step.h"
#include "release_twin.h"

namespace parly::ui {
namespace {

namespace fs = std::filesystem;
using app::OnboardingStep;
using parly_app_testing::waitUntil;

constexpr const char* kRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";

// The practice's client runs, answered by the test.
struct ScriptedRunner : app::IPracticeRunner {
  struct Call {
    std::string label;
    std::function<void(app::PracticeRunResult)> completion;
  };
  std::deque<Call> pending;
  void runParly(std::vector<std::string>, double, std::string label,
                std::function<void(app::PracticeRunResult)> completion) override {
    pending.push_back({std::move(label), std::move(completion)});
  }
  bool reply(const std::string& label, app::PracticeRunResult result) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->label != label) continue;
      auto done = std::move(it->completion);
      pending.erase(it);
      done(std::move(result));
      return true;
    }
    return false;
  }
};

// The practice's shortcut, pressed by the test.
struct PressedShortcut : app::IPracticeShortcut {
  std::function<void(const std::string&)> press;
  void install(const app::ShortcutBinding&, std::function<void(const std::string&)> onPress) override {
    press = std::move(onPress);
  }
  void remove() override { press = nullptr; }
};

class FirstRunHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PARLY_MODEL_MIRROR_URL", "PARLY_MODEL_DIR", "HF_TOKEN", "HF_HOME", "HF_HUB_CACHE"})
      parts_.home.set(name, std::nullopt);
    parts_.home.set("PARLY_HF_ENDPOINT", hub_.endpoint());
    const auto twin = parly_tools::write_release_twin(PARLY_TRAINED_MODEL_DIR, parts_.home.root() / "release",
                                                      parly_tools::TwinFloat::BF16);
    ASSERT_TRUE(twin.has_value()) << twin.error();
    hub_.serve_release(kRepo, parts_.home.root() / "release");
    const fs::path bundle = parts_.home.root() / "bundle";
    fs::create_directories(bundle);
    fs::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    app::AppPaths::setExecutablePathForTesting(bundle / "Parly");
  }
  void TearDown() override { app::AppPaths::setExecutablePathForTesting({}); }

  // The window's dependencies: the model step on the program's own services (the server program
  // found beside the application, its planner, the model cache), the rest on the shared fakes.
  OnboardingWindowDependencies deps() {
    auto d = parts_.deps();
    auto& m = d.model.modelSetup;
    m.setupStatus = [](app::ModelQualityPreference setting) {
      return app::OnboardingModelSetupPlanner{std::make_shared<app::SidecarModelCommands>()}.setupStatus(setting);
    };
    m.locateServe = [] { return app::Sidecars::executable("parly-serve"); };
    m.anyCandidateModelDir = [] { return app::Preflight::anyCandidateModelDir(); };
    m.setupComplete = [](const app::ParlyAppConfig& config) {
      return app::Preflight::modelSetupComplete(config, app::Preflight::candidateModelDirs());
    };
    m.bytesOnDisk = [] { return app::onboarding_support::cacheBytesOnDisk(); };
    d.practice.runner = &runner_;
    d.practice.shortcut = &shortcut_;
    d.practice.fetchStatus = [this](std::function<void(std::optional<app::ServeStatus>)> done) {
      if (!status_) return done(std::nullopt);
      status_->fetchStatus([done = std::move(done)](std::expected<app::ServeStatus, common::Error> status) {
        done(status ? std::optional(*status) : std::nullopt);
      });
    };
    return d;
  }

  // Turns the loop and moves the manual clock while something waits on it.
  template <typename F>
  bool drive(F&& done) {
    return waitUntil(
        [&] {
          if (parts_.clock.pendingCount() > 0) parts_.clock.advance(std::chrono::milliseconds(500));
          return done();
        },
        std::chrono::seconds(120));
  }
  static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center()); }

  testing::OnboardingParts parts_;
  parly_testing::FakeHub hub_;
  ScriptedRunner runner_;
  PressedShortcut shortcut_;
  std::unique_ptr<app::ServeClient> status_;
};

TEST_F(FirstRunHubTest, TheFirstRunDownloadsTheModelFromTheHubAndReachesTheEnd) {
  const fs::path cache = parts_.home.home() / ".cache/parly";
  int cancels = 0;
  OnboardingWindowController c(OnboardingStep::welcome, app::OnboardingFlow::firstRun(), deps(), [&] { ++cancels; });
  c.showWindow();
  parts_.clock.runDue();
  ASSERT_TRUE(waitUntil([&] { return c.window()->isVisible(); }));

  // Welcome, then the shortcut.
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::hotkey);
  c.model().applyOnboardingHotkeyPreset(app::HotkeyPreset::controlTwice);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::modelDownload);

  // The model step downloads by itself: the bar and the status say how far it has come.
  auto* step = c.root()->modelSetupStep();
  ASSERT_NE(step, nullptr);
  // What the label says after each change of the step (the view has updated by then).
  std::vector<std::string> shown;
  QObject::connect(&c.model().modelSetup(), &app::ModelSetupModel::changed, step, [&] {
    const std::string text = step->statusLabel()->text().toStdString();
    if (shown.empty() || shown.back() != text) shown.push_back(text);
  });
  ASSERT_TRUE(drive([&] {
    return c.root()->continueButton()->isEnabled() || c.model().modelSetup().state().downloadFailed;
  })) << ::testing::PrintToString(shown);
  const auto& state = c.model().modelSetup().state();
  ASSERT_FALSE(state.downloadFailed) << state.downloadStatus << "\n" << state.downloadOutput;
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& s) { return s.starts_with("Downloading… "); }))
      << ::testing::PrintToString(shown);
  EXPECT_EQ(step->statusLabel()->text().toStdString(), "You're all set.");
  EXPECT_EQ(step->progressBar()->value(), step->progressBar()->maximum());
  EXPECT_EQ(parts_.fakes.sounds, std::vector<std::string>{"Glass"});
  EXPECT_EQ(hub_.count(std::string("/api/models/") + kRepo + "/revision/main?blobs=true"), 1u);
  std::ifstream active(cache / "active-model.txt");
  std::string name;
  std::getline(active, name);
  EXPECT_EQ(name, "model-4bit");

  // The real server loads the installed model from the cache: the practice waits for it.
  parly_app_testing::RealServe serve(PARLY_SERVE_BIN,
                                     parly_app_testing::RealServe::ExistingModel{cache / "models/model-4bit"},
                                     parts_.home.root() / "serve");
  ASSERT_EQ(serve.failure(), "");
  status_ = std::make_unique<app::ServeClient>(QUrl(QString::fromStdString(serve.baseURL())), std::nullopt);

  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::microphone);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::accessibility);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::firstRecording);

  // Ready once the server reports the model loaded; one recording, then Continue.
  using Kind = app::FirstRecordingPracticeState::Kind;
  auto& practice = c.firstRecordingController();
  ASSERT_TRUE(drive([&] { return practice.state().kind == Kind::ready; })) << serve.log();
  ASSERT_TRUE(shortcut_.press);
  shortcut_.press("insert");
  ASSERT_TRUE(runner_.reply("onboarding start", {0, R"({"ok":true})", ""}));
  parts_.clock.advance(std::chrono::seconds(1));
  runner_.reply("onboarding status", {0, "state=recording\n", ""});
  shortcut_.press("insert");
  ASSERT_TRUE(runner_.reply("onboarding stop source=hotkey",
                            {0, R"({"ok":true,"recording":false,"transcript":"hello world"})", ""}));
  ASSERT_EQ(practice.state().kind, Kind::finalized);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::exit);

  // The end: Finish stores the onboarding as done.
  QPushButton* finish = nullptr;
  for (auto* b : c.window()->findChildren<QPushButton*>()) {
    if (b->isVisible() && QString(b->text()).remove('&') == "Finish") finish = b;
  }
  ASSERT_NE(finish, nullptr);
  click(finish);
  EXPECT_TRUE(parts_.store.load().onboardingCompleted);
  EXPECT_EQ(cancels, 0);
  c.window()->close();
}

}  // namespace
}  // namespace parly::ui
