// Pictures of every onboarding step, of a fix-up flow and of the practice while listening,
// transcribing and finished, for a person to look at. Skipped unless PARLY_ONBOARDING_SCREENSHOTS
// names a folder; run it on a real display (for example a private Xvfb with
// QT_QPA_PLATFORM=xcb) to get the screen's view as well as the window's own.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <cstdlib>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "parly_ui/onboarding/onboarding_support.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;
using namespace std::chrono_literals;

// Answers the practice's client runs as a working client would.
struct ScriptedRunner : app::IPracticeRunner {
  explicit ScriptedRunner(platform::IScheduler& scheduler) : scheduler(scheduler) {}
  void runParly(std::vector<std::string>, double, std::string label,
                std::function<void(app::PracticeRunResult)> completion) override {
    app::PracticeRunResult result;
    if (label == "onboarding start") result.standardOutput = R"({"ok":true,"recording":true})";
    // The first poll has heard nothing yet.
    if (label == "onboarding status")
      result.standardOutput =
          statusPolls++ == 0 ? "state=recording\n" : "state=recording transcript_preview=hello from\n";
    if (label == "onboarding stop source=hotkey")
      result.standardOutput = R"({"ok":true,"recording":false,"transcript":"Hello from Parly, my first try."})";
    scheduler.schedule(0ms, [completion, result] { completion(result); });
  }
  platform::IScheduler& scheduler;
  int statusPolls = 0;
};

struct PressableShortcut : app::IPracticeShortcut {
  void install(const app::OnboardingBinding&, std::function<void(const std::string&)> onPress) override {
    press = std::move(onPress);
  }
  void remove() override {}
  std::function<void(const std::string&)> press;
};

class OnboardingScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("PARLY_ONBOARDING_SCREENSHOTS");
    if (!dir || !*dir) GTEST_SKIP() << "PARLY_ONBOARDING_SCREENSHOTS is not set";
    dir_ = QString::fromUtf8(dir);
    QDir().mkpath(dir_);
  }

  void shoot(OnboardingWindowController& c, const QString& name) {
    for (int i = 0; i < 5; ++i) {
      parts_.clock.runDue();
      QApplication::processEvents();
    }
    ASSERT_TRUE(c.window()->grab().save(dir_ + "/" + name + ".png"));
    if (QGuiApplication::platformName() != "offscreen") {
      QGuiApplication::primaryScreen()->grabWindow(0).save(dir_ + "/" + name + "-screen.png");
    }
  }

  QString dir_;
  testing::OnboardingParts parts_;
};

TEST_F(OnboardingScreenshots, EveryStepOfTheFirstRunAndAFixupFlow) {
  ASSERT_TRUE(bundleAppIcon(256).save(dir_ + "/app-icon.png"));
  const char* names[] = {"welcome", "hotkey", "model", "microphone", "accessibility", "first-recording", "exit"};
  for (int raw = 0; raw <= 6; ++raw) {
    OnboardingWindowController c(static_cast<OnboardingStep>(raw), app::OnboardingFlow::firstRun(), parts_.deps(),
                                 [] {});
    c.showWindow();
    shoot(c, QString("first-run-%1-%2").arg(raw).arg(names[raw]));
  }
  const auto fixup =
      app::OnboardingFlow::fixup({OnboardingStep::hotkey, OnboardingStep::microphone, OnboardingStep::exit}, false);
  for (std::size_t i = 0; i < fixup.steps.size(); ++i) {
    OnboardingWindowController c(fixup.steps[i], fixup, parts_.deps(), [] {});
    c.showWindow();
    shoot(c, QString("fixup-%1-%2").arg(i).arg(names[static_cast<int>(fixup.steps[i])]));
  }
}

TEST_F(OnboardingScreenshots, ThePracticeListeningTranscribingAndFinished) {
  ScriptedRunner runner(parts_.clock);
  PressableShortcut shortcut;
  auto deps = parts_.deps();
  deps.practice.runner = &runner;
  deps.practice.shortcut = &shortcut;
  deps.practice.fetchStatus = [](auto done) {
    app::ServeStatus status;
    status.state = "ready";
    status.modelLoaded = true;
    done(status);
  };
  OnboardingWindowController c(OnboardingStep::firstRecording, app::OnboardingFlow::firstRun(), std::move(deps), [] {});
  c.showWindow();
  parts_.clock.advance(1000ms);
  shoot(c, "practice-0-ready");
  ASSERT_TRUE(shortcut.press);
  shortcut.press("insert");
  shoot(c, "practice-1-listening");
  parts_.clock.advance(400ms);
  shoot(c, "practice-2-transcribing");
  parts_.clock.advance(1000ms);
  shortcut.press("insert");
  shoot(c, "practice-3-finalized");
  EXPECT_EQ(c.firstRecordingController().state().kind, app::FirstRecordingPracticeState::Kind::finalized);
}

}  // namespace
}  // namespace parly::ui
