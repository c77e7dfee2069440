// Where the guide docks below the system settings window and how its launch flies there. All
// rectangles have the origin at the bottom left of the main display and y up; only the window
// that shows the guide converts them (toTopLeftScreenRect).
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace parly::accordo {

inline constexpr QSizeF kOverlaySize{530, 109};
inline constexpr double kLaunchAnimationDuration = 0.72;
inline constexpr double kLaunchAnimationResponse = 0.72;
inline constexpr double kLaunchAnimationDampingFraction = 1;
inline constexpr double kLaunchInitialAlpha = 0.9;

// The docked origin for a settings window frame and the visible frame of its display: centred
// in the area right of the 170-point sidebar (8 to the left), 14 above the window's bottom edge,
// kept 8 inside the visible frame (the right and top bounds win a conflict).
QPointF anchoredOrigin(const QRectF& settingsFrame, const QRectF& visibleFrame);

// How far a critically damped spring of period 0.72 s has come after `t` seconds, 0 to 1;
// a negative `t` counts as 0.
double springProgress(double t);

// The curve's control point between the centres of the two frames: halfway across, and above the
// higher centre by 0.18 of their distance, at least 44 and at most 140.
QPointF launchControlPoint(const QRectF& from, const QRectF& to);

// The in-flight frame at `progress`: its size between the two sizes, its centre on the quadratic
// curve from the centre of `from` through the control point to the centre of `to`.
QRectF curvedFrame(const QRectF& from, const QRectF& to, double progress);

// A bottom-left, y-up frame as a rectangle in the desktop's top-left, y-down coordinates, given
// the main display's geometry in the latter.
QRectF toTopLeftScreenRect(const QRectF& frame, const QRectF& mainDisplayGeometry);

}  // namespace parly::accordo
