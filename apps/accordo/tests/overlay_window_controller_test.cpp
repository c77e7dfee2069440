// The docked guide, offscreen with a fake clock: its window and content, docking, the launch on
// the spring's curve, following during a launch, hiding, closing and the back button.
#include "parly_accordo/internal/overlay_window_controller.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "parly_accordo/fake/fake_accordo_clock.h"

namespace parly::accordo {
namespace {

using std::chrono::milliseconds;

// The name set here is what the instruction checks below expect to read.
AccordoHostApp host() {
  QPixmap icon(48, 48);
  icon.fill(Qt::green);
  return AccordoHostApp(QStringLiteral("Parly"), QUrl::fromLocalFile(QStringLiteral("/usr/bin/parly")), icon);
}

const QRectF kSettings(100, 200, 700, 500);
const QRectF kVisible(0, 0, 1440, 875);
// Where kSettings docks, bottom-left origin: the y is 200 + 14 = 214, and the guide's centre, 262
// + 265 = 527, lies 77 right of the window's centre at 450. No screen bound applies, since x stays
// between 8 and 1440 - 538 = 902.
const QRectF kDocked(262, 214, 530, 109);

class OverlayWindowControllerTest : public ::testing::Test {
 protected:
  // Declared before the controller because members are initialised in this order and the
  // controller is given the clock. The test's pointer shares it, so time can be advanced by hand.
  // Each test gets a fresh fixture, so backs starts at 0.
  std::shared_ptr<FakeAccordoClock> clock = std::make_shared<FakeAccordoClock>();
  int backs = 0;
  OverlayWindowController controller{host(), AccordoPanel::accessibility, [this] { ++backs; }, clock};

  // Turns a frame with y up into the screen rectangle Qt reports, with y down. On a screen 900
  // high at the origin, kDocked would get the top 900 - 214 - 109 = 577.
  QRect shownGeometry(const QRectF& frame) const {
    return toTopLeftScreenRect(frame, QRectF(QGuiApplication::primaryScreen()->geometry())).toRect();
  }
};

TEST_F(OverlayWindowControllerTest, PanelIsCreatedHiddenAndNeverTakesTheFocus) {
  PassiveOverlayPanel* window = controller.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(controller.state(), OverlayWindowController::State::hidden);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  // The window floats above others without taking the keyboard focus, yet it must keep receiving
  // the mouse: with input transparency the back button and the drag row would be dead.
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_FALSE(flags.testFlag(Qt::WindowTransparentForInput));
  // Covers the moment of showing, which could otherwise activate the window.
  EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(window->size(), QSize(530, 109));
  EXPECT_EQ(controller.contentView()->backButton()->focusPolicy(), Qt::NoFocus);
}

TEST_F(OverlayWindowControllerTest, ContentLayout) {
  OverlayContentView* content = controller.contentView();
  EXPECT_EQ(content->size(), QSize(530, 109));
  EXPECT_EQ(content->backChrome()->geometry(), QRect(18, 52, 32, 32));
  EXPECT_EQ(content->backButton()->size(), QSize(14, 14));
  // The button sits inside the chrome, so the comparison uses the chrome's local rect(); 14 in 32
  // leaves 9 on each side.
  EXPECT_EQ(content->backButton()->geometry().center(), content->backChrome()->rect().center());
  EXPECT_EQ(content->backButton()->accessibleName(), QStringLiteral("Back"));
  EXPECT_EQ(content->arrow()->geometry(), QRect(35, 10, 28, 28));
  EXPECT_EQ(content->dragRow()->geometry(), QRect(64, 47, 445, 43));
  const QRect instruction = content->instruction()->geometry();
  // The text starts 10 after the arrow's right edge, at 73, and ends at 508, 22 short of the
  // guide's width.
  EXPECT_EQ(instruction.left(), 35 + 28 + 10);
  EXPECT_EQ(instruction.right() + 1, 530 - 22);
  // 24 is the arrow's vertical middle, 10 plus half of 28, so the two read as one line.
  EXPECT_NEAR(instruction.center().y(), 24, 1);
  EXPECT_EQ(content->instructionText(), QStringLiteral("Drag Parly to the list above to allow Accessibility"));
  // This sentence fits the label, so nothing is cut; a longer name takes the other path, tested
  // further down.
  EXPECT_EQ(content->instruction()->text(), content->instructionText());
  EXPECT_EQ(content->instruction()->font().pixelSize(), 14);
  EXPECT_EQ(content->instruction()->font().weight(), QFont::Medium);
}

TEST_F(OverlayWindowControllerTest, InstructionFollowsTheAppearance) {
  OverlayContentView* content = controller.contentView();
  for (const QColor& text : {QColor(Qt::white), QColor(Qt::black)}) {
    // Copied from the content view and not from the label, whose colour is already lowered in
    // alpha. The second pass checks that the colour is derived anew from the palette on each
    // change.
    QPalette palette = content->palette();
    palette.setColor(QPalette::WindowText, text);
    content->setPalette(palette);
    const QColor shown = content->instruction()->palette().color(QPalette::WindowText);
    EXPECT_EQ(shown.rgb(), text.rgb());
    EXPECT_NEAR(shown.alphaF(), 0.82, 0.005);
  }
}

TEST_F(OverlayWindowControllerTest, InstructionNamesTheHostAndThePane) {
  EXPECT_EQ(overlayInstruction(host(), AccordoPanel::screenRecording),
            QStringLiteral("Drag Parly to the list above to allow Screen Recording"));
  AccordoHostApp longName = host();
  // Long enough to overflow the label. instructionText() keeps the whole sentence while the label
  // shows a shortened one ending in the ellipsis U+2026.
  longName.displayName = QString(200, QChar(u'x'));
  OverlayWindowController other(
      longName, AccordoPanel::accessibility, [] {}, clock);
  QLabel* label = other.contentView()->instruction();
  EXPECT_NE(label->text(), other.contentView()->instructionText());
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
  // Measured in the label's own font, the shortened text including its ellipsis has to fit.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
}

TEST_F(OverlayWindowControllerTest, PresentWithoutASourceDocksAtOnce) {
  // No source, a source without width and one without height: none gives a frame to grow from, so
  // each one docks directly at full opacity and starts no timer.
  for (const std::optional<QRectF>& from : {std::optional<QRectF>(), std::optional<QRectF>(QRectF(10, 10, 0, 40)),
                                            std::optional<QRectF>(QRectF(10, 10, 40, 0))}) {
    controller.present(from, kSettings, kVisible);
    EXPECT_EQ(controller.state(), OverlayWindowController::State::docked);
    EXPECT_FALSE(controller.isAnimatingLaunch());
    EXPECT_FALSE(controller.hasDisplayLink());
    EXPECT_EQ(controller.frame(), kDocked);
    EXPECT_EQ(controller.alpha(), 1);
    EXPECT_EQ(controller.window()->windowOpacity(), 1);
    EXPECT_EQ(controller.window()->geometry(), shownGeometry(kDocked));
    EXPECT_EQ(clock->runningTimers(), 0u);
    // Back to hidden, so the next pass shows the guide afresh and does not find it already docked.
    controller.hide();
  }
}

TEST_F(OverlayWindowControllerTest, LaunchFollowsTheSpringAndSnapsToTheEnd) {
  const QRectF from(40, 700, 60, 30);
  controller.present(from, kSettings, kVisible);
  EXPECT_EQ(controller.state(), OverlayWindowController::State::launching);
  EXPECT_TRUE(controller.hasDisplayLink());
  // Nothing has advanced yet, so the guide is exactly on its source, at the starting opacity of
  // 0.9.
  EXPECT_EQ(controller.frame(), from);
  EXPECT_DOUBLE_EQ(controller.alpha(), 0.9);
  EXPECT_EQ(controller.launchToFrame(), kDocked);
  EXPECT_TRUE(controller.window()->isVisible());

  // 13 steps of 16 ms make 208 ms. The frame is computed from the elapsed time through the spring,
  // and the opacity uses the same progress: at 0.2 s, where progress is about 0.52, it is about
  // 0.952.
  clock->advance(milliseconds(208));  // 13 display-link steps
  const double p = springProgress(0.208);
  EXPECT_EQ(controller.frame(), curvedFrame(from, kDocked, p));
  EXPECT_NEAR(controller.alpha(), 0.9 + 0.1 * p, 1e-12);
  // Looser than the check above because QWidget stores its opacity in coarse steps.
  EXPECT_NEAR(controller.window()->windowOpacity(), 0.9 + 0.1 * p, 0.01);

  clock->advance(milliseconds(500));  // to 0.708: still in flight
  EXPECT_TRUE(controller.isAnimatingLaunch());
  clock->advance(milliseconds(16));  // 0.724: past the duration
  EXPECT_EQ(controller.state(), OverlayWindowController::State::docked);
  EXPECT_FALSE(controller.hasDisplayLink());
  EXPECT_EQ(clock->runningTimers(), 0u);
  // The spring has only reached about 0.986 at 0.72 s, so the end is set outright; stopping at the
  // last curve value would leave the guide short of its place and slightly see-through.
  EXPECT_EQ(controller.frame(), kDocked);
  EXPECT_EQ(controller.alpha(), 1);
  EXPECT_EQ(controller.window()->geometry(), shownGeometry(kDocked));
}

TEST_F(OverlayWindowControllerTest, RepositionDuringALaunchMovesOnlyTheEndPoint) {
  const QRectF from(40, 700, 60, 30);
  controller.present(from, kSettings, kVisible);
  clock->advance(milliseconds(160));
  const QRectF inFlight = controller.frame();
  const QRectF moved(300, 100, 700, 500);
  controller.reposition(moved, kVisible);
  // The settings window moved by (200, -100), and the docked origin moves with it from (262, 214)
  // to (462, 114).
  const QRectF newEnd(462, 114, 530, 109);
  EXPECT_EQ(controller.launchToFrame(), newEnd);
  // The new end alone must not make the guide jump; the frame changes with the next step.
  EXPECT_EQ(controller.frame(), inFlight);
  EXPECT_TRUE(controller.isAnimatingLaunch());
  clock->advance(milliseconds(16));
  // The curve is rebuilt from the original source to the new end while the time runs on: 160 + 16
  // = 176 ms, not a restart from zero.
  EXPECT_EQ(controller.frame(), curvedFrame(from, newEnd, springProgress(0.176)));
  clock->advance(milliseconds(600));
  EXPECT_EQ(controller.frame(), newEnd);
}

TEST_F(OverlayWindowControllerTest, HideStopsTheLaunchAndRepositionDocksAgain) {
  controller.present(QRectF(40, 700, 60, 30), kSettings, kVisible);
  clock->advance(milliseconds(96));
  // Taken after six steps, so both values are partway. Hiding must freeze them, and another second
  // on the clock must change neither, which also shows that no timer is left to drive them.
  const QRectF stopped = controller.frame();
  const double alpha = controller.alpha();
  controller.hide();
  EXPECT_EQ(controller.state(), OverlayWindowController::State::hidden);
  EXPECT_FALSE(controller.hasDisplayLink());
  EXPECT_EQ(clock->runningTimers(), 0u);
  EXPECT_FALSE(controller.window()->isVisible());
  clock->advance(milliseconds(1000));
  EXPECT_EQ(controller.frame(), stopped);
  EXPECT_EQ(controller.alpha(), alpha);

  // Back after an interrupted launch: only the origin is set, the size stays.
  controller.reposition(kSettings, kVisible);
  EXPECT_EQ(controller.state(), OverlayWindowController::State::docked);
  // The origin is the docked one, but the size is still partway between the 60 by 30 source and
  // the 530 by 109 guide.
  EXPECT_EQ(controller.frame(), QRectF(kDocked.topLeft(), stopped.size()));
}

TEST_F(OverlayWindowControllerTest, CloseOrdersOutForGood) {
  controller.present(QRectF(40, 700, 60, 30), kSettings, kVisible);
  // A QPointer turns null when the panel is destroyed, so the test can watch the deletion without
  // holding a dangling pointer.
  QPointer<PassiveOverlayPanel> window = controller.window();
  controller.close();
  EXPECT_EQ(controller.state(), OverlayWindowController::State::closed);
  EXPECT_FALSE(controller.hasDisplayLink());
  EXPECT_EQ(clock->runningTimers(), 0u);
  // The panel is only hidden at this point and still exists; it is deleted later through the event
  // queue.
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->isVisible());
  // No event loop runs in the test, so the pending deletion is delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window);
  // Closed is final: unlike after hide(), presenting again does nothing.
  controller.present(std::nullopt, kSettings, kVisible);
  EXPECT_EQ(controller.state(), OverlayWindowController::State::closed);
}

TEST_F(OverlayWindowControllerTest, WithoutAWindowNothingHappensAndTheDisplayLinkStops) {
  controller.present(QRectF(40, 700, 60, 30), kSettings, kVisible);
  const QRectF before = controller.frame();
  // Destroyed from outside in mid-launch, so the controller has to notice it. The next step finds
  // no window, stops the display link and leaves the frame as it was.
  delete controller.window();
  clock->advance(milliseconds(16));
  EXPECT_FALSE(controller.hasDisplayLink());
  EXPECT_EQ(clock->runningTimers(), 0u);
  EXPECT_EQ(controller.frame(), before);
  // Both calls must cope with the missing window and leave the frame untouched.
  controller.present(std::nullopt, kSettings, kVisible);
  controller.reposition(kSettings, kVisible);
  EXPECT_EQ(controller.frame(), before);
}

TEST_F(OverlayWindowControllerTest, BackButtonCallsOnBackOncePerPress) {
  controller.present(std::nullopt, kSettings, kVisible);
  OverlayBackButton* back = controller.contentView()->backButton();
  // A click is a press and a release together, and it has to count once, not twice.
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(backs, 1);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(backs, 2);
  // Clicking would give the focus to a button that accepts it; here no widget may have gained it.
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

}  // namespace
}  // namespace parly::accordo
