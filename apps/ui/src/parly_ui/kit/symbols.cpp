// The symbol table. Each symbol draws itself into a square box in one colour; hollow parts are
// cut out of the filled shapes, so the symbols stay one colour on any background.
#include "parly_ui/kit/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QtMath>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>

namespace parly::ui {
namespace {

// The box is the symbol's square; `stroke` the line width of its weight.
using Draw = std::function<void(QPainter&, const QRectF& box, qreal stroke)>;

// Maps unit coordinates to the box, with (0, 0) at the top left and y growing downwards: in a box
// 16 wide and high at the origin, (0.5, 0.25) is (8, 4). Symbols are laid out in these units, so
// they scale with the box.
QPointF at(const QRectF& box, qreal x, qreal y) {
  return {box.left() + x * box.width(), box.top() + y * box.height()};
}

// Draws one connected line through the unit points. The points are in units of the box, but
// `stroke` is a width in the painter's coordinates. The round caps reach half a stroke beyond both
// ends, which is why end points keep away from the box's edge.
void line(QPainter& p, const QRectF& box, qreal stroke, std::initializer_list<QPointF> unitPoints) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& u : unitPoints) {
    const QPointF pt = at(box, u.x(), u.y());
    if (first) {
      path.moveTo(pt);
      first = false;
    } else {
      path.lineTo(pt);
    }
  }
  // The colour comes from the brush, since renderSymbol() sets the symbol's colour there and
  // leaves the painter without a pen.
  QPen pen(p.brush().color(), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.strokePath(path, pen);
}

void fill(QPainter& p, const QPainterPath& path) {
  p.fillPath(path, p.brush());
}

// Erases what has been drawn so far inside the path, so its place in a symbol's drawing order
// matters: shapes drawn later are not affected. It needs a target with an alpha channel.
void cut(QPainter& p, const QPainterPath& path) {
  const auto mode = p.compositionMode();
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // Clear mode ignores the colour; black only gives the path coverage.
  p.fillPath(path, Qt::black);
  // Without restoring the mode, the shapes that follow would erase as well.
  p.setCompositionMode(mode);
}

// Erases along a line with the same shape line() would draw; the pen colour set there has no
// effect in Clear mode.
void cutLine(QPainter& p, const QRectF& box, qreal stroke, std::initializer_list<QPointF> unitPoints) {
  const auto mode = p.compositionMode();
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  line(p, box, stroke, unitPoints);
  p.setCompositionMode(mode);
}

QPainterPath polygon(const QRectF& box, std::initializer_list<QPointF> unitPoints) {
  QPolygonF poly;
  for (const QPointF& u : unitPoints) poly << at(box, u.x(), u.y());
  QPainterPath path;
  path.addPolygon(poly);
  // Closing joins the last point to the first, so a stroked polygon gets a proper join at that
  // corner instead of two caps.
  path.closeSubpath();
  return path;
}

QPainterPath disc(const QRectF& box, qreal cx, qreal cy, qreal r) {
  QPainterPath path;
  // The radius is scaled by width and height separately; in the square box of a symbol that gives
  // a circle.
  path.addEllipse(at(box, cx, cy), r * box.width(), r * box.height());
  return path;
}

// A closed or open path drawn as a line of the given width.
void outline(QPainter& p, const QPainterPath& path, qreal width) {
  // The stroke is centred on the path, so half of `width` lies outside the shape.
  p.strokePath(path, QPen(p.brush().color(), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

// A rounded rectangle between two unit corners; `radius` in units of the box's width.
QPainterPath rounded(const QRectF& box, qreal x0, qreal y0, qreal x1, qreal y1, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(at(box, x0, y0), at(box, x1, y1)), radius * box.width(), radius * box.width());
  return path;
}

// An exclamation mark centred at x, from top to bottom (unit coordinates), as a bar and a dot.
QPainterPath exclamation(const QRectF& box, qreal x, qreal top, qreal bottom, qreal width) {
  QPainterPath path;
  const qreal w = width * box.width();
  const QPointF a = at(box, x, top);
  // The bar takes the upper 66 per cent: from 0.06 to 0.94 it ends at 0.06 + 0.88 * 0.66 = 0.64,
  // and the gap above the dot follows.
  const qreal barEnd = top + (bottom - top) * 0.66;
  const QPointF b = at(box, x, barEnd);
  path.addRoundedRect(QRectF(a.x() - w / 2, a.y(), w, b.y() - a.y()), w / 2, w / 2);
  // With a radius of 0.6 widths, the dot's lower edge ends 0.05 widths below `bottom`.
  const QPointF dot = at(box, x, bottom - width * 0.55);
  path.addEllipse(dot, w * 0.6, w * 0.6);
  return path;
}

// The holder of the microphone symbols: an arc under the capsule, the stem and the foot.
void micStand(QPainter& p, const QRectF& box, qreal stroke) {
  const QRectF arcBox(at(box, 0.18, 0.22), at(box, 0.82, 0.78));
  QPainterPath arc;
  // Angles count anticlockwise from three o'clock, so starting at 180 and sweeping 180 runs from
  // the left through the bottom to the right. Without arcMoveTo the path would begin with a line
  // from the origin.
  arc.arcMoveTo(arcBox, 180);
  arc.arcTo(arcBox, 180, 180);
  const QPen pen(p.brush().color(), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.strokePath(arc, pen);
  line(p, box, stroke, {{0.5, 0.78}, {0.5, 0.94}});
  line(p, box, stroke, {{0.32, 0.95}, {0.68, 0.95}});
}

// The filled microphone: a capsule on a stand, with the head, the cradle around it and the foot.
void filledMic(QPainter& p, const QRectF& box, qreal stroke) {
  QPainterPath head;
  // The corner radius of 0.16 is half the head's width of 0.32, which makes both ends round.
  head.addRoundedRect(QRectF(at(box, 0.34, 0.04), at(box, 0.66, 0.62)), box.width() * 0.16, box.width() * 0.16);
  fill(p, head);
  QPainterPath cradle;
  // The cradle stands 0.14 away from the head on each side, so a gap stays visible after half a
  // stroke is taken off.
  const QRectF arc(at(box, 0.2, 0.22), at(box, 0.8, 0.76));
  cradle.arcMoveTo(arc, 180);
  cradle.arcTo(arc, 180, 180);
  p.strokePath(cradle, QPen(p.brush().color(), stroke, Qt::SolidLine, Qt::RoundCap));
  line(p, box, stroke, {{0.5, 0.76}, {0.5, 0.94}});
  line(p, box, stroke, {{0.32, 0.94}, {0.68, 0.94}});
}

// Built on the first call and shared from then on. Each entry draws in order into the given box,
// taking its colour from the painter's brush, so later shapes cover or erase earlier ones.
const std::map<QString, Draw>& table() {
  static const std::map<QString, Draw> symbols = {
      {QStringLiteral("applescript"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // A scroll: a sheet between two rolls, with lines of script on it.
         outline(p, rounded(box, 0.2, 0.16, 0.8, 0.84, 0.02), stroke * 0.8);
         // The rolls are twice as thick as the sheet's outline and stick out 0.06 on either side
         // of it.
         line(p, box, stroke * 1.6, {{0.14, 0.16}, {0.86, 0.16}});
         line(p, box, stroke * 1.6, {{0.14, 0.84}, {0.86, 0.84}});
         for (const qreal y : {0.38, 0.52, 0.66}) line(p, box, stroke * 0.8, {{0.32, y}, {0.68, y}});
       }},
      {QStringLiteral("archivebox"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, rounded(box, 0.06, 0.14, 0.94, 0.34, 0.04), stroke);
         // Left open at the top, since the lid's lower edge at 0.34 already closes the box.
         line(p, box, stroke, {{0.12, 0.34}, {0.12, 0.88}, {0.88, 0.88}, {0.88, 0.34}});
         line(p, box, stroke, {{0.38, 0.52}, {0.62, 0.52}});
       }},
      {QStringLiteral("arrow.triangle.2.circlepath"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // Two arcs chasing each other round a circle, each ending in a head.
         const QRectF ring(at(box, 0.16, 0.16), at(box, 0.84, 0.84));
         QPainterPath upper;
         // The arcs span 20 to 160 and 200 to 340 degrees, leaving gaps of 40 degrees at the left
         // and right where the heads sit. Both run anticlockwise, so the left head points down and
         // the right one up.
         upper.arcMoveTo(ring, 20);
         upper.arcTo(ring, 20, 140);
         QPainterPath lower;
         lower.arcMoveTo(ring, 200);
         lower.arcTo(ring, 200, 140);
         outline(p, upper, stroke);
         outline(p, lower, stroke);
         fill(p, polygon(box, {{0.02, 0.4}, {0.3, 0.4}, {0.16, 0.62}}));
         fill(p, polygon(box, {{0.7, 0.6}, {0.98, 0.6}, {0.84, 0.38}}));
       }},
      {QStringLiteral("captions.bubble"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // A speech bubble with two lines of captions in it.
         const QPainterPath bubble =
             rounded(box, 0.06, 0.1, 0.94, 0.72, 0.16).united(polygon(box, {{0.24, 0.7}, {0.18, 0.92}, {0.44, 0.7}}));
         // The tail overlaps the body between 0.7 and 0.72, so their union is one contour. Stroked
         // apart, they would show a line across the tail's mouth.
         outline(p, bubble.simplified(), stroke);
         line(p, box, stroke * 0.8, {{0.24, 0.34}, {0.48, 0.34}});
         line(p, box, stroke * 0.8, {{0.58, 0.34}, {0.76, 0.34}});
         line(p, box, stroke * 0.8, {{0.24, 0.5}, {0.36, 0.5}});
         line(p, box, stroke * 0.8, {{0.46, 0.5}, {0.76, 0.5}});
       }},
      {QStringLiteral("clock"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, disc(box, 0.5, 0.5, 0.42), stroke);
         // Both hands are one line that turns at the centre, pointing to twelve and to about four
         // o'clock.
         line(p, box, stroke, {{0.5, 0.24}, {0.5, 0.5}, {0.68, 0.62}});
       }},
      {QStringLiteral("doc.badge.plus"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // A page with a folded corner and a plus badge on its lower right.
         outline(p, polygon(box, {{0.14, 0.06}, {0.52, 0.06}, {0.72, 0.26}, {0.72, 0.92}, {0.14, 0.92}}), stroke * 0.8);
         line(p, box, stroke * 0.8, {{0.52, 0.06}, {0.52, 0.26}, {0.72, 0.26}});
         // Clears the page's corner first; otherwise its right and lower edges would run through
         // the plus.
         cut(p, disc(box, 0.74, 0.74, 0.26));
         line(p, box, stroke, {{0.74, 0.58}, {0.74, 0.9}});
         line(p, box, stroke, {{0.58, 0.74}, {0.9, 0.74}});
       }},
      {QStringLiteral("doc.on.clipboard"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, rounded(box, 0.16, 0.12, 0.84, 0.94, 0.08), stroke * 0.8);
         // The clip is filled over the board's top edge, hiding the outline behind it.
         fill(p, rounded(box, 0.34, 0.04, 0.66, 0.22, 0.05));
         for (const qreal y : {0.42, 0.58, 0.74}) line(p, box, stroke * 0.8, {{0.32, y}, {0.68, y}});
       }},
      {QStringLiteral("doc.on.doc"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // Two pages, the front one hiding the corner of the one behind.
         outline(p, rounded(box, 0.32, 0.06, 0.88, 0.7, 0.08), stroke * 0.8);
         const QPainterPath front = rounded(box, 0.12, 0.3, 0.68, 0.94, 0.08);
         // Erases the part of the back page that the front one covers. The front outline has to
         // come after this, or its inner half would be erased too.
         cut(p, front);
         outline(p, front, stroke * 0.8);
       }},
      {QStringLiteral("gearshape"),
       [](QPainter& p, const QRectF& box, qreal) {
         // A wheel with eight teeth and a hole in the middle.
         QPainterPath gear = disc(box, 0.5, 0.5, 0.34);
         const QPointF c = at(box, 0.5, 0.5);
         for (int i = 0; i < 8; ++i) {
           QPainterPath tooth;
           const qreal w = box.width() * 0.17;
           // The tooth is built upright around the origin, from 0.47 to 0.27 above it. The wheel's
           // radius is 0.34, so the two overlap and unite without a seam.
           tooth.addRoundedRect(QRectF(-w / 2, -box.height() * 0.47, w, box.height() * 0.2), w * 0.25, w * 0.25);
           QTransform t;
           t.translate(c.x(), c.y());
           // The rotation is applied to the tooth before the move to the centre, so the teeth turn
           // about the wheel's middle: i = 2 gives 90 degrees, the tooth at three o'clock.
           t.rotate(i * 45.0);
           gear = gear.united(t.map(tooth));
         }
         // The hole is taken out of the path itself, so nothing needs erasing afterwards.
         fill(p, gear.subtracted(disc(box, 0.5, 0.5, 0.15)));
       }},
      {QStringLiteral("info.circle"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, disc(box, 0.5, 0.5, 0.42), stroke);
         fill(p, disc(box, 0.5, 0.3, 0.065));
         line(p, box, stroke * 1.2, {{0.5, 0.45}, {0.5, 0.72}});
       }},
      {QStringLiteral("keyboard"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // The keyboard's outline, two rows of keys and the space bar.
         outline(p, rounded(box, 0.04, 0.2, 0.96, 0.8, 0.08), stroke * 0.8);
         for (const qreal y : {0.36, 0.5}) {
           for (int i = 0; i < 5; ++i) {
             // The columns lie at 0.2, 0.35, 0.5, 0.65 and 0.8; keys 0.09 wide leave gaps of 0.06
             // between them.
             const qreal x = 0.2 + i * 0.15;
             fill(p, rounded(box, x - 0.045, y - 0.045, x + 0.045, y + 0.045, 0.01));
           }
         }
         line(p, box, stroke, {{0.3, 0.65}, {0.7, 0.65}});
       }},
      {QStringLiteral("line.3.horizontal"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         for (const qreal y : {0.26, 0.5, 0.74}) line(p, box, stroke, {{0.12, y}, {0.88, y}});
       }},
      {QStringLiteral("magnifyingglass"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, disc(box, 0.42, 0.42, 0.28), stroke);
         // The handle starts at the lens's rim, which at 45 degrees lies at 0.42 + 0.28 * 0.707,
         // about 0.62.
         line(p, box, stroke * 1.3, {{0.63, 0.63}, {0.88, 0.88}});
       }},
      {QStringLiteral("minus"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke * 1.1, {{0.12, 0.5}, {0.88, 0.5}});
       }},
      {QStringLiteral("minus.circle.fill"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         fill(p, disc(box, 0.5, 0.5, 0.46));
         // The bar is a hole in the disc, so it shows the background and needs no second colour.
         cutLine(p, box, stroke * 1.1, {{0.28, 0.5}, {0.72, 0.5}});
       }},
      {QStringLiteral("plus"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke, {{0.5, 0.16}, {0.5, 0.84}});
         line(p, box, stroke, {{0.16, 0.5}, {0.84, 0.5}});
       }},
      {QStringLiteral("plus.circle"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, disc(box, 0.5, 0.5, 0.42), stroke);
         line(p, box, stroke, {{0.5, 0.3}, {0.5, 0.7}});
         line(p, box, stroke, {{0.3, 0.5}, {0.7, 0.5}});
       }},
      {QStringLiteral("rectangle.on.rectangle"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, rounded(box, 0.28, 0.14, 0.94, 0.62, 0.06), stroke * 0.8);
         const QPainterPath front = rounded(box, 0.06, 0.38, 0.72, 0.86, 0.06);
         // The front frame hides the back one in the same way as the pages of "doc.on.doc": erase
         // first, then outline.
         cut(p, front);
         outline(p, front, stroke * 0.8);
       }},
      {QStringLiteral("speaker.wave.2"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // The speaker's cone and two sound waves in front of it.
         fill(p, polygon(box, {{0.04, 0.36}, {0.2, 0.36}, {0.42, 0.16}, {0.42, 0.84}, {0.2, 0.64}, {0.04, 0.64}}));
         for (const qreal r : {0.2, 0.36}) {
           // Both waves share the centre (0.44, 0.5), just in front of the cone, and differ only
           // in radius. Each sweeps from -48 to 48 degrees, evenly about three o'clock.
           const QRectF ring(at(box, 0.44 - r, 0.5 - r), at(box, 0.44 + r, 0.5 + r));
           QPainterPath wave;
           wave.arcMoveTo(ring, -48);
           wave.arcTo(ring, -48, 96);
           outline(p, wave, stroke * 0.9);
         }
       }},
      {QStringLiteral("terminal"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         outline(p, rounded(box, 0.06, 0.14, 0.94, 0.86, 0.1), stroke * 0.8);
         line(p, box, stroke, {{0.24, 0.36}, {0.38, 0.5}, {0.24, 0.64}});
         line(p, box, stroke, {{0.46, 0.66}, {0.7, 0.66}});
       }},
      {QStringLiteral("tray.and.arrow.up"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke, {{0.08, 0.6}, {0.08, 0.9}, {0.92, 0.9}, {0.92, 0.6}});
         // The tray's lip dips to 0.72 in the middle, below the arrow's shaft, which ends at 0.56.
         line(p, box, stroke * 0.8, {{0.08, 0.6}, {0.3, 0.6}, {0.36, 0.72}, {0.64, 0.72}, {0.7, 0.6}, {0.92, 0.6}});
         line(p, box, stroke, {{0.5, 0.56}, {0.5, 0.08}});
         line(p, box, stroke, {{0.32, 0.26}, {0.5, 0.08}, {0.68, 0.26}});
       }},
      {QStringLiteral("wrench.and.screwdriver"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // A wrench from the top left, crossed by a screwdriver from the bottom left.
         fill(p, disc(box, 0.24, 0.24, 0.17).subtracted(disc(box, 0.15, 0.15, 0.1)));
         line(p, box, stroke * 1.5, {{0.3, 0.3}, {0.84, 0.84}});
         // Clears a channel through the wrench before the screwdriver is drawn: 3.2 strokes cut
         // for a shaft of one stroke leave 1.1 clear on each side. The handle comes last so that
         // the cut cannot touch it.
         cutLine(p, box, stroke * 3.2, {{0.36, 0.64}, {0.78, 0.22}});
         line(p, box, stroke, {{0.36, 0.64}, {0.8, 0.2}});
         line(p, box, stroke * 2.4, {{0.14, 0.86}, {0.34, 0.66}});
       }},
      {QStringLiteral("arrow.clockwise"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // Most of a circle, open at the top right, with its head pointing clockwise.
         const QRectF ring =
             box.adjusted(box.width() * 0.16, box.height() * 0.16, -box.width() * 0.16, -box.height() * 0.16);
         QPainterPath arc;
         arc.arcMoveTo(ring, 60);
         // The arc covers 290 degrees anticlockwise from 60 to 350, leaving 70 open. The head sits
         // at the 60 degree end, so the arrow reads clockwise.
         arc.arcTo(ring, 60, 290);
         p.strokePath(arc, QPen(p.brush().color(), stroke, Qt::SolidLine, Qt::RoundCap));
         fill(p, polygon(box, {{0.62, 0.02}, {0.86, 0.24}, {0.56, 0.36}}));
       }},
      {QStringLiteral("arrow.left"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke, {{0.85, 0.5}, {0.15, 0.5}});
         line(p, box, stroke, {{0.45, 0.2}, {0.15, 0.5}, {0.45, 0.8}});
       }},
      {QStringLiteral("arrow.down.circle.fill"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         fill(p, disc(box, 0.5, 0.5, 0.46));
         cutLine(p, box, stroke, {{0.5, 0.25}, {0.5, 0.72}});
         // The head and the shaft meet at (0.5, 0.72); erasing that spot twice changes nothing.
         cutLine(p, box, stroke, {{0.3, 0.52}, {0.5, 0.72}, {0.7, 0.52}});
       }},
      {QStringLiteral("arrowshape.down.fill"),
       [](QPainter& p, const QRectF& box, qreal) {
         fill(p,
              polygon(
                  box,
                  {{0.32, 0.06}, {0.68, 0.06}, {0.68, 0.46}, {0.94, 0.46}, {0.5, 0.95}, {0.06, 0.46}, {0.32, 0.46}}));
       }},
      {QStringLiteral("mic"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // A capsule outline on a stand: the holder's arc, the stem and the foot.
         const QPointF top = at(box, 0.35, 0.04);
         const QPointF bottom = at(box, 0.65, 0.62);
         const QRectF capsule(top, bottom);
         QPainterPath body;
         // Half the width as the radius gives the capsule round ends at whatever size the box has.
         body.addRoundedRect(capsule, capsule.width() / 2, capsule.width() / 2);
         p.strokePath(body, QPen(p.brush().color(), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         micStand(p, box, stroke);
       }},
      {QStringLiteral("checkmark"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke * 1.2, {{0.14, 0.54}, {0.4, 0.8}, {0.88, 0.2}});
       }},
      {QStringLiteral("chevron.right"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         line(p, box, stroke * 1.2, {{0.34, 0.14}, {0.7, 0.5}, {0.34, 0.86}});
       }},
      {QStringLiteral("mic.fill"), filledMic},
      {QStringLiteral("mic.slash.fill"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // Drawn whole first, because the slash's gap is erased from the finished microphone.
         filledMic(p, box, stroke);
         // The slash, with a gap cut on either side so it reads on the filled head.
         cutLine(p, box, stroke * 2.6, {{0.12, 0.08}, {0.88, 0.92}});
         // The cut was 2.6 strokes wide and the slash is one, which leaves 0.8 of a stroke clear
         // on each side.
         line(p, box, stroke, {{0.12, 0.08}, {0.88, 0.92}});
       }},
      {QStringLiteral("moon.fill"),
       [](QPainter& p, const QRectF& box, qreal) {
         // A crescent: a disc with a second disc cut from its upper right.
         const QPainterPath moon = disc(box, 0.46, 0.54, 0.42).subtracted(disc(box, 0.7, 0.32, 0.34));
         // The bite was taken from the path, so one fill draws the crescent.
         fill(p, moon);
       }},
      {QStringLiteral("exclamationmark"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // exclamation() takes its width in box units, so the stroke is divided by the box's
         // width: at regular weight 0.09 * 1.4 = 0.126.
         fill(p, exclamation(box, 0.5, 0.06, 0.94, stroke / box.width() * 1.4));
       }},
      {QStringLiteral("exclamationmark.triangle.fill"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         QPainterPath triangle = polygon(box, {{0.5, 0.06}, {0.97, 0.92}, {0.03, 0.92}});
         p.fillPath(triangle, p.brush());
         // Stroking over the fill rounds the sharp corners and grows the triangle by 0.3 of a
         // stroke all round.
         p.strokePath(triangle, QPen(p.brush().color(), stroke * 0.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         // This mark has a fixed width of 0.11, so the weight changes the triangle's edge but not
         // the hole.
         cut(p, exclamation(box, 0.5, 0.34, 0.84, 0.11));
       }},
      {QStringLiteral("waveform.badge.exclamationmark"),
       [](QPainter& p, const QRectF& box, qreal stroke) {
         // Five bars of a sound wave, and a warning mark in the lower right corner.
         const qreal heights[] = {0.24, 0.5, 0.74, 0.46, 0.28};
         for (int i = 0; i < 5; ++i) {
           const qreal x = 0.1 + i * 0.15;
           const qreal h = heights[i];
           // The bars are centred on 0.45 and not on the box's middle: the tallest, 0.74, runs
           // from 0.08 to 0.82.
           line(p, box, stroke, {{x, 0.45 - h / 2}, {x, 0.45 + h / 2}});
         }
         // Three steps in this order: clear a disc of 0.26, which also shortens the last bar, fill
         // one of 0.21, then erase the mark from it. The difference leaves a ring of 0.05 between
         // badge and wave.
         cut(p, disc(box, 0.78, 0.76, 0.26));
         fill(p, disc(box, 0.78, 0.76, 0.21));
         cut(p, exclamation(box, 0.78, 0.6, 0.92, 0.07));
       }},
      {QStringLiteral("sparkle"),
       [](QPainter& p, const QRectF& box, qreal) {
         // A four-pointed star with curved sides.
         QPainterPath star;
         const QPointF c = at(box, 0.5, 0.5);
         star.moveTo(at(box, 0.5, 0.02));
         // With the centre as control point each side bends inwards: halfway from the top tip to
         // the right one the curve passes (0.62, 0.38), where a straight side would pass (0.74,
         // 0.26).
         star.quadTo(c, at(box, 0.98, 0.5));
         star.quadTo(c, at(box, 0.5, 0.98));
         star.quadTo(c, at(box, 0.02, 0.5));
         star.quadTo(c, at(box, 0.5, 0.02));
         QPainterPath body;
         body.addEllipse(c, box.width() * 0.13, box.height() * 0.13);
         fill(p, star.united(body));
       }},
  };
  return symbols;
}

// The line width is a fraction of the symbol's side, so a weight looks the same at every size: a
// side of 20 gives 1.8, 2.2 or 2.8.
qreal strokeFor(qreal side, SymbolWeight weight) {
  switch (weight) {
    case SymbolWeight::regular:
      return side * 0.09;
    case SymbolWeight::medium:
      return side * 0.11;
    case SymbolWeight::bold:
      return side * 0.14;
  }
  // Reached only by a value outside the listed weights, which is drawn as regular.
  return side * 0.09;
}

}  // namespace

bool hasSymbol(const QString& name) {
  // The whole name must match, including case.
  return table().contains(name);
}

// The side is 1.2 times the point size, rounded: 13 points give 15.6, so 16.
QSizeF symbolSize(qreal pointSize) {
  // Whole logical pixels, so the symbol lands on the pixel grid at every device pixel ratio.
  const qreal side = std::round(pointSize * 1.2);
  return {side, side};
}

// Draws into an image of its own and not straight onto a widget, because the erased parts would
// otherwise clear the background there as well. An unknown name gives no image.
std::optional<QImage> renderSymbol(const QString& name, qreal pointSize, SymbolWeight weight, const QColor& colour,
                                   qreal devicePixelRatio) {
  const auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  const QSizeF logical = symbolSize(pointSize);
  // Rounding up keeps the last partial pixel: a side of 15 at a ratio of 1.25 is 18.75, so 19. At
  // least one pixel is kept, as QPainter cannot paint on an empty image.
  const QSize pixels(qMax(1, qCeil(logical.width() * devicePixelRatio)),
                     qMax(1, qCeil(logical.height() * devicePixelRatio)));
  // The alpha channel is what lets the cut shapes become transparent.
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter is opened, so that it works in logical coordinates and the box below
  // needs no scaling.
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing helpers read their colour from this brush, for lines as well as fills.
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  const QRectF box(QPointF(0, 0), logical);
  it->second(painter, box, strokeFor(box.width(), weight));
  return image;
}

SymbolView::SymbolView(const QString& name, qreal pointSize, SymbolWeight weight, QWidget* parent)
    : QWidget(parent), name_(name), pointSize_(pointSize), weight_(weight) {
  // Clicks go through to the widget beneath, so a symbol on a row or button does not swallow them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void SymbolView::setTint(const QColor& colour) {
  if (tint_ == colour) return;
  tint_ = colour;
  update();
}

QSize SymbolView::sizeHint() const {
  // Without an image the view asks for no space in a layout.
  if (!hasImage()) return {0, 0};
  return symbolSize(pointSize_).toSize();
}

void SymbolView::paintEvent(QPaintEvent*) {
  // Rendered anew at each paint, so a changed tint or a move to a screen with another pixel ratio
  // needs no cache to be dropped.
  const auto image = renderSymbol(name_, pointSize_, weight_, tint_, devicePixelRatioF());
  if (!image) return;
  QPainter painter(this);
  const QSizeF logical = symbolSize(pointSize_);
  // Centres the symbol: a side of 16 in a view 20 wide starts at 2. In a view smaller than the
  // symbol the origin is negative and the edges are clipped evenly.
  const QPointF origin((width() - logical.width()) / 2, (height() - logical.height()) / 2);
  painter.drawImage(QRectF(origin, logical), *image);
}

}  // namespace parly::ui
