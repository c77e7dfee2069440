// The badge's panel, looks, animations and hover fade.
#include "parly_ui/badge/caret_mic_badge.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QThread>
#include <QtMath>

#include "parly_app/shell/logging.h"
#include "parly_platform/session/session_backends.h"
#include "parly_ui/kit/symbols.h"
#include "parly_wayland/overlay_surface.h"

namespace parly::ui {

CaretMicBadgePanel::CaretMicBadgePanel(QWidget* parent) : FloatingPanel(parent) {
  setAccessibleName(QStringLiteral("Microphone"));
}

void CaretMicBadgePanel::setScale(qreal scale) {
  scale_ = scale;
  update();
}

void CaretMicBadgePanel::setFill(const QColor& colour) {
  fill_ = colour;
  update();
}

void CaretMicBadgePanel::setSymbol(const QString& name, qreal pointSize, qreal box) {
  symbol_ = name;
  pointSize_ = pointSize;
  box_ = box;
  update();
}

// Draws the pill and its symbol at the current scale without resizing the widget. Moving to the
// centre and back makes the scaling grow from the middle: at width 20 and scale 0.5 the left edge
// lands at (0 - 10) * 0.5 + 10 = 5.
void CaretMicBadgePanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  p.translate(centre);
  p.scale(scale_, scale_);
  p.translate(-centre);
  QPainterPath pill;
  // A radius of half the height makes the ends round; a square panel becomes a circle.
  pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.fillPath(pill, fill_);
  // If the symbol cannot be rendered, the plain pill remains.
  if (const auto image = renderSymbol(symbol_, pointSize_, SymbolWeight::medium, Qt::white, devicePixelRatioF())) {
    const QRectF box(centre.x() - box_ / 2, centre.y() - box_ / 2, box_, box_);
    p.drawImage(box, *image);
  }
}

LiveInsertCaretMicBadge::LiveInsertCaretMicBadge(platform::IScheduler& scheduler, platform::IInputMonitor* pointer,
                                                 QObject* parent)
    : QObject(parent), scheduler_(scheduler), pointer_(pointer) {
  // The screens and the pointer position are read through replaceable functions; these are the
  // desktop's own.
  screens_ = &LiveInsertCaretMicBadge::desktopScreens;
  pointerPos_ = [] { return QPointF(QCursor::pos()); };
  // Decided once, for the badge's whole life: on Wayland the pictures go to an overlay surface,
  // elsewhere the panel is an ordinary window. Qt's offscreen platform keeps the panel even in a
  // Wayland session.
  overlayMode_ = QGuiApplication::platformName() != QStringLiteral("offscreen") && platform::sessionBackends().wayland;
  // The animations' frames, while the overlay shows.
  overlayFrames_.setInterval(16);
  connect(&overlayFrames_, &QTimer::timeout, this, [this] { renderOverlay(); });
}

bool LiveInsertCaretMicBadge::overlayAvailable() const {
  // KWin offers the layer shell, but it places windows anywhere on the screen, and a field on
  // Wayland tells its place from its own window's corner only: the badge would not be by it.
  return overlay_ && overlay_->available() && !overlay_->onKWin();
}

// The surface is created on first need and the outcome is kept, so a failed attempt is neither
// repeated nor logged again.
void LiveInsertCaretMicBadge::probeOverlay() {
  if (overlayTried_) return;
  overlayTried_ = true;
  overlay_ = std::make_unique<wayland::OverlaySurface>();
  // Used only in the message for a desktop where the badge is not shown.
  const std::string reason =
      overlay_->available() ? "KWin places the windows, and a field tells its place only from its own window's corner"
                            : overlay_->unavailableReason();
  app::Logger::shared().info(overlayAvailable()
                                 ? std::string("microphone badge: on a layer-shell surface that takes no keys")
                                 : "microphone badge: not shown on this desktop (" + reason + ")");
}

bool LiveInsertCaretMicBadge::shownOnThisDesktop() {
  if (!overlayMode_) return true;
  probeOverlay();
  return overlayAvailable();
}

void LiveInsertCaretMicBadge::present() {
  if (!overlayMode_) {
    panel_->orderFront();
    return;
  }
  probeOverlay();
  if (!overlayAvailable()) return;
  overlayShown_ = true;
  // Forgets the last picture: conceal() hid the surface, so the first frame has to be sent even if
  // it equals the one shown before.
  overlayLast_ = QImage();
  renderOverlay();
  overlayFrames_.start();
}

void LiveInsertCaretMicBadge::conceal() {
  if (!overlayMode_) {
    panel_->orderOut();
    return;
  }
  overlayFrames_.stop();
  overlayShown_ = false;
  if (overlay_) overlay_->hide();
}

// In overlay mode the panel is never shown as a window; it serves as a model whose size, place,
// scale and opacity are read here for each frame. Animations therefore work the same way in both
// modes.
void LiveInsertCaretMicBadge::renderOverlay() {
  if (!overlayShown_ || !panel_ || !overlayAvailable()) return;
  const QSize size = panel_->size();
  QImage pill(size, QImage::Format_ARGB32_Premultiplied);
  pill.fill(Qt::transparent);
  // Draws without the window background, so the area outside the pill stays transparent.
  panel_->render(&pill, QPoint(), QRegion(), QWidget::DrawChildren);
  QImage frame(size, QImage::Format_ARGB32_Premultiplied);
  frame.fill(Qt::transparent);
  {
    QPainter p(&frame);
    // render() leaves out the window opacity, so a second pass applies it; without it the fades
    // would not be seen on the overlay.
    p.setOpacity(panel_->windowOpacity());
    p.drawImage(0, 0, pill);
  }
  const QPoint at = panel_->pos();
  // The timer keeps running while the badge is at rest, and this check spares the surface an
  // update when neither picture nor place has changed.
  if (frame == overlayLast_ && at == overlayLastAt_) return;
  overlayLast_ = frame;
  overlayLastAt_ = at;
  overlay_->show(at.x(), at.y(), frame.width(), frame.height(),
                 reinterpret_cast<const std::uint32_t*>(frame.constBits()), static_cast<int>(frame.bytesPerLine()));
}

// The scheduled steps and the pointer listener refer to this object, so they are cancelled before
// it goes. The animations are children of the panel and are deleted with it.
LiveInsertCaretMicBadge::~LiveInsertCaretMicBadge() {
  stopHoverMonitor();
  if (scaleDone_ != 0) scheduler_.cancel(scaleDone_);
  if (opacityDone_ != 0) scheduler_.cancel(opacityDone_);
  delete panel_.data();
}

std::vector<app::BadgeScreen> LiveInsertCaretMicBadge::desktopScreens() {
  std::vector<app::BadgeScreen> out;
  const auto toRect = [](const QRect& r) {
    return app::BadgeRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
  };
  // The primary screen is put first, then skipped in the loop so that it is not listed twice.
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) out.push_back({toRect(primary->geometry()), toRect(primary->availableGeometry())});
  for (QScreen* s : QGuiApplication::screens()) {
    if (s != primary) out.push_back({toRect(s->geometry()), toRect(s->availableGeometry())});
  }
  return out;
}

std::vector<app::BadgeScreen> LiveInsertCaretMicBadge::placementScreens() const {
  auto screens = screens_();
  if (!overlayMode_) return screens;
  // The overlay goes to the output the compositor chooses (sway: the focused one), placed from
  // that output's corner, as the field's place is given (from its window's corner moved by where
  // sway tells the window is, else from the window's corner alone).
  for (auto& screen : screens) {
    // The visible frame is moved before the frame's corner is zeroed, because it needs the old
    // corner. A screen at x 1920 whose visible frame starts at (1920, 30) becomes a frame at (0,
    // 0) with a visible frame at (0, 30).
    screen.visibleFrame.x -= screen.frame.x;
    screen.visibleFrame.y -= screen.frame.y;
    screen.frame.x = 0;
    screen.frame.y = 0;
  }
  return screens;
}

// True means the call was queued for the badge's thread and the caller must return at once. The
// queued call runs the same method again, which then gets false and carries on. Arguments have to
// be captured by value, as the caller has returned by then; Qt drops the call if the badge is
// destroyed first.
bool LiveInsertCaretMicBadge::onOwnThread(std::function<void()> call) {
  if (QThread::currentThread() == thread()) return false;
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
  return true;
}

// Still true during the pop-out and while the pointer has faded the badge out, because both change
// the opacity and not whether it is shown.
bool LiveInsertCaretMicBadge::isVisible() const {
  if (overlayMode_) return panel_ && overlayShown_;
  return panel_ && panel_->isVisible();
}

// Without a place to sit, the badge is hidden. This form does not fade under the pointer, so
// monitoring left from an anchored showing ends here.
void LiveInsertCaretMicBadge::show(const std::optional<app::BadgeRect>& near) {
  if (onOwnThread([this, near] { show(near); })) return;
  if (!near) {
    hide();
    return;
  }
  stopHoverMonitor();
  const app::BadgePoint origin = app::panelOrigin(*near, app::kCaretBadgeSize, placementScreens());
  layout(app::kCaretBadgeSize, origin, true);
  // Comes after layout(), which creates the panel at the first showing; before that setIcon() does
  // nothing.
  setIcon(QStringLiteral("mic"), 10, 11);
}

// Shows the badge in a frame worked out from the given rectangle, and lets it fade while the
// pointer is near. Monitoring starts after layout() has restored full opacity, which matches its
// starting state of not hidden.
void LiveInsertCaretMicBadge::showAnchored(const app::BadgeRect& over, bool animate) {
  if (onOwnThread([this, over, animate] { showAnchored(over, animate); })) return;
  const app::BadgeRect frame = app::anchoredFrame(over, placementScreens());
  layout({frame.width, frame.height}, {frame.x, frame.y}, animate);
  setIcon(QStringLiteral("mic.fill"), 12, 13);
  startHoverMonitor();
}

void LiveInsertCaretMicBadge::hide() {
  if (onOwnThread([this] { hide(); })) return;
  stopHoverMonitor();
  if (!panel_) return;
  // A fade still running would overwrite the zero set next, and its completion could act later.
  cancelCompletion();
  panel_->setWindowOpacity(0);
  conceal();
}

// Shrinks and fades the badge together, then conceals it. Hover monitoring stops first, since a
// hover fade would cancel the completion that does the concealing.
void LiveInsertCaretMicBadge::dismiss() {
  if (onOwnThread([this] { dismiss(); })) return;
  stopHoverMonitor();
  // Nothing to animate, but hide() still clears a pending fade.
  if (!isVisible()) {
    hide();
    return;
  }
  const int token = ++animationToken_;
  animateScale(1.0, kPopScale, QEasingCurve::InQuad);
  popOutRunning_ = true;
  animateOpacity(0.0, kAnimationMs, [this, token] {
    // The token is raised by each layout() and dismiss(), so a completion belonging to an earlier
    // showing leaves the current one alone.
    if (animationToken_ != token || !panel_) return;
    conceal();
    panel_->setWindowOpacity(0);
  });
}

// Prepares the panel fully before showing it, whatever state the last showing left behind:
// leftover animations end, then colour, size, shape, place and opacity are set. present() follows
// because the overlay draws its first frame right there, and the pop-in starts last.
void LiveInsertCaretMicBadge::layout(app::BadgeSize size, app::BadgePoint origin, bool animate) {
  ++animationToken_;
  currentSize_ = size;
  // Made at the first showing and kept; every layout sizes and shapes it.
  if (!panel_) panel_ = new CaretMicBadgePanel();
  // A pop-out's last step would set the new badge to the small scale, so it is cancelled. A pop-in
  // needs no such care, as it ends at full size.
  if (popOutRunning_) {
    if (scaleAnimation_) scaleAnimation_->stop();
    if (scaleDone_ != 0) scheduler_.cancel(scaleDone_);
    scaleDone_ = 0;
    popOutRunning_ = false;
  }
  panel_->setScale(1.0);
  applyMicrophoneLook();
  // Rounding could give 0 for a tiny frame; the panel keeps at least one pixel each way.
  panel_->resize(qMax(1, qRound(size.width)), qMax(1, qRound(size.height)));
  panel_->setShapeRadius(size.height / 2);
  panel_->move(qRound(origin.x), qRound(origin.y));
  cancelCompletion();
  panel_->setWindowOpacity(1.0);
  present();
  if (animate) addPopIn();
}

// The state is remembered even before a panel exists; the next layout() applies it.
void LiveInsertCaretMicBadge::setMicrophoneOpen(bool open) {
  if (onOwnThread([this, open] { setMicrophoneOpen(open); })) return;
  microphoneOpen_ = open;
  applyMicrophoneLook();
}

void LiveInsertCaretMicBadge::applyMicrophoneLook() {
  if (!panel_) return;
  // The accent (read at every layout: it may change while the program runs) once the microphone
  // hears; a dim fill while it is still opening, so the user sees when to start speaking.
  const QPalette::ColorRole role = microphoneOpen_ ? QPalette::Highlight : QPalette::Dark;
  // The active colour group is named outright, so the fill does not depend on whether the panel is
  // the active window.
  panel_->setFill(panel_->palette().color(QPalette::Active, role));
  panel_->setAccessibleDescription(microphoneOpen_ ? QStringLiteral("Listening")
                                                   : QStringLiteral("Opening the microphone"));
}

void LiveInsertCaretMicBadge::setIcon(const QString& name, qreal pointSize, qreal box) {
  if (panel_) panel_->setSymbol(name, pointSize, box);
}

void LiveInsertCaretMicBadge::addPopIn() {
  animateScale(kPopScale, 1.0, QEasingCurve::OutQuad);
}

// The animation supplies the steps in between, and the scheduled call settles the exact end value,
// even if no frame was drawn in time. A new animation cancels the previous one's scheduled end,
// which would otherwise make the scale jump part-way.
void LiveInsertCaretMicBadge::animateScale(qreal from, qreal to, QEasingCurve curve) {
  if (!scaleAnimation_) scaleAnimation_ = new QPropertyAnimation(panel_, "scale", panel_);
  scaleAnimation_->stop();
  scaleAnimation_->setDuration(kAnimationMs);
  scaleAnimation_->setStartValue(from);
  scaleAnimation_->setEndValue(to);
  scaleAnimation_->setEasingCurve(curve);
  // Set at once, so no frame appears at the old scale before the first step.
  panel_->setScale(from);
  scaleAnimation_->start();
  if (scaleDone_ != 0) scheduler_.cancel(scaleDone_);
  scaleDone_ = scheduler_.schedule(std::chrono::milliseconds(kAnimationMs), [this, to] {
    scaleDone_ = 0;
    if (scaleAnimation_) scaleAnimation_->stop();
    if (panel_) panel_->setScale(to);
  });
}

void LiveInsertCaretMicBadge::animateOpacity(qreal to, int ms, std::function<void()> done) {
  if (!opacityAnimation_) opacityAnimation_ = new QPropertyAnimation(panel_, "windowOpacity", panel_);
  opacityAnimation_->stop();
  opacityAnimation_->setDuration(ms);
  // Starts from the present opacity, so a reversed fade does not jump: if the pointer leaves at
  // 0.4, the badge goes from 0.4 back to 1.
  opacityAnimation_->setStartValue(panel_->windowOpacity());
  opacityAnimation_->setEndValue(to);
  opacityAnimation_->start();
  if (opacityDone_ != 0) scheduler_.cancel(opacityDone_);
  opacityDone_ = scheduler_.schedule(std::chrono::milliseconds(ms), [this, to, done = std::move(done)] {
    // Cleared before `done` runs, so a fade started from there keeps its own id.
    opacityDone_ = 0;
    if (opacityAnimation_) opacityAnimation_->stop();
    if (panel_) panel_->setWindowOpacity(to);
    if (done) done();
  });
}

// Drops the fade together with its `done`, which is then never called; the caller sets the opacity
// it wants.
void LiveInsertCaretMicBadge::cancelCompletion() {
  if (opacityAnimation_) opacityAnimation_->stop();
  if (opacityDone_ != 0) scheduler_.cancel(opacityDone_);
  opacityDone_ = 0;
}

void LiveInsertCaretMicBadge::startHoverMonitor() {
  hoverHidden_ = false;
  // Without a pointer source there is no fading. An existing listener is kept when the badge is
  // anchored again, so it is registered once.
  if (pointer_ == nullptr || hoverListener_ != 0) return;
  QPointer<LiveInsertCaretMicBadge> self(this);
  auto id = pointer_->addListener([self](const platform::InputEvent& e) {
    if (self && e.type == platform::InputEventType::motion) self->updateHover();
  });
  // If no listener could be added, the badge simply stays visible under the pointer.
  if (!id) return;
  hoverListener_ = *id;
  pointer_->setMotionWanted(true);
}

// Motion reports are turned off only when this badge has a listener, so each request for them is
// matched by one release however often this is called.
void LiveInsertCaretMicBadge::stopHoverMonitor() {
  if (pointer_ != nullptr && hoverListener_ != 0) {
    pointer_->removeListener(hoverListener_);
    pointer_->setMotionWanted(false);
  }
  hoverListener_ = 0;
  hoverHidden_ = false;
}

void LiveInsertCaretMicBadge::updateHover() {
  if (!isVisible()) return;
  // A margin of 4 pixels: a panel from x 100 to 120 reacts between 96 and 124.
  const QRectF frame = QRectF(panel_->geometry()).adjusted(-4, -4, 4, 4);
  const bool inside = frame.contains(pointerPos_());
  // Acts only when the pointer crosses the edge; otherwise each motion event would restart the
  // fade.
  if (inside == hoverHidden_) return;
  hoverHidden_ = inside;
  animateOpacity(inside ? 0.0 : 1.0, kHoverFadeMs);
}

}  // namespace parly::ui
