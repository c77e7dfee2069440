// The menu's shared look: colours with a light and a dark variant, its two fonts, the label
// factories, the hover fill and the colouring of circular icons. The dark variant follows the
// palette of the widget a colour is resolved for, so a palette change shows once it is re-applied.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

namespace parly::ui {

class StaticLabel;
class SymbolView;

namespace Theme {

// True when a palette reads as dark: its window colour is dark. High-contrast dark palettes count too.
bool isDark(const QPalette& palette);

// A colour with one variant for light palettes and one for dark ones.
struct DynamicColor {
  QColor light;
  QColor dark;

  QColor resolve(const QPalette& palette) const { return isDark(palette) ? dark : light; }
  // Resolved for the widget's own (inherited) palette; the application's palette without a widget.
  QColor resolve(const QWidget* widget) const;
};

namespace Colors {
const DynamicColor& textPrimary();
const DynamicColor& textSecondary();
const DynamicColor& separator();
const DynamicColor& subtleBackground();
const DynamicColor& circleNeutralBackground();
const DynamicColor& circleNeutralForeground();
}  // namespace Colors

namespace Fonts {
// The application's font at 13 and 11 pixels, regular weight.
const QFont& primary();
const QFont& secondary();
}  // namespace Fonts

// Non-editable, non-selectable single-line labels: primary (13 px, primary colour), secondary
// (11 px, primary colour) and tertiary (11 px, secondary colour).
StaticLabel* primaryLabel(const QString& text, QWidget* parent = nullptr);
StaticLabel* secondaryLabel(const QString& text, QWidget* parent = nullptr);
StaticLabel* tertiaryLabel(const QString& text, QWidget* parent = nullptr);

// WCAG's contrast ratio of two colours (1 to 21); a translucent `a` counts as drawn over `b`.
double contrastRatio(const QColor& a, const QColor& b);
// The colour of secondary text on the palette's window colour: between the text colour and the
// window colour, as faint as it can be while its small text holds 4.5:1 as drawn.
QColor secondaryTextColor(const QPalette& palette);
// A fill for white text: the colour itself, darkened until white on it holds 4.5:1.
QColor fillUnderWhiteText(const QColor& fill);
// Gives the widget that secondary colour for its text (window text and text roles).
void useSecondaryText(QWidget* widget);
// Keeps the application palette's placeholder colour (what the secondary texts and the fields'
// placeholders use) at 4.5:1 on its window and base colours, also after the palette changes.
void keepSecondaryTextReadable();
// A size in points from the desktop's font for a size the design gives in pixels at the design's
// 13-pixel body text: the body text is the desktop's font size, the rest in proportion.
qreal points(qreal designPixels);

enum class CircleStyle { neutral, accent };

// Colours a circular icon: the glyph's tint and the container's fill, resolved for `in`'s palette.
// Callers apply it when they build the icon and again whenever their palette changes.
void applyCircleIcon(CircleStyle style, QWidget* container, SymbolView* glyph, const QWidget* in);

}  // namespace Theme

// The hover fill: corner radius 6 with the subtle background, or a clear background, resolved for
// the view's palette. Only a layer view (the widgets that paint their own background) can show it;
// for any other widget nothing happens.
void setHighlight(QWidget* view, bool highlighted);

}  // namespace parly::ui
