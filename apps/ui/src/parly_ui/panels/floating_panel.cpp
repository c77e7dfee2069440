// Window flags and mask of the floating panels.
#include "parly_ui/panels/floating_panel.h"

#include <QPainterPath>
#include <QRegion>

namespace parly::ui {

FloatingPanel::FloatingPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void FloatingPanel::setShapeRadius(qreal radius) {
  shapeRadius_ = radius;
  updateMask();
  update();
}

void FloatingPanel::orderFront() {
  show();
  raise();
}

void FloatingPanel::orderOut() {
  hide();
}

void FloatingPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The mask is a fixed region computed from the current size, so without this a grown panel would
  // stay cut to its old shape.
  updateMask();
}

void FloatingPanel::updateMask() {
  // Clearing matters when the radius returns to 0: an earlier rounded mask would otherwise stay in
  // force.
  if (shapeRadius_ <= 0 || width() <= 0 || height() <= 0) {
    clearMask();
    return;
  }
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), shapeRadius_, shapeRadius_);
  // A region has no partly covered pixels, so the curve is flattened to a polygon with
  // whole-number points.
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

}  // namespace parly::ui
