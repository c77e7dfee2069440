// The shared tooltip panel on a manual clock: its delay, the latest show winning, clicks that hide
// it and still reach the widget, its size and place above the pointer, and that it never takes focus.
#include "parly_ui/kit/theme.h"
#include "parly_ui/panels/tooltip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include "parly_platform/fake/manual_clock.h"

namespace parly::ui {
namespace {

using std::chrono::milliseconds;

// Plays the pointer by sending enter and leave events, steps a manual clock, and then reads the
// one panel that the widgets share. tooltip() ties a widget to its text, its delay and the panel;
// entering the widget starts the wait, and leaving or clicking ends it. Nothing appears until the
// test runs the clock with advance or runDue. Delays are given in seconds and the clock moves in
// milliseconds, so 1.0 is due after 1000.
void enter(QWidget* widget, QPoint global) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(global));
  QCoreApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QCoreApplication::sendEvent(widget, &event);
}

class TooltipTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  // Built on the clock, so it is declared after it; the widgets come last and are destroyed first,
  // while the panel they were given still exists.
  TooltipPanel panel{clock};
  QWidget first;
  QWidget second;

  void SetUp() override {
    tooltip(&first, QStringLiteral("Configure Shortcut"), 1.0, panel);
    tooltip(&second, QStringLiteral("Second"), 0.5, panel);
  }
  // Gives an empty text while the panel is hidden, so one comparison checks both visibility and
  // text, and the window is not touched before it is shown.
  QString shownText() const { return panel.isVisible() ? panel.panel()->label()->text() : QString(); }
};

TEST_F(TooltipTest, HoverShorterThanTheDelayShowsNothing) {
  enter(&first, {400, 300});
  clock.advance(milliseconds(999));
  leave(&first);
  clock.advance(milliseconds(5000));
  EXPECT_FALSE(panel.isVisible());
  // Leaving must remove the timer itself, not just make its show harmless.
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(TooltipTest, ShowsAfterTheDelayAndHidesOnLeave) {
  enter(&first, {400, 300});
  // One millisecond short of the delay, so that the next single step pins the moment exactly.
  clock.advance(milliseconds(999));
  EXPECT_FALSE(panel.isVisible());
  clock.advance(milliseconds(1));
  EXPECT_EQ(shownText(), QStringLiteral("Configure Shortcut"));
  leave(&first);
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(TooltipTest, MovingToASecondWidgetShowsOnlyItsTooltipAfterItsOwnDelay) {
  enter(&first, {400, 300});
  clock.advance(milliseconds(600));
  leave(&first);
  enter(&second, {500, 300});
  // By now 600 + 499 = 1099 ms have passed since the first widget was entered. A show left over
  // from it, due at 1000, would already be visible.
  clock.advance(milliseconds(499));
  EXPECT_FALSE(panel.isVisible());
  clock.advance(milliseconds(1));
  EXPECT_EQ(shownText(), QStringLiteral("Second"));
  clock.advance(milliseconds(5000));
  // The tooltip has no time limit of its own: it stays while the pointer does.
  EXPECT_EQ(shownText(), QStringLiteral("Second"));
}

TEST_F(TooltipTest, ALaterShowReplacesThePendingOneAndAVisibleTooltipKeepsItsTextUntilThen) {
  enter(&first, {400, 300});
  clock.advance(milliseconds(1000));
  ASSERT_EQ(shownText(), QStringLiteral("Configure Shortcut"));
  // A delay of 0.25 is due after 250 ms; until then the visible text must not change or vanish.
  panel.show(QStringLiteral("Later"), {100, 100}, 0.25);
  clock.advance(milliseconds(249));
  EXPECT_EQ(shownText(), QStringLiteral("Configure Shortcut"));
  clock.advance(milliseconds(1));
  EXPECT_EQ(shownText(), QStringLiteral("Later"));
}

TEST_F(TooltipTest, AClickHidesAndCancelsThePendingShowAndStillReachesTheWidget) {
  QPushButton button(QStringLiteral("Shortcut"));
  button.resize(100, 30);
  // A click on a child goes to the child first, so watching the button alone would not be enough
  // to hide the tooltip.
  auto* inner = new QLabel(QStringLiteral("inner"), &button);  // a child added before the tooltip
  tooltip(&button, QStringLiteral("Configure Shortcut"), 1.0, panel);
  QSignalSpy clicked(&button, &QPushButton::clicked);

  enter(&button, {400, 300});
  clock.advance(milliseconds(500));
  // Comes halfway through the delay: the click has to cancel the wait and still count as a click
  // of the button.
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  clock.advance(milliseconds(5000));
  EXPECT_FALSE(panel.isVisible());

  enter(&button, {400, 300});
  clock.advance(milliseconds(1000));
  // Asserted first, so that the hidden panel below can only be the work of the click.
  ASSERT_TRUE(panel.isVisible());
  QTest::mouseClick(inner, Qt::LeftButton);
  EXPECT_FALSE(panel.isVisible());
  // A child added after the tooltip is tracked too.
  auto* later = new QLabel(QStringLiteral("later"), &button);
  enter(&button, {400, 300});
  clock.advance(milliseconds(1000));
  ASSERT_TRUE(panel.isVisible());
  QTest::mouseClick(later, Qt::LeftButton);
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(TooltipTest, PanelIsTheLabelsFittingSizePlusInsetsCentredAboveThePointer) {
  // An ordinary text, one far wider than usual, and an empty one, which still gets a panel made of
  // the insets alone.
  for (const QString& text : {QStringLiteral("Configure Shortcut"), QString(300, QChar('m')), QString()}) {
    SCOPED_TRACE(text.size());
    panel.show(text, {700, 400}, 0);
    // Even a delay of 0 is run through the clock.
    clock.runDue();
    TooltipWindow* window = panel.panel();
    ASSERT_NE(window, nullptr);
    const QSize fitting = window->label()->sizeHint();
    EXPECT_EQ(window->size(), fitting + QSize(20, 12));
    EXPECT_EQ(window->geometry().left(), 700 - window->width() / 2);
    // QRect::bottom() is the last row inside, hence the + 1. A label of 100 by 16 gives a window
    // of 120 by 28 with its left edge at 700 - 60 = 640, covering the rows 354 to 381, so it ends
    // 18 above the pointer.
    EXPECT_EQ(window->geometry().bottom() + 1, 400 - 18);
    EXPECT_EQ(window->label()->text(), text);
    // One line, never cut.
    EXPECT_GE(fitting.width(), window->label()->fontMetrics().horizontalAdvance(text));
    EXPECT_DOUBLE_EQ(window->label()->font().pointSizeF(), Theme::points(12));
  }
}

TEST_F(TooltipTest, NearAScreenEdgeThePanelIsNotMoved) {
  panel.show(QStringLiteral("Edge"), {0, 0}, 0);
  clock.runDue();
  // Centred on x = 0 and ending at y = -18, the panel lies partly off the screen, and it is not
  // pushed back.
  EXPECT_LT(panel.panel()->geometry().left(), 0);
  EXPECT_LT(panel.panel()->geometry().top(), 0);
}

TEST_F(TooltipTest, ThePanelAsksNeverToTakeFocusAndLetsInputThrough) {
  // The offscreen platform activates every window it shows, whatever it asks for, so what is
  // checked here is what the panel asks of the window system; an X server honours it.
  panel.show(QStringLiteral("Configure Shortcut"), {50, 50}, 0);
  clock.runDue();
  TooltipWindow* tip = panel.panel();
  ASSERT_TRUE(tip->isVisible());
  // Read from the QWindow, which exists once the panel has been shown.
  const Qt::WindowFlags flags = tip->windowHandle()->flags();
  for (Qt::WindowType flag : {Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput,
                              Qt::X11BypassWindowManagerHint, Qt::WindowStaysOnTopHint, Qt::FramelessWindowHint}) {
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  }
  EXPECT_EQ(tip->windowType(), Qt::Tool);
  EXPECT_TRUE(tip->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(tip->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(tip->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(tip->label()->focusPolicy(), Qt::NoFocus);
  // The rounded shape is the window's mask: corners are outside, the middle inside.
  EXPECT_FALSE(tip->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(tip->mask().contains(tip->rect().center()));
  panel.hide();
  EXPECT_FALSE(tip->isVisible());
  EXPECT_EQ(panel.panel(), tip) << "the window is kept for the next tooltip";
}

TEST(TooltipPanelTest, APendingShowOfADestroyedPanelDoesNothing) {
  platform::ManualClock clock;
  {
    TooltipPanel panel(clock);
    panel.show(QStringLiteral("gone"), {10, 10}, 1.0);
  }
  // Passes the moment the show was due, with the panel already gone. The clock outlives the panel,
  // so a callback still holding it would touch a destroyed object here.
  clock.advance(milliseconds(2000));
  SUCCEED();
}

}  // namespace
}  // namespace parly::ui
