// The application's own symbols, drawn with QPainter in one colour: the glyphs of the menu rows,
// the status-item badges, the settings window's tabs, buttons and actions, and the fallback
// "sparkle". Names are looked up in one table; an unknown
// name has no image, and its view stays empty.
#pragma once

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <optional>

namespace parly::ui {

enum class SymbolWeight { regular, medium, bold };

bool hasSymbol(const QString& name);
// The size a symbol is drawn at for a point size: a square of whole logical pixels.
QSizeF symbolSize(qreal pointSize);
// The symbol in `colour` on a transparent image of symbolSize(pointSize) logical pixels at the
// given device pixel ratio; nothing for a name the table does not know.
std::optional<QImage> renderSymbol(const QString& name, qreal pointSize, SymbolWeight weight, const QColor& colour,
                                   qreal devicePixelRatio = 1.0);

// An image view showing one symbol, centred, in its tint colour.
class SymbolView : public QWidget {
  Q_OBJECT

 public:
  SymbolView(const QString& name, qreal pointSize, SymbolWeight weight, QWidget* parent = nullptr);

  QString symbolName() const { return name_; }
  bool hasImage() const { return hasSymbol(name_); }
  QColor tint() const { return tint_; }
  void setTint(const QColor& colour);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  qreal pointSize_;
  SymbolWeight weight_;
  QColor tint_{Qt::black};
};

}  // namespace parly::ui
