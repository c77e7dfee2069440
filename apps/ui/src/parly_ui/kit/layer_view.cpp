// Painting of a layer view's background.
#include "parly_ui/kit/layer_view.h"

#include <QPainter>
#include <QPainterPath>

namespace parly::ui {

LayerView::LayerView(QWidget* parent) : QWidget(parent) {}

void LayerView::setBackgroundColor(const QColor& colour) {
  // An equal colour returns before update(), so applying the palette again costs no repaint.
  if (background_ == colour) return;
  background_ = colour;
  update();
}

void LayerView::setCornerRadius(qreal radius) {
  if (radius_ == radius) return;
  radius_ = radius;
  update();
}

void LayerView::setBorder(qreal width, const QColor& colour) {
  borderWidth_ = width;
  borderColour_ = colour;
  update();
}

void LayerView::paintEvent(QPaintEvent*) {
  // With neither a visible fill nor a visible border there is nothing to draw, and what lies
  // behind shows through.
  if (background_.alpha() == 0 && (borderWidth_ <= 0 || borderColour_.alpha() == 0)) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(bounds, radius_, radius_);
  painter.fillPath(shape, background_);
  if (borderWidth_ > 0 && borderColour_.alpha() != 0) {
    // The border lies inside the bounds, as a layer's does.
    const qreal half = borderWidth_ / 2;
    // A stroke is centred on its path, so the path moves in by half the width: a border of 2 on a
    // 100 by 40 view runs from (1, 1) to (99, 39). A radius of 8 becomes 7 there, and qMax keeps
    // it from going negative.
    const QRectF inner = bounds.adjusted(half, half, -half, -half);
    const qreal r = qMax<qreal>(0, radius_ - half);
    painter.setPen(QPen(borderColour_, borderWidth_));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inner, r, r);
  }
}

}  // namespace parly::ui
