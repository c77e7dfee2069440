// The first run's onboarding window, offscreen, with no model mirror and the Hugging Face hub's
// address pointed at a loopback stand-in serving the release-layout twin of the committed trained
// model: the model step runs the real parly-serve (its own planner commands, the download, the
// conversion) and shows its progress; the real server then loads the installed model from the cache,
// and the window goes on to its end: the practice records the test's PulseAudio microphone with the
// real parly-cli and its words come from that model. The practice's shortcut is pressed by the test
// and the permissions are the fakes' grants.
#include <QApplication>
#include <QLabel>
#include <QProcess>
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
#include "parly_app/onboarding/practice_client_runner.h"
#include "parly_app/onboarding/preflight.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app_testing/client_daemon.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/wait.h"
#include "parly_testing/fake_hub.h"
#include "parly_testing/pulse_server.h"
#include "parly_ui/onboarding/model_setup_step.h"
#include "release_twin.h"

namespace parly::ui {
namespace {

namespace fs = std::filesystem;
using app::OnboardingStep;
using parly_app_testing::waitUntil;

constexpr const char* kRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";

// The program's client runner, with the runs that came back noted by label.
struct NotingRunner : app::IPracticeRunner {
  explicit NotingRunner(app::IPracticeRunner& real) : real(real) {}
  void runParly(std::vector<std::string> args, double timeout, std::string label,
                std::function<void(app::PracticeRunResult)> completion) override {
    real.runParly(std::move(args), timeout, label,
                  [this, label, completion = std::move(completion)](app::PracticeRunResult result) {
                    ended.push_back(label + " status=" + std::to_string(result.status));
                    completion(std::move(result));
                  });
  }
  bool endedWith(const std::string& label) const {
    return std::any_of(ended.begin(), ended.end(), [&](const auto& e) { return e.starts_with(label + " status="); });
  }
  app::IPracticeRunner& real;
  std::vector<std::string> ended;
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
    ASSERT_TRUE(twin.has_value()) << twin.error().chain();
    hub_.serve_release(kRepo, parts_.home.root() / "release");
    // The weights' first transfer sends a little, then nothing.
    hub_.set("/cdn/weights", {.body = hub_.file("consolidated.safetensors"), .cut_after = 4096, .stall = true});
    const fs::path bundle = parts_.home.root() / "bundle";
    fs::create_directories(bundle);
    fs::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    fs::create_symlink(PARLY_CLI_BIN, bundle / "parly-cli");
    app::AppPaths::setExecutablePathForTesting(bundle / "Parly");
    ASSERT_EQ(pulse_.failure(), "");
    speech_ = parly_test::spoken_sentence(parts_.home.root(), {"we", "need", "more", "water", "today"});
    ASSERT_NE(speech_, "");
  }
  void TearDown() override {
    // The daemon the practice started, and with it the recording.
    parly_app_testing::stopClientDaemon(PARLY_CLI_BIN);
    app::AppPaths::setExecutablePathForTesting({});
  }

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
    d.practice.runner = &noting_;
    d.practice.loadConfig = [this] { return parts_.store.load(); };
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
  parly_test::PulseServer pulse_;
  std::string speech_;
  std::vector<std::string> clientLog_;
  app::PracticeClientRunner runner_{parts_.store, [this](const std::string& line) { clientLog_.push_back(line); }};
  NotingRunner noting_{runner_};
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

  // The model step downloads by itself: the bar and the status say how far it has come. The
  // weights' first transfer stalls: the user cancels it, then retries.
  auto* step = c.root()->modelSetupStep();
  ASSERT_NE(step, nullptr);
  // What the label says after each change of the step (the view has updated by then).
  std::vector<std::string> shown;
  QObject::connect(&c.model().modelSetup(), &app::ModelSetupModel::changed, step, [&] {
    const std::string text = step->statusLabel()->text().toStdString();
    if (shown.empty() || shown.back() != text) shown.push_back(text);
  });
  ASSERT_TRUE(waitUntil([&] { return hub_.count("/cdn/weights") == 1 && step->progressBar()->value() > 0; },
                        std::chrono::seconds(120)))
      << ::testing::PrintToString(shown);
  ASSERT_TRUE(step->cancelButton()->isVisible());
  EXPECT_FALSE(c.root()->continueButton()->isEnabled());
  click(step->cancelButton());
  ASSERT_TRUE(waitUntil([&] { return step->retryButton()->isEnabled(); }));
  EXPECT_EQ(step->statusLabel()->text().toStdString(), "Download cancelled.");
  EXPECT_FALSE(c.root()->continueButton()->isEnabled());
  hub_.set("/cdn/weights", {.body = hub_.file("consolidated.safetensors")});
  click(step->retryButton());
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
  EXPECT_EQ(hub_.count(std::string("/api/models/") + kRepo + "/revision/main?blobs=true"), 2u);
  std::ifstream active(cache / "active-model.txt");
  std::string name;
  std::getline(active, name);
  EXPECT_EQ(name, "model-4bit");

  // The real server, started with no model folder, finds the installed model in the cache and loads
  // it: the practice waits for it.
  parly_app_testing::RealServe serve(PARLY_SERVE_BIN, parly_app_testing::RealServe::CachedModel{},
                                     parts_.home.root() / "serve");
  ASSERT_EQ(serve.failure(), "");
  EXPECT_NE(serve.log().find("(model=model-4bit,"), std::string::npos) << serve.log();
  status_ = std::make_unique<app::ServeClient>(QUrl(QString::fromStdString(serve.baseURL())), std::nullopt);
  // The client the practice runs reaches it through the settings, as the program's own server.
  auto config = parts_.store.load();
  config.serveURL = serve.baseURL();
  parts_.store.save(config);

  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::microphone);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::accessibility);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::firstRecording);

  // Ready once the server reports the model loaded; the shortcut starts a recording, the sentence
  // is spoken into the microphone, the shortcut stops it, and its words come back.
  using Kind = app::FirstRecordingPracticeState::Kind;
  auto& practice = c.firstRecordingController();
  ASSERT_TRUE(drive([&] { return practice.state().kind == Kind::ready; })) << serve.log();
  ASSERT_TRUE(shortcut_.press);
  shortcut_.press("insert");
  ASSERT_EQ(practice.state().kind, Kind::listening);
  ASSERT_TRUE(waitUntil([&] { return noting_.endedWith("onboarding start"); }, std::chrono::seconds(120)))
      << ::testing::PrintToString(clientLog_);
  ASSERT_EQ(practice.state().kind, Kind::listening)
      << practice.state().message << ::testing::PrintToString(noting_.ended);
  EXPECT_EQ(pulse_.play(speech_).status, 0);
  parts_.clock.advance(std::chrono::seconds(1));
  shortcut_.press("insert");
  ASSERT_TRUE(waitUntil([&] {
    return practice.state().kind == Kind::finalized || practice.state().kind == Kind::error;
  })) << ::testing::PrintToString(noting_.ended);
  ASSERT_EQ(practice.state().kind, Kind::finalized)
      << practice.state().message << ::testing::PrintToString(noting_.ended) << serve.log();
  EXPECT_GT(practice.finalizedWordCount(), 0);
  // The words of the converted model the window installed.
  EXPECT_NE(practice.transcript().find("water"), std::string::npos) << practice.transcript();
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
