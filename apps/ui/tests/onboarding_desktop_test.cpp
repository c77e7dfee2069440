// The onboarding window on the private desktop, used as a person uses it: real clicks on the
// footer with the events run between them, and the program's own window closed right after a
// practice, with the quit's sweep of the companion programs.
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "parly_app/hotkeys/hotkey_preset.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/sidecars/sidecars.h"
#include "parly_app_testing/desktop_rerun.h"
#include "parly_app_testing/fake_bundle.h"
#include "parly_app_testing/wait.h"
#include "parly_ui/app/desktop_onboarding.h"

namespace parly::ui {
namespace {

using app::OnboardingStep;
using parly_app_testing::waitUntil;

const QStringList kFooterTexts{"Get Started", "Back", "Continue", "Finish"};

// Runs what is due: posted events, deferred deletions and the manual clock's tasks.
void settle(platform::ManualClock& clock) {
  for (int i = 0; i < 3; ++i) {
    clock.runDue();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The footer buttons a person can see in the window, by text.
QStringList visibleFooterButtons(QWidget* window) {
  QStringList out;
  for (auto* b : window->findChildren<QPushButton*>()) {
    if (b->isVisible() && kFooterTexts.contains(QString(b->text()).remove('&'))) out << QString(b->text()).remove('&');
  }
  return out;
}

void click(QPushButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

TEST(OnboardingFooter, OneFooterPerPageAndADisabledContinueCannotBeBypassed) {
  PARLY_RUN_IN_DESKTOP();
  testing::OnboardingParts parts;
  // No shortcut yet: the shortcut step cannot continue.
  parts.store.setShortcutBinding(app::ShortcutBinding{}, "insert");
  OnboardingWindowController c(OnboardingStep::welcome, app::OnboardingFlow::firstRun(), parts.deps(), [] {});
  c.showWindow();
  parts.clock.runDue();  // the window is shown on the next turn
  ASSERT_TRUE(c.window()->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window()));
  settle(parts.clock);
  EXPECT_EQ(visibleFooterButtons(c.window()), QStringList{"Get Started"});

  // Each page's footer is the only one, in both directions.
  const auto expectOnlyThisPagesFooter = [&](const QStringList& texts) {
    settle(parts.clock);
    auto shown = visibleFooterButtons(c.window());
    std::sort(shown.begin(), shown.end());
    auto wanted = texts;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(shown, wanted) << app::rawValue(c.model().step());
    for (auto* b : c.window()->findChildren<QPushButton*>()) {
      if (kFooterTexts.contains(QString(b->text()).remove('&'))) {
        EXPECT_TRUE(c.root()->page()->isAncestorOf(b))
            << QString(b->text()).remove('&').toStdString() << " outlived its page";
      }
    }
  };
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::hotkey);
  expectOnlyThisPagesFooter({"Back", "Continue"});
  click(c.root()->backButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::welcome);
  expectOnlyThisPagesFooter({"Get Started"});
  click(c.root()->continueButton());
  ASSERT_EQ(c.model().step(), OnboardingStep::hotkey);
  expectOnlyThisPagesFooter({"Back", "Continue"});

  // The disabled Continue: neither its click, nor its keys, nor a call to next() moves on.
  auto* next = c.root()->continueButton();
  EXPECT_FALSE(next->isEnabled());
  click(next);
  settle(parts.clock);
  EXPECT_EQ(c.model().step(), OnboardingStep::hotkey);
  next->setFocus();
  QTest::keyClick(next, Qt::Key_Space);
  QTest::keyClick(c.window(), Qt::Key_Return);
  settle(parts.clock);
  EXPECT_EQ(c.model().step(), OnboardingStep::hotkey);
  c.model().next();
  EXPECT_EQ(c.model().step(), OnboardingStep::hotkey);
  for (auto* b : c.window()->findChildren<QPushButton*>()) {
    if (b->isVisible() && b->isEnabled() &&
        (QString(b->text()).remove('&') == "Get Started" || QString(b->text()).remove('&') == "Continue"))
      click(b);
  }
  settle(parts.clock);
  EXPECT_EQ(c.model().step(), OnboardingStep::hotkey);

  // Once the shortcut is set, Continue leads on and the next page shows its own footer.
  c.model().applyOnboardingHotkeyPreset(app::HotkeyPreset::controlTwice);
  settle(parts.clock);
  ASSERT_TRUE(c.root()->continueButton()->isEnabled());
  click(c.root()->continueButton());
  EXPECT_EQ(c.model().step(), OnboardingStep::modelDownload);
  expectOnlyThisPagesFooter({"Back", "Continue"});
  c.window()->close();
}

// The program's onboarding (its own client runner logging to "parly-cli.log") closed right after a
// practice began, then the quit's sweep of the companion programs: the practice's runs still going
// end during the sweep, and their completions must find nothing freed.
TEST(OnboardingClose, RightAfterAPracticeTwentyTimesNeverCrashes) {
  PARLY_RUN_IN_DESKTOP();
  parly_app_testing::TempHome home;
  home.set("PARLY_DISABLE_MANAGED_SERVE", "1");
  parly_app_testing::FakeBundle bundle;
  // Client runs that go on until a signal ends them, as a client waiting on a busy server does.
  bundle.addProgram("parly-cli");
  // A server program that answers every model command at once, with a failure.
  const auto serve = bundle.addFile("parly-serve", std::filesystem::perms::owner_all);
  std::ofstream(serve) << "#!/bin/sh\nexit 1\n";
  app::AppPaths::setExecutablePathForTesting(bundle.executablePath());
  const app::OnboardingLaunch launch{OnboardingStep::firstRecording,
                                     {OnboardingStep::firstRecording, OnboardingStep::exit}};
  for (int round = 0; round < 20; ++round) {
    int cancels = 0;
    auto onboarding = showDesktopOnboarding(launch, nullptr, app::OnboardingActions{{}, {}, [&] { ++cancels; }, {}});
    auto* desktop = dynamic_cast<DesktopOnboarding*>(onboarding.get());
    ASSERT_NE(desktop, nullptr);
    // Shown on the next turn of the event loop.
    ASSERT_TRUE(waitUntil([&] { return desktop->controller().window()->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desktop->controller().window()));
    ASSERT_TRUE(desktop->controller().firstRecordingController().started());
    // The user closes the window; the application lets go of it, then quits.
    onboarding->close();
    ASSERT_TRUE(waitUntil([&] { return cancels == 1; }));
    onboarding.reset();
    // The practice's stop command, started on a worker of its own, runs on past the window.
    ASSERT_TRUE(waitUntil([&] { return !app::Sidecars::runningBundledSidecars(bundle.folder(), ::getpid()).empty(); }))
        << round;
    app::Sidecars::terminateRunningSidecars(true);
    ASSERT_TRUE(waitUntil([&] { return app::Sidecars::runningBundledSidecars(bundle.folder(), ::getpid()).empty(); }));
    // The ended runs' completions come through the event loop.
    QDeadlineTimer settleTime(200);
    while (!settleTime.hasExpired()) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  app::AppPaths::setExecutablePathForTesting({});
}

}  // namespace
}  // namespace parly::ui
