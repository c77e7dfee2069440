/*
 * Draws the onboarding's grey hands and its speech-bubble character with QPainter, and hands them
 * out by name. Shapes are placed as fractions of the image's side, so they follow the artwork size
 * constants. registerOnboardingArtwork() offers each name in the drawing table to the welcome
 * page's look-up; a request then goes through onboardingArtwork() to a cache that draws the
 * picture on first use and returns the stored image afterwards.
 */
#include "parly_ui/onboarding/welcome_artwork.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "parly_ui/onboarding/onboarding_support.h"

namespace parly::ui {

namespace {

// Soft greys with strong light and shade: the dithering turns the gradients into dot patterns.
QColor grey(int value, int alpha = 255) {
  return QColor(value, value, value, alpha);
}

// The finger is built upright around the origin and then turned, so it pivots at its base.
// Positive angles lean right, as y points down: -12 tilts the leftmost finger outwards. It reaches
// half a width below the base, which hides its lower end in the palm.
QPainterPath fingerPath(QPointF base, double angleDegrees, double length, double width) {
  QPainterPath finger;
  finger.addRoundedRect(QRectF(-width / 2, -length, width, length + width / 2), width / 2, width / 2);
  QTransform t;
  t.translate(base.x(), base.y());
  t.rotate(angleDegrees);
  return t.map(finger);
}

// A raised open hand, palm towards the viewer, thumb to the right (a left hand seen from the front).
QImage drawOpenHand() {
  const int s = kHandArtworkSize;
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QPainterPath hand;
  // Wrist and palm.
  hand.addRoundedRect(QRectF(s * 0.40, s * 0.72, s * 0.22, s * 0.28), s * 0.05, s * 0.05);
  // The palm spans 0.40 to 0.80 of the height, so finger bases at 0.47 lie inside it and the union
  // has one continuous outline.
  hand.addRoundedRect(QRectF(s * 0.27, s * 0.40, s * 0.44, s * 0.40), s * 0.14, s * 0.14);
  // Four fingers fanning out slightly, and the thumb.
  const struct {
    double x, angle, length;
  } fingers[] = {{0.32, -12, 0.25}, {0.42, -4, 0.31}, {0.53, 4, 0.29}, {0.63, 12, 0.23}};
  for (const auto& f : fingers) hand = hand.united(fingerPath({s * f.x, s * 0.47}, f.angle, s * f.length, s * 0.095));
  hand = hand.united(fingerPath({s * 0.66, s * 0.66}, 52, s * 0.22, s * 0.11));

  QLinearGradient light(QPointF(s * 0.25, s * 0.2), QPointF(s * 0.75, s * 0.95));
  light.setColorAt(0.0, grey(246));
  light.setColorAt(0.55, grey(178));
  light.setColorAt(1.0, grey(92));
  p.fillPath(hand, light);

  // Shade inside the palm and the finger creases.
  QRadialGradient palm(QPointF(s * 0.50, s * 0.63), s * 0.22);
  palm.setColorAt(0.0, grey(60, 150));
  palm.setColorAt(1.0, grey(60, 0));
  p.save();
  // The shading and creases are confined to the hand by this clip; the restore below lifts it so
  // that the outline is drawn at full width.
  p.setClipPath(hand);
  p.fillRect(image.rect(), palm);
  p.setPen(QPen(grey(70, 170), s * 0.012, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
  // runs from 200 to 320 degrees, through the bottom of its rectangle.
  p.drawArc(QRectF(s * 0.33, s * 0.50, s * 0.30, s * 0.16), 200 * 16, 120 * 16);
  p.drawArc(QRectF(s * 0.36, s * 0.58, s * 0.26, s * 0.14), 195 * 16, 110 * 16);
  for (const auto& f : fingers) {
    // This point lies 45 percent of the way up the finger along its tilted axis, while the crease
    // drawn through it stays horizontal.
    const QPointF tip = QTransform().translate(s * f.x, s * 0.47).rotate(f.angle).map(QPointF(0, -s * f.length * 0.45));
    p.drawLine(tip - QPointF(s * 0.025, 0), tip + QPointF(s * 0.025, 0));
  }
  p.restore();
  p.setPen(QPen(grey(40, 200), s * 0.008));
  p.drawPath(hand);
  return image;
}

// Leaves its own pen and brush set on the painter, so the caller must set both again before
// drawing on.
void drawEye(QPainter& p, QPointF centre, double radius, QPointF look, bool closed) {
  if (closed) {
    // A happy closed eye: a thick downward arc.
    p.setPen(QPen(grey(25), radius * 0.42, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QRectF arc(centre.x() - radius, centre.y() - radius * 0.6, radius * 2, radius * 1.4);
    p.drawArc(arc, 20 * 16, 140 * 16);
    return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(grey(252));
  p.drawEllipse(centre, radius, radius * 1.15);
  // The look is a direction with parts between -1 and 1. Looking up with y at -1 lifts the pupil
  // by 0.45 of the radius; its top is then at 1.07, still inside the white's 1.15.
  const QPointF pupil = centre + QPointF(look.x() * radius * 0.35, look.y() * radius * 0.45);
  p.setBrush(grey(18));
  p.drawEllipse(pupil, radius * 0.55, radius * 0.62);
  p.setBrush(grey(255));
  p.drawEllipse(pupil + QPointF(-radius * 0.18, -radius * 0.22), radius * 0.17, radius * 0.17);
}

}  // namespace

QImage drawHand(bool left) {
  const QImage hand = drawOpenHand();
  return left ? hand : hand.mirrored(true, false);
}

QImage drawWinkPose(WinkPose pose) {
  const int s = kWinkArtworkSize;
  QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  // A round speech-bubble creature: the body, a small tail at the lower left, two little feet.
  QPainterPath body;
  body.addEllipse(QRectF(s * 0.14, s * 0.12, s * 0.72, s * 0.68));
  QPainterPath tail;
  tail.moveTo(s * 0.24, s * 0.62);
  tail.quadTo(s * 0.16, s * 0.86, s * 0.08, s * 0.90);
  tail.quadTo(s * 0.30, s * 0.86, s * 0.40, s * 0.74);
  tail.closeSubpath();
  body = body.united(tail);
  QPainterPath feet;
  feet.addEllipse(QRectF(s * 0.36, s * 0.76, s * 0.12, s * 0.08));
  feet.addEllipse(QRectF(s * 0.54, s * 0.76, s * 0.12, s * 0.08));
  // The feet are filled before the body, which then covers their upper part.
  p.fillPath(feet, grey(110));

  QRadialGradient shade(QPointF(s * 0.38, s * 0.30), s * 0.62);
  shade.setColorAt(0.0, grey(250));
  shade.setColorAt(0.6, grey(190));
  shade.setColorAt(1.0, grey(96));
  p.fillPath(body, shade);
  p.setPen(QPen(grey(40, 210), s * 0.010));
  p.drawPath(body);

  const double eye = s * 0.075;
  const QPointF look = pose == WinkPose::lookUp ? QPointF(0.25, -1.0) : QPointF(0, 0.1);
  drawEye(p, QPointF(s * 0.39, s * 0.42), eye, look, false);
  // Only the eye on the right of the picture closes for the wink.
  drawEye(p, QPointF(s * 0.61, s * 0.42), eye, look, pose == WinkPose::wink);

  // Cheeks and mouth: a small smile, wider while winking.
  p.setPen(Qt::NoPen);
  p.setBrush(grey(140, 120));
  p.drawEllipse(QPointF(s * 0.28, s * 0.54), s * 0.05, s * 0.03);
  p.drawEllipse(QPointF(s * 0.72, s * 0.54), s * 0.05, s * 0.03);
  p.setPen(QPen(grey(30), s * 0.018, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const double mouth = pose == WinkPose::wink ? s * 0.16 : s * 0.11;
  // The arc's rectangle is centred on the middle of the picture, so the wider winking mouth grows
  // equally to both sides.
  p.drawArc(QRectF(s * 0.5 - mouth / 2, s * 0.50, mouth, s * 0.09), 200 * 16, 140 * 16);
  return image;
}

namespace {

struct ArtworkCache {
  std::mutex mutex;
  std::map<std::string, QImage> drawn;
};

// The cache is allocated once and never deleted, so it stays usable for code that runs while
// static objects are being destroyed.
ArtworkCache& artworkCache() {
  static auto* cache = new ArtworkCache;
  return *cache;
}

// The lock is held while drawing, so simultaneous requests for one name draw it once. The draw
// function must not ask for cached artwork itself, because the mutex is not recursive. The
// returned image shares its pixels with the cache until someone modifies it.
QImage drawnOnce(const std::string& name, QImage (*draw)()) {
  auto& cache = artworkCache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.drawn.find(name);
  if (it == cache.drawn.end()) it = cache.drawn.emplace(name, draw()).first;
  return it->second;
}

struct NamedDrawing {
  const char* name;
  QImage (*draw)();
};

// The lambdas capture nothing, which is what lets them convert to plain function pointers.
const NamedDrawing kDrawings[] = {
    {"onboarding-left-hand", [] { return drawHand(true); }},
    {"onboarding-right-hand", [] { return drawHand(false); }},
    {"look_at_you", [] { return drawWinkPose(WinkPose::lookAtYou); }},
    {"look_up", [] { return drawWinkPose(WinkPose::lookUp); }},
    {"look_at_you_wink", [] { return drawWinkPose(WinkPose::wink); }},
};

}  // namespace

QImage onboardingArtwork(const std::string& name) {
  for (const auto& drawing : kDrawings) {
    if (name == drawing.name) return drawnOnce(name, drawing.draw);
  }
  // An unknown name gives a null image, which welcomeAsset() reports as no image.
  return {};
}

void registerOnboardingArtwork() {
  static std::once_flag once;
  // Later calls do nothing, so each new root widget may call this. No picture is drawn here, only
  // the functions are registered.
  std::call_once(once, [] {
    for (const auto& drawing : kDrawings) {
      const std::string name = drawing.name;
      registerWelcomeAsset(QString::fromStdString(name), [name] { return onboardingArtwork(name); });
    }
  });
}

}  // namespace parly::ui
