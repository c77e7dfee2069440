/*
 * Draws a green disc with a white tick, both sized and faded by one value that an animation drives
 * from 0 to 1. Each show restarts the animation, and each new value triggers a repaint. Its easing
 * curve is a spring that passes 1 before it settles, so the painting has to cope with values above
 * 1.
 */
#include "parly_ui/onboarding/model_ready_checkmark.h"

#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace parly::ui {

// Step response of an underdamped spring, so damping must be below 1: at 1 the damped frequency is
// 0 and the division breaks down. With the defaults it peaks after about 0.315 s at roughly 1.046.
double springProgress(double t, double response, double damping) {
  if (t <= 0) return 0;
  const double omega = 2 * std::numbers::pi / response;
  const double decay = damping * omega;
  const double damped = omega * std::sqrt(std::max(0.0, 1 - damping * damping));
  return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

ModelReadyCheckmark::ModelReadyCheckmark(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setMinimumHeight(64);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(900);
  QEasingCurve spring;
  // Turns progress from 0 to 1 into seconds, so 0.9 must match the duration of 900 ms.
  spring.setCustomType([](qreal progress) { return springProgress(progress * 0.9); });
  animation_->setEasingCurve(spring);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    appearance_ = value.toDouble();
    update();
  });
}

void ModelReadyCheckmark::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  appearance_ = 0;
  // start() does nothing on a running animation, so it is stopped first.
  animation_->stop();
  animation_->start();
}

void ModelReadyCheckmark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double scale = 0.6 + 0.4 * appearance_;
  // Only the opacity is clamped. The overshoot still shows in the size: 1.046 gives a scale of
  // about 1.018 and a disc of 48.9 px.
  painter.setOpacity(std::clamp(appearance_, 0.0, 1.0));
  const double diameter = 48 * scale;
  const QPointF centre = QRectF(rect()).center();
  const QRectF circle(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(52, 199, 89));
  painter.drawEllipse(circle);
  QPainterPath tick;
  tick.moveTo(circle.left() + diameter * 0.28, circle.top() + diameter * 0.52);
  tick.lineTo(circle.left() + diameter * 0.44, circle.top() + diameter * 0.68);
  tick.lineTo(circle.left() + diameter * 0.73, circle.top() + diameter * 0.36);
  painter.setPen(QPen(Qt::white, diameter * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(tick);
}

}  // namespace parly::ui
