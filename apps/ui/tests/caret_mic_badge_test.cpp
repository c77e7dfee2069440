// The microphone badge offscreen: the frames of both looks, the pop-in's and pop-out's end states
// on the manual scheduler, a late pop-out that must not hide a newer showing, the hover fade, and
// that the badge never takes the keyboard focus.
#include "parly_ui/badge/caret_mic_badge.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/input_monitor/fake/fake_input_monitor.h"
#include "parly_ui/kit/symbols.h"

namespace parly::ui {
namespace {

using namespace std::chrono_literals;

const std::vector<app::BadgeScreen> kScreens = {{{0, 0, 1280, 1024}, {0, 24, 1280, 1000}}};

class CaretMicBadgeTest : public ::testing::Test {
 protected:
  CaretMicBadgeTest() : badge(clock, &pointer) {
    badge.setScreensProvider([] { return kScreens; });
    badge.setPointerProvider([this] { return pointerAt; });
  }

  platform::ManualClock clock;
  platform::FakeInputMonitor pointer;
  QPointF pointerAt{-100, -100};
  LiveInsertCaretMicBadge badge;
};

TEST_F(CaretMicBadgeTest, CaretLookHangsBelowTheCaretAndPopsIn) {
  badge.show(app::BadgeRect{300, 400, 1, 18});
  auto* panel = badge.panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(badge.isVisible());
  const auto origin = app::panelOrigin({300, 400, 1, 18}, app::kCaretBadgeSize, kScreens);
  EXPECT_EQ(panel->geometry(), QRect(qRound(origin.x), qRound(origin.y), 22, 16));
  EXPECT_EQ(panel->symbolName(), "mic");
  EXPECT_EQ(panel->symbolPointSize(), 10);
  EXPECT_EQ(panel->symbolBox(), 11);
  EXPECT_EQ(panel->shapeRadius(), 8);
  EXPECT_EQ(panel->fill(), panel->palette().color(QPalette::Active, QPalette::Highlight));
  EXPECT_EQ(panel->accessibleName(), "Microphone");
  EXPECT_TRUE(hasSymbol("mic"));
  EXPECT_TRUE(hasSymbol("mic.fill"));
  EXPECT_DOUBLE_EQ(panel->scale(), LiveInsertCaretMicBadge::kPopScale);
  clock.advance(129ms);
  EXPECT_DOUBLE_EQ(panel->scale(), LiveInsertCaretMicBadge::kPopScale);
  clock.advance(1ms);
  EXPECT_DOUBLE_EQ(panel->scale(), 1.0);
  EXPECT_DOUBLE_EQ(panel->windowOpacity(), 1.0);
  EXPECT_FALSE(badge.hoverMonitorRunning());

  badge.show(std::nullopt);
  EXPECT_FALSE(badge.isVisible());
}

TEST_F(CaretMicBadgeTest, AnchoredLookCoversTheAnchorAndFadesWhileThePointerIsNear) {
  const app::BadgeRect anchor{112, 111, 56, 14};
  badge.showAnchored(anchor, false);
  auto* panel = badge.panel();
  EXPECT_EQ(panel->geometry(), QRect(112, 109, 60, 18));
  EXPECT_EQ(panel->symbolName(), "mic.fill");
  EXPECT_EQ(panel->symbolPointSize(), 12);
  EXPECT_EQ(panel->symbolBox(), 13);
  EXPECT_EQ(panel->shapeRadius(), 9);
  EXPECT_DOUBLE_EQ(panel->scale(), 1.0);  // no pop-in
  EXPECT_TRUE(badge.hoverMonitorRunning());
  EXPECT_EQ(pointer.motionWanted, 1);

  pointerAt = QPointF(110, 110);  // within 4 pixels of the frame
  pointer.motion();
  EXPECT_TRUE(badge.hoverHidden());
  clock.advance(120ms);
  EXPECT_DOUBLE_EQ(panel->windowOpacity(), 0.0);
  EXPECT_TRUE(badge.isVisible());
  pointerAt = QPointF(300, 300);
  pointer.motion();
  EXPECT_FALSE(badge.hoverHidden());
  clock.advance(120ms);
  EXPECT_DOUBLE_EQ(panel->windowOpacity(), 1.0);

  // The caret look ends the hover monitor.
  badge.show(app::BadgeRect{300, 400, 1, 18});
  EXPECT_FALSE(badge.hoverMonitorRunning());
  EXPECT_EQ(pointer.motionWanted, 0);
  EXPECT_EQ(pointer.listenerCount(), 0u);
}

TEST_F(CaretMicBadgeTest, DismissPopsOutAndALateCompletionLeavesANewerShowing) {
  badge.show(app::BadgeRect{300, 400, 1, 18});
  clock.advance(130ms);
  badge.dismiss();
  EXPECT_TRUE(badge.isVisible());
  clock.advance(130ms);
  EXPECT_FALSE(badge.isVisible());
  EXPECT_DOUBLE_EQ(badge.panel()->windowOpacity(), 0.0);

  badge.show(app::BadgeRect{300, 400, 1, 18});
  clock.advance(130ms);
  badge.dismiss();
  clock.advance(60ms);
  badge.show(app::BadgeRect{320, 400, 1, 18});
  clock.advance(200ms);
  EXPECT_TRUE(badge.isVisible());
  EXPECT_DOUBLE_EQ(badge.panel()->windowOpacity(), 1.0);
  EXPECT_DOUBLE_EQ(badge.panel()->scale(), 1.0);

  badge.hide();
  EXPECT_FALSE(badge.isVisible());
  badge.dismiss();  // not visible: hides at once, nothing scheduled
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(CaretMicBadgeTest, ReadsTheAccentAtEveryLayout) {
  badge.show(app::BadgeRect{300, 400, 1, 18});
  QPalette palette = badge.panel()->palette();
  palette.setColor(QPalette::Highlight, QColor(200, 30, 90));
  badge.panel()->setPalette(palette);
  badge.show(app::BadgeRect{300, 400, 1, 18});
  EXPECT_EQ(badge.panel()->fill(), QColor(200, 30, 90));
}

// From the press until the recording has the microphone the badge is dim and says so; then it takes
// the accent.
TEST_F(CaretMicBadgeTest, ShowsWhileTheMicrophoneIsStillOpening) {
  badge.show(app::BadgeRect{300, 400, 1, 18});
  badge.setMicrophoneOpen(false);
  const QPalette palette = badge.panel()->palette();
  EXPECT_EQ(badge.panel()->fill(), palette.color(QPalette::Active, QPalette::Dark));
  EXPECT_EQ(badge.panel()->accessibleDescription(), "Opening the microphone");
  badge.setMicrophoneOpen(true);
  EXPECT_EQ(badge.panel()->fill(), palette.color(QPalette::Active, QPalette::Highlight));
  EXPECT_EQ(badge.panel()->accessibleDescription(), "Listening");
}

// The offscreen platform activates every window it shows, so only what the badge asks of the window
// system is checked here: no focus, no input, shown without activation.
TEST_F(CaretMicBadgeTest, AsksNeverToTakeTheFocusOrInput) {
  badge.show(app::BadgeRect{300, 400, 1, 18});
  auto* panel = badge.panel();
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace parly::ui
