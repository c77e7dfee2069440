// The onboarding window behind the application delegate, offscreen: the delegate's four actions
// reach the real window's steps, closing before the end quits, finishing brings up the menu, and
// the quit sequence stops a running practice.
#include "parly_ui/app/desktop_onboarding.h"

#include <QApplication>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;

// Writes its construction and its disposal into the fixture's list, so the order of menu and quit
// events can be compared as a whole. It holds the list by reference, and plain destruction leaves
// no entry.
struct RecordingMenu : app::IAppMenu {
  explicit RecordingMenu(std::vector<std::string>& events) : events(events) { events.push_back("menu"); }
  void dispose(bool, bool) override { events.push_back("dispose"); }
  std::vector<std::string>& events;
};

class DesktopOnboardingTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a delegate built from them must not outlive it; the
  // tests keep theirs local. The settings are made afresh from `onboarded` at each load, so
  // completion saved in `parts_.store` is not seen through them.
  app::AppServices services(bool onboarded, std::vector<OnboardingStep> fixup) {
    app::AppServices s;
    s.lockPath = parts_.home.root() / "parly.lock";
    s.installSignalHandlers = false;
    s.loadSettings = [onboarded] {
      app::ParlyAppConfig config;
      config.onboardingCompleted = onboarded;
      return config;
    };
    s.fixupSteps = [fixup](bool, const app::ParlyAppConfig&) { return fixup; };
    s.makeMenu = [this](app::IAppSupervisor*) -> std::unique_ptr<app::IAppMenu> {
      return std::make_unique<RecordingMenu>(events_);
    };
    s.showOnboarding = [this](const app::OnboardingLaunch& launch, app::IAppSupervisor*,
                              app::OnboardingActions actions) -> std::unique_ptr<app::IOnboardingPresence> {
      auto onboarding = std::make_unique<DesktopOnboarding>(launch, std::move(actions), parts_.deps());
      // Points into an object the delegate will own, so it dangles once the delegate drops the
      // onboarding. Tests use it only before that.
      shown_ = &onboarding->controller();
      shown_->window()->show();
      return onboarding;
    };
    // Only records the request, so the test process lives on and a test of the quit sequence calls
    // applicationWillTerminate() itself.
    s.terminate = [this] { events_.push_back("terminate"); };
    return s;
  }

  // Lets the delegate drop what it forgot.
  static void settle() { QCoreApplication::processEvents(); }

  testing::OnboardingParts parts_;
  std::vector<std::string> events_;
  OnboardingWindowController* shown_ = nullptr;
};

// Reaching the last page creates the menu, going back disposes of it, and reaching the page again
// creates a second one. Finishing adds no event, which gives menu, dispose, menu.
TEST_F(DesktopOnboardingTest, AFixupFlowShowsTheMenuAtItsEndAndFinishingKeepsIt) {
  app::AppDelegate delegate(services(true, {OnboardingStep::hotkey}));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(delegate.hasOnboarding());
  ASSERT_NE(shown_, nullptr);
  EXPECT_EQ(shown_->model().step(), OnboardingStep::hotkey);
  EXPECT_FALSE(delegate.hasMenu());

  shown_->root()->continueButton()->click();
  EXPECT_EQ(shown_->root()->title()->text(), "You're Set");
  EXPECT_TRUE(delegate.hasMenu());
  shown_->root()->backButton()->click();
  EXPECT_EQ(shown_->model().step(), OnboardingStep::hotkey);
  // The menu is checked only after pending events have run, as the delegate may let go of it later
  // than the click.
  settle();
  EXPECT_FALSE(delegate.hasMenu());
  shown_->root()->continueButton()->click();
  // Qt marks a button's shortcut letter with an ampersand in its text, so it is removed before
  // comparing.
  ASSERT_EQ(shown_->root()->continueButton()->text().remove('&'), "Finish");
  shown_->root()->continueButton()->click();
  settle();

  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_TRUE(delegate.hasMenu());
  EXPECT_EQ(events_, (std::vector<std::string>{"menu", "dispose", "menu"}));
  EXPECT_TRUE(parts_.store.load().onboardingCompleted);
  // One suppress is matched by one release, although the last page was reached twice.
  EXPECT_EQ(parts_.supervisor.calls, (std::vector<std::string>{"suppress", "release"}));
}

TEST_F(DesktopOnboardingTest, ClosingTheWindowBeforeTheEndQuits) {
  app::AppDelegate delegate(services(false, {}));
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(delegate.hasOnboarding());
  EXPECT_EQ(shown_->model().step(), OnboardingStep::welcome);
  shown_->window()->close();
  settle();
  EXPECT_FALSE(delegate.hasOnboarding());
  EXPECT_EQ(events_, std::vector<std::string>{"terminate"});
  EXPECT_FALSE(parts_.store.load().onboardingCompleted);
}

TEST_F(DesktopOnboardingTest, TheQuitSequenceStopsARunningPractice) {
  app::AppDelegate delegate(services(false, {}));
  // Opens the practice step directly instead of clicking through the steps before it from the
  // normal launch.
  delegate.showOnboarding({OnboardingStep::firstRecording, app::OnboardingFlow::firstRun().steps, false});
  ASSERT_TRUE(shown_->firstRecordingController().started());
  delegate.applicationWillTerminate();
  EXPECT_FALSE(shown_->firstRecordingController().started());
  // The source in the label tells this stop from the one made when a completed window closes, and
  // the exact list shows it happens once.
  EXPECT_EQ(parts_.runner.labels, std::vector<std::string>{"onboarding daemon stop source=app-terminate"});
}

TEST_F(DesktopOnboardingTest, MarkedCompletedItsClosingIsNoCancel) {
  int cancels = 0;
  app::OnboardingActions actions;
  actions.onCancel = [&] { ++cancels; };
  DesktopOnboarding onboarding({OnboardingStep::firstRecording, {OnboardingStep::firstRecording}, false}, actions,
                               parts_.deps());
  onboarding.controller().window()->show();
  // Must come before close(): a window closed without this mark counts as cancelled. The practice
  // daemon is still stopped, under the window-complete source.
  onboarding.markCompleted();
  onboarding.close();
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(parts_.runner.labels, std::vector<std::string>{"onboarding daemon stop source=window-complete"});
}

// There is nothing to compare: the test passes if each call returns without touching the null
// supervisor.
TEST(OnboardingSupervisorAdapter, WithoutASupervisorNothingHappens) {
  OnboardingSupervisorAdapter adapter(nullptr);
  adapter.start();
  adapter.applyStatus({});
  adapter.setBackgroundLiveOptimizationSuppressed(true);
}

}  // namespace
}  // namespace parly::ui
