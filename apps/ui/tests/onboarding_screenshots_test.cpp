// Pictures of every onboarding step, of a fix-up flow and of the practice while listening,
// transcribing and finished. Every run takes them and checks each is a whole picture of the window
// (its size, not blank); PARLY_ONBOARDING_SCREENSHOTS names a folder to keep them in for a person
// to look at (else a temporary one). Run on a real display (for example a private Xvfb with
// QT_QPA_PLATFORM=xcb) to get the screen's view as well.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <cstdlib>
#include <gtest/gtest.h>

#include <QThread>
#include <fstream>

#include "onboarding_test_support.h"
#include "parly_testing/scratch.h"
#include "parly_ui/onboarding/accessibility_step.h"
#include "parly_ui/onboarding/dither.h"
#include "parly_ui/onboarding/model_setup_step.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/onboarding/welcome_artwork.h"
#include "parly_ui/onboarding/welcome_content.h"
#include "parly_ui/onboarding/wink_character.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;
using namespace std::chrono_literals;

// Answers the practice's client runs as a working client would.
struct ScriptedRunner : app::IPracticeRunner {
  // The runner keeps only a reference to the scheduler, so the clock passed in has to outlive it.
  // The tests hand in the fixture's manual clock.
  explicit ScriptedRunner(platform::IScheduler& scheduler) : scheduler(scheduler) {}
  void runParly(std::vector<std::string>, double, std::string label,
                std::function<void(app::PracticeRunResult)> completion) override {
    // A label that matches none of the cases below still gets a completion, with this default
    // result, so no caller is left waiting.
    app::PracticeRunResult result;
    if (label == "onboarding start") result.standardOutput = R"({"ok":true,"recording":true})";
    // The first poll has heard nothing yet.
    if (label == "onboarding status")
      result.standardOutput =
          statusPolls++ == 0 ? "state=recording\n" : "state=recording transcript_preview=hello from\n";
    // The label has to match in full, source included. A stop sent for another reason, such as a
    // window closing, gets the default result and no transcript.
    if (label == "onboarding stop source=hotkey")
      result.standardOutput = R"({"ok":true,"recording":false,"transcript":"Hello from Parly, my first try."})";
    // The reply is put on the scheduler instead of being given inside runParly, so the caller
    // returns first and the answer arrives when the clock next runs its due work. The lambda holds
    // copies because both locals are gone by then.
    scheduler.schedule(0ms, [completion, result] { completion(result); });
  }
  platform::IScheduler& scheduler;
  // Goes up only for status requests, so start and stop calls do not use up the first, empty poll.
  int statusPolls = 0;
};

// Keeps the callback that install receives, so a test can call press where a person would hit the
// key. Until install has run, press is empty.
struct PressableShortcut : app::IPracticeShortcut {
  void install(const app::ShortcutBinding&, std::function<void(const std::string&)> onPress) override {
    press = std::move(onPress);
  }
  void remove() override {}
  std::function<void(const std::string&)> press;
};

class OnboardingScreenshots : public ::testing::Test {
 protected:
  // An unset variable and an empty one are treated alike: both fall back to the scratch folder.
  // mkpath also makes missing parent folders, so the named folder need not exist yet.
  void SetUp() override {
    const char* dir = std::getenv("PARLY_ONBOARDING_SCREENSHOTS");
    dir_ = dir && *dir ? QString::fromUtf8(dir) : QString::fromStdString(scratch_.path().string());
    QDir().mkpath(dir_);
  }

  // Lets the window catch up, saves it and checks the file. It never advances the manual clock, so
  // an animation on that clock is pictured at the moment the caller chose.
  void shoot(OnboardingWindowController& c, const QString& name) {
    // Several rounds are needed because the two queues feed each other: a callback on the clock
    // can post Qt events, and handling those can schedule more work that is due at once.
    for (int i = 0; i < 5; ++i) {
      parts_.clock.runDue();
      QApplication::processEvents();
    }
    const QString file = dir_ + "/" + name + ".png";
    // A failed ASSERT leaves only this function, so the calling test goes on to its next picture
    // while still being marked as failed.
    ASSERT_TRUE(c.window()->grab().save(file));
    // grab() returns device pixels while the window constants are logical ones. At a ratio of 2, a
    // window of 460 by 505 is saved as 920 by 1010.
    expectWholePicture(
        file, QSize(OnboardingWindow::kWidth, OnboardingWindow::kHeight) * c.window()->devicePixelRatio(), name);
    // Window id 0 means the whole screen, which shows the window as the desktop draws it. This
    // extra picture is saved for people to look at and is not checked.
    if (QGuiApplication::platformName() != "offscreen") {
      QGuiApplication::primaryScreen()->grabWindow(0).save(dir_ + "/" + name + "-screen.png");
    }
  }

  // The artwork dithers on worker threads: wait (a bounded while) for what the page shows.
  void settleArtwork(OnboardingWindowController& c) {
    // The workers run in real time, which the manual clock cannot move, hence the real sleeps. 300
    // rounds of 20 ms give them about 6 seconds; after that the function returns without failing
    // and the picture is taken as it stands.
    for (int i = 0; i < 300; ++i) {
      parts_.clock.runDue();
      QApplication::processEvents();
      const auto* welcome = c.root()->welcomeContent();
      const auto* exit = c.root()->exitContent();
      // A null page means the window is on another step, so there is nothing to wait for and that
      // half counts as done.
      const bool welcomeDone = !welcome || (welcome->leftDithered() && welcome->rightDithered());
      // The mascot is ready when all three of its dithered pictures are there; a smaller count
      // means a worker is still busy.
      const bool exitDone = !exit || exit->character()->dithered().size() == 3;
      if (welcomeDone && exitDone) return;
      QThread::msleep(20);
    }
  }

  // The saved picture reads back at the window's size and is not one flat colour.
  static void expectWholePicture(const QString& file, QSize size, const QString& name) {
    // Reads the file back from disk, so the check covers what was written and not just the image
    // in memory.
    const QImage picture(file);
    // Has to be an ASSERT: a null image has no pixel (0, 0) to compare with below.
    ASSERT_FALSE(picture.isNull()) << name.toStdString();
    EXPECT_EQ(picture.size(), size) << name.toStdString();
    const QRgb first = picture.pixel(0, 0);
    bool varied = false;
    // Samples every third pixel each way and stops at the first that differs from the corner. For
    // 460 by 505 that is at most 154 × 169 = 26026 reads.
    for (int y = 0; y < picture.height() && !varied; y += 3) {
      for (int x = 0; x < picture.width() && !varied; x += 3) varied = picture.pixel(x, y) != first;
    }
    EXPECT_TRUE(varied) << name.toStdString() << " is blank";
  }

  parly_testing::TempDir scratch_{"parly-onboarding-pictures"};
  QString dir_;
  // Shared by all windows of one test, so a fake changed for one block keeps its value in the next
  // until it is set again.
  testing::OnboardingParts parts_;
};

// Each block has its own scope, so its controller is destroyed before the next window is built on
// the same fakes and clock.
TEST_F(OnboardingScreenshots, ArtworkModelStepStatesAndPermissionForms) {
  // Registration comes first because the loop below looks the pictures up by name through
  // onboardingArtwork.
  registerOnboardingArtwork();
  for (const auto& request : onboardingWarmUpRequests()) {
    ImageDither::atkinson(onboardingArtwork(request.image), request.tuning, request.key);
  }
  {
    OnboardingWindowController c(OnboardingStep::welcome, app::OnboardingFlow::firstRun(), parts_.deps(), [] {});
    c.showWindow();
    settleArtwork(c);
    // The hover is fed straight to the page, so no real pointer is needed. The 300 ms that follow
    // give its animation time to move before the picture.
    c.root()->welcomeContent()->pointerMoved({400, 80});
    parts_.clock.advance(300ms);
    shoot(c, "art-welcome-hover");
  }
  {
    OnboardingWindowController c(OnboardingStep::exit, app::OnboardingFlow::firstRun(), parts_.deps(), [] {});
    c.showWindow();
    settleArtwork(c);
    shoot(c, "art-exit-mascot");
    // The advances add up, since shoot adds no time of its own: the wink is taken 1214 + 262 =
    // 1476 ms after the first mascot picture.
    parts_.clock.advance(1214ms);  // the glance up
    shoot(c, "art-exit-mascot-look-up");
    parts_.clock.advance(262ms);
    shoot(c, "art-exit-mascot-wink");
  }
  // The model step: a download that runs, one that fails, the optimisation and the checkmark.
  const auto slow = parts_.home.root() / "slow-serve";
  {
    // The inner scope closes the file before anything runs it; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(slow);
    script << "#!/bin/sh\nsleep 3\n";
  }
  // A new file has no execute permission, so without this the script could not be started.
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  parts_.fakes.modelStatus = {};
  {
    auto deps = parts_.deps();
    // deps() calls fakes.modelReady(false), so the status is emptied again after it and before the
    // controller is built.
    parts_.fakes.modelStatus = {};
    deps.model.modelSetup.locateServe = [slow] { return std::optional(slow); };
    // With 400 of 1000 bytes on disk the download stands at 40 percent, which gives the page a
    // partial amount to show.
    deps.model.modelSetup.archiveSize = [](app::ModelTierID) { return std::optional<std::int64_t>(1000); };
    deps.model.modelSetup.bytesOnDisk = [] { return std::int64_t(400); };
    OnboardingWindowController c(OnboardingStep::modelDownload, app::OnboardingFlow::firstRun(), std::move(deps),
                                 [] {});
    c.showWindow();
    shoot(c, "model-0-downloading-start");
    // Six steps move the manual clock by 3 seconds but take little more than 120 ms of real time,
    // so the script's real 3-second sleep is still going when the picture is taken.
    for (int i = 0; i < 6; ++i) {
      parts_.clock.advance(500ms);
      QThread::msleep(20);
      QApplication::processEvents();
    }
    shoot(c, "model-1-downloading");
    c.window()->close();
  }
  {
    auto deps = parts_.deps();
    parts_.fakes.modelStatus = {};
    // /bin/false exits at once with status 1, which makes the download fail without any network.
    deps.model.modelSetup.locateServe = [] { return std::optional(std::filesystem::path("/bin/false")); };
    OnboardingWindowController c(OnboardingStep::modelDownload, app::OnboardingFlow::firstRun(), std::move(deps),
                                 [] {});
    c.showWindow();
    // Waits up to a second (50 × 20 ms) for the failure. The end of the process arrives through
    // Qt's event loop, so the manual clock need not move.
    for (int i = 0; i < 50 && !c.model().modelSetup().state().downloadFailed; ++i) {
      QThread::msleep(20);
      QApplication::processEvents();
    }
    shoot(c, "model-2-failed");
  }
  {
    parts_.fakes.modelReady(false);
    OnboardingWindowController c(OnboardingStep::modelDownload, app::OnboardingFlow::firstRun(), parts_.deps(), [] {});
    c.showWindow();
    shoot(c, "model-3-optimising");
    // Optimisation depends on both clocks: each round adds 500 ms of manual time and a short real
    // pause. The limit of 200 rounds keeps a stuck setup from hanging the test.
    for (int i = 0; i < 200 && c.model().modelSetup().state().optimizingModelSetup; ++i) {
      parts_.clock.advance(500ms);
      QThread::msleep(5);
      QApplication::processEvents();
    }
    // The checkmark's spring runs on Qt's animation clock.
    for (int i = 0; i < 40; ++i) {
      QThread::msleep(20);
      QApplication::processEvents();
    }
    shoot(c, "model-4-done");
  }
  {
    parts_.fakes.devices = {"USB Microphone", "Built-in Audio Analog Stereo"};
    parts_.fakes.storedDevice = "USB Microphone";
    OnboardingWindowController c(OnboardingStep::microphone, app::OnboardingFlow::firstRun(), parts_.deps(), [] {});
    c.showWindow();
    shoot(c, "microphone");
  }
  // An empty trust has no problem set, which means granted. The other two entries each carry one
  // problem, so every form of the page gets its own picture.
  for (const auto& [name, trust] : std::vector<std::pair<QString, platform::AccessibilityTrust>>{
           {"accessibility-granted", {}},
           {"accessibility-no-bus", {platform::AccessibilityProblem::noAccessibilityBus}},
           {"accessibility-unavailable", {platform::AccessibilityProblem::noX11Desktop}}}) {
    // Set before the controller is built, so the page opens in the wanted state and does not have
    // to change into it.
    parts_.fakes.permissions.trust = trust;
    OnboardingWindowController c(OnboardingStep::accessibility, app::OnboardingFlow::firstRun(), parts_.deps(), [] {});
    c.showWindow();
    shoot(c, name);
  }
  parts_.fakes.permissions.trust = {};
}

TEST_F(OnboardingScreenshots, EveryStepOfTheFirstRunAndAFixupFlow) {
  ASSERT_TRUE(bundleAppIcon(256).save(dir_ + "/app-icon.png"));
  expectWholePicture(dir_ + "/app-icon.png", QSize(256, 256), "app-icon");
  // Indexed by the numeric value of OnboardingStep, so the order here must follow the enum. A step
  // added or moved there needs the same change here and in the loop's limit of 6.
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
    // The number is the place in this flow and the word comes from the enum value, so a microphone
    // step that is second in the flow is saved as fixup-1-microphone.
    shoot(c, QString("fixup-%1-%2").arg(i).arg(names[static_cast<int>(fixup.steps[i])]));
  }
}

TEST_F(OnboardingScreenshots, ThePracticeListeningTranscribingAndFinished) {
  // The runner and the shortcut are handed over as raw pointers, so they are declared before the
  // controller and destroyed after it.
  ScriptedRunner runner(parts_.clock);
  PressableShortcut shortcut;
  auto deps = parts_.deps();
  deps.practice.runner = &runner;
  deps.practice.shortcut = &shortcut;
  // Answers at once with a ready server and a loaded model, in place of the shared default that
  // reports no status.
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
  // Proves that the step installed its shortcut; calling an empty std::function would throw.
  ASSERT_TRUE(shortcut.press);
  // The first press starts a recording. The runner's reply waits on the clock, and the runDue
  // calls in shoot deliver it before the picture is taken.
  shortcut.press("insert");
  shoot(c, "practice-1-listening");
  // The first status poll returns no words, so manual time has to pass for a later poll to bring
  // the preview.
  parts_.clock.advance(400ms);
  shoot(c, "practice-2-transcribing");
  parts_.clock.advance(1000ms);
  // The second press of the same shortcut ends the recording, and the stop reply carries the final
  // transcript.
  shortcut.press("insert");
  shoot(c, "practice-3-finalized");
  // Checked after shoot, because the stop reply is only delivered while shoot runs the due work.
  EXPECT_EQ(c.firstRecordingController().state().kind, app::FirstRecordingPracticeState::Kind::finalized);
}

}  // namespace
}  // namespace parly::ui
