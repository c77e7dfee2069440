// The guide's docking rule, its launch spring and its curved path.
#include "parly_accordo/internal/overlay_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parly::accordo {

namespace {

QPointF centre(const QRectF& r) {
  return {r.x() + r.width() / 2, r.y() + r.height() / 2};
}

}  // namespace

// Centres the panel in what is left of the window after the sidebar. For a window at (100, 200)
// sized 700 x 500, x is 100 + 170 + 0 - 8 = 262 and y is 214.
QPointF anchoredOrigin(const QRectF& s, const QRectF& v) {
  const double w = kOverlaySize.width();
  const double h = kOverlaySize.height();
  // The max keeps the slack from going negative: a window with less than 530 to the right of the
  // sidebar puts the panel at the sidebar's edge, less 8.
  const double x0 = s.x() + 170 + (std::max(s.width() - 170, w) - w) * 0.5 - 8;
  const double y0 = s.y() + 14;
  const double vMaxX = v.x() + v.width();
  const double vMaxY = v.y() + v.height();
  const double x = std::min(std::max(x0, v.x() + 8), vMaxX - w - 8);
  const double y = std::min(std::max(y0, v.y() + 8), vMaxY - h - 8);
  return {x, y};
}

double springProgress(double t) {
  t = std::max(t, 0.0);
  const double omega = 2 * std::numbers::pi / kLaunchAnimationResponse;
  // At t = 0.36 this gives about 0.82, and at 0.72 only about 0.986, so the caller has to set the
  // end frame itself.
  const double p = 1 - std::exp(-omega * t) * (1 + omega * t);
  return std::clamp(p, 0.0, 1.0);
}

QPointF launchControlPoint(const QRectF& from, const QRectF& to) {
  const QPointF p0 = centre(from);
  const QPointF p2 = centre(to);
  const double d = std::hypot(p2.x() - p0.x(), p2.y() - p0.y());
  // Distances below about 244 get the lower bound and those above about 778 the upper one.
  const double lift = std::clamp(0.18 * d, 44.0, 140.0);
  return {(p0.x() + p2.x()) / 2, std::max(p0.y(), p2.y()) + lift};
}

QRectF curvedFrame(const QRectF& from, const QRectF& to, double p) {
  const double width = from.width() + (to.width() - from.width()) * p;
  const double height = from.height() + (to.height() - from.height()) * p;
  const QPointF p0 = centre(from);
  const QPointF p1 = launchControlPoint(from, to);
  const QPointF p2 = centre(to);
  // The three weights sum to 1, so p = 0 gives the centre of `from` and p = 1 that of `to`.
  const QPointF m = (1 - p) * (1 - p) * p0 + 2 * p * (1 - p) * p1 + p * p * p2;
  return {m.x() - width / 2, m.y() - height / 2, width, height};
}

QRectF toTopLeftScreenRect(const QRectF& frame, const QRectF& main) {
  return {main.x() + frame.x(), main.y() + main.height() - frame.y() - frame.height(), frame.width(), frame.height()};
}

}  // namespace parly::accordo
