// Window centring on Qt's screens: a window's screen is the one under its frame's centre.
#include "parly_ui/panels/window_centring.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace parly::ui {

// Takes the window's own screen first, then the primary, then the first listed. The result is not
// clamped, so a frame larger than the area starts above or left of it. An 801x600 frame on a
// 1920x1080 area at 0,0 gives x = 960 - 400.5 = 559.5, rounded to 560, and y = 240.
std::optional<QPoint> centredOrigin(const CentringScreens& screens, QSize frameSize) {
  const std::optional<QRect>& area = screens.window    ? screens.window
                                     : screens.primary ? screens.primary
                                                       : screens.first;
  if (!area) return std::nullopt;
  const double midX = area->x() + area->width() / 2.0;
  const double midY = area->y() + area->height() / 2.0;
  return QPoint(static_cast<int>(std::lround(midX - frameSize.width() / 2.0)),
                static_cast<int>(std::lround(midY - frameSize.height() / 2.0)));
}

QSize sizeWithinScreen(QSize wanted, QSize least) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return wanted.expandedTo(least);
  const QSize room = screen->availableGeometry().size() - kFrameAllowance;
  // The order decides: the minimum is applied last, so it wins even where the screen has less
  // room.
  return wanted.boundedTo(room).expandedTo(least);
}

void parlyCenterOnMainScreen(QWidget* window) {
  if (window == nullptr) return;
  const QRect frame = window->frameGeometry();
  CentringScreens screens;
  if (QScreen* own = QGuiApplication::screenAt(frame.center())) screens.window = own->availableGeometry();
  if (QScreen* primary = QGuiApplication::primaryScreen()) screens.primary = primary->availableGeometry();
  if (const auto all = QGuiApplication::screens(); !all.isEmpty()) screens.first = all.first()->availableGeometry();
  // Without any screen there is nowhere to centre on; the window stays where it is.
  auto origin = centredOrigin(screens, frame.size());
  if (!origin) return;
  // An origin exists only if one of the three areas does, so the last dereference is valid.
  const QRect area = screens.window ? *screens.window : screens.primary ? *screens.primary : *screens.first;
  const bool framed = frame != window->geometry();
  // When the frame equals the bare geometry, no decoration is counted yet, so room for it is kept
  // below. With an allowance 40 high, an area of height 800 from 0 and a window 750 high, the
  // centred y of 25 becomes 800 - 750 - 40 = 10. The + 1 is there because QRect's bottom() is top
  // + height - 1.
  if (!framed && frame.height() + kFrameAllowance.height() <= area.height())
    origin->setY(
        std::max(area.top(), std::min(origin->y(), area.bottom() + 1 - frame.height() - kFrameAllowance.height())));
  window->move(*origin);
}

void parlyCenterAndFocus(QWidget* window, platform::IScheduler& scheduler) {
  if (window == nullptr) return;
  parlyCenterOnMainScreen(window);
  QPointer<QWidget> weak(window);
  // The window may be destroyed before either task runs, hence the QPointer checks. The scheduler
  // is captured by reference and must outlive the first task.
  scheduler.schedule(std::chrono::milliseconds(0), [weak, &scheduler] {
    if (!weak) return;
    weak->show();
    weak->raise();
    weak->activateWindow();
    scheduler.schedule(std::chrono::milliseconds(0), [weak] {
      if (!weak) return;
      // Takes the focus from a child that received it on showing, so the window itself ends up
      // focused.
      if (QWidget* focused = weak->focusWidget(); focused != nullptr && focused != weak) focused->clearFocus();
      weak->setFocus(Qt::OtherFocusReason);
    });
  });
}

}  // namespace parly::ui
