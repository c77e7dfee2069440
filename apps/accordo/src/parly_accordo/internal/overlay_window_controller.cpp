// The guide's panel, its painted content and the controller that docks, follows and launches it.
#include "parly_accordo/internal/overlay_window_controller.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include <cmath>

namespace parly::accordo {

namespace {

// Replaces the colour's own alpha rather than multiplying it, so applying it twice does not fade
// twice.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// Whole-pixel counterparts of kOverlaySize for the widgets. Both must change together, because the
// controller sizes the panel from kOverlaySize while the content is laid out with these.
constexpr int kWidth = 530;
constexpr int kHeight = 109;
constexpr double kCornerRadius = 18;
// The display link of the launch: one step per refresh of a 60 Hz display.
constexpr std::chrono::milliseconds kDisplayLinkInterval{16};

// Without a screen the null rectangle turns the later conversion into a plain flip about zero.
QRectF mainDisplayGeometry() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? QRectF(screen->geometry()) : QRectF();
}

// Position and size are rounded separately, so a docked panel of 530 x 109 keeps exactly that size
// wherever its fractional origin falls.
QRect roundedRect(const QRectF& r) {
  return {static_cast<int>(std::lround(r.x())), static_cast<int>(std::lround(r.y())),
          static_cast<int>(std::lround(r.width())), static_cast<int>(std::lround(r.height()))};
}

}  // namespace

QString overlayInstruction(const AccordoHostApp& hostApp, AccordoPanel panel) {
  return QStringLiteral("Drag ") + hostApp.displayName + QStringLiteral(" to the list above to allow ") + panel.title();
}

PassiveOverlayPanel::PassiveOverlayPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint) {
  // Without this, show() could take the activation away from the settings window the user is
  // working in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle(QStringLiteral("Permission guide"));
}

void PassiveOverlayPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The rounded shape is also the window's mask, so the corners are right without a compositor.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  // Rebuilt on each resize because the launch changes the panel's size at nearly every step; a
  // mask from an earlier size would cut the panel in the wrong place.
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

OverlayBackButton::OverlayBackButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QStringLiteral("Back"));
  setCursor(Qt::ArrowCursor);
}

void OverlayBackButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(withAlpha(palette().color(QPalette::WindowText), 0.72), 2);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  const double w = width();
  const double h = height();
  // Fractions of the button's size: at 14 x 14 the points are (9.1, 2.1), (4.2, 7) and (9.1,
  // 11.9), a chevron that opens to the right.
  const QPointF chevron[] = {{w * 0.65, h * 0.15}, {w * 0.3, h * 0.5}, {w * 0.65, h * 0.85}};
  painter.drawPolyline(chevron, 3);
}

void OverlayBackChrome::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(palette().color(QPalette::Base), 0.95));
  // A radius of 16 on the 32 x 32 tile that setup() gives it makes a full circle.
  painter.drawRoundedRect(QRectF(rect()), 16, 16);
}

QColor OverlayArrowView::arrowColor() {
  return QColor::fromRgbF(0.15f, 0.54f, 0.98f, 1.0f);
}

void OverlayArrowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(arrowColor(), 3.5);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  const double w = width();
  const double h = height();
  painter.drawLine(QPointF(w / 2, h * 0.88), QPointF(w / 2, h * 0.14));
  // The tip lies slightly above the shaft's upper end (0.12 against 0.14 of the height), so the
  // shaft's round cap merges into the head.
  const QPointF head[] = {{w * 0.2, h * 0.42}, {w / 2, h * 0.12}, {w * 0.8, h * 0.42}};
  painter.drawPolyline(head, 3);
}

OverlayContentView::OverlayContentView(std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), onBack_(std::move(onBack)) {
  // The content does not scale with the launch: while the panel is smaller than this, it shows the
  // part of the content at its top left corner.
  setFixedSize(kWidth, kHeight);
}

// Call once, before the panel is shown: each call creates a new set of children, and Qt does not
// show children added to a parent that is already visible. The Qt parents own them all.
void OverlayContentView::setup(const AccordoHostApp& hostApp, AccordoPanel panel) {
  backChrome_ = new OverlayBackChrome(this);
  backChrome_->setGeometry(18, 52, 32, 32);

  backButton_ = new OverlayBackButton(backChrome_);
  backButton_->setGeometry((32 - 14) / 2, (32 - 14) / 2, 14, 14);
  connect(backButton_, &QAbstractButton::clicked, this, &OverlayContentView::backPressed);

  arrow_ = new OverlayArrowView(this);
  arrow_->setGeometry(35, 10, 28, 28);

  instruction_ = new QLabel(this);
  QFont font = instruction_->font();
  font.setPixelSize(14);
  font.setWeight(QFont::Medium);
  instruction_->setFont(font);
  instruction_->setTextFormat(Qt::PlainText);
  instruction_->setWordWrap(false);
  updateInstructionColour();
  instructionText_ = overlayInstruction(hostApp, panel);
  // QRect::right() is x + width - 1, hence the + 1. The arrow ends at 35 + 28 = 63, so the text
  // starts at 73 and has 508 - 73 = 435 pixels.
  const int left = arrow_->geometry().right() + 1 + 10;
  const int right = kWidth - 22;
  const int width = right - left;
  // Measured with the label's own metrics, so the font has to be set before this line. The uncut
  // text stays in instructionText_.
  instruction_->setText(instruction_->fontMetrics().elidedText(instructionText_, Qt::ElideRight, width));
  const int height = instruction_->sizeHint().height();
  const int arrowCentre = arrow_->y() + arrow_->height() / 2;
  // Centres the text line on the arrow: the arrow's middle is 10 + 14 = 24, so a label 18 high
  // starts at y = 15.
  instruction_->setGeometry(left, arrowCentre - height / 2, width, height);

  dragRow_ = new AppDragSourceView(hostApp, this);
  dragRow_->setGeometry(64, 47, (kWidth - 21) - 64, AppDragSourceView::kRowHeight);
}

void OverlayContentView::updateInstructionColour() {
  // A palette change can arrive before setup() has created the label.
  if (!instruction_) return;
  // The text colour of the current appearance, faded the same in light and dark.
  QPalette labelPalette = instruction_->palette();
  // The colour comes from this view's palette, not the label's, which holds the faded colour set
  // here and would no longer follow a change of appearance.
  labelPalette.setColor(QPalette::WindowText, withAlpha(palette().color(QPalette::WindowText), 0.82));
  instruction_->setPalette(labelPalette);
}

void OverlayContentView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) updateInstructionColour();
}

void OverlayContentView::backPressed() {
  if (onBack_) onBack_();
}

void OverlayContentView::paintEvent(QPaintEvent*) {
  // A painted stand-in for the frosted backdrop: a translucent fill, the window colour at 78 %
  // over it, and a faint separator line around the rounded edge.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset is half the 0.5 pen width, which keeps the whole stroke inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
  QPainterPath path;
  path.addRoundedRect(r, kCornerRadius, kCornerRadius);
  painter.fillPath(path, withAlpha(palette().color(QPalette::Base), 0.55));
  // Together the two fills let through 0.45 * 0.22, about 10 % of what lies behind.
  painter.fillPath(path, withAlpha(palette().color(QPalette::Window), 0.78));
  painter.setPen(QPen(withAlpha(palette().color(QPalette::Mid), 0.18), 0.5));
  painter.drawPath(path);
}

OverlayWindowController::OverlayWindowController(const AccordoHostApp& hostApp, AccordoPanel panel,
                                                 std::function<void()> onBack, std::shared_ptr<AccordoClock> clock)
    : clock_(std::move(clock)) {
  // The panel has no Qt parent, so this controller has to delete it; the content view belongs to
  // the panel and goes with it.
  window_ = new PassiveOverlayPanel();
  window_->setGeometry(0, 0, kWidth, kHeight);
  contentView_ = new OverlayContentView(std::move(onBack), window_);
  contentView_->setup(hostApp, panel);
  contentView_->move(0, 0);
}

OverlayWindowController::~OverlayWindowController() {
  // The timer is stopped first so that no further step is due for a controller that is going away.
  stopDisplayLink();
  // The QPointer is null if a deferred deletion from close() has already run, and deleting null
  // does nothing.
  delete window_.data();
}

OverlayWindowController::State OverlayWindowController::state() const {
  // Tested first because the panel can outlive close() until the event loop deletes it.
  if (closed_) return State::closed;
  if (!window_ || !window_->isVisible()) return State::hidden;
  return isAnimatingLaunch_ ? State::launching : State::docked;
}

void OverlayWindowController::stopDisplayLink() {
  if (launchDisplayLink_ != 0) clock_->stop(launchDisplayLink_);
  // Zero means no timer, so a second call does nothing.
  launchDisplayLink_ = 0;
}

void OverlayWindowController::setFrame(const QRectF& frame, bool displayNow) {
  // Keeps the unrounded, y-up frame, so later steps and frame() do not pick up the rounding of the
  // window's geometry.
  frame_ = frame;
  if (!window_) return;
  window_->setGeometry(roundedRect(toTopLeftScreenRect(frame, mainDisplayGeometry())));
  if (displayNow && window_->isVisible()) window_->repaint();
}

void OverlayWindowController::setAlpha(double alpha) {
  alpha_ = alpha;
  if (window_) window_->setWindowOpacity(alpha);
}

void OverlayWindowController::orderFrontRegardless() {
  if (!window_) return;
  window_->show();
  window_->raise();
}

void OverlayWindowController::present(std::optional<QRectF> from, const QRectF& settingsFrame,
                                      const QRectF& visibleFrame) {
  // Ends a launch still in progress before anything else, so two timers never drive the same
  // panel.
  stopDisplayLink();
  if (!window_ || closed_) return;
  const QPointF origin = anchoredOrigin(settingsFrame, visibleFrame);
  if (from && !from->isEmpty()) {
    isAnimatingLaunch_ = true;
    launchFromFrame_ = *from;
    launchToFrame_ = QRectF(origin, windowSize_);
    launchStartTime_ = clock_->mediaTime();
    setAlpha(initialAlpha_);
    // Frame and alpha are set before the panel is ordered to the front, so it first appears at the
    // source rectangle and not at its previous place.
    setFrame(*from, false);
    orderFrontRegardless();
    stepLaunchAnimation();
    // The first step may already have been the last (a clock that jumped past the duration).
    if (isAnimatingLaunch_) {
      // The callback holds a QPointer, so a call after the controller is gone does nothing.
      QPointer<OverlayWindowController> self(this);
      launchDisplayLink_ = clock_->startRepeating(kDisplayLinkInterval, [self] {
        if (self) self->stepLaunchAnimation();
      });
    }
  } else {
    isAnimatingLaunch_ = false;
    setAlpha(1);
    setFrame(QRectF(origin, windowSize_), false);
    orderFrontRegardless();
  }
}

void OverlayWindowController::stepLaunchAnimation() {
  if (!window_) {
    stopDisplayLink();
    return;
  }
  const double t = std::max(0.0, clock_->mediaTime() - launchStartTime_);
  // The spring is still short of 1 when the time is up, so this branch sets the exact end frame
  // and full alpha. Clearing the flag also tells present() not to start a timer if its first step
  // ends up here.
  if (t >= launchAnimationDuration_) {
    isAnimatingLaunch_ = false;
    stopDisplayLink();
    setAlpha(1);
    setFrame(launchToFrame_, true);
    return;
  }
  const double p = springProgress(t);
  // Alpha rises with the same progress as the frame: at p = 0.5 it is 0.95.
  setAlpha(initialAlpha_ + (1 - initialAlpha_) * p);
  setFrame(curvedFrame(launchFromFrame_, launchToFrame_, p), true);
}

void OverlayWindowController::reposition(const QRectF& settingsFrame, const QRectF& visibleFrame) {
  if (!window_ || closed_) return;
  const QPointF origin = anchoredOrigin(settingsFrame, visibleFrame);
  // In these y-up frames, Qt's top left is the corner with the smallest x and y, which is the
  // bottom left on screen. A running launch picks up the new end at its next step and bends
  // towards it without restarting.
  launchToFrame_.moveTopLeft(origin);
  if (!isAnimatingLaunch_) {
    setFrame(QRectF(origin, frame_.size()), false);
    // This also brings back a panel that hide() had ordered out, without a new launch.
    orderFrontRegardless();
  }
}

void OverlayWindowController::hide() {
  isAnimatingLaunch_ = false;
  stopDisplayLink();
  if (window_) window_->hide();
}

void OverlayWindowController::close() {
  stopDisplayLink();
  isAnimatingLaunch_ = false;
  // From here on present() and reposition() return early, even while the panel still exists.
  closed_ = true;
  if (!window_) return;
  window_->hide();
  window_->close();
  // Deferred because close() can run inside the back button's click, and the button is a
  // descendant of this panel; deleting it at once would destroy it in the middle of its own event.
  window_->deleteLater();
}

}  // namespace parly::accordo
