// The status item's image: one of the application's two glyphs, optionally with a small badge
// punched into its lower-right corner, for the engine state, the microphone's health and a waiting
// update. Trays do not tint images, so everything is drawn in one ink colour, by default the
// palette's window-text colour.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <optional>

#include "parly_app/mic_health/menubar_icon_state.h"

namespace parly::ui {

// Which glyph and which badge symbol (none: the bare glyph) a state shows.
struct MenubarIconLook {
  QString glyph;
  std::optional<QString> badge;

  friend bool operator==(const MenubarIconLook&, const MenubarIconLook&) = default;
};

class MenubarIcons {
 public:
  // The glyphs' size, and the badge's radius and symbol size, in logical pixels.
  static constexpr int kGlyphSize = 18;
  static constexpr qreal kBadgeRadius = 5.5;
  static constexpr qreal kBadgeSymbolPointSize = 6;

  // The failure and microphone badges take precedence over the update badge.
  static MenubarIconLook look(app::MenubarIconState state, bool updateAvailable);

  // The image for a state: the glyph itself (18 by 18) when it has no badge, else a new badged
  // image (22 by 22); nothing only when not even the fallback glyph can be drawn.
  static std::optional<QImage> image(app::MenubarIconState state, bool updateAvailable,
                                     const QColor& ink = defaultInk(), qreal devicePixelRatio = 1.0);

  // One of the application's glyphs by name, 18 by 18; an unknown name gives the "sparkle" symbol
  // described as "Parly".
  static std::optional<QImage> bundledTemplate(const QString& name, const QColor& ink = defaultInk(),
                                               qreal devicePixelRatio = 1.0);

  // The base image on a canvas 4 wider and 4 taller, with a transparent disc cut around the badge
  // centre (2 left of the glyph's right edge, one radius above its bottom edge) and the badge
  // symbol drawn in it; an unknown symbol leaves the disc empty.
  static QImage withCornerBadge(const QImage& base, const QString& glyph, const QColor& ink = defaultInk());

  // The badge centre in a badged image, in logical pixels from its top-left corner.
  static QPointF badgeCentre(QSizeF glyphSize);

  static QColor defaultInk();
  // The tray's picture, which must hold on any panel, light or dark: the glyph in a dark ink inside
  // a light halo, and while recording a red disc with a light ring in the badge's corner.
  static std::optional<QImage> panelImage(app::MenubarIconState state, bool updateAvailable,
                                          qreal devicePixelRatio = 2.0);
  static QColor panelInk() { return QColor(0x1f, 0x1f, 0x1f); }
  static QColor panelHalo() { return QColor(0xf5, 0xf5, 0xf5); }
  static QColor recordingRed() { return QColor(0xd7, 0x00, 0x15); }
};

}  // namespace parly::ui
