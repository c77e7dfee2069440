// Theme constants are made once, on first use, and shared for the life of the process.
#include "parly_ui/kit/theme.h"

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cmath>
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

// Family and style carry over from the application's font, while size and weight are replaced. The
// argument is a design size that points() converts: with a 10-point desktop font, 11 becomes about
// 8.5 points.
QFont sized(int pixels) {
  QFont font = QApplication::font();
  font.setPointSizeF(points(pixels));
  font.setWeight(QFont::Normal);
  return font;
}

// The label receives the light and dark pair, not a colour resolved here, so the choice between
// them is left to the label.
StaticLabel* makeLabel(const QString& text, const QFont& font, const DynamicColor& colour, QWidget* parent) {
  auto* label = new StaticLabel(text, parent);
  label->setFont(font);
  label->setDynamicTextColor(colour);
  return label;
}

}  // namespace

// Argument order matters: the first colour's alpha is honoured and the second's is ignored, so the
// ground goes second.
double contrastRatio(const QColor& translucent, const QColor& b) {
  // A translucent colour counts as drawn over the other.
  const double alpha = translucent.alphaF();
  // Black at alpha 0.62 over white becomes an opaque grey of 0.38, which then measures about 6.2:1
  // against that white.
  const QColor a = QColor::fromRgbF(float(b.redF() + (translucent.redF() - b.redF()) * alpha),
                                    float(b.greenF() + (translucent.greenF() - b.greenF()) * alpha),
                                    float(b.blueF() + (translucent.blueF() - b.blueF()) * alpha));
  const auto luminance = [](const QColor& c) {
    // Channels are converted from sRGB to linear light before they are weighted; the straight
    // segment handles values near black.
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger luminance as numerator makes the ratio the same for light on dark and dark
  // on light. The 0.05 keeps the divisor above zero: white against black gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {
// Gives `from` at t = 0 and `to` at t = 1. Alpha is not carried over, so the result is opaque.
QColor mix(const QColor& from, const QColor& to, double t) {
  return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                          float(from.greenF() + (to.greenF() - from.greenF()) * t),
                          float(from.blueF() + (to.blueF() - from.blueF()) * t));
}
// The faintest mix of `text` into `ground` that holds 4.5:1 where it is drawn: small text's thin
// strokes are smoothed into the ground and never reach the colour itself, so the colour keeps a
// margin (6:1 leaves the smoothed strokes above 4.5:1).
QColor readableOn(const QColor& text, const QColor& ground) {
  // Steps from faint to strong, so the first hit is the faintest of the tried mixes. Black on
  // white fails at 0.6 (about 5.7:1) and returns at 0.625, a grey of 0.375 with about 6.3:1.
  for (double t = 0.55; t < 1.0; t += 0.025) {
    const QColor c = mix(ground, text, t);
    if (contrastRatio(c, ground) >= 6.0) return c;
  }
  // Where no mix reaches 6:1, the text colour itself is the strongest choice left, whatever its
  // ratio.
  return text;
}
}  // namespace

QColor secondaryTextColor(const QPalette& palette) {
  return readableOn(palette.color(QPalette::WindowText), palette.color(QPalette::Window));
}

QColor fillUnderWhiteText(const QColor& fill) {
  QColor c = fill;
  // Each step divides the colour's brightness by 1.06. A white fill stops after 14 steps, at a
  // grey near 0.44 and about 4.9:1; the cap of 40 bounds the loop for any input.
  for (int i = 0; i < 40 && contrastRatio(Qt::white, c) < 4.6; ++i) c = c.darker(106);
  return c;
}

void useSecondaryText(QWidget* widget) {
  QPalette p = widget->palette();
  // Computed before the roles are written, because WindowText is itself the source of the colour.
  const QColor c = secondaryTextColor(p);
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  widget->setPalette(p);
}

namespace {
// Sets the placeholder colour of the application palette where it is too faint; on every change.
class PaletteKeeper : public QObject {
 public:
  using QObject::QObject;
  void apply() {
    QPalette p = QApplication::palette();
    // Readable on both grounds it is drawn on: the window (labels) and the base (fields).
    const QColor onWindow = secondaryTextColor(p);
    const QColor onBase = readableOn(p.color(QPalette::Text), p.color(QPalette::Base));
    const QColor current = p.color(QPalette::PlaceholderText);
    // One placeholder colour serves both grounds, so it has to pass on each. A translucent one is
    // judged as blended over the ground in question.
    const auto holds = [&](const QColor& c) {
      return contrastRatio(c, p.color(QPalette::Window)) >= 6.0 && contrastRatio(c, p.color(QPalette::Base)) >= 6.0;
    };
    // Setting the palette below raises another palette change, which the event filter passes back
    // to apply(). A colour that already holds ends that round here.
    if (holds(current)) return;
    // The candidates are tried in order: the mix made for the window, then the one made for the
    // base, and last the plain window text colour, which is taken without a test.
    const QColor wanted = holds(onWindow) ? onWindow : onBase;
    p.setColor(QPalette::PlaceholderText, holds(wanted) ? wanted : p.color(QPalette::WindowText));
    QApplication::setPalette(p);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter on the application object also sees events bound for other objects, hence the check
    // on `watched`. Returning false lets the event travel on to its receiver.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) apply();
    return false;
  }
};
}  // namespace

void keepSecondaryTextReadable() {
  // The static initialiser runs once, so repeated calls install a single filter and merely apply
  // the rule again. The application owns the keeper, so it has to exist before the first call.
  static PaletteKeeper* keeper = [] {
    auto* k = new PaletteKeeper(qApp);
    qApp->installEventFilter(k);
    return k;
  }();
  keeper->apply();
}

qreal points(qreal designPixels) {
  // The desktop's font as the application got it; 10 points where it names only pixels.
  const QFont desktop = QApplication::font();
  const qreal body = desktop.pointSizeF() > 0 ? desktop.pointSizeF() : 10.0;
  // With a 10-point desktop font, 13 gives 10 points and 11 gives about 8.5.
  return body * designPixels / 13.0;
}

bool isDark(const QPalette& palette) {
  // A window colour at exactly 0.5 counts as light.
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
  // 4.5:1 at least on the menu's light and dark backgrounds.
  static const DynamicColor colour{black(0.62), white(0.62)};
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
  // The first call fixes this font, and the secondary one likewise, so a later change of the
  // application's font does not reach them.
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
  // The cast gives null for a null container or one that is not a layer view; the glyph is then
  // still tinted. Either part may be missing.
  auto* layer = qobject_cast<LayerView*>(container);
  switch (style) {
    case CircleStyle::neutral:
      if (glyph != nullptr) glyph->setTint(Colors::circleNeutralForeground().resolve(in));
      if (layer != nullptr) layer->setBackgroundColor(Colors::circleNeutralBackground().resolve(in));
      break;
    case CircleStyle::accent: {
      const QPalette palette = in != nullptr ? in->palette() : QApplication::palette();
      if (glyph != nullptr) glyph->setTint(palette.color(QPalette::Highlight));
      // The accent fill is white under light and dark palettes alike; the highlight colour goes to
      // the glyph instead.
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
  // The colour is resolved at the time of the call, so a view that stays highlighted through a
  // palette change needs another call.
  layer->setBackgroundColor(highlighted ? Theme::Colors::subtleBackground().resolve(view) : QColor(Qt::transparent));
}

}  // namespace parly::ui
