// The window-list walk and the coordinate conversion of the system settings window locator.
#include "parly_accordo/internal/settings_window_locator.h"

#include <QVariantList>
#include <QVariantMap>

namespace parly::accordo {

namespace {

double area(const QRectF& r) {
  return r.width() * r.height();
}

// Checks the stored type instead of trying a conversion, because QVariant would also turn a string
// such as "5" into a number.
bool isNumber(const QVariant& value) {
  switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// The window-list rectangle of a bounds dictionary; none unless every entry is a number.
std::optional<QRectF> boundsOf(const QVariant& value) {
  if (value.metaType().id() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap map = value.toMap();
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (!isNumber(it.value())) return std::nullopt;
  }
  // A missing key reads as 0, so an empty map gives an empty rectangle, which the size test in
  // frontmostWindow() then drops.
  const auto entry = [&](const char* key) { return map.value(QString::fromLatin1(key), 0.0).toDouble(); };
  return QRectF(entry("X"), entry("Y"), entry("Width"), entry("Height"));
}

}  // namespace

AppKitGeometry appKitGeometry(const QRectF& c, const std::vector<LocatorScreen>& screens,
                              const std::optional<QRectF>& mainScreenVisibleFrame) {
  const LocatorScreen* best = nullptr;
  double bestArea = -1;
  for (const LocatorScreen& screen : screens) {
    // Displays without window-list bounds are skipped, and so are those that merely touch the
    // window's edge.
    if (!screen.windowListBounds || !screen.windowListBounds->intersects(c)) continue;
    const double overlap = area(screen.windowListBounds->intersected(c));
    if (overlap > bestArea) {
      best = &screen;
      bestArea = overlap;
    }
  }
  if (best) {
    const QRectF& cg = *best->windowListBounds;
    const double x = best->frame.left() + (c.left() - cg.left());
    // The frame's maximum y is its bottom-left origin plus its height.
    const double frameMaxY = best->frame.y() + best->frame.height();
    // Flips y within the chosen display: with bounds (1440, 0, 1920, 1080) and frame (1440, -180,
    // 1920, 1080), a window 500 high at y = 100 gets 900 - 100 - 500 = 300.
    const double y = frameMaxY - (c.y() - cg.y()) - c.height();
    return {QRectF(x, y, c.width(), c.height()), best->visibleFrame};
  }
  return {c, mainScreenVisibleFrame.value_or(QRectF(0, 0, c.width(), c.height()))};
}

bool WindowListSettingsLocator::isSystemSettingsFrontmost() {
  const std::optional<QString> id = platform_.frontmostBundleIdentifier();
  return id && *id == QLatin1String(kSystemSettingsBundleIdentifier);
}

std::optional<SettingsWindowSnapshot> WindowListSettingsLocator::frontmostWindow() {
  if (!isSystemSettingsFrontmost()) return std::nullopt;
  const std::vector<RunningInstance> instances =
      platform_.runningApplications(QString::fromLatin1(kSystemSettingsBundleIdentifier));
  if (instances.empty()) return std::nullopt;
  RunningInstance chosen = instances.front();
  for (const RunningInstance& instance : instances) {
    // Settles on the first instance that may be activated and keeps it; if all are prohibited, the
    // first in the list stays.
    if (chosen.activationProhibited && !instance.activationProhibited) chosen = instance;
  }

  const std::optional<QVariant> list = platform_.onScreenWindowList();
  if (!list || list->metaType().id() != QMetaType::QVariantList) return std::nullopt;
  const QVariantList windows = list->toList();
  for (const QVariant& window : windows) {
    // One entry that is not a map rejects the whole list, whereas a bad field inside a map only
    // skips that window below.
    if (window.metaType().id() != QMetaType::QVariantMap) return std::nullopt;
  }

  // Read once before the loop, so all windows are converted against the same display layout.
  const std::vector<LocatorScreen> screens = platform_.screens();
  const std::optional<QRectF> mainVisible = platform_.mainScreenVisibleFrame();
  std::optional<SettingsWindowSnapshot> best;
  for (const QVariant& entry : windows) {
    const QVariantMap window = entry.toMap();
    const QVariant pid = window.value(QStringLiteral("kCGWindowOwnerPID"));
    // The type test matters because a missing value would convert to 0 and be compared as if it
    // were a real process id.
    if (!isNumber(pid) || static_cast<std::int32_t>(pid.toLongLong()) != chosen.pid) continue;
    const QVariant layer = window.value(QStringLiteral("kCGWindowLayer"));
    // Likewise, a window without a layer would otherwise read as layer 0 and pass.
    if (!isNumber(layer) || layer.toLongLong() != 0) continue;
    const std::optional<QRectF> bounds = boundsOf(window.value(QStringLiteral("kCGWindowBounds")));
    if (!bounds) continue;
    const AppKitGeometry geometry = appKitGeometry(*bounds, screens, mainVisible);
    // Both limits are exclusive: a window exactly 320 wide is dropped. The conversion leaves the
    // size as it was, so these are window-list sizes too.
    if (!(geometry.frame.width() > 320 && geometry.frame.height() > 240)) continue;
    if (!best || area(geometry.frame) > area(best->frame)) {
      best = SettingsWindowSnapshot{chosen.pid, geometry.frame, geometry.visibleFrame};
    }
  }
  return best;
}

}  // namespace parly::accordo
