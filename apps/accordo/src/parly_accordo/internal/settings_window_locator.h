// Finding the system settings' main window in the desktop's on-screen window list, and turning
// window-list bounds (origin at the top left of the main display, y down) into frames with the
// origin at the bottom left, y up. Internal to the permission assistant.
#pragma once

#include <QRectF>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "parly_accordo/accordo_platform.h"

namespace parly::accordo {

inline constexpr char kSystemSettingsBundleIdentifier[] = "com.apple.systempreferences";

// One display as the window list and the screens see it.
struct LocatorScreen {
  QRectF frame;         // bottom-left origin, y up
  QRectF visibleFrame;  // the frame without the menu bar and the dock
  // The display's bounds in window-list coordinates; none for a screen without a display number.
  std::optional<QRectF> windowListBounds;
};

struct AppKitGeometry {
  QRectF frame;
  QRectF visibleFrame;
  friend bool operator==(const AppKitGeometry&, const AppKitGeometry&) = default;
};

// Converts window-list bounds with the display holding most of them (the earlier display on a
// tie); bounds on no display come back unconverted with the main screen's visible frame, or
// (0, 0, width, height) without a main screen.
AppKitGeometry appKitGeometry(const QRectF& windowListBounds, const std::vector<LocatorScreen>& screens,
                              const std::optional<QRectF>& mainScreenVisibleFrame);

struct RunningInstance {
  std::int32_t pid = 0;
  bool activationProhibited = false;
};

// The desktop queries the locator is made of.
class SettingsWindowPlatform {
 public:
  virtual ~SettingsWindowPlatform() = default;
  // The frontmost application's bundle identifier; none without one.
  virtual std::optional<QString> frontmostBundleIdentifier() = 0;
  virtual std::vector<RunningInstance> runningApplications(const QString& bundleIdentifier) = 0;
  // The on-screen window list, front to back, each window a map with the keys
  // "kCGWindowOwnerPID", "kCGWindowLayer" and "kCGWindowBounds"; none when it cannot be read.
  virtual std::optional<QVariant> onScreenWindowList() = 0;
  virtual std::vector<LocatorScreen> screens() = 0;
  virtual std::optional<QRectF> mainScreenVisibleFrame() = 0;
};

// The locator over a window list: the largest normal-layer window of the system settings process
// (the front one between equal areas), wider than 320 and taller than 240.
class WindowListSettingsLocator final : public SettingsWindowLocator {
 public:
  explicit WindowListSettingsLocator(SettingsWindowPlatform& platform) : platform_(platform) {}
  std::optional<SettingsWindowSnapshot> frontmostWindow() override;
  bool isSystemSettingsFrontmost() override;

 private:
  SettingsWindowPlatform& platform_;
};

}  // namespace parly::accordo
