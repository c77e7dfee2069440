// Static labels: plain QLabels without text interaction, with theme colours and tail elision.
#include "parly_ui/kit/static_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace parly::ui {

StaticLabel::StaticLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Markup in the text is shown literally instead of being interpreted.
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  setWordWrap(false);
}

void StaticLabel::setDynamicTextColor(const Theme::DynamicColor& colour) {
  colour_ = colour;
  applyTextColor();
}

void StaticLabel::applyTextColor() {
  // Without a theme colour the label keeps the palette it inherits.
  if (!colour_) return;
  // Only the text role is set here; the window colour that decides the variant stays inherited.
  const QColor wanted = colour_->resolve(this);
  // setPalette() raises a palette change that leads back here through changeEvent(); this check
  // ends the loop. The attribute is tested too, because an inherited colour may match by chance
  // and would not stay when the parent's changes.
  if (testAttribute(Qt::WA_SetPalette) && palette().color(QPalette::WindowText) == wanted) return;
  QPalette own;
  own.setColor(QPalette::WindowText, wanted);
  own.setColor(QPalette::Text, wanted);
  setPalette(own);
}

void StaticLabel::setElideMode(Qt::TextElideMode mode) {
  elide_ = mode;
  if (mode != Qt::ElideNone) setWordWrap(false);
  // The minimum width depends on the elide mode, so the layout has to ask again.
  updateGeometry();
  update();
}

QString StaticLabel::displayedText() const {
  if (elide_ == Qt::ElideNone) return text();
  // Text that fits comes back unchanged.
  return fontMetrics().elidedText(text(), elide_, contentsRect().width());
}

QSize StaticLabel::minimumSizeHint() const {
  QSize size = QLabel::minimumSizeHint();
  if (elide_ != Qt::ElideNone) {
    const QMargins margins = contentsMargins();
    // Only the width gives way; the height stays the one QLabel works out.
    size.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right());
  }
  return size;
}

void StaticLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyTextColor();
}

void StaticLabel::paintEvent(QPaintEvent* event) {
  if (elide_ == Qt::ElideNone) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QRect area = contentsRect();
  // Drawn here because QLabel would clip the text instead of ending it with an ellipsis. The
  // alignment is mirrored for right-to-left layouts.
  style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                        displayedText(), foregroundRole());
}

StaticWrappingLabel::StaticWrappingLabel(const QString& text, QWidget* parent) : StaticLabel(text, parent) {
  // The base constructor turns wrapping off, so this has to follow it. Setting an elide mode later
  // turns wrapping off again.
  setWordWrap(true);
}

}  // namespace parly::ui
