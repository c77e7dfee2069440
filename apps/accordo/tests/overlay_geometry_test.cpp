// The guide's docking rule, its launch spring and its curve, with the numbers of the docking and
// launch rules themselves (bottom-left origin, y up).
#include "parly_accordo/internal/overlay_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace parly::accordo {
namespace {

const QRectF kVisible(0, 0, 1440, 875);

TEST(OverlayGeometry, CentresRightOfTheSidebar) {
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(100, 300, 700, 500), kVisible).x(), 262);
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(100, 300, 1000, 500), kVisible).x(), 412);
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(100, 300, 700, 500), kVisible).y(), 314);
}

TEST(OverlayGeometry, StaysEightInsideTheVisibleFrame) {
  const QRectF visible(0, 80, 1440, 795);
  // The window's bottom edge 20 below the visible frame's bottom, behind the dock.
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(100, 60, 700, 500), visible).y(), 88);
  // Far left and far right of the screen.
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(-400, 300, 400, 500), visible).x(), 8);
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(1300, 300, 700, 500), visible).x(), 1440 - 538);
  // Near the top: the guide's top stays 8 below the visible frame's top.
  EXPECT_DOUBLE_EQ(anchoredOrigin(QRectF(100, 860, 700, 500), visible).y(), 875 - 109 - 8);
}

TEST(OverlayGeometry, NarrowVisibleFrameTakesTheRightBound) {
  const QRectF narrow(100, 0, 500, 800);
  const QPointF origin = anchoredOrigin(QRectF(100, 300, 700, 500), narrow);
  EXPECT_DOUBLE_EQ(origin.x(), 600 - 538);
  EXPECT_LT(origin.x(), narrow.x() + 8);
}

TEST(OverlayGeometry, SpringProgress) {
  EXPECT_DOUBLE_EQ(springProgress(0), 0);
  EXPECT_DOUBLE_EQ(springProgress(-1), 0);
  EXPECT_NEAR(springProgress(0.2), 0.52, 0.005);
  EXPECT_NEAR(springProgress(0.5), 0.93, 0.005);
  EXPECT_NEAR(springProgress(0.72), 0.986, 0.0005);
  EXPECT_LE(springProgress(100), 1);
  double previous = 0;
  for (double t = 0.01; t < 0.72; t += 0.01) {
    const double p = springProgress(t);
    EXPECT_GT(p, previous);
    previous = p;
  }
}

TEST(OverlayGeometry, LiftBetweenTheCentres) {
  const QRectF to(400, 300, 530, 109);  // centre (665, 354.5)
  struct Case {
    double dx, dy, lift;
  };
  const Case cases[] = {{-300, -100, 0.18 * std::hypot(300, 100)}, {-50, 0, 44}, {0, -1000, 140}, {1000, 0, 140}};
  for (const Case& c : cases) {
    const QRectF from(to.x() + c.dx, to.y() + c.dy, 530, 109);
    const QPointF control = launchControlPoint(from, to);
    EXPECT_NEAR(control.x(), 665 + c.dx / 2, 1e-9);
    EXPECT_NEAR(control.y(), 354.5 + std::max(c.dy, 0.0) + c.lift, 1e-9) << c.dx << "," << c.dy;
  }
  // The example of a source 300 left of and 100 below the docked centre: about 56.9 above it.
  const QRectF from(to.x() - 300, to.y() - 100, 530, 109);
  EXPECT_NEAR(launchControlPoint(from, to).y() - 354.5, 56.92, 0.01);
}

TEST(OverlayGeometry, CurvedFrameFollowsTheQuadraticCurve) {
  const QRectF from(100, 100, 40, 20);  // centre (120, 110)
  const QRectF to(400, 300, 530, 109);  // centre (665, 354.5)
  EXPECT_EQ(curvedFrame(from, to, 0), from);
  const QRectF end = curvedFrame(from, to, 1);
  EXPECT_NEAR(end.x(), to.x(), 1e-9);
  EXPECT_NEAR(end.y(), to.y(), 1e-9);
  EXPECT_NEAR(end.width(), to.width(), 1e-9);
  const QPointF control = launchControlPoint(from, to);
  const QRectF half = curvedFrame(from, to, 0.5);
  EXPECT_NEAR(half.width(), 285, 1e-9);
  EXPECT_NEAR(half.height(), 64.5, 1e-9);
  const double cx = 0.25 * 120 + 0.5 * control.x() + 0.25 * 665;
  const double cy = 0.25 * 110 + 0.5 * control.y() + 0.25 * 354.5;
  EXPECT_NEAR(half.x() + half.width() / 2, cx, 1e-9);
  EXPECT_NEAR(half.y() + half.height() / 2, cy, 1e-9);
  // Halfway, the path lies above the straight line between the centres.
  EXPECT_GT(cy, (110 + 354.5) / 2);
}

TEST(OverlayGeometry, BottomLeftFramesBecomeTopLeftRectangles) {
  EXPECT_EQ(toTopLeftScreenRect(QRectF(100, 250, 800, 600), QRectF(0, 0, 1440, 900)), QRectF(100, 50, 800, 600));
  EXPECT_EQ(toTopLeftScreenRect(QRectF(0, 0, 530, 109), QRectF(10, 20, 800, 600)), QRectF(10, 511, 530, 109));
}

}  // namespace
}  // namespace parly::accordo
