// The switch's state and painting.
#include "parly_ui/kit/toggle.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "parly_ui/kit/theme.h"

namespace parly::ui {
namespace {
// The switch's unscaled size: a track of 38 by 22 with a round knob.
constexpr QSize kSwitchSize(38, 22);
}  // namespace

void ToggleState::setOn(bool on) {
  if (on_ == on) return;
  emit willChange();
  on_ = on;
}

void ToggleState::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  emit willChange();
  enabled_ = enabled;
}

SwitchToggleView::SwitchToggleView(ToggleState* state, qreal scale, QWidget* parent)
    : QWidget(parent), state_(state), scale_(scale) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The repaint is queued, so it shows the value stored right after the notice.
  connect(state_, &ToggleState::willChange, this, qOverload<>(&QWidget::update));
}

QSize SwitchToggleView::sizeHint() const {
  return kSwitchSize;
}

QRectF SwitchToggleView::switchRect() const {
  const QSizeF scaled = QSizeF(kSwitchSize) * scale_;
  const qreal midY = height() / 2.0;
  const qreal trailing = layoutDirection() == Qt::RightToLeft ? 0.0 : qreal(width());
  const qreal left = layoutDirection() == Qt::RightToLeft ? trailing : trailing - scaled.width();
  return {left, midY - scaled.height() / 2, scaled.width(), scaled.height()};
}

void SwitchToggleView::write(bool value) {
  state_->setOn(value);
  if (!state_->suppressOnChange && state_->onChange) state_->onChange(value);
}

void SwitchToggleView::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton && switchRect().contains(event->position());
  event->accept();
}

void SwitchToggleView::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && switchRect().contains(event->position());
  pressed_ = false;
  event->accept();
  if (click && state_->isEnabled()) write(!state_->isOn());
}

void SwitchToggleView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = switchRect();
  if (!state_->isEnabled()) painter.setOpacity(0.5);
  const qreal radius = track.height() / 2;
  const QColor trackColour =
      state_->isOn() ? palette().color(QPalette::Highlight) : Theme::Colors::circleNeutralBackground().resolve(this);
  QPainterPath trackPath;
  trackPath.addRoundedRect(track, radius, radius);
  painter.fillPath(trackPath, trackColour);
  const qreal inset = track.height() * 0.09;
  const qreal knob = track.height() - 2 * inset;
  const qreal knobX = state_->isOn() ? track.right() - inset - knob : track.left() + inset;
  QPainterPath knobPath;
  knobPath.addEllipse(QRectF(knobX, track.top() + inset, knob, knob));
  painter.fillPath(knobPath, Qt::white);
  painter.strokePath(knobPath, QPen(QColor(0, 0, 0, 40), 0.5));
}

}  // namespace parly::ui
