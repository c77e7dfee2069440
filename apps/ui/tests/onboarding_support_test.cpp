// The onboarding's icon, named artwork, refocus and pulsing status dot, offscreen and on the
// manual clock.
#include "parly_ui/onboarding/onboarding_support.h"

#include <QApplication>
#include <gtest/gtest.h>

#include "parly_ui/app/desktop_services.h"

#include "onboarding_test_support.h"
#include "parly_ui/onboarding/first_recording_views.h"

namespace parly::ui {
namespace {

using namespace std::chrono_literals;
using Kind = app::FirstRecordingPracticeState::Kind;

TEST(BundleAppIcon, IsASquarePinkTileWithAWhiteBubble) {
  const auto icon = bundleAppIcon(64);
  ASSERT_EQ(icon.size(), QSize(64, 64));
  EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);  // outside the rounded tile
  // Just above the bottom edge at the middle, below the bubble, so it shows the tile. The limits
  // on red and green accept a range of pinks, not one exact colour.
  const auto tile = icon.pixelColor(32, 58);
  EXPECT_GT(tile.red(), 200);
  EXPECT_LT(tile.green(), 100);
  EXPECT_EQ(icon.pixelColor(18, 20), QColor(Qt::white));
}

// The program sets the application icon once at start-up; the onboarding window shows it too.
TEST(BundleAppIcon, IsTheOnboardingWindowsIcon) {
  // Has to run before the window is built, so that there is an application icon to show.
  installApplicationIcon();
  OnboardingWindow window;
  EXPECT_FALSE(window.windowIcon().isNull());
  // Two QImages compare equal only in the same format, so both are converted first.
  EXPECT_EQ(window.windowIcon().pixmap(64).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
            bundleAppIcon(64).convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

TEST(WelcomeAsset, AMissingNameGivesNoImage) {
  EXPECT_FALSE(welcomeAsset("onboarding-left-hand-missing"));
  registerWelcomeAsset("test-dot", [] {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return image;
  });
  ASSERT_TRUE(welcomeAsset("test-dot"));
  EXPECT_EQ(welcomeAsset("test-dot")->size(), QSize(4, 4));
  // A registered maker that returns a null image counts as missing, so callers need only one
  // check.
  registerWelcomeAsset("test-empty", [] { return QImage(); });
  EXPECT_FALSE(welcomeAsset("test-empty"));
}

TEST(FocusOnboardingWindow, RaisesTheOnboardingWindowAQuarterSecondLater) {
  platform::ManualClock clock;
  OnboardingWindow onboarding;
  onboarding.show();
  QWidget other;
  other.show();
  other.activateWindow();
  QApplication::processEvents();
  // The other window must really be active first, or the checks below would prove nothing.
  ASSERT_EQ(QApplication::activeWindow(), &other);
  focusOnboardingWindow(clock);
  // 249 ms is one short of the delay; the single millisecond added next reaches 250 and moves the
  // focus.
  clock.advance(249ms);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), &other);
  clock.advance(1ms);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), &onboarding);
}

TEST(StatusPill, APulsingDotBreathesBetweenNinetyAndAHundredPercent) {
  // One breath lasts 1800 ms: from 0.9 up to 1.0 at 900 ms and back again, passing 0.95 halfway at
  // 450 and 1350 ms.
  EXPECT_DOUBLE_EQ(StatusPill::pulseOpacity(0ms), 0.9);
  EXPECT_NEAR(StatusPill::pulseOpacity(450ms), 0.95, 1e-9);
  EXPECT_DOUBLE_EQ(StatusPill::pulseOpacity(900ms), 1.0);
  EXPECT_NEAR(StatusPill::pulseOpacity(1350ms), 0.95, 1e-9);
  EXPECT_DOUBLE_EQ(StatusPill::pulseOpacity(1800ms), 0.9);

  platform::ManualClock clock;
  StatusPill pill(clock);
  pill.setLook(firstRecordingStatusPill({Kind::listening, {}}));
  EXPECT_TRUE(pill.pulsing());
  EXPECT_EQ(pill.height(), 26);
  clock.advance(900ms);
  EXPECT_NEAR(pill.dotOpacity(), 1.0, 1e-9);
  // A repeated look keeps the pulse going where it was.
  pill.setLook(firstRecordingStatusPill({Kind::listening, {}}));
  clock.advance(450ms);
  EXPECT_NEAR(pill.dotOpacity(), 0.95, 1e-9);

  pill.setLook(firstRecordingStatusPill({Kind::finalized, {}}));
  EXPECT_FALSE(pill.pulsing());
  EXPECT_DOUBLE_EQ(pill.dotOpacity(), 0.9);
  // Leaving the pulsing look also takes its timer off the clock, so an idle pill schedules
  // nothing.
  EXPECT_EQ(clock.pendingCount(), 0u);
}

}  // namespace
}  // namespace parly::ui
