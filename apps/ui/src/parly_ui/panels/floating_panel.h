// The base of the small windows that float above everything (the tooltip and the caret badge):
// frameless, on top, outside the window manager, never focused and transparent for input, so
// clicks reach what lies below. Its rounded shape is also the window mask, so it looks right
// without a compositor.
#pragma once

#include <QWidget>

namespace parly::ui {

class FloatingPanel : public QWidget {
  Q_OBJECT

 public:
  explicit FloatingPanel(QWidget* parent = nullptr);

  // The corner radius of the panel's shape; 0 keeps the whole rectangle.
  qreal shapeRadius() const { return shapeRadius_; }
  void setShapeRadius(qreal radius);

  // Shows the panel in front of other windows without activating it.
  void orderFront();
  // Hides the panel; it is kept for its next showing.
  void orderOut();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateMask();

  qreal shapeRadius_ = 0;
};

}  // namespace parly::ui
