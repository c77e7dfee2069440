// The welcome page: the application icon with a glare that follows the pointer, the product name
// and its line, and behind them two dithered hands in opposite corners that drift apart and
// together as the pointer moves (a hover parallax). Development builds can drag the hands and
// carry a tuning panel for their placement and dithering.
#pragma once

#include <chrono>
#include <optional>

#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QWidget>

#include "parly_platform/clock.h"
#include "parly_ui/onboarding/dither.h"
#include "parly_ui/onboarding/wink_character.h"

namespace parly::ui {

class TuningPanel;
class TuningToggle;

struct HandTuning {
  QSizeF offset;
  double rotation = 0;  // degrees, clockwise on screen
  double size = 0;

  bool operator==(const HandTuning&) const = default;
};

inline constexpr double kParallaxRange = 14;
inline constexpr HandTuning kDefaultLeftHand{QSizeF(-29, -80), 17, 204};
inline constexpr HandTuning kDefaultRightHand{QSizeF(47, -10), 0, 214};
inline constexpr DitherTuning kDefaultHandDither{4, -0.05, 0.97};

// One axis of the hover: the pointer's distance from the middle, normalised by half the extent
// (the raw distance when half is 1 or less), kept within -1 ... 1.
double parallaxAxis(double position, double extent);
// The hover shift for a pointer at `position` in an area of `area` (each axis within ±14).
QSizeF parallaxFor(QPointF position, QSizeF area);
// A hand's shift from its corner: its offset plus `factor` × the hover shift.
QPointF handShift(const HandTuning& tune, QSizeF parallax, double factor);
// The three lines "LEFT   …", "RIGHT  …", "DITHER …".
QString welcomeTuningText(const HandTuning& left, const HandTuning& right, const DitherTuning& dither);
// The glare's second argument: the hover shift over the range, each axis within -1 ... 1.
QPointF glareArgument(QSizeF parallax);
// The icon with its glare painted over it: a soft highlight whose centre follows `pointer`.
QImage iconWithGlare(const QImage& icon, QSizeF iconSize, QPointF pointer);

class WelcomeContent : public QWidget {
  Q_OBJECT

 public:
  enum class Hand { left, right };
  static constexpr int kIconSide = 100;
  static constexpr double kDragMinimum = 10;

  WelcomeContent(std::optional<QImage> appIcon, std::optional<QImage> leftHand, std::optional<QImage> rightHand,
                 platform::IScheduler& scheduler, const platform::IClock& clock, QWidget* parent = nullptr,
                 ArtworkWorker worker = pooledArtworkWorker(), std::optional<bool> artworkTuning = std::nullopt);
  ~WelcomeContent() override;

  const HandTuning& leftTune() const { return leftTune_; }
  const HandTuning& rightTune() const { return rightTune_; }
  void setHandTune(Hand hand, const HandTuning& tune);
  const DitherTuning& ditherTune() const { return ditherTune_; }
  // A changed tuning re-dithers both hands.
  void setDitherTune(const DitherTuning& tune);
  // The hover shift the state holds; the drawing eases towards it.
  QSizeF parallax() const { return parallax_; }
  QSizeF shownParallax() const { return shown_; }
  const std::optional<QImage>& leftDithered() const { return leftDithered_; }
  const std::optional<QImage>& rightDithered() const { return rightDithered_; }
  int ditherTaskToken() const { return ditherTaskToken_; }
  bool draggable() const { return tuning_; }
  bool tunerOpen() const { return tunerOpen_; }
  void setTunerOpen(bool open);
  TuningToggle* tunerToggle() const { return toggle_; }
  TuningPanel* tunerPanel() const { return panel_; }

  void pointerMoved(QPointF position);
  void pointerLeft();
  // A drag of a hand by `translation` so far (development builds only); `end` clears its start.
  void dragHand(Hand hand, QPointF translation);
  void endDrag(Hand hand);
  // The square a hand is drawn in (before its rotation).
  QRectF handRect(Hand hand) const;
  void recomputeDither();
  QString copyTuning();

 signals:
  void published(int token);

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void animateParallax(QSizeF target, std::chrono::milliseconds duration);
  void animationTick();
  void drawHand(QPainter& p, const QImage& image, Hand hand) const;
  void buildTuner();
  void placeOverlays();

  platform::IScheduler& scheduler_;
  const platform::IClock& clock_;
  ArtworkWorker worker_;
  std::optional<QImage> appIcon_;
  std::optional<QImage> leftHand_;
  std::optional<QImage> rightHand_;
  HandTuning leftTune_ = kDefaultLeftHand;
  HandTuning rightTune_ = kDefaultRightHand;
  std::optional<QSizeF> leftDragStart_;
  std::optional<QSizeF> rightDragStart_;
  bool tunerOpen_ = false;
  QSizeF parallax_{0, 0};
  DitherTuning ditherTune_ = kDefaultHandDither;
  std::optional<QImage> leftDithered_;
  std::optional<QImage> rightDithered_;
  int ditherTaskToken_ = 0;
  bool tuning_ = false;

  // The eased drawing of the hover shift.
  QSizeF shown_{0, 0};
  QSizeF animationFrom_{0, 0};
  std::chrono::steady_clock::time_point animationStart_;
  std::chrono::milliseconds animationDuration_{0};
  platform::TimerId animationTimer_ = 0;

  // A press on a hand, before and during its drag.
  std::optional<Hand> pressedHand_;
  QPointF pressPosition_;
  bool dragging_ = false;

  TuningToggle* toggle_ = nullptr;
  TuningPanel* panel_ = nullptr;
};

}  // namespace parly::ui
