// The shell's widgets under the offscreen platform: Ctrl+Q and the stand-in onboarding window.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "parly_app_testing/temp_home.h"
#include "parly_ui/app/quit_shortcut.h"
#include "parly_ui/app/stand_in_onboarding.h"

namespace parly::ui {
namespace {

TEST(QuitShortcut, ControlQInAnyWindowQuitsOnce) {
  int quits = 0;
  QuitShortcut shortcut([&] { ++quits; });
  QWidget window;
  QLineEdit* field = new QLineEdit(&window);
  window.show();
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  QTest::keyClick(field, Qt::Key_Q);
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(field->text(), "q");
}

TEST(StandInOnboarding, FinishCompletesAndClosingBeforeThatCancels) {
  parly_app_testing::TempHome home;
  const app::OnboardingLaunch launch{
      app::OnboardingStep::hotkey, {app::OnboardingStep::hotkey, app::OnboardingStep::exit}, false};
  int completes = 0, cancels = 0, stored = 0;
  app::OnboardingActions actions;
  actions.onComplete = [&] { ++completes; };
  actions.onCancel = [&] { ++cancels; };
  {
    StandInOnboarding onboarding(launch, actions, [&] { ++stored; });
    ASSERT_NE(onboarding.window(), nullptr);
    auto buttons = onboarding.window()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    buttons.front()->click();
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(completes, 1);
    // The delegate marks it completed before closing it: no cancel.
    onboarding.markCompleted();
    onboarding.close();
    EXPECT_EQ(cancels, 0);
  }
  {
    StandInOnboarding onboarding(launch, actions, [&] { ++stored; });
    onboarding.window()->close();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(completes, 1);
  }
}

}  // namespace
}  // namespace parly::ui
