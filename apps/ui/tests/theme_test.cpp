// The theme's colours under light and dark palettes, the label factories, the hover fill and the
// circle icons.
#include "parly_ui/kit/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <functional>
#include <memory>

#include "parly_ui/kit/layer_view.h"
#include "parly_ui/kit/static_label.h"
#include "parly_ui/kit/symbols.h"
#include "ui_test_palettes.h"

namespace parly::ui {
namespace {

using testing::darkPalette;
using testing::highContrastDarkPalette;
using testing::highContrastLightPalette;
using testing::lightPalette;

// Checks colours by reading them back and comparing them with the light or dark field of a
// Theme::DynamicColor. A palette from the test palettes is either handed straight to resolve() or
// set on a widget. Labels follow a later palette change by themselves, while after one the tests
// call setHighlight and applyCircleIcon again before they expect the new colours. The expected
// values in the first table come from rgba, whose grey is 0 for black or 1 for white because
// QColor::fromRgbF takes channels from 0 to 1. The last test draws symbols into images and counts
// the painted pixels.
QColor rgba(int grey, double alpha) {
  return QColor::fromRgbF(grey, grey, grey, alpha);
}

struct ColourCase {
  const char* name;
  // Holds the accessor rather than a colour, so the theme is asked only while the test body runs,
  // under the trace that names the case.
  std::function<const Theme::DynamicColor&()> colour;
  QColor light;
  QColor dark;
};

TEST(ThemeTest, EveryColourTakesItsVariantForThePalette) {
  const ColourCase cases[] = {
      {"textPrimary", Theme::Colors::textPrimary, rgba(0, 0.85), rgba(1, 0.85)},
      {"textSecondary", Theme::Colors::textSecondary, rgba(0, 0.62), rgba(1, 0.62)},
      {"separator", Theme::Colors::separator, rgba(0, 0.10), rgba(1, 0.15)},
      {"subtleBackground", Theme::Colors::subtleBackground, rgba(0, 0.06), rgba(1, 0.11)},
      {"circleNeutralBackground", Theme::Colors::circleNeutralBackground, rgba(0, 0.20), rgba(1, 0.20)},
      {"circleNeutralForeground", Theme::Colors::circleNeutralForeground, rgba(0, 1.0), rgba(1, 1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.colour().resolve(lightPalette()), c.light);
    // High contrast has no variant of its own: only the palette being light or dark decides, so
    // four palettes give two results.
    EXPECT_EQ(c.colour().resolve(highContrastLightPalette()), c.light);
    EXPECT_EQ(c.colour().resolve(darkPalette()), c.dark);
    EXPECT_EQ(c.colour().resolve(highContrastDarkPalette()), c.dark);
  }
}

// Compares addresses, not values: each accessor has to return a reference to one lasting object,
// which lets callers keep that reference.
TEST(ThemeTest, ConstantsAreMadeOnce) {
  EXPECT_EQ(&Theme::Colors::separator(), &Theme::Colors::separator());
  EXPECT_EQ(&Theme::Fonts::primary(), &Theme::Fonts::primary());
  // In points from the desktop's font: the body text at its size, the small text in proportion.
  EXPECT_EQ(Theme::Fonts::primary().pixelSize(), -1);
  EXPECT_DOUBLE_EQ(Theme::Fonts::primary().pointSizeF(), QApplication::font().pointSizeF());
  // With a desktop font of 13 points the small text is 13 * 11 / 13 = 11 points; with 26 points it
  // is 22.
  EXPECT_DOUBLE_EQ(Theme::Fonts::secondary().pointSizeF(), QApplication::font().pointSizeF() * 11 / 13);
  EXPECT_EQ(Theme::Fonts::primary().weight(), QFont::Normal);
}

TEST(ThemeTest, LabelFactoriesWithAnEmptyTextGiveStaticLabelsOfTheirStyle) {
  struct Factory {
    const char* name;
    StaticLabel* (*make)(const QString&, QWidget*);
    // A size on the theme's pixel scale. It is compared only after Theme::points has turned it
    // into points, since the label's font is sized in points.
    int pixelSize;
    // A reference is enough here because the colour accessors return lasting objects.
    const Theme::DynamicColor& colour;
  };
  // Secondary and tertiary share the size 11 and differ only in colour, so a mix-up of the two
  // shows in the textColor checks alone.
  const Factory factories[] = {
      {"primary", Theme::primaryLabel, 13, Theme::Colors::textPrimary()},
      {"secondary", Theme::secondaryLabel, 11, Theme::Colors::textPrimary()},
      {"tertiary", Theme::tertiaryLabel, 11, Theme::Colors::textSecondary()},
  };
  for (const auto& f : factories) {
    SCOPED_TRACE(f.name);
    // Each round has a fresh parent, so the palette of the round before cannot reach the next
    // label.
    QWidget parent;
    parent.setPalette(lightPalette());
    StaticLabel* label = f.make(QString(), &parent);
    EXPECT_TRUE(label->text().isEmpty());
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_FALSE(label->wordWrap());
    EXPECT_EQ(label->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), Theme::points(f.pixelSize));
    EXPECT_EQ(label->textColor(), f.colour.light);
    // The colour follows a palette change of the label's surroundings at once.
    parent.setPalette(darkPalette());
    EXPECT_EQ(label->textColor(), f.colour.dark);
    // A factory that fixed the label's whole palette would pass the text colour check and fail
    // here, because the parent's dark window colour would no longer come through.
    EXPECT_TRUE(Theme::isDark(label->palette())) << "the window colour stays inherited";
    parent.setPalette(lightPalette());
    EXPECT_EQ(label->textColor(), f.colour.light);
  }
}

TEST(ThemeTest, WrappingLabelWrapsAndStaysStatic) {
  StaticWrappingLabel label(QStringLiteral("a b c"));
  EXPECT_TRUE(label.wordWrap());
  EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
  EXPECT_EQ(label.cursor().shape(), Qt::ArrowCursor);
}

TEST(ThemeTest, ElidedLabelEndsInAnEllipsisAtItsWidth) {
  // 200 wide letters cannot fit into the 80 pixels set below, whatever font the desktop has.
  StaticLabel label(QString(200, QChar('w')));
  label.setElideMode(Qt::ElideRight);
  label.resize(80, 20);
  EXPECT_TRUE(label.displayedText().endsWith(QStringLiteral("…")));
  // The hint has to stay small although the text is long, otherwise a layout could not squeeze the
  // label far enough for eliding to happen.
  EXPECT_LT(label.minimumSizeHint().width(), 20);
  // A new text is measured afresh: one letter fits, so no ellipsis is left over from the long one.
  label.setText(QStringLiteral("w"));
  EXPECT_EQ(label.displayedText(), QStringLiteral("w"));
}

TEST(ThemeTest, SetHighlightFillsOrClearsWithRadiusSix) {
  LayerView view;
  view.setPalette(darkPalette());
  // Clearing sets the radius as well, so a view has its final shape before the first hover.
  setHighlight(&view, false);  // never highlighted before
  EXPECT_EQ(view.cornerRadius(), 6);
  EXPECT_EQ(view.backgroundColor().alpha(), 0);
  setHighlight(&view, true);
  EXPECT_EQ(view.backgroundColor(), Theme::Colors::subtleBackground().dark);
  view.setPalette(lightPalette());
  // The fill is worked out from the view's palette during the call, hence the second call after
  // the palette change.
  setHighlight(&view, true);
  EXPECT_EQ(view.backgroundColor(), Theme::Colors::subtleBackground().light);
  setHighlight(&view, false);
  EXPECT_EQ(view.backgroundColor().alpha(), 0);
  // A widget that paints no background of its own is left alone.
  QWidget plain;
  setHighlight(&plain, true);
  // A null target is accepted and ignored; the test passes by getting past this call.
  setHighlight(nullptr, true);
}

TEST(ThemeTest, CircleIconStyles) {
  QWidget row;
  row.setPalette(darkPalette());
  // The children are declared after their parents, so they are destroyed first and detach
  // themselves. In the other order the parent would try to delete objects that live on the stack.
  LayerView container(&row);
  SymbolView glyph(QStringLiteral("arrow.clockwise"), 13, SymbolWeight::regular, &container);
  Theme::applyCircleIcon(Theme::CircleStyle::neutral, &container, &glyph, &row);
  EXPECT_EQ(glyph.tint(), Theme::Colors::circleNeutralForeground().dark);
  EXPECT_EQ(container.backgroundColor(), Theme::Colors::circleNeutralBackground().dark);
  row.setPalette(lightPalette());
  Theme::applyCircleIcon(Theme::CircleStyle::neutral, &container, &glyph, &row);
  EXPECT_EQ(glyph.tint(), Theme::Colors::circleNeutralForeground().light);
  EXPECT_EQ(container.backgroundColor(), Theme::Colors::circleNeutralBackground().light);
  // The accent style takes its tint from the row's own highlight colour and puts it on white, so
  // it depends on the last argument and not on a theme constant.
  Theme::applyCircleIcon(Theme::CircleStyle::accent, &container, &glyph, &row);
  EXPECT_EQ(glyph.tint(), row.palette().color(QPalette::Highlight));
  EXPECT_EQ(container.backgroundColor(), QColor(Qt::white));
  // Without a layer view the fill is skipped, the tint still applies.
  QWidget plain;
  Theme::applyCircleIcon(Theme::CircleStyle::neutral, &plain, &glyph, &row);
  // The glyph still carried the accent tint from the call before, so the neutral tint must come
  // from this call.
  EXPECT_EQ(glyph.tint(), Theme::Colors::circleNeutralForeground().light);
}

TEST(SymbolsTest, KnownSymbolsDrawInkAndUnknownOnesNothing) {
  for (const char* name :
       {"arrow.clockwise", "arrow.left", "arrow.down.circle.fill", "arrowshape.down.fill", "moon.fill",
        "exclamationmark", "exclamationmark.triangle.fill", "waveform.badge.exclamationmark", "sparkle",
        // The settings window's tabs, buttons and action types.
        "gearshape", "keyboard", "captions.bubble", "arrow.triangle.2.circlepath", "wrench.and.screwdriver",
        "info.circle", "plus", "minus", "plus.circle", "minus.circle.fill", "line.3.horizontal", "magnifyingglass",
        "doc.badge.plus", "applescript", "doc.on.doc", "doc.on.clipboard", "clock", "archivebox", "tray.and.arrow.up",
        "terminal", "rectangle.on.rectangle", "speaker.wave.2"}) {
    SCOPED_TRACE(name);
    const auto image = renderSymbol(QString::fromLatin1(name), 13, SymbolWeight::regular, Qt::red, 2.0);
    // An assertion, because the image is dereferenced below; a symbol that fails also ends the
    // loop for those after it.
    ASSERT_TRUE(image.has_value());
    // The image is drawn at scale 2.0, so it has twice as many pixels each way, and the device
    // independent size divides that out again.
    EXPECT_EQ(image->deviceIndependentSize(), symbolSize(13));
    // Counts pixels with an alpha above 128 of 255, so faint smoothed edges are not taken for a
    // drawing.
    int inked = 0;
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x) inked += qAlpha(image->pixel(x, y)) > 128 ? 1 : 0;
    // More than a twentieth of the area must be inked: for an image of 40 by 40 pixels, over 80 of
    // the 1600.
    EXPECT_GT(inked, image->width() * image->height() / 20);
  }
  EXPECT_FALSE(renderSymbol(QStringLiteral("no.such.symbol"), 13, SymbolWeight::regular, Qt::red).has_value());
  SymbolView empty(QStringLiteral("no.such.symbol"), 13, SymbolWeight::regular);
  EXPECT_FALSE(empty.hasImage());
  // An unknown name leaves an empty view that takes no room in a layout.
  EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
}

}  // namespace
}  // namespace parly::ui
