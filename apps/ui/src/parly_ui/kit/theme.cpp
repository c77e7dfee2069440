// Theme constants are made once, on first use, and shared for the life of the process.
#include "parly_ui/kit/theme.h"

#include <QApplication>
#include <QWidget>

#include "parly_ui/kit/layer_view.h"
#include "parly_ui/kit/static_label.h"
#include "parly_ui/kit/symbols.h"

namespace parly::ui {
namespace Theme {
namespace {

QColor black(double alpha) {
  return QColor::fromRgbF(0, 0, 0, alpha);
}
QColor white(double alpha) {
  return QColor::fromRgbF(1, 1, 1, alpha);
}

QFont sized(int pixels) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setWeight(QFont::Normal);
  return font;
}

StaticLabel* makeLabel(const QString& text, const QFont& font, const DynamicColor& colour, QWidget* parent) {
  auto* label = new StaticLabel(text, parent);
  label->setFont(font);
  label->setDynamicTextColor(colour);
  return label;
}

}  // namespace

bool isDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor DynamicColor::resolve(const QWidget* widget) const {
  return resolve(widget != nullptr ? widget->palette() : QApplication::palette());
}

namespace Colors {
const DynamicColor& textPrimary() {
  static const DynamicColor colour{black(0.85), white(0.85)};
  return colour;
}
const DynamicColor& textSecondary() {
  static const DynamicColor colour{black(0.45), white(0.45)};
  return colour;
}
const DynamicColor& separator() {
  static const DynamicColor colour{black(0.10), white(0.15)};
  return colour;
}
const DynamicColor& subtleBackground() {
  static const DynamicColor colour{black(0.06), white(0.11)};
  return colour;
}
const DynamicColor& circleNeutralBackground() {
  static const DynamicColor colour{black(0.20), white(0.20)};
  return colour;
}
const DynamicColor& circleNeutralForeground() {
  static const DynamicColor colour{black(1.0), white(1.0)};
  return colour;
}
}  // namespace Colors

namespace Fonts {
const QFont& primary() {
  static const QFont font = sized(13);
  return font;
}
const QFont& secondary() {
  static const QFont font = sized(11);
  return font;
}
}  // namespace Fonts

StaticLabel* primaryLabel(const QString& text, QWidget* parent) {
  return makeLabel(text, Fonts::primary(), Colors::textPrimary(), parent);
}
StaticLabel* secondaryLabel(const QString& text, QWidget* parent) {
  return makeLabel(text, Fonts::secondary(), Colors::textPrimary(), parent);
}
StaticLabel* tertiaryLabel(const QString& text, QWidget* parent) {
  return makeLabel(text, Fonts::secondary(), Colors::textSecondary(), parent);
}

void applyCircleIcon(CircleStyle style, QWidget* container, SymbolView* glyph, const QWidget* in) {
  auto* layer = qobject_cast<LayerView*>(container);
  switch (style) {
    case CircleStyle::neutral:
      if (glyph != nullptr) glyph->setTint(Colors::circleNeutralForeground().resolve(in));
      if (layer != nullptr) layer->setBackgroundColor(Colors::circleNeutralBackground().resolve(in));
      break;
    case CircleStyle::accent: {
      const QPalette palette = in != nullptr ? in->palette() : QApplication::palette();
      if (glyph != nullptr) glyph->setTint(palette.color(QPalette::Highlight));
      if (layer != nullptr) layer->setBackgroundColor(Qt::white);
      break;
    }
  }
}

}  // namespace Theme

void setHighlight(QWidget* view, bool highlighted) {
  auto* layer = qobject_cast<LayerView*>(view);
  if (layer == nullptr) return;
  layer->setCornerRadius(6);
  layer->setBackgroundColor(highlighted ? Theme::Colors::subtleBackground().resolve(view) : QColor(Qt::transparent));
}

}  // namespace parly::ui
