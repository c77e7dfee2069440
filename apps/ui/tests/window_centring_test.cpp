// Window centring: the pure choice of area and origin, and centre-and-focus on a real window.
#include "parly_ui/panels/window_centring.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "parly_platform/fake/manual_clock.h"

namespace parly::ui {
namespace {

// Checks the centring arithmetic on plain rectangles first, then on real widgets whose deferred
// work runs when the test turns the manual clock. An origin is the area's corner plus half the
// space left over on each axis.
TEST(WindowCentringTest, CentredOnTheAreaOfTheWindowsOwnScreen) {
  const CentringScreens screens{QRect(1920, 0, 2560, 1415), QRect(0, 25, 1920, 1055), QRect(0, 25, 1920, 1055)};
  // Down the screen (1415 - 600) / 2 is 407.5, and the expected value is the upper neighbour, 408.
  EXPECT_EQ(centredOrigin(screens, QSize(800, 600)), QPoint(1920 + 880, 408));
}

TEST(WindowCentringTest, WithoutAScreenForTheWindowThePrimaryAreaIsUsedThenTheFirst) {
  // The area's own offset counts: 30 + (1050 - 300) / 2 = 405.
  EXPECT_EQ(centredOrigin({std::nullopt, QRect(0, 30, 1920, 1050), QRect(1920, 0, 100, 100)}, QSize(400, 300)),
            QPoint(760, 405));
  EXPECT_EQ(centredOrigin({std::nullopt, std::nullopt, QRect(100, 100, 400, 400)}, QSize(200, 200)), QPoint(200, 200));
  EXPECT_EQ(centredOrigin({}, QSize(200, 200)), std::nullopt);
}

TEST(WindowCentringTest, AWindowLargerThanTheAreaGetsAnOriginOutsideIt) {
  const auto origin = centredOrigin({QRect(0, 30, 1280, 770), std::nullopt, std::nullopt}, QSize(1600, 1000));
  ASSERT_TRUE(origin);
  // Half of a negative remainder: (1280 - 1600) / 2 = -160 and 30 + (770 - 1000) / 2 = -85, so the
  // overhang is equal on both sides and not clamped.
  EXPECT_EQ(*origin, QPoint(-160, -85));
}

TEST(WindowCentringTest, CentreOnMainScreenMovesWithoutResizing) {
  QWidget window;
  window.setGeometry(3, 4, 320, 240);
  parlyCenterOnMainScreen(&window);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.size(), QSize(320, 240));
  EXPECT_EQ(window.frameGeometry().center(), area.center());
}

TEST(WindowCentringTest, CentreAndFocusActivatesTheWindowWithNoChildFocused) {
  platform::ManualClock clock;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  field->setFocus();  // the field would take the focus on its own
  window.resize(360, 200);

  // Centring happens inside the call, but showing waits for the clock, so the window stays hidden
  // until runDue.
  parlyCenterAndFocus(&window, clock);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.frameGeometry().center(), area.center()) << "centred at once";
  EXPECT_FALSE(window.isVisible()) << "shown on the next turn";

  clock.runDue();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.isActiveWindow());
  EXPECT_FALSE(field->hasFocus());
  // focusWidget remembers the setFocus made on the field before showing, so this proves that the
  // request was replaced, not merely delayed.
  EXPECT_EQ(window.focusWidget(), &window);
  EXPECT_EQ(window.size(), QSize(360, 200));
}

TEST(WindowCentringTest, AWindowDeletedBeforeTheNextTurnIsLeftAlone) {
  platform::ManualClock clock;
  auto* window = new QWidget;
  parlyCenterAndFocus(window, clock);
  delete window;
  // Runs the turn queued for the deleted window; it must neither touch the window nor stay
  // pending.
  clock.runDue();
  EXPECT_EQ(clock.pendingCount(), 0u);
}

}  // namespace
}  // namespace parly::ui
