// The closing page's mascot and the welcome page's artwork on the manual scheduler, offscreen:
// the frame loop and its holds, the shimmer's variants, the dither generations, the parallax,
// dragging, the tuning texts and the production build's lack of panels.
#include <QApplication>
#include <QPalette>
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/onboarding/welcome_artwork.h"
#include "parly_ui/onboarding/welcome_content.h"
#include "parly_ui/onboarding/wink_character.h"
#include "parly_ui/onboarding/wink_tuning_panel.h"

namespace parly::ui {
namespace {

using namespace std::chrono_literals;

// Holds the dither work until the test runs it.
struct HeldWork {
  // Tasks queue up in the order they were handed over, so a test can start several runs first and
  // then see which of them still publishes.
  std::vector<std::function<void()>> tasks;
  ArtworkWorker worker() {
    // The returned worker keeps a pointer to this object, so the HeldWork must stay in place and
    // outlive whatever was given the worker.
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void runAll() {
    // The list is moved out before the loop. A task that hands over more work then appends to the
    // emptied member, not to the vector being walked, and that work waits for the next runAll().
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& task : pending) task();
    // Delivers whatever the tasks posted to the event loop, so a test can check the results as
    // soon as runAll() returns.
    QApplication::processEvents();
  }
};

// The mascot and the welcome page share this one clock and one held worker. Both are members, so
// they outlive the widgets that the test bodies create as locals.
class ArtworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerOnboardingArtwork();
    // Pictures dithered by an earlier test in the same process would otherwise still be in memory.
    ImageDither::clearMemoryCacheForTesting();
  }
  // TearDown runs before the members are destroyed, so pending writes end while the temporary home
  // still exists.
  void TearDown() override { ImageDither::waitForDiskWritesForTesting(); }

  parly_app_testing::TempHome home_;
  platform::ManualClock clock_;
  HeldWork work_;
};

TEST(WinkRulesTest, SequenceHoldsAndGeometry) {
  const WinkTuning tuning;
  const auto sequence = winkSequence(tuning);
  ASSERT_EQ(sequence.size(), 5u);
  EXPECT_EQ(sequence[0], (WinkFrame{"look_at_you", 550}));
  EXPECT_EQ(sequence[1], (WinkFrame{"look_up", 664}));
  EXPECT_EQ(sequence[3], (WinkFrame{"look_at_you_wink", 110}));
  int cycle = 0;
  for (const auto& frame : sequence) cycle += static_cast<int>(winkHold(frame.holdMs).count());
  // 550 + 664 + 262 + 110 + 1047 = 2633; the floor on holds changes none of the default times.
  EXPECT_EQ(cycle, 2633);
  // Holds have a floor of 40 ms: 0 is raised to it, 40 sits on it and 41 passes unchanged.
  EXPECT_EQ(winkHold(0), 40ms);
  EXPECT_EQ(winkHold(40), 40ms);
  EXPECT_EQ(winkHold(41), 41ms);

  const auto wink = winkFrameGeometry(tuning, "look_at_you_wink");
  // 254 * 0.97 = 246.38. The scale and the upward shift apply to the wink frame, while look_up
  // keeps the full size and no shift.
  EXPECT_DOUBLE_EQ(wink.side, 246.38);
  EXPECT_DOUBLE_EQ(wink.shift.y(), -5);
  const auto plain = winkFrameGeometry(tuning, "look_up");
  EXPECT_DOUBLE_EQ(plain.side, 254);
  EXPECT_DOUBLE_EQ(plain.shift.y(), 0);
}

TEST(WinkRulesTest, ShimmerVariantFollowsTheReferenceDate) {
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(std::chrono::system_clock::from_time_t(978307200)), 0);
  // Four variants take turns, so 0.45 is back at 0. Times before the reference date mirror those
  // after it: -0.12 gives 1, as 0.12 does.
  for (const auto& [seconds, variant] : std::vector<std::pair<double, int>>{
           {0, 0}, {0.12, 1}, {0.23, 2}, {0.34, 3}, {0.45, 0}, {-0.12, 1}, {-0.45, 0}}) {
    EXPECT_EQ(winkShimmerVariant(seconds), variant) << seconds;
  }
}

TEST(WinkRulesTest, SlidersAndCopiedText) {
  // Levels are rounded, then kept within 2 to 8: 1.2 rounds to 1 and is raised to 2, 8.6 rounds to
  // 9 and is lowered to 8. Halves round up, as 6.5 shows.
  EXPECT_EQ(tunedLevels(2.4), 2);
  EXPECT_EQ(tunedLevels(6.5), 7);
  EXPECT_EQ(tunedLevels(1.2), 2);
  EXPECT_EQ(tunedLevels(8.6), 8);
  EXPECT_EQ(tunedMilliseconds(110.5), 111);

  WinkTuning tuning;
  EXPECT_EQ(winkTuningText(tuning),
            "WINK layout offset=(0, 0) size=254 wink_scale=0.97 wink_y=-5\n"
            "WINK dither levels=6 bias=-0.10 spread=0.97\n"
            "WINK timing look_at_you=550 look_up=664 at_you_pre=262 wink=110 at_you_post=1047");
  // The copied offset drops the fraction towards zero; rounding would print (-5, 4).
  tuning.offset = QSizeF(-4.7, 3.9);
  EXPECT_TRUE(winkTuningText(tuning).startsWith("WINK layout offset=(-4, 3) "));
}

TEST_F(ArtworkTest, TheLoopHoldsEachFrameAndATimingChangeWaitsForTheNextFrame) {
  WinkCharacter wink(clock_, clock_, nullptr, work_.worker(), false);
  wink.start();
  // Five frames use three different pictures, since look_at_you appears more than once.
  EXPECT_EQ(wink.raw().size(), 3u);
  EXPECT_EQ(wink.index(), 0);
  clock_.advance(549ms);
  EXPECT_EQ(wink.index(), 0);
  clock_.advance(1ms);
  EXPECT_EQ(wink.index(), 1);
  clock_.advance(664ms);
  EXPECT_EQ(wink.index(), 2);
  WinkTuning faster = wink.tune();
  // Set during frame 2, whose hold was fixed at 262 ms when it began; 40 + 222 ms below completes
  // it. The new wink time is read when frame 3 starts and is raised from 10 to 40 ms, hence the
  // steps of 39 and 1.
  faster.lookAtYouPre = 40;
  faster.wink = 10;  // below the floor
  wink.setTune(faster);
  clock_.advance(40ms);
  EXPECT_EQ(wink.index(), 2);  // the running hold of 262 ms is not cut short
  clock_.advance(222ms);
  EXPECT_EQ(wink.index(), 3);
  clock_.advance(39ms);
  EXPECT_EQ(wink.index(), 3);
  clock_.advance(1ms);
  EXPECT_EQ(wink.index(), 4);
  clock_.advance(1047ms);
  EXPECT_EQ(wink.index(), 0);
  wink.stop();
  clock_.advance(5000ms);
  EXPECT_EQ(wink.index(), 0);
}

TEST_F(ArtworkTest, DitherRunsPublishVariantZeroEverywhereThenEachVariant) {
  WinkCharacter wink(clock_, clock_, nullptr, work_.worker(), false);
  std::vector<std::pair<int, int>> published;
  QObject::connect(&wink, &WinkCharacter::published, [&](int token, int v) { published.emplace_back(token, v); });
  wink.start();
  EXPECT_TRUE(wink.dithered().empty());
  EXPECT_FALSE(wink.shownPicture());  // a transparent square until the first variant arrives
  work_.runAll();
  // Each pair is the run's token and the variant. One signal covers all three pictures, so a run
  // gives four signals, not twelve.
  EXPECT_EQ(published, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  ASSERT_EQ(wink.dithered().size(), 3u);
  for (const auto& [name, variants] : wink.dithered()) {
    ASSERT_EQ(variants.size(), 4u) << name;
    EXPECT_NE(variants[0], variants[3]) << name;  // the four bias offsets differ
  }
  EXPECT_TRUE(wink.shownPicture());

  // A change of appearance re-dithers with the other bias; the old variants stay until the new
  // run's variant 0 arrives, and a superseded run publishes nothing.
  const auto before = wink.dithered();
  QPalette palette = wink.palette();
  // Picks the opposite of the current appearance, so the change is real whichever palette the test
  // machine starts with.
  palette.setColor(QPalette::Window, wink.darkAppearance() ? Qt::white : Qt::black);
  wink.setPalette(palette);
  EXPECT_EQ(wink.ditherToken(), 2);
  EXPECT_EQ(wink.dithered(), before);
  WinkTuning spread = wink.tune();
  spread.dither.spread = 0.5;
  wink.setTune(spread);
  EXPECT_EQ(wink.ditherToken(), 3);
  published.clear();
  // Runs 2 and 3 are both still held here and both execute now; only the one whose token is still
  // current may publish.
  work_.runAll();
  EXPECT_EQ(published, (std::vector<std::pair<int, int>>{{3, 0}, {3, 1}, {3, 2}, {3, 3}}));
  EXPECT_NE(wink.dithered(), before);

  // Moving only the layout does not re-dither.
  WinkTuning moved = wink.tune();
  moved.offset = QSizeF(10, 0);
  wink.setTune(moved);
  EXPECT_EQ(wink.ditherToken(), 3);
}

TEST_F(ArtworkTest, AMissingPictureLeavesItsFramesTransparentAndTheLoopRuns) {
  // A null image stands in for a picture that cannot be loaded. It is registered before the mascot
  // is built, so the real one is not picked up.
  registerWelcomeAsset("look_up", [] { return QImage(); });
  WinkCharacter wink(clock_, clock_, nullptr, work_.worker(), false);
  wink.start();
  work_.runAll();
  // A missing picture has no entry at all in raw(), not an entry holding a null image.
  EXPECT_EQ(wink.raw().count("look_up"), 0u);
  clock_.advance(550ms);
  EXPECT_EQ(wink.index(), 1);
  EXPECT_FALSE(wink.shownPicture());
  // The registration is not tied to the widget or the fixture, so the real picture is put back by
  // hand.
  registerWelcomeAsset("look_up", [] { return onboardingArtwork("look_up"); });
}

TEST_F(ArtworkTest, TuningPanelsOnlyOutsideProduction) {
  WinkCharacter production(clock_, clock_, nullptr, work_.worker(), false);
  EXPECT_EQ(production.tunerToggle(), nullptr);
  EXPECT_EQ(production.tunerPanel(), nullptr);
  WelcomeContent welcomeProduction(std::nullopt, std::nullopt, std::nullopt, clock_, clock_, nullptr, work_.worker(),
                                   false);
  EXPECT_EQ(welcomeProduction.tunerToggle(), nullptr);
  EXPECT_FALSE(welcomeProduction.draggable());

  WinkCharacter development(clock_, clock_, nullptr, work_.worker(), true);
  ASSERT_NE(development.tunerToggle(), nullptr);
  EXPECT_FALSE(development.tunerOpen());
  development.tunerToggle()->click();
  EXPECT_TRUE(development.tunerOpen());
  // The open panel lies within the mascot's area, its first rows in reach, however tall it is.
  development.resize(400, 260);
  development.show();
  QApplication::processEvents();
  auto* area = development.tunerPanelArea();
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->isVisibleTo(&development));
  EXPECT_GE(area->geometry().top(), 0);
  // QRect::bottom() is top + height - 1, so the last row inside the widget is height() - 1.
  EXPECT_LE(area->geometry().bottom(), development.height() - 1);
  // Makes sure the panel really is taller than its area; otherwise the checks on scrolling would
  // prove nothing.
  EXPECT_GT(development.tunerPanel()->sizeHint().height(), area->height());
  area->verticalScrollBar()->setValue(0);
  EXPECT_GE(development.tunerPanel()->mapTo(&development, QPoint(0, 0)).y(), 0);
  EXPECT_EQ(development.copyTuning().split('\n').first(),
            "WINK layout offset=(0, 0) size=254 wink_scale=0.97 wink_y=-5");
}

TEST(WelcomeRulesTest, ParallaxTable) {
  const QSizeF area(460, 300);
  // The distance from the centre is divided by half the extent, limited to -1 ... 1 and multiplied
  // by 14: (460 - 230) / 230 gives 14, and 900 is held at the same 14.
  EXPECT_EQ(parallaxFor({230, 150}, area), QSizeF(0, 0));
  EXPECT_EQ(parallaxFor({460, 150}, area), QSizeF(14, 0));
  EXPECT_EQ(parallaxFor({0, 0}, area), QSizeF(-14, -14));
  EXPECT_EQ(parallaxFor({900, 900}, area), QSizeF(14, 14));
  // An area of 2 points or less uses the raw distance, still within -1 ... 1.
  EXPECT_DOUBLE_EQ(parallaxAxis(1.5, 2), 0.5);
  // The centre of an extent of 1 is 0.5, so the raw distance is 1.5 and is cut to 1.
  EXPECT_DOUBLE_EQ(parallaxAxis(2, 1), 1);
  // At the right edge the hands move 14 points in opposite directions.
  const QSizeF right = parallaxFor({460, 150}, area);
  EXPECT_DOUBLE_EQ(handShift(kDefaultLeftHand, right, -1).x(), -29 - 14);
  EXPECT_DOUBLE_EQ(handShift(kDefaultRightHand, right, 1).x(), 47 + 14);
  EXPECT_EQ(glareArgument(right), QPointF(1, 0));
}

TEST(WelcomeRulesTest, CopiedText) {
  // Names are padded to seven characters, which lines up the values of all three rows.
  EXPECT_EQ(welcomeTuningText(kDefaultLeftHand, kDefaultRightHand, kDefaultHandDither),
            "LEFT   offset=(-29, -80) rotation=17 size=204\n"
            "RIGHT  offset=(47, -10) rotation=0 size=214\n"
            "DITHER levels=4 bias=-0.05 spread=0.97");
}

TEST_F(ArtworkTest, WelcomeHoverDragAndDitherGenerations) {
  WelcomeContent welcome(bundleAppIcon(), welcomeAsset("onboarding-left-hand"), welcomeAsset("onboarding-right-hand"),
                         clock_, clock_, nullptr, work_.worker(), true);
  // The same size as in the parallax table, so the pointer at (460, 150) is on the right edge.
  welcome.resize(460, 300);
  std::vector<int> published;
  QObject::connect(&welcome, &WelcomeContent::published, [&](int token) { published.push_back(token); });

  welcome.pointerMoved({460, 150});
  EXPECT_EQ(welcome.parallax(), QSizeF(14, 0));
  EXPECT_EQ(welcome.shownParallax(), QSizeF(0, 0));  // eased towards it on the clock
  clock_.advance(260ms);                             // the ease of 0.25 s, at the next frame after it
  EXPECT_NEAR(welcome.shownParallax().width(), 14, 1e-9);
  welcome.pointerLeft();
  EXPECT_EQ(welcome.parallax(), QSizeF(0, 0));
  clock_.advance(410ms);
  EXPECT_NEAR(welcome.shownParallax().width(), 0, 1e-9);

  welcome.dragHand(WelcomeContent::Hand::left, {10, -5});
  // A drag reports its whole distance since it began, not the step since the last call: (-29 + 30,
  // -80 - 20) = (1, -100). Adding both calls up would give (11, -105).
  welcome.dragHand(WelcomeContent::Hand::left, {30, -20});
  EXPECT_EQ(welcome.leftTune().offset, QSizeF(1, -100));
  welcome.endDrag(WelcomeContent::Hand::left);
  welcome.dragHand(WelcomeContent::Hand::left, {1, 1});
  EXPECT_EQ(welcome.leftTune().offset, QSizeF(2, -99));  // the next drag starts from the new offset
  welcome.endDrag(WelcomeContent::Hand::left);

  welcome.recomputeDither();
  DitherTuning spread = welcome.ditherTune();
  spread.spread = 0.5;
  welcome.setDitherTune(spread);
  // Two runs were started, one by the direct call and one by the new spread; hovering and dragging
  // started none.
  EXPECT_EQ(welcome.ditherTaskToken(), 2);
  work_.runAll();
  EXPECT_EQ(published, std::vector<int>{2});  // the superseded run never publishes
  EXPECT_TRUE(welcome.leftDithered());
  EXPECT_TRUE(welcome.rightDithered());
}

TEST_F(ArtworkTest, WelcomeWithoutPicturesDrawsNoHands) {
  WelcomeContent welcome(std::nullopt, std::nullopt, std::nullopt, clock_, clock_, nullptr, work_.worker(), false);
  welcome.recomputeDither();
  work_.runAll();
  EXPECT_FALSE(welcome.leftDithered());
  EXPECT_FALSE(welcome.rightDithered());
  // Production: a drag changes nothing.
  welcome.dragHand(WelcomeContent::Hand::left, {30, -20});
  EXPECT_EQ(welcome.leftTune(), kDefaultLeftHand);
}

}  // namespace
}  // namespace parly::ui
