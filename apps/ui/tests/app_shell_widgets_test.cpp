// The shell's widgets under the offscreen platform: the menu without a tray, Ctrl+Q and the
// stand-in onboarding window.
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
#include "parly_ui/app/tray_menu.h"

namespace parly::ui {
namespace {

class CountingSupervisor : public app::IAppSupervisor {
 public:
  void start() override { ++starts; }
  void stop(bool wait) override { stops.push_back(wait); }
  int starts = 0;
  std::vector<bool> stops;
};

QStringList titles(QMenu* menu) {
  QStringList out;
  for (auto* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return out;
}

TEST(TrayMenu, WithoutATrayAWindowHoldsTheSameItemsAndQuits) {
  parly_app_testing::TempHome home;
  CountingSupervisor supervisor;
  int quits = 0;
  TrayMenu menu(
      &supervisor, true, [&] { ++quits; }, false);
  EXPECT_EQ(titles(menu.menu()), (QStringList{"Parly", "-", "Settings…", "Onboarding…", "-", "Quit Parly"}));
  EXPECT_EQ(supervisor.starts, 1);
  ASSERT_NE(menu.fallbackWindow(), nullptr);
  EXPECT_TRUE(menu.fallbackWindow()->isVisible());
  EXPECT_EQ(menu.fallbackWindow()->windowTitle(), "Parly");
  QPushButton* quit = nullptr;
  for (auto* button : menu.fallbackWindow()->findChildren<QPushButton*>()) {
    if (button->text() == "Quit Parly")
      quit = button;
    else
      EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
  }
  ASSERT_NE(quit, nullptr);
  quit->click();
  EXPECT_EQ(quits, 1);

  menu.dispose(true, true);
  menu.dispose(true, false);
  EXPECT_EQ(supervisor.stops, std::vector<bool>{true});
  EXPECT_EQ(menu.fallbackWindow(), nullptr);
}

TEST(TrayMenu, ADisabledApplicationDoesNotStartTheSupervisor) {
  parly_app_testing::TempHome home;
  CountingSupervisor supervisor;
  TrayMenu menu(
      &supervisor, false, [] {}, false);
  EXPECT_EQ(supervisor.starts, 0);
  menu.dispose(false, false);
  EXPECT_TRUE(supervisor.stops.empty());
}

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
