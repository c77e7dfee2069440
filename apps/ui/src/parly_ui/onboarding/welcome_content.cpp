/*
 * Turns pointer movement into an eased shift and paints the page from it: dithered hands at the
 * back, then icon and text. Pointer events set a target shift, a timer moves the drawn shift
 * towards it, and painting and hit testing both read the drawn one. Dithering goes through the
 * worker and comes back to the main thread with a token, so that a late result cannot replace a
 * newer one. Hand placement is applied while painting and needs no new dithering. With tuning on,
 * the panel rows, the drags and the public setters share the same tuning values.
 */
#include "parly_ui/onboarding/welcome_content.h"
#include "parly_ui/kit/theme.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>

#include "parly_ui/onboarding/wink_tuning_panel.h"

namespace parly::ui {

namespace {
constexpr std::chrono::milliseconds kHoverEase{250};
constexpr std::chrono::milliseconds kLeaveEase{400};
// Delay between two ticks. Progress is read from the clock, so a late tick skips ahead and the
// ease keeps its length.
constexpr std::chrono::milliseconds kAnimationFrame{16};
// At the full shift of 14 the icon moves by 14 × 0.04 = 0.56 pixels.
constexpr double kIconParallax = 0.04;

// Cubic ease: fast at first, slow at the end. Half of the time gives 1 - 0.5³ = 0.875 of the way.
// The clamp makes a tick that comes after the end return exactly 1.
double easeOut(double t) {
  const double u = 1.0 - std::clamp(t, 0.0, 1.0);
  return 1.0 - u * u * u;
}
}  // namespace

// For position 300 in an extent of 400, half is 200, the distance is 100 and the result 0.5. The
// test on half also keeps an empty extent from dividing by zero.
double parallaxAxis(double position, double extent) {
  const double half = extent / 2;
  const double distance = position - half;
  const double normalised = half > 1 ? distance / half : distance;
  return std::clamp(normalised, -1.0, 1.0);
}

QSizeF parallaxFor(QPointF position, QSizeF area) {
  return {parallaxAxis(position.x(), area.width()) * kParallaxRange,
          parallaxAxis(position.y(), area.height()) * kParallaxRange};
}

// The callers' factor is -1 for the left hand and 1 for the right. At a horizontal shift of 14 the
// default hands get -29 - 14 = -43 and 47 + 14 = 61, so they move in opposite directions.
QPointF handShift(const HandTuning& tune, QSizeF parallax, double factor) {
  return {tune.offset.width() + factor * parallax.width(), tune.offset.height() + factor * parallax.height()};
}

QString welcomeTuningText(const HandTuning& left, const HandTuning& right, const DitherTuning& dither) {
  // Cuts towards zero and does not round: -29.7 becomes "-29".
  const auto whole = [](double v) { return QString::number(static_cast<long long>(std::trunc(v))); };
  const auto hand = [&](const char* section, const HandTuning& t) {
    return QString("%1offset=(%2, %3) rotation=%4 size=%5")
        .arg(section, whole(t.offset.width()), whole(t.offset.height()), whole(t.rotation), whole(t.size));
  };
  return hand("LEFT   ", left) + "\n" + hand("RIGHT  ", right) + "\n" +
         QString("DITHER levels=%1 bias=%2 spread=%3")
             .arg(QString::number(dither.levels), formatTuningValue("%.2f", dither.bias),
                  formatTuningValue("%.2f", dither.spread));
}

// Undoes the scaling of parallaxFor: a shift of 7 gives 0.5.
QPointF glareArgument(QSizeF parallax) {
  return {std::clamp(parallax.width() / kParallaxRange, -1.0, 1.0),
          std::clamp(parallax.height() / kParallaxRange, -1.0, 1.0)};
}

QImage iconWithGlare(const QImage& icon, QSizeF iconSize, QPointF pointer) {
  const QSize side(static_cast<int>(iconSize.width()), static_cast<int>(iconSize.height()));
  // Drawn at twice the logical size, so an icon side of 100 becomes 200 pixels. The alpha format
  // lets the glare be blended against the icon's transparency.
  QImage out = icon.scaled(side * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  // Only where the icon is: the highlight takes the icon's own alpha.
  p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  // The centre stays within 35% of the size from the middle: on a 200 pixel image, pointer 1 puts
  // it at 200 × 0.85 = 170.
  const QPointF centre(out.width() * (0.5 + 0.35 * pointer.x()), out.height() * (0.5 + 0.35 * pointer.y()));
  QRadialGradient glare(centre, out.width() * 0.55);
  glare.setColorAt(0.0, QColor(255, 255, 255, 120));
  glare.setColorAt(0.45, QColor(255, 255, 255, 40));
  glare.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.fillRect(out.rect(), glare);
  p.end();
  // Set after painting, so that the coordinates above count real pixels. From here on the image
  // reports half its pixel size as its logical size.
  out.setDevicePixelRatio(2.0);
  return out;
}

WelcomeContent::WelcomeContent(std::optional<QImage> appIcon, std::optional<QImage> leftHand,
                               std::optional<QImage> rightHand, platform::IScheduler& scheduler,
                               const platform::IClock& clock, QWidget* parent, ArtworkWorker worker,
                               std::optional<bool> artworkTuning)
    : QWidget(parent),
      scheduler_(scheduler),
      clock_(clock),
      worker_(std::move(worker)),
      appIcon_(std::move(appIcon)),
      leftHand_(std::move(leftHand)),
      rightHand_(std::move(rightHand)),
      tuning_(artworkTuning.value_or(artworkTuningAvailable())) {
  // Without tracking, Qt sends move events only while a button is held, and the hover would not
  // work.
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  if (tuning_) buildTuner();
}

WelcomeContent::~WelcomeContent() {
  // The timer's callback holds a bare `this`, so it must not outlive the widget. Dither work still
  // under way is not cancelled; it checks a QPointer when it comes back.
  if (animationTimer_) scheduler_.cancel(animationTimer_);
}

void WelcomeContent::buildTuner() {
  toggle_ = new TuningToggle(this);
  connect(toggle_, &QAbstractButton::toggled, this, [this](bool open) { setTunerOpen(open); });
  panel_ = new TuningPanel(50, 40, true, this);
  // Adds the four rows of one hand. The row callbacks run after this function has returned, so
  // they capture the hand and the helpers by value.
  const auto handRows = [this](Hand hand) {
    const auto tune = [this, hand]() -> HandTuning& { return hand == Hand::left ? leftTune_ : rightTune_; };
    // Wraps a field change into a full edit: copy the current tuning, change one field, pass the
    // copy to the setter. That way a slider takes the same path as a drag, with its panel sync and
    // repaint.
    const auto edit = [this, hand, tune](auto apply) {
      return [this, hand, tune, apply](double v) {
        HandTuning next = tune();
        apply(next, v);
        setHandTune(hand, next);
      };
    };
    panel_->addRow(
        "x", -300, 300, "%.0f", [tune] { return tune().offset.width(); },
        edit([](HandTuning& t, double v) { t.offset.setWidth(v); }));
    panel_->addRow(
        "y", -300, 300, "%.0f", [tune] { return tune().offset.height(); },
        edit([](HandTuning& t, double v) { t.offset.setHeight(v); }));
    panel_->addRow(
        "rot", -180, 180, "%.0f", [tune] { return tune().rotation; },
        edit([](HandTuning& t, double v) { t.rotation = v; }));
    panel_->addRow(
        "size", 80, 400, "%.0f", [tune] { return tune().size; }, edit([](HandTuning& t, double v) { t.size = v; }));
  };
  panel_->addHeading("LEFT", false);
  handRows(Hand::left);
  panel_->addHeading("RIGHT", true);
  handRows(Hand::right);
  panel_->addHeading("DITHER", true);
  // Same pattern for the dither values; the setter also starts a new dither run.
  const auto editDither = [this](auto apply) {
    return [this, apply](double v) {
      DitherTuning next = ditherTune_;
      apply(next, v);
      setDitherTune(next);
    };
  };
  panel_->addRow(
      "levels", 2, 8, "%.0f", [this] { return static_cast<double>(ditherTune_.levels); },
      editDither([](DitherTuning& t, double v) { t.levels = tunedLevels(v); }));
  panel_->addRow(
      "bias", -0.5, 0.5, "%.2f", [this] { return ditherTune_.bias; },
      editDither([](DitherTuning& t, double v) { t.bias = v; }));
  panel_->addRow(
      "spread", 0, 1, "%.2f", [this] { return ditherTune_.spread; },
      editDither([](DitherTuning& t, double v) { t.spread = v; }));
  panel_->addButton("Copy Tuning", [this] { copyTuning(); });
  panel_->setVisible(false);
  placeOverlays();
}

void WelcomeContent::placeOverlays() {
  if (toggle_) {
    toggle_->move(width() - 8 - toggle_->width(), 8);
    toggle_->raise();
  }
  // The panel sits at the bottom centre. With a hint height of 300 it starts at y = 200 in a
  // height of 500; in a height of 200 it starts at 0 and is cut to 200.
  if (panel_) {
    const QSize hint = panel_->sizeHint();
    panel_->setGeometry((width() - hint.width()) / 2, std::max(0, height() - hint.height()), hint.width(),
                        std::min(hint.height(), height()));
    panel_->raise();
  }
}

void WelcomeContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

void WelcomeContent::setTunerOpen(bool open) {
  tunerOpen_ = open;
  // Changing the button emits toggled, which calls this method again. The comparison ends that
  // recursion, because by then the button agrees with `open`.
  if (toggle_ && toggle_->isChecked() != open) toggle_->setChecked(open);
  if (panel_) {
    panel_->sync();
    panel_->setVisible(open);
    placeOverlays();
  }
}

void WelcomeContent::setHandTune(Hand hand, const HandTuning& tune) {
  (hand == Hand::left ? leftTune_ : rightTune_) = tune;
  // Keeps the sliders in step when the change comes from a drag.
  if (panel_) panel_->sync();
  update();
}

void WelcomeContent::setDitherTune(const DitherTuning& tune) {
  // An unchanged tuning must not start another costly dither run.
  if (tune == ditherTune_) return;
  ditherTune_ = tune;
  if (panel_) panel_->sync();
  recomputeDither();
}

void WelcomeContent::recomputeDither() {
  // Each run takes the next number. If run 3 starts while run 2 is still working, run 2's result
  // finds a token of 3 and is dropped.
  const int token = ++ditherTaskToken_;
  QPointer<WelcomeContent> self(this);
  // The work may run on another thread, so it gets copies of the tuning and pictures and does not
  // touch the widget's members. QImage shares its pixels, which keeps the copies cheap. A hand
  // without a picture stays empty in the result.
  worker_([self, token, tuning = ditherTune_, left = leftHand_, right = rightHand_] {
    std::optional<QImage> leftResult;
    std::optional<QImage> rightResult;
    if (left) leftResult = ImageDither::atkinson(*left, tuning, "left");
    if (right) rightResult = ImageDither::atkinson(*right, tuning, "right");
    // Handed to the main thread through the application object: the view may be gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, token, leftResult = std::move(leftResult), rightResult = std::move(rightResult)] {
          if (!self || token != self->ditherTaskToken_) return;  // gone, or a newer run took over
          self->leftDithered_ = leftResult;
          self->rightDithered_ = rightResult;
          emit self->published(token);
          self->update();
        },
        Qt::QueuedConnection);
  });
}

void WelcomeContent::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first dithering starts here, not in the constructor, so no hand is painted until its
  // result arrives. Each later show dithers again and keeps the old pictures meanwhile.
  recomputeDither();
}

void WelcomeContent::pointerMoved(QPointF position) {
  parallax_ = parallaxFor(position, QSizeF(size()));
  animateParallax(parallax_, kHoverEase);
}

void WelcomeContent::pointerLeft() {
  parallax_ = QSizeF(0, 0);
  animateParallax(parallax_, kLeaveEase);
}

void WelcomeContent::animateParallax(QSizeF target, std::chrono::milliseconds duration) {
  // Starts from what is on screen, so a new target in the middle of an ease causes no jump.
  animationFrom_ = shown_;
  animationStart_ = clock_.monotonicNow();
  animationDuration_ = duration;
  parallax_ = target;
  // A pending tick is reused, since it will read the new start, duration and target. This keeps a
  // single chain of ticks however many move events arrive.
  if (!animationTimer_) animationTimer_ = scheduler_.schedule(kAnimationFrame, [this] { animationTick(); });
}

void WelcomeContent::animationTick() {
  // This id has fired; 0 stands for no pending tick, which lets animateParallax schedule again.
  animationTimer_ = 0;
  const auto elapsed = clock_.monotonicNow() - animationStart_;
  // A duration of zero counts as finished, which avoids dividing by it.
  const double t = animationDuration_.count() > 0
                       ? std::chrono::duration<double, std::milli>(elapsed).count() / animationDuration_.count()
                       : 1.0;
  const double k = easeOut(t);
  // Going from 0 to 14 with 250 ms, the tick at 125 ms has t = 0.5 and k = 0.875 and shows 12.25.
  shown_ = animationFrom_ + (parallax_ - animationFrom_) * k;
  update();
  if (t < 1.0) animationTimer_ = scheduler_.schedule(kAnimationFrame, [this] { animationTick(); });
}

void WelcomeContent::dragHand(Hand hand, QPointF translation) {
  if (!tuning_) return;
  auto& start = hand == Hand::left ? leftDragStart_ : rightDragStart_;
  HandTuning tune = hand == Hand::left ? leftTune_ : rightTune_;
  // `translation` counts from the press, not from the last move, so it is added to the offset the
  // drag began with. Starting at (-29, -80), a translation of (20, 10) gives (-9, -70). Adding it
  // to the current offset would count earlier moves again.
  if (!start) start = tune.offset;
  tune.offset = QSizeF(start->width() + translation.x(), start->height() + translation.y());
  setHandTune(hand, tune);
}

void WelcomeContent::endDrag(Hand hand) {
  (hand == Hand::left ? leftDragStart_ : rightDragStart_).reset();
}

QRectF WelcomeContent::handRect(Hand hand) const {
  const HandTuning& tune = hand == Hand::left ? leftTune_ : rightTune_;
  const double factor = hand == Hand::left ? -1 : 1;
  // Uses the drawn shift, not the target, so that a press is tested against the place where the
  // hand is seen.
  const QPointF shift = handShift(tune, shown_, factor);
  // The left hand sits in the bottom-leading corner, the right one in the top-trailing corner.
  const QPointF corner = hand == Hand::left ? QPointF(0, height() - tune.size) : QPointF(width() - tune.size, 0);
  return QRectF(corner + shift, QSizeF(tune.size, tune.size));
}

void WelcomeContent::drawHand(QPainter& p, const QImage& image, Hand hand) const {
  const HandTuning& tune = hand == Hand::left ? leftTune_ : rightTune_;
  const QRectF square = handRect(hand);
  const QSizeF fitted = QSizeF(image.size()).scaled(square.size(), Qt::KeepAspectRatio);
  p.save();
  // The origin moves to the centre of the square so that the hand turns around its own middle.
  // Save and restore keep this from affecting what is painted next.
  p.translate(square.center());
  p.rotate(tune.rotation);
  p.drawImage(QRectF(QPointF(-fitted.width() / 2, -fitted.height() / 2), fitted), image);
  p.restore();
}

void WelcomeContent::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The hands are pixel art: no smoothing.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  if (leftDithered_) drawHand(p, *leftDithered_, Hand::left);
  if (rightDithered_) drawHand(p, *rightDithered_, Hand::right);

  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QFont titleFont = font();
  titleFont.setPointSizeF(Theme::points(36));
  titleFont.setWeight(QFont::Medium);
  QFont lineFont = font();
  lineFont.setPointSizeF(Theme::points(17));
  const int titleHeight = QFontMetrics(titleFont).height();
  const int lineHeight = QFontMetrics(lineFont).height();
  // Height of icon, title and line with their gaps of 24 and 6. It centres the block vertically;
  // the steps of `y` below must use the same numbers.
  const double total = kIconSide + 24 + titleHeight + 6 + lineHeight;
  double y = (height() - total) / 2;
  const QRectF iconRect((width() - kIconSide) / 2.0 + shown_.width() * kIconParallax,
                        y + shown_.height() * kIconParallax, kIconSide, kIconSide);
  if (appIcon_ && !appIcon_->isNull()) {
    // Built again on each paint, because the glare follows the eased shift.
    p.drawImage(iconRect, iconWithGlare(*appIcon_, iconRect.size(), glareArgument(shown_)));
  } else {
    // No icon: a sparkle in the accent pink.
    QFont symbol = font();
    symbol.setPointSizeF(Theme::points(64));
    p.setFont(symbol);
    p.setPen(QColor::fromRgbF(1.0, 0.2, 0.6, 1.0));
    p.drawText(iconRect, Qt::AlignCenter, QString::fromUtf8("\u2728"));
  }
  y += kIconSide + 24;
  p.setFont(titleFont);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRectF(0, y, width(), titleHeight), Qt::AlignHCenter | Qt::AlignVCenter, "Parly");
  y += titleHeight + 6;
  p.setFont(lineFont);
  p.setPen(palette().color(QPalette::PlaceholderText));
  p.drawText(QRectF(0, y, width(), lineHeight), Qt::AlignHCenter | Qt::AlignVCenter, "Speak everywhere.");
}

void WelcomeContent::mouseMoveEvent(QMouseEvent* event) {
  const QPointF position = event->position();
  if (pressedHand_) {
    const QPointF translation = position - pressPosition_;
    // A drag begins 10 pixels from the press, for example at (6, 8). Once begun it goes on even if
    // the pointer returns closer. While a hand is pressed, the hover shift gets no new target.
    if (!dragging_ && std::hypot(translation.x(), translation.y()) >= kDragMinimum) dragging_ = true;
    if (dragging_) dragHand(*pressedHand_, translation);
    event->accept();
    return;
  }
  pointerMoved(position);
  QWidget::mouseMoveEvent(event);
}

void WelcomeContent::mousePressEvent(QMouseEvent* event) {
  // Production builds: the hands take no mouse events, so a press moves the window.
  if (tuning_ && event->button() == Qt::LeftButton) {
    // The right hand is painted after the left and lies on top where they overlap, so it is tested
    // first. The test uses the square without its rotation.
    for (const Hand hand : {Hand::right, Hand::left}) {
      const bool present = hand == Hand::left ? leftDithered_.has_value() : rightDithered_.has_value();
      if (present && handRect(hand).contains(event->position())) {
        pressedHand_ = hand;
        pressPosition_ = event->position();
        dragging_ = false;
        event->accept();
        return;
      }
    }
  }
  // An ignored press goes on to the parent widget.
  event->ignore();
}

void WelcomeContent::mouseReleaseEvent(QMouseEvent* event) {
  if (pressedHand_) {
    // Clears the stored start, so that the next drag begins from the offset this one ended with.
    endDrag(*pressedHand_);
    pressedHand_.reset();
    dragging_ = false;
    event->accept();
    return;
  }
  event->ignore();
}

void WelcomeContent::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  pointerLeft();
}

QString WelcomeContent::copyTuning() {
  const QString text = welcomeTuningText(leftTune_, rightTune_, ditherTune_);
  copyTuningText(text);
  return text;
}

}  // namespace parly::ui
