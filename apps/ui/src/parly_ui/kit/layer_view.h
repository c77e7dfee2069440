// A widget that paints its own background: a fill with rounded corners and an optional border.
// It stands for the layer-backed views of the menu rows (hover fills, circle icons, lines), whose
// colours are resolved when they are applied and applied again when the palette changes.
#pragma once

#include <QColor>
#include <QWidget>

namespace parly::ui {

class LayerView : public QWidget {
  Q_OBJECT

 public:
  explicit LayerView(QWidget* parent = nullptr);

  QColor backgroundColor() const { return background_; }
  void setBackgroundColor(const QColor& colour);
  qreal cornerRadius() const { return radius_; }
  void setCornerRadius(qreal radius);
  qreal borderWidth() const { return borderWidth_; }
  QColor borderColor() const { return borderColour_; }
  void setBorder(qreal width, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_{Qt::transparent};
  qreal radius_ = 0;
  qreal borderWidth_ = 0;
  QColor borderColour_{Qt::transparent};
};

}  // namespace parly::ui
