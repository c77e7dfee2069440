// Painting and layout of the menu's footer.
#include "parly_ui/menu/footer_view.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include "parly_ui/kit/symbols.h"
#include "parly_ui/menu/item_views.h"

namespace parly::ui {
namespace {
// The inline bezel's own padding around the content, before the footer's extra 3 by 4.
constexpr QSize kBezelPadding(8, 2);
constexpr QSize kExtra(3, 4);
constexpr qreal kSymbolGap = 3;
constexpr int kFooterHeight = 28;
}  // namespace

FooterButton::FooterButton(const QString& title, const QFont& font, const Theme::DynamicColor& textColour,
                           QWidget* parent)
    : QAbstractButton(parent), textColour_(textColour) {
  setText(title);
  setFont(font);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  resize(sizeHint());
}

// The name is checked before any field changes, so a refused symbol leaves the button's size and
// any earlier symbol as they were. An accepted one widens the button, hence the new geometry,
// resize and repaint.
bool FooterButton::setTrailingSymbol(const QString& name, qreal pointSize) {
  if (!hasSymbol(name)) return false;
  symbol_ = name;
  symbolPointSize_ = pointSize;
  updateGeometry();
  resize(sizeHint());
  update();
  return true;
}

// Pressing, hovering and the keyboard selection are separate causes, and one is enough for the
// fill. With none of them the colour has alpha 0, which paintEvent() reads as "draw no
// background".
QColor FooterButton::backgroundColor() const {
  return isDown() || hovering_ || highlighted_ ? Theme::Colors::subtleBackground().resolve(this)
                                               : QColor(Qt::transparent);
}

// Text and symbol stand side by side, so widths add up with the gap while the height is that of
// the taller one. Both sizeHint() and paintEvent() measure through here; a change to the drawing
// must be matched here or the content is no longer centred.
QSizeF FooterButton::contentSize() const {
  const QFontMetricsF metrics(font());
  QSizeF size(metrics.horizontalAdvance(text()), metrics.height());
  if (symbol_) {
    const QSizeF symbol = symbolSize(symbolPointSize_);
    size.rwidth() += kSymbolGap + symbol.width();
    size.setHeight(qMax(size.height(), symbol.height()));
  }
  return size;
}

QSize FooterButton::sizeHint() const {
  const QSizeF content = contentSize();
  // Fractions are rounded up so the content is not cut. Content of 40.2 by 14.5 becomes 41 by 15,
  // and the two paddings add 11 and 6, giving 52 by 21.
  return QSize(qCeil(content.width()), qCeil(content.height())) + kBezelPadding + kExtra;
}

void FooterButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor fill = backgroundColor();
  if (fill.alpha() != 0) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 5, 5);
    painter.fillPath(shape, fill);
  }
  if (hasFocus()) {
    // The keyboard focus: a ring in the text colour inside the button's edge.
    QPainterPath ring;
    ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    painter.strokePath(ring, QPen(palette().color(QPalette::Text), 2));
  }
  const QSizeF content = contentSize();
  // Just the x of this origin is used below: it centres text and symbol as one group. Vertically
  // each of the two is centred by its own height.
  const QPointF origin((width() - content.width()) / 2, (height() - content.height()) / 2);
  const QFontMetricsF metrics(font());
  painter.setFont(font());
  painter.setPen(textColor());
  const QRectF textBox(origin.x(), (height() - metrics.height()) / 2, metrics.horizontalAdvance(text()),
                       metrics.height());
  painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, text());
  if (symbol_) {
    // Rendered at the screen's pixel ratio for sharpness, then drawn into a rectangle in logical
    // units. The Highlight colour is read at each paint, so it follows the palette.
    const auto image = renderSymbol(*symbol_, symbolPointSize_, SymbolWeight::medium,
                                    palette().color(QPalette::Highlight), devicePixelRatioF());
    if (image) {
      const QSizeF size = symbolSize(symbolPointSize_);
      painter.drawImage(QRectF(QPointF(textBox.right() + kSymbolGap, (height() - size.height()) / 2), size), *image);
    }
  }
}

// Kept apart from hovering_, so the pointer leaving the button does not remove the keyboard
// selection's fill, and the reverse.
void FooterButton::setHighlighted(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  update();
}

void FooterButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovering_ = true;
  update();
}

void FooterButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovering_ = false;
  update();
}

void FooterButton::showEvent(QShowEvent* event) {
  // A menu shown again starts without a hover left over from its last showing.
  QAbstractButton::showEvent(event);
  hovering_ = false;
  // The keyboard selection is dropped as well, so a highlight set before the button is shown does
  // not survive the showing.
  highlighted_ = false;
  update();
}

void FooterButton::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // The colours are resolved while painting, so a repaint is all that a new palette needs.
  if (event->type() == QEvent::PaletteChange) update();
}

FooterView::FooterView(const QString& versionText, bool updateAvailable, std::function<void()> onUpdate,
                       std::function<void()> onSettings, std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent),
      version_(new FooterButton(versionText, Theme::Fonts::secondary(), Theme::Colors::textPrimary(), this)),
      settings_(new FooterButton(QStringLiteral("Settings"), Theme::Fonts::secondary(), Theme::Colors::textSecondary(),
                                 this)),
      quit_(new FooterButton(QStringLiteral("Quit"), Theme::Fonts::secondary(), Theme::Colors::textSecondary(), this)) {
  // The tooltip and the description depend on both conditions: when the symbol is unknown,
  // setTrailingSymbol() returns false and the button stays a plain version label.
  if (updateAvailable && version_->setTrailingSymbol(QStringLiteral("arrow.down.circle.fill"), 11)) {
    version_->setToolTip(QStringLiteral("Update available"));
    version_->setAccessibleDescription(QStringLiteral("Update available"));
  }
  // Each button gets its own copy of the callback, moved into the connection. An empty callback is
  // allowed and makes the click do nothing. With the footer as context object, the connection ends
  // when the footer is destroyed.
  auto connectAction = [this](FooterButton* button, std::function<void()> action) {
    connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
  };
  connectAction(version_, std::move(onUpdate));
  connectAction(settings_, std::move(onSettings));
  connectAction(quit_, std::move(onQuit));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(kFooterHeight);
  resize(kMenuRowWidth, kFooterHeight);
}

QSize FooterView::sizeHint() const {
  return {kMenuRowWidth, kFooterHeight};
}

// The version button is placed from the left edge, the other two from the right. "Quit" comes
// before "Settings" because the latter ends 6 to the left of quitLeft. At width 245 with a 36 wide
// "Quit", quitLeft is 245 - 13 - 36 = 196, so "Settings" ends at 190.
void FooterView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Integer division rounds down: a button 21 high in the 28 high footer starts at y 3.
  const auto centredY = [this](const QSize& size) { return (height() - size.height()) / 2; };
  const QSize versionSize = version_->sizeHint();
  version_->setGeometry(kMenuTextInset, centredY(versionSize), versionSize.width(), versionSize.height());
  const QSize quitSize = quit_->sizeHint();
  const int quitLeft = width() - kMenuTextInset - quitSize.width();
  quit_->setGeometry(quitLeft, centredY(quitSize), quitSize.width(), quitSize.height());
  const QSize settingsSize = settings_->sizeHint();
  settings_->setGeometry(quitLeft - 6 - settingsSize.width(), centredY(settingsSize), settingsSize.width(),
                         settingsSize.height());
}

}  // namespace parly::ui
