/*
 * Plays the mascot as a loop of five timed frames made from three pictures, each dithered in four
 * variants of slightly different bias. Showing the widget loads the pictures, starts the dither
 * work and sets off two timer chains: one steps through the frames, the other repaints so that the
 * variant picked from the clock makes the picture shimmer. Results come back to the main thread
 * variant by variant, and a token drops those of an older run. Hiding cancels both timers. The
 * exit page built around the mascot and a rounded window background are here too.
 */
#include "parly_ui/onboarding/wink_character.h"

#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QVBoxLayout>

#include "parly_ui/kit/theme.h"
#include "parly_ui/onboarding/onboarding_support.h"
#include "parly_ui/onboarding/welcome_artwork.h"
#include "parly_ui/onboarding/wink_tuning_panel.h"

namespace parly::ui {

namespace {
// Keeps a very small or zero hold from turning the frame loop into a rapid run of timers:
// winkHold(0) gives 40 ms.
constexpr std::chrono::milliseconds kHoldFloor{40};
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
constexpr double kVariantBiasStep = 0.025;
// The 4.0 in winkShimmerVariant and the middle value 1.5 in recomputeDither depend on this count
// and must change with it.
constexpr int kVariants = 4;
}  // namespace

ArtworkWorker pooledArtworkWorker() {
  // The application's thread pool: the application waits for it before it ends.
  return [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
}

// One picture appears three times with different holds, so a frame is identified by its index and
// not by its name. The list is built from the tuning on each call and has five entries whatever
// the values are.
std::vector<WinkFrame> winkSequence(const WinkTuning& t) {
  return {{kWinkLookAtYou, t.lookAtYou},
          {kWinkLookUp, t.lookUp},
          {kWinkLookAtYou, t.lookAtYouPre},
          {kWinkWink, t.wink},
          {kWinkLookAtYou, t.lookAtYouPost}};
}

std::chrono::milliseconds winkHold(int holdMs) {
  return std::max(kHoldFloor, std::chrono::milliseconds(holdMs));
}

// Unix second 978307200 gives 0, and earlier times are negative. The fraction is kept because the
// shimmer changes several times a second.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
  return sinceEpoch - static_cast<double>(kReferenceDateUnixSeconds);
}

// Nine steps a second, going round the four variants: 1.0 s is step 9 and gives 9 mod 4 = 1, while
// 0.5 s is step 4 and gives 0. The absolute value keeps the index within 0 to 3 for times before
// the reference date.
int winkShimmerVariant(double seconds) {
  const double steps = std::trunc(seconds * 9.0);
  return static_cast<int>(std::fmod(std::fabs(steps), 4.0));
}

// The wink picture has a scale and a vertical shift of its own on top of the common ones. With
// size 200 and a wink scale of 1.1 its side is 220, while the other frames stay at 200.
WinkFrameGeometry winkFrameGeometry(const WinkTuning& t, const std::string& frame) {
  const bool wink = frame == kWinkWink;
  return {wink ? t.size * t.winkScale : t.size,
          QPointF(t.offset.width(), t.offset.height() + (wink ? t.winkOffsetY : 0))};
}

QString winkTuningText(const WinkTuning& t) {
  const auto whole = [](double v) { return QString::number(static_cast<long long>(std::trunc(v))); };
  const auto fixed = [](double v) { return formatTuningValue("%.2f", v); };
  return QString("WINK layout offset=(%1, %2) size=%3 wink_scale=%4 wink_y=%5\n")
             .arg(whole(t.offset.width()), whole(t.offset.height()), whole(t.size), fixed(t.winkScale),
                  whole(t.winkOffsetY)) +
         QString("WINK dither levels=%1 bias=%2 spread=%3\n")
             .arg(QString::number(t.dither.levels), fixed(t.dither.bias), fixed(t.dither.spread)) +
         QString("WINK timing look_at_you=%1 look_up=%2 at_you_pre=%3 wink=%4 at_you_post=%5")
             .arg(t.lookAtYou)
             .arg(t.lookUp)
             .arg(t.lookAtYouPre)
             .arg(t.wink)
             .arg(t.lookAtYouPost);
}

WinkCharacter::WinkCharacter(platform::IScheduler& scheduler, const platform::IClock& clock, QWidget* parent,
                             ArtworkWorker worker, std::optional<bool> artworkTuning)
    : QWidget(parent), scheduler_(scheduler), clock_(clock), worker_(std::move(worker)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAttribute(Qt::WA_TranslucentBackground);
  // Gives changeEvent a value to compare with, and the first dither run its choice of bias.
  dark_ = appearanceIsDark();
  if (artworkTuning.value_or(artworkTuningAvailable())) buildTuner();
}

WinkCharacter::~WinkCharacter() {
  // Both timer callbacks hold a bare `this`, so they have to be cancelled before the object goes.
  stop();
}

void WinkCharacter::buildTuner() {
  toggle_ = new TuningToggle(this);
  connect(toggle_, &QAbstractButton::toggled, this, [this](bool open) { setTunerOpen(open); });
  // The panel is taller than the mascot's area: it scrolls there, so its first rows stay in reach.
  panelArea_ = new QScrollArea(this);
  panelArea_->setFrameShape(QFrame::NoFrame);
  panelArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  panelArea_->setWidgetResizable(true);
  panelArea_->viewport()->setAutoFillBackground(false);
  // Created without a parent; the setWidget call below hands it to the scroll area, which then
  // owns it.
  panel_ = new TuningPanel(80, 56, false);
  // Each row edits a copy of the tuning and passes it to setTune, which decides whether new
  // dithering is needed.
  auto edit = [this](auto apply) {
    return [this, apply](double v) {
      WinkTuning next = tune_;
      apply(next, v);
      setTune(next);
    };
  };
  panel_->addHeading("LAYOUT", false);
  panel_->addRow(
      "x", -200, 200, "%.0f", [this] { return tune_.offset.width(); },
      edit([](WinkTuning& t, double v) { t.offset.setWidth(v); }));
  panel_->addRow(
      "y", -200, 200, "%.0f", [this] { return tune_.offset.height(); },
      edit([](WinkTuning& t, double v) { t.offset.setHeight(v); }));
  panel_->addRow(
      "size", 80, 400, "%.0f", [this] { return tune_.size; }, edit([](WinkTuning& t, double v) { t.size = v; }));
  panel_->addRow(
      "wink scale", 0.5, 1.5, "%.2f", [this] { return tune_.winkScale; },
      edit([](WinkTuning& t, double v) { t.winkScale = v; }));
  panel_->addRow(
      "wink y", -50, 50, "%.0f", [this] { return tune_.winkOffsetY; },
      edit([](WinkTuning& t, double v) { t.winkOffsetY = v; }));
  panel_->addHeading("DITHER", true);
  panel_->addRow(
      "levels", 2, 8, "%.0f", [this] { return static_cast<double>(tune_.dither.levels); },
      edit([](WinkTuning& t, double v) { t.dither.levels = tunedLevels(v); }));
  panel_->addRow(
      "bias", -0.5, 0.5, "%.2f", [this] { return tune_.dither.bias; },
      edit([](WinkTuning& t, double v) { t.dither.bias = v; }));
  panel_->addRow(
      "L bias", -0.5, 0.5, "%.2f", [this] { return tune_.lightBias; },
      edit([](WinkTuning& t, double v) { t.lightBias = v; }));
  panel_->addRow(
      "spread", 0, 1, "%.2f", [this] { return tune_.dither.spread; },
      edit([](WinkTuning& t, double v) { t.dither.spread = v; }));
  panel_->addHeading("TIMING", true);
  // The five timing rows differ in label, range and field, so a pointer to member lets one loop
  // build them.
  const struct {
    const char* label;
    int WinkTuning::*field;
    double min, max;
  } timings[] = {{"look at you", &WinkTuning::lookAtYou, 100, 2000},
                 {"look up", &WinkTuning::lookUp, 40, 2000},
                 {"at you (pre)", &WinkTuning::lookAtYouPre, 40, 1000},
                 {"wink", &WinkTuning::wink, 40, 500},
                 {"at you (post)", &WinkTuning::lookAtYouPost, 200, 5000}};
  for (const auto& timing : timings) {
    // The callbacks run long after this local table is gone, so they capture a copy of the field
    // pointer and not the table entry.
    const auto field = timing.field;
    panel_->addRow(
        timing.label, timing.min, timing.max, "%.0fms", [this, field] { return static_cast<double>(tune_.*field); },
        edit([field](WinkTuning& t, double v) { t.*field = tunedMilliseconds(v); }));
  }
  panel_->addButton("Copy Wink Tuning", [this] { copyTuning(); });
  panelArea_->setWidget(panel_);
  panelArea_->setVisible(false);
  placeOverlays();
}

void WinkCharacter::placeOverlays() {
  if (toggle_) {
    toggle_->move(width() - 8 - toggle_->width(), 8);
    toggle_->raise();
  }
  if (panelArea_) {
    // At the bottom centre, never above the top of the mascot's area.
    const QSize hint = panel_->sizeHint();
    // With a hint of 600 in a height of 400, the area is 400 high, starts at 0 and scrolls. It is
    // then widened by the scroll bar, so that the bar takes no width from the rows.
    const int h = std::min(hint.height(), height());
    const int w = hint.width() + (h < hint.height() ? panelArea_->verticalScrollBar()->sizeHint().width() : 0);
    panelArea_->setGeometry((width() - w) / 2, height() - h, w, h);
    panelArea_->raise();
  }
}

void WinkCharacter::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

void WinkCharacter::setTunerOpen(bool open) {
  tunerOpen_ = open;
  // The button's toggled signal leads back here; comparing first stops the second call from
  // changing the button again.
  if (toggle_ && toggle_->isChecked() != open) toggle_->setChecked(open);
  if (panel_) {
    panel_->sync();
    panelArea_->setVisible(open);
    placeOverlays();
  }
}

void WinkCharacter::setTune(const WinkTuning& tune) {
  // Compared before tune_ is overwritten. Size, offset and timing do not alter the dithered
  // pixels, so for them a repaint is enough.
  const bool redither = tune.dither != tune_.dither || tune.lightBias != tune_.lightBias;
  tune_ = tune;
  if (panel_) panel_->sync();
  if (redither) recomputeDither();
  update();
}

bool WinkCharacter::appearanceIsDark() const {
  return Theme::isDark(palette());
}

void WinkCharacter::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::PaletteChange) return;
  const bool dark = appearanceIsDark();
  // A palette can change without switching between light and dark. The pictures depend on the
  // palette only through the choice of bias, so other changes need no new run.
  if (dark == dark_) return;
  dark_ = dark;
  recomputeDither();
}

void WinkCharacter::loadRaw() {
  std::map<std::string, QImage> loaded;
  for (const char* name : {kWinkLookAtYou, kWinkLookUp, kWinkWink}) {
    const auto picture = welcomeAsset(QString::fromUtf8(name));
    if (!picture || picture->isNull()) continue;  // a missing picture leaves its frames transparent
    loaded[name] = *picture;
  }
  // Replaces the whole set, so a picture that can no longer be found does not stay behind from an
  // earlier load.
  raw_ = std::move(loaded);
}

void WinkCharacter::recomputeDither() {
  const int token = ++ditherToken_;
  // Dark and light appearance each have their own bias; levels and spread are shared.
  const double bias = dark_ ? tune_.dither.bias : tune_.lightBias;
  const DitherTuning base{tune_.dither.levels, bias, tune_.dither.spread};
  QPointer<WinkCharacter> self(this);
  // The work gets copies of the pictures and the tuning, because the members may change on the
  // main thread while it runs.
  worker_([self, token, base, pictures = raw_] {
    for (int v = 0; v < kVariants; ++v) {
      std::map<std::string, QImage> collected;
      DitherTuning tuning = base;
      // Spreads the variants evenly around the chosen bias: the shifts are -0.0375, -0.0125,
      // 0.0125 and 0.0375. A base of -0.05 gives -0.0875 for variant 0 and -0.0125 for variant 3.
      tuning.bias = base.bias + (v - 1.5) * kVariantBiasStep;
      for (const auto& [name, image] : pictures) {
        collected[name] = ImageDither::atkinson(image, tuning, "wink-" + name + "-v" + std::to_string(v));
      }
      // Handed to the main thread through the application object: the view may be gone by then.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, token, v, collected = std::move(collected)]() mutable {
            if (self) self->publish(token, v, std::move(collected));
          },
          Qt::QueuedConnection);
    }
  });
}

void WinkCharacter::publish(int token, int variant, std::map<std::string, QImage> images) {
  if (token != ditherToken_) return;  // a newer run took over
  for (auto& [name, image] : images) {
    if (variant == 0) {
      // The first variant fills all four slots, so any variant the clock picks can be drawn at
      // once. The later ones replace their own slot and the shimmer sets in step by step.
      dithered_[name] = std::vector<QImage>(kVariants, image);
      continue;
    }
    auto it = dithered_.find(name);
    // Without the slots made by variant 0 there is nothing to replace, and indexing would go out
    // of range.
    if (it == dithered_.end() || static_cast<int>(it->second.size()) < variant + 1) continue;
    it->second[variant] = std::move(image);
  }
  emit published(token, variant);
  update();
}

void WinkCharacter::start() {
  // A second call while running would start a second pair of timer chains.
  if (started_) return;
  started_ = true;
  // Must come before recomputeDither, which copies raw_ for its work. index_ is not reset, so the
  // loop goes on with the frame at which it stopped.
  loadRaw();
  recomputeDither();
  runLoop();
  shimmer();
}

void WinkCharacter::stop() {
  // The timer callbacks test this flag too before they schedule again. A dither run already under
  // way is not stopped, and its result is still stored for the next show.
  started_ = false;
  if (loopTimer_) scheduler_.cancel(loopTimer_);
  if (shimmerTimer_) scheduler_.cancel(shimmerTimer_);
  loopTimer_ = 0;
  shimmerTimer_ = 0;
}

void WinkCharacter::runLoop() {
  const auto sequence = winkSequence(tune_);
  if (sequence.empty()) return;
  const int length = static_cast<int>(sequence.size());
  if (index_ >= length) index_ = 0;
  // A timing changed during the hold takes effect at the next frame.
  loopTimer_ = scheduler_.schedule(winkHold(sequence[static_cast<std::size_t>(index_)].holdMs), [this, length] {
    // The id has fired, so stop must not find it and cancel it.
    loopTimer_ = 0;
    if (!started_) return;
    // After the last frame, index 4, this gives 5 mod 5 = 0, and the loop starts over.
    index_ = (index_ + 1) % length;
    update();
    runLoop();
  });
}

void WinkCharacter::shimmer() {
  // Only asks for a repaint. Which variant is drawn follows from the clock at paint time, so a
  // late or missed tick leaves no counter out of step.
  shimmerTimer_ = scheduler_.schedule(kShimmerInterval, [this] {
    shimmerTimer_ = 0;
    if (!started_) return;
    update();
    shimmer();
  });
}

int WinkCharacter::currentVariant() const {
  return winkShimmerVariant(secondsSinceReferenceDate(clock_.now()));
}

std::optional<QImage> WinkCharacter::shownPicture() const {
  const auto sequence = winkSequence(tune_);
  const auto& frame = sequence[index_ >= 0 && index_ < static_cast<int>(sequence.size()) ? index_ : 0];
  const auto it = dithered_.find(frame.name);
  const int variant = currentVariant();
  // Empty until the first variant has been published, and for a picture that could not be loaded;
  // paintEvent then draws nothing.
  if (it == dithered_.end() || static_cast<int>(it->second.size()) <= variant) return std::nullopt;
  return it->second[static_cast<std::size_t>(variant)];
}

void WinkCharacter::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start();
}

void WinkCharacter::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden mascot needs no timers; the next show starts them again.
  stop();
}

void WinkCharacter::paintEvent(QPaintEvent*) {
  const auto picture = shownPicture();
  if (!picture || picture->isNull()) return;
  const auto sequence = winkSequence(tune_);
  const auto& frame = sequence[index_ >= 0 && index_ < static_cast<int>(sequence.size()) ? index_ : 0];
  const auto geometry = winkFrameGeometry(tune_, frame.name);
  // The shift is measured from the middle of the widget, with positive y pointing down. In an area
  // of 400 by 300 without a shift the centre is (200, 150).
  const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + geometry.shift;
  QSizeF fitted = QSizeF(picture->size()).scaled(geometry.side, geometry.side, Qt::KeepAspectRatio);
  QPainter p(this);
  // Pixel art: no smoothing.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(QRectF(centre - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), *picture);
}

QString WinkCharacter::copyTuning() {
  const QString text = winkTuningText(tune_);
  copyTuningText(text);
  return text;
}

ExitContent::ExitContent(platform::IScheduler& scheduler, const platform::IClock& clock, QWidget* parent)
    : QWidget(parent), character_(new WinkCharacter(scheduler, clock, this)) {
  // The character looks its pictures up when it is first shown, not when it is built, so
  // registering them here is early enough.
  registerOnboardingArtwork();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(character_);
}

WindowBackgroundMaterial::WindowBackgroundMaterial(QWidget* parent) : QWidget(parent) {
  // Mouse events pass through to the widgets behind, as if this one were not there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void WindowBackgroundMaterial::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath surface;
  // Half a pixel is taken off each side: 100 by 60 becomes 99 by 59, starting at (0.5, 0.5).
  surface.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
  // Naming the Active group keeps the colour the same when the window loses focus.
  p.fillPath(surface, palette().color(QPalette::Active, QPalette::Window));
}

}  // namespace parly::ui
