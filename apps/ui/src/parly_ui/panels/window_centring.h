// How the application's windows are placed and brought forward: centred on the available area of
// their screen, and, when asked, shown, raised and activated with no control inside them focused,
// so no text field starts out taking the user's keys.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

#include "parly_platform/clock.h"

class QWidget;

namespace parly::ui {

// The available areas (without panels and docks) a window may be centred on: that of the screen
// the window is on, of the primary screen and of the first screen, each absent when there is none.
struct CentringScreens {
  std::optional<QRect> window;
  std::optional<QRect> primary;
  std::optional<QRect> first;
};

// The origin that centres a frame of `frameSize` on the first area present; nothing without one.
// A frame larger than the area gets an origin outside it: it is neither shrunk nor clamped.
std::optional<QPoint> centredOrigin(const CentringScreens& screens, QSize frameSize);

// The room a window manager's title bar and borders take round a window, in points.
inline constexpr QSize kFrameAllowance(16, 32);

// `wanted`, cut where the primary screen's available area less the frame's room is smaller, never
// below `least` (the content's least size).
QSize sizeWithinScreen(QSize wanted, QSize least);

// Moves a top-level widget, without resizing it, to the middle of its screen's available area.
// Before the window manager has framed it, a window that fits leaves room under it for the title
// bar still to come, so its frame stays on the screen.
void parlyCenterOnMainScreen(QWidget* window);

// Centres the window now; on the next turn of the main loop shows, raises and activates it; on the
// turn after that clears the focus widget inside it (the window itself keeps the keyboard focus).
// A window deleted in between is left alone.
void parlyCenterAndFocus(QWidget* window, platform::IScheduler& scheduler = platform::mainScheduler());

}  // namespace parly::ui
