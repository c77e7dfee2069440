// The status item's glyphs are the application's own drawings: a microphone outline while the
// engine is not ready and a filled microphone when it is; badges come from the symbol table.
#include "parly_ui/menu/menubar_icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QtMath>
#include <functional>
#include <map>

#include "parly_ui/kit/symbols.h"

namespace parly::ui {
namespace {

using app::MenubarIconState;

// This name and the next are keys of glyphs(), and look() hands them out; one missing from that
// table would bring up the fallback symbol. The third is a symbol name, used as a badge.
const QString kIdle = QStringLiteral("menubar-idle");
const QString kCapturing = QStringLiteral("menubar-capturing");
const QString kDownload = QStringLiteral("arrowshape.down.fill");

// A microphone in an 18 by 18 box: capsule, cradle and stand.
void drawMicrophone(QPainter& p, const QColor& ink, bool filled) {
  const qreal stroke = 1.5;
  const QRectF capsule(6, 1.5, 6, 9.5);
  QPainterPath body;
  body.addRoundedRect(capsule, 3, 3);
  if (filled) {
    p.fillPath(body, ink);
  } else {
    // A stroke is centred on its path, so the outline is drawn half a stroke further in, with the
    // radius cut from 3 to 2.25. Its outer edge then matches the filled capsule, and the
    // microphone keeps its size when the state changes.
    const QRectF inner = capsule.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QPainterPath outline;
    outline.addRoundedRect(inner, 3 - stroke / 2, 3 - stroke / 2);
    p.strokePath(outline, QPen(ink, stroke));
  }
  QPen pen(ink, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  QPainterPath cradle;
  const QRectF arc(3.5, 3.5, 11, 10);
  // Moving to the arc's start first avoids a line drawn from the path's origin. Qt counts angles
  // anticlockwise from the right, so 180 degrees from 180 is the lower half: from (3.5, 8.5)
  // through (9, 13.5), where the stand begins, to (14.5, 8.5).
  cradle.arcMoveTo(arc, 180);
  cradle.arcTo(arc, 180, 180);
  p.strokePath(cradle, pen);
  QPainterPath stand;
  stand.moveTo(9, 13.5);
  stand.lineTo(9, 16.25);
  stand.moveTo(6.5, 16.25);
  stand.lineTo(11.5, 16.25);
  p.strokePath(stand, pen);
}

// The table is built on the first call and shared by later ones. Each entry draws in the 18 by 18
// box's logical units.
const std::map<QString, std::function<void(QPainter&, const QColor&)>>& glyphs() {
  static const std::map<QString, std::function<void(QPainter&, const QColor&)>> table = {
      {kIdle, [](QPainter& p, const QColor& ink) { drawMicrophone(p, ink, false); }},
      {kCapturing, [](QPainter& p, const QColor& ink) { drawMicrophone(p, ink, true); }},
  };
  return table;
}

// Pixel sizes are rounded up so a fractional scale loses no edge: 18 by 18 at 1.25 needs 22.5 and
// gets 23 pixels. With the ratio set, painters work in logical units. The fill is required, as a
// new QImage holds undefined pixels.
QImage canvas(QSizeF logical, qreal devicePixelRatio) {
  QImage image(QSize(qCeil(logical.width() * devicePixelRatio), qCeil(logical.height() * devicePixelRatio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

QColor MenubarIcons::defaultInk() {
  // The palette is read at each call, so an image made earlier with this ink does not follow a
  // later palette change.
  return QGuiApplication::palette().color(QPalette::WindowText);
}

// The glyph depends on the state alone; a waiting update affects just the badge. It replaces the
// moon when off and adds a badge when ready or loading, but failure, microphone warning and
// recording keep their own badge and ignore it.
MenubarIconLook MenubarIcons::look(MenubarIconState state, bool updateAvailable) {
  switch (state) {
    case MenubarIconState::off:
      return {kIdle, updateAvailable ? kDownload : QStringLiteral("moon.fill")};
    case MenubarIconState::ready:
      return {kCapturing, updateAvailable ? std::optional<QString>(kDownload) : std::nullopt};
    case MenubarIconState::loading:
      return {kIdle, updateAvailable ? std::optional<QString>(kDownload) : std::nullopt};
    case MenubarIconState::failed:
      return {kIdle, QStringLiteral("exclamationmark")};
    case MenubarIconState::micWarning:
      return {kCapturing, QStringLiteral("exclamationmark.triangle.fill")};
    case MenubarIconState::recording:
      return {kCapturing, QStringLiteral("mic.fill")};
  }
  return {kIdle, std::nullopt};
}

// The size of the result depends on the badge: a bare glyph is returned as it is, while a badged
// one is 4 larger each way, so an 18 by 18 glyph becomes 22 by 22.
std::optional<QImage> MenubarIcons::image(MenubarIconState state, bool updateAvailable, const QColor& ink,
                                          qreal devicePixelRatio) {
  const MenubarIconLook chosen = look(state, updateAvailable);
  auto glyph = bundledTemplate(chosen.glyph, ink, devicePixelRatio);
  if (!glyph || !chosen.badge) return glyph;
  return withCornerBadge(*glyph, *chosen.badge, ink);
}

std::optional<QImage> MenubarIcons::bundledTemplate(const QString& name, const QColor& ink, qreal devicePixelRatio) {
  const QSizeF size(kGlyphSize, kGlyphSize);
  // Names outside the table are not an error; they fall through to the symbol below. Nothing is
  // returned when that cannot be rendered either.
  if (const auto it = glyphs().find(name); it != glyphs().end()) {
    QImage image = canvas(size, devicePixelRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    it->second(painter, ink);
    // The painter is ended before the image is returned, since an image must not be handed on
    // while it is being painted.
    painter.end();
    return image;
  }
  // The fallback: the "sparkle" symbol filling the glyph's box.
  const auto sparkle =
      renderSymbol(QStringLiteral("sparkle"), kGlyphSize / 1.2, SymbolWeight::regular, ink, devicePixelRatio);
  if (!sparkle) return std::nullopt;
  QImage image = canvas(size, devicePixelRatio);
  QPainter painter(&image);
  const QSizeF drawn = sparkle->deviceIndependentSize();
  painter.drawImage(QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn),
                    *sparkle);
  painter.end();
  image.setText(QStringLiteral("Description"), QStringLiteral("Parly"));
  return image;
}

// The same picture is rendered twice in contrasting inks and stacked, so it stands out on both
// light and dark panels. Both have one state and hence one size, which the stacking relies on. If
// either is missing, the plain dark result is returned, which may itself be empty.
std::optional<QImage> MenubarIcons::panelImage(MenubarIconState state, bool updateAvailable, qreal devicePixelRatio) {
  const auto dark = image(state, updateAvailable, panelInk(), devicePixelRatio);
  const auto light = image(state, updateAvailable, panelHalo(), devicePixelRatio);
  if (!dark || !light) return dark;
  // The halo: the light glyph drawn round the dark one, a pixel out in every direction.
  const QSizeF size = dark->deviceIndependentSize() + QSizeF(2, 2);
  QImage out = canvas(size, devicePixelRatio);
  QPainter painter(&out);
  // The offsets 0 to 2 in both directions give nine positions. The middle one, (1, 1), is skipped
  // because the dark glyph goes there, leaving eight light copies around it.
  for (int dx = 0; dx <= 2; ++dx)
    for (int dy = 0; dy <= 2; ++dy)
      if (dx != 1 || dy != 1) painter.drawImage(QPointF(dx, dy), *light);
  painter.drawImage(QPointF(1, 1), *dark);
  if (state == MenubarIconState::recording) {
    // Recording is plain to see: a red disc with a light ring where the badge sits.
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QPointF(size.width() - kBadgeRadius - 0.5, size.height() - kBadgeRadius - 0.5);
    painter.setPen(QPen(panelHalo(), 1.5));
    painter.setBrush(recordingRed());
    painter.drawEllipse(centre, kBadgeRadius, kBadgeRadius);
  }
  painter.end();
  // A new canvas carries no text, so the description has to be copied over from the source image.
  out.setText(QStringLiteral("Description"), dark->text(QStringLiteral("Description")));
  return out;
}

// The result is in the coordinates of the canvas made by withCornerBadge(), not of the glyph, so
// its margin of 2 must agree with the one used there. A glyph 18 wide puts the centre at x 18 on a
// canvas 22 wide.
QPointF MenubarIcons::badgeCentre(QSizeF glyphSize) {
  // The glyph sits 2 in from the canvas's top-left; the centre lies 2 left of its right edge and
  // one radius above its bottom edge.
  return {2 + glyphSize.width() - 2, 2 + glyphSize.height() - kBadgeRadius};
}

// The base gets a margin of 2 on each side, and its pixel ratio is kept so canvas and badge are
// equally sharp.
QImage MenubarIcons::withCornerBadge(const QImage& base, const QString& glyph, const QColor& ink) {
  const qreal ratio = base.devicePixelRatio();
  const QSizeF glyphSize = base.deviceIndependentSize();
  QImage image = canvas(glyphSize + QSizeF(4, 4), ratio);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(QRectF(QPointF(2, 2), glyphSize), base);
  const QPointF centre = badgeCentre(glyphSize);
  // Erase the glyph under the badge; the part of the disc past the canvas's edge is cut off.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(Qt::NoPen);
  // In Clear mode the brush's colour does not matter; it just has to be solid for the disc to be
  // erased.
  painter.setBrush(Qt::black);
  painter.drawEllipse(centre, kBadgeRadius, kBadgeRadius);
  // Normal blending must be back before the symbol is drawn, or drawing it would erase as well.
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (const auto symbol = renderSymbol(glyph, kBadgeSymbolPointSize, SymbolWeight::bold, ink, ratio)) {
    const QSizeF size = symbol->deviceIndependentSize();
    painter.drawImage(QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size), *symbol);
  }
  painter.end();
  image.setText(QStringLiteral("Description"), base.text(QStringLiteral("Description")));
  return image;
}

}  // namespace parly::ui
