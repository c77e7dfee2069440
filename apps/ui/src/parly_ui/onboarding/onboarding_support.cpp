/*
 * Paints the application icon with QPainter, keeps a process-wide table from artwork names to
 * drawing functions, and brings a visible onboarding window forward after a delay. The table holds
 * functions rather than images, so registering a name draws nothing and welcomeAsset calls the
 * function on each look-up.
 */
#include "parly_ui/onboarding/onboarding_support.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <map>

#include "parly_ui/onboarding/onboarding_window.h"

namespace parly::ui {

QImage bundleAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Everything below is laid out on a 256-unit square; at size 64 the scale is 0.25, so the
  // 232-unit tile is 58 pixels wide.
  p.scale(size / 256.0, size / 256.0);

  QLinearGradient background(0, 0, 0, 256);
  background.setColorAt(0, QColor::fromRgbF(1.0, 0.35, 0.72));
  background.setColorAt(1, QColor::fromRgbF(0.86, 0.08, 0.5));
  QPainterPath tile;
  tile.addRoundedRect(QRectF(12, 12, 232, 232), 56, 56);
  p.fillPath(tile, background);

  // The speech bubble: a rounded body with a tail at its lower left.
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(52, 60, 152, 112), 40, 40);
  QPainterPath tail;
  tail.moveTo(78, 160);
  tail.lineTo(70, 204);
  tail.lineTo(118, 168);
  tail.closeSubpath();
  p.fillPath(bubble.united(tail), Qt::white);

  // Five sound bars, tallest in the middle.
  const QColor bar = QColor::fromRgbF(0.92, 0.12, 0.55);
  const double heights[] = {22, 46, 70, 46, 22};
  for (int i = 0; i < 5; ++i) {
    const double x = 84 + i * 20;
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(x, 116 - heights[i] / 2, 10, heights[i]), 5, 5);
    p.fillPath(rounded, bar);
  }
  return image;
}

namespace {
std::map<QString, std::function<QImage()>>& welcomeAssets() {
  static std::map<QString, std::function<QImage()>> assets;
  return assets;
}
}  // namespace

std::optional<QImage> welcomeAsset(const QString& name) {
  const auto it = welcomeAssets().find(name);
  // An entry holding an empty function counts as unregistered, because calling it would throw.
  if (it == welcomeAssets().end() || !it->second) return std::nullopt;
  auto image = it->second();
  if (image.isNull()) return std::nullopt;
  return image;
}

void registerWelcomeAsset(const QString& name, std::function<QImage()> draw) {
  welcomeAssets()[name] = std::move(draw);
}

void focusOnboardingWindow(platform::IScheduler& scheduler) {
  // The window is searched for when the delay has passed, so one closed meanwhile is simply not
  // found and no pointer to it is kept.
  scheduler.schedule(kFocusOnboardingWindowDelay, [] {
    for (auto* widget : QApplication::topLevelWidgets()) {
      auto* window = dynamic_cast<OnboardingWindow*>(widget);
      if (!window || !window->isVisible()) continue;
      window->raise();
      window->activateWindow();
      return;
    }
  });
}

}  // namespace parly::ui
