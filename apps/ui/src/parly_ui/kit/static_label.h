// Labels that show text and nothing else: no text cursor, no selection, no editing, the arrow
// cursor over their whole bounds. A label can carry a theme colour, which it resolves again for
// every palette change, and can end a text too long for its width with an ellipsis.
#pragma once

#include <QLabel>
#include <optional>

#include "parly_ui/kit/theme.h"

namespace parly::ui {

class StaticLabel : public QLabel {
  Q_OBJECT

 public:
  explicit StaticLabel(const QString& text = {}, QWidget* parent = nullptr);

  // The text colour follows the palette: its light or dark variant, re-resolved on palette changes.
  void setDynamicTextColor(const Theme::DynamicColor& colour);
  // The colour the text is drawn in now.
  QColor textColor() const { return palette().color(QPalette::WindowText); }

  // With an elide mode other than Qt::ElideNone the label stays on one line and gives way in a
  // layout (its minimum width is that of an ellipsis), showing as much of the text as fits.
  void setElideMode(Qt::TextElideMode mode);
  Qt::TextElideMode elideMode() const { return elide_; }
  // The text as drawn at the current width (elided when it does not fit).
  QString displayedText() const;

  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyTextColor();

  std::optional<Theme::DynamicColor> colour_;
  Qt::TextElideMode elide_ = Qt::ElideNone;
};

// A label whose text wraps onto further lines as its width requires.
class StaticWrappingLabel : public StaticLabel {
  Q_OBJECT

 public:
  explicit StaticWrappingLabel(const QString& text = {}, QWidget* parent = nullptr);
};

}  // namespace parly::ui
