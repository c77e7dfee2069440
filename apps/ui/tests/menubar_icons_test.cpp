// The status item's images: the table of states with and without an update, their sizes, the
// transparent disc under the badge, and the fallback glyph.
#include "parly_ui/menu/menubar_icons.h"

#include <gtest/gtest.h>

#include <cmath>

namespace parly::ui {
namespace {

using app::MenubarIconState;

// Reads the alpha at a point given in logical units. The point is scaled by the image's pixel
// ratio and rounded down to the pixel that contains it: (18, 14.5) is pixel (18, 14) at ratio 1
// and (36, 29) at ratio 2. The point must lie inside the image.
int alphaAt(const QImage& image, QPointF logical) {
  const qreal ratio = image.devicePixelRatio();
  return qAlpha(image.pixel(int(std::floor(logical.x() * ratio)), int(std::floor(logical.y() * ratio))));
}

// QImage treats images of different formats as different, so both are brought to one format first
// and only size and pixels decide.
bool sameImage(const QImage& a, const QImage& b) {
  return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

TEST(MenubarIconsTest, TableOfStatesWithAndWithoutAnUpdate) {
  struct Case {
    MenubarIconState state;
    const char* glyph;
    const char* badge;        // without an update; nullptr: none
    const char* updateBadge;  // with one
  };
  // An update replaces the moon of the off state and adds a badge to ready and loading. The other
  // three states keep the badge they have.
  const Case cases[] = {
      {MenubarIconState::off, "menubar-idle", "moon.fill", "arrowshape.down.fill"},
      {MenubarIconState::ready, "menubar-capturing", nullptr, "arrowshape.down.fill"},
      {MenubarIconState::loading, "menubar-idle", nullptr, "arrowshape.down.fill"},
      {MenubarIconState::failed, "menubar-idle", "exclamationmark", "exclamationmark"},
      {MenubarIconState::micWarning, "menubar-capturing", "exclamationmark.triangle.fill",
       "exclamationmark.triangle.fill"},
      {MenubarIconState::recording, "menubar-capturing", "mic.fill", "mic.fill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glyph);
    // Null has to become an empty optional. Passing it to fromLatin1 would give an optional that
    // holds an empty string, which is not equal to no badge.
    const auto optional = [](const char* s) {
      return s ? std::optional<QString>(QString::fromLatin1(s)) : std::nullopt;
    };
    EXPECT_EQ(MenubarIcons::look(c.state, false), (MenubarIconLook{QString::fromLatin1(c.glyph), optional(c.badge)}));
    EXPECT_EQ(MenubarIcons::look(c.state, true),
              (MenubarIconLook{QString::fromLatin1(c.glyph), optional(c.updateBadge)}));
    for (bool update : {false, true}) {
      const auto image = MenubarIcons::image(c.state, update, Qt::black);
      ASSERT_TRUE(image.has_value());
      // A badge enlarges the canvas from 18 to 22, a margin of 2 on every side. Loading, for
      // example, is 18 without an update and 22 with one.
      const bool badged = (update ? c.updateBadge : c.badge) != nullptr;
      EXPECT_EQ(image->deviceIndependentSize(), badged ? QSizeF(22, 22) : QSizeF(18, 18));
    }
  }
}

TEST(MenubarIconsTest, ReadyWithoutAnUpdateIsExactlyTheCapturingGlyph) {
  const auto image = MenubarIcons::image(MenubarIconState::ready, false, Qt::black, 2.0);
  const auto glyph = MenubarIcons::bundledTemplate(QStringLiteral("menubar-capturing"), Qt::black, 2.0);
  ASSERT_TRUE(image && glyph);
  EXPECT_TRUE(sameImage(*image, *glyph));
  // At a ratio of 2 the 18 logical units take 36 pixels, while the logical size stays the same.
  EXPECT_EQ(image->size(), QSize(36, 36));
  EXPECT_EQ(image->deviceIndependentSize(), QSizeF(18, 18));
}

TEST(MenubarIconsTest, FailureAndMicrophoneBadgesHideTheUpdate) {
  for (MenubarIconState state : {MenubarIconState::failed, MenubarIconState::micWarning, MenubarIconState::recording}) {
    const auto without = MenubarIcons::image(state, false, Qt::black);
    const auto with = MenubarIcons::image(state, true, Qt::black);
    ASSERT_TRUE(without && with);
    EXPECT_TRUE(sameImage(*without, *with));
  }
  // The off state is the counterexample: its moon gives way to the arrow, which also shows that
  // the comparison can tell two badges apart.
  EXPECT_FALSE(sameImage(*MenubarIcons::image(MenubarIconState::off, false, Qt::black),
                         *MenubarIcons::image(MenubarIconState::off, true, Qt::black)));
}

TEST(MenubarIconsTest, TheBadgeDiscIsCutOutAroundItsCentre) {
  // The centre lies 18 from the left and 7.5 above the bottom of the 22 by 22 image.
  const QPointF centre = MenubarIcons::badgeCentre(QSizeF(18, 18));
  // The argument is the glyph's size, but the result is in the badged image's coordinates, with y
  // counted from the top: 22 - 7.5 = 14.5.
  EXPECT_EQ(centre, QPointF(18, 22 - 7.5));
  // A fully opaque square at ratio 1: each transparent spot inside it was cut out, and logical
  // points match pixels.
  QImage solid(18, 18, QImage::Format_ARGB32_Premultiplied);
  solid.fill(Qt::black);
  // An unknown symbol draws nothing but the disc is still cut, so the hole can be measured by
  // itself.
  const QImage empty = MenubarIcons::withCornerBadge(solid, QStringLiteral("no.such.symbol"), Qt::black);
  EXPECT_EQ(empty.size(), QSize(22, 22));
  EXPECT_EQ(alphaAt(empty, centre), 0);
  EXPECT_EQ(alphaAt(empty, centre + QPointF(-4.5, 0)), 0);
  EXPECT_EQ(alphaAt(empty, centre + QPointF(0, -4.5)), 0);
  EXPECT_EQ(alphaAt(empty, QPointF(5, 5)), 255) << "the glyph outside the disc is kept";
  // The hole's edge is pinned from both sides: 4.5 from the centre is still clear and 7 from it is
  // untouched glyph.
  EXPECT_EQ(alphaAt(empty, centre + QPointF(-7, 0)), 255);
  EXPECT_EQ(alphaAt(empty, QPointF(1, 1)), 0) << "the 2-pixel margin is transparent";

  const QImage badged = MenubarIcons::withCornerBadge(solid, QStringLiteral("moon.fill"), Qt::black);
  EXPECT_EQ(alphaAt(badged, centre + QPointF(-5, 0)), 0) << "a ring of the disc stays clear around the symbol";
  int symbolInk = 0;
  // These 7 by 7 pixels surround the centre's pixel (18, 14). Counting those more than half opaque
  // shows that a symbol was drawn, without fixing its exact shape.
  for (int y = 11; y < 18; ++y)
    for (int x = 15; x < 22; ++x) symbolInk += qAlpha(badged.pixel(x, y)) > 128 ? 1 : 0;
  EXPECT_GT(symbolInk, 5);
}

TEST(MenubarIconsTest, GlyphsAreDrawnInTheInkColour) {
  const auto image = MenubarIcons::bundledTemplate(QStringLiteral("menubar-capturing"), QColor(200, 10, 10));
  ASSERT_TRUE(image);
  int inked = 0;
  for (int y = 0; y < image->height(); ++y) {
    for (int x = 0; x < image->width(); ++x) {
      const QColor c = image->pixelColor(x, y);
      // Only fully opaque pixels are compared, since the soft edges can lose some colour precision
      // when their alpha is applied.
      if (c.alpha() == 255) {
        ++inked;
        EXPECT_EQ(c, QColor(200, 10, 10));
      }
    }
  }
  // Without this count the loop would also pass on an image with no opaque pixel.
  EXPECT_GT(inked, 20);
  // Both are drawn in the same ink, so the difference must come from their shapes. Two names that
  // both fell back to the same substitute would fail here.
  EXPECT_FALSE(sameImage(*image, *MenubarIcons::bundledTemplate(QStringLiteral("menubar-idle"), QColor(200, 10, 10))));
}

TEST(MenubarIconsTest, AMissingGlyphFallsBackToTheSparkleAndIsStillBadged) {
  // An unknown name still yields an image, so the status item has something to show.
  const auto fallback = MenubarIcons::bundledTemplate(QStringLiteral("menubar-missing"), Qt::black);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->deviceIndependentSize(), QSizeF(18, 18));
  EXPECT_EQ(fallback->text(QStringLiteral("Description")), QStringLiteral("Parly"));
  // The middle of the fallback must be more than half opaque, which rules out a blank image of the
  // right size.
  EXPECT_GT(alphaAt(*fallback, QPointF(9, 9)), 128);
  const QImage badged = MenubarIcons::withCornerBadge(*fallback, QStringLiteral("moon.fill"), Qt::black);
  EXPECT_EQ(badged.deviceIndependentSize(), QSizeF(22, 22));
  // The badged image is larger than the glyph and so a new one, and the description has to be
  // carried over to it.
  EXPECT_EQ(badged.text(QStringLiteral("Description")), QStringLiteral("Parly"));
}

}  // namespace
}  // namespace parly::ui
