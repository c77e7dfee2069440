// Where the dictation badge can sit: the caret of the focused field, whether the frontmost
// application always gets the window anchor (browsers, Electron applications), and the window
// anchor itself with the reasons when none is found. Rectangles are in Qt logical pixels with the
// origin at the top left and y growing downwards; "top" and "bottom" keep their on-screen meaning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parly_app/shell/logging.h"
#include "parly_platform/desktop/focused_text.h"
#include "parly_platform/desktop/windows.h"

namespace parly::app {

using BadgeRect = platform::DesktopRect;

// One screen in X11 pixels with its scale; logical pixels are X11 pixels over the scale.
struct ScreenInfo {
  platform::DesktopRect geometry;
  double devicePixelRatio = 1.0;
};

enum class BadgeAnchorSource { trafficLight, windowTopLeft, topWindowTrafficLight, topWindow };
std::string_view badgeAnchorSourceWord(BadgeAnchorSource source);

struct BadgeAnchor {
  BadgeRect rect;
  BadgeAnchorSource source = BadgeAnchorSource::windowTopLeft;
  BadgeRect windowRect;
  friend bool operator==(const BadgeAnchor&, const BadgeAnchor&) = default;
};

enum class WindowListState { notChecked, returned, unavailable };
std::string_view windowListStateWord(WindowListState state);

struct BadgeWindowAnchorDiagnostics {
  bool frontmostPIDPresent = false;
  WindowListState windowList = WindowListState::notChecked;
  int totalWindows = 0;
  int pidWindows = 0;
  int layer0PidWindows = 0;
  int validBoundsPidWindows = 0;
  bool chosenWindowRect = false;
  friend bool operator==(const BadgeWindowAnchorDiagnostics&, const BadgeWindowAnchorDiagnostics&) = default;
};

struct BadgeWindowAnchorSummary {
  std::optional<platform::DesktopRect> windowRect;  // X11 pixels
  double frameTop = 0;                              // X11 pixels
  BadgeWindowAnchorDiagnostics diagnostics;
};

struct BadgeTopWindowAnchorDiagnostics {
  WindowListState windowList = WindowListState::notChecked;
  int totalWindows = 0;
  int layer0ValidWindows = 0;
  bool selectedWindowRect = false;
  friend bool operator==(const BadgeTopWindowAnchorDiagnostics&, const BadgeTopWindowAnchorDiagnostics&) = default;
};

struct BadgeTopWindowAnchorSummary {
  std::optional<platform::DesktopRect> windowRect;  // X11 pixels
  double frameTop = 0;                              // X11 pixels
  std::optional<std::int32_t> ownerPID;
  BadgeTopWindowAnchorDiagnostics diagnostics;
};

struct BadgeAnchorLookup {
  std::optional<BadgeAnchor> anchor;
  std::optional<BadgeWindowAnchorDiagnostics> diagnostics;
  std::optional<BadgeTopWindowAnchorDiagnostics> topWindowDiagnostics;
};

// The desktop the lookups read.
struct BadgeDesktop {
  platform::IFocusedText& focusedText;
  platform::IWindows& windows;
  std::vector<ScreenInfo> screens;
  std::int32_t ownPID = 0;
};

// X11 pixels to logical pixels (the scale of the first screen the rectangle touches); unchanged
// without screens.
BadgeRect screenRectFromDesktop(const platform::DesktopRect& rect, const std::vector<ScreenInfo>& screens);

std::optional<BadgeRect> currentFocusedCaretScreenRect(FileLogWriter& log, const BadgeDesktop& desktop,
                                                       const std::string& sessionID = {});

// Near the pointer, for a field without a caret rectangle and without extents: a caret-sized mark
// just below and right of the pointer (X11 pixels); over the title bar of the window it is in
// (`window` with its frame's top part), it moves down below the title bar. Pure.
platform::DesktopRect pointerBadgeSpot(const platform::DesktopPoint& pointer,
                                       const std::optional<platform::DesktopRect>& window, double frameTop);
// The same for the pointer now, over the active window, in logical pixels; nothing where the
// pointer cannot be read.
std::optional<BadgeRect> currentPointerBadgeRect(const BadgeDesktop& desktop);

// The anchored-application rule. An application is known by its window class, else by the program
// file its process runs.
struct AppIdentity {
  std::string wmClass;
  std::filesystem::path executable;
  std::string key() const { return !wmClass.empty() ? wmClass : executable.string(); }
};
bool isKnownBrowserBundleID(std::string_view id);
bool isElectronBundle(const std::filesystem::path& executable);
bool appPrefersAnchoredBadge(const AppIdentity& app);
// The active window's application; nothing without an active window with a process.
std::optional<AppIdentity> frontmostAppIdentity(platform::IWindows& windows);

// One decision per application for the program's run; an empty key is never examined or kept.
class AnchoredBadgeAppCache {
 public:
  bool frontmostAppPrefersAnchoredBadge(const std::optional<AppIdentity>& frontmost);
  int examinations() const { return examinations_; }

 private:
  std::map<std::string, bool> decisions_;
  int examinations_ = 0;
};

BadgeWindowAnchorSummary badgeWindowAnchorSummary(
    std::optional<std::int32_t> frontmostPID, const std::optional<std::vector<platform::WindowInfo>>& windowInfoList);
BadgeTopWindowAnchorSummary badgeTopWindowAnchorSummary(
    const std::optional<std::vector<platform::WindowInfo>>& windowInfoList,
    std::optional<std::int32_t> currentProcessPID);

bool usableTrafficLightCluster(const std::optional<BadgeRect>& cluster, const BadgeRect& windowRect);
// With the title bar's height (logical pixels), the spot sits just below it, inside the window's
// content, never over the title bar.
BadgeRect nominalBadgeSpot(const BadgeRect& windowRect, double titleBar = 0);
BadgeAnchor topWindowBadgeAnchor(const BadgeRect& windowRect, const std::optional<BadgeRect>& trafficLightCluster,
                                 double titleBar = 0);
bool isFullscreen(const BadgeRect& windowRect, const std::vector<ScreenInfo>& screens);
// X11 windows have no title-bar buttons to read: always nothing.
std::optional<BadgeRect> trafficLightClusterRect(std::int32_t pid);

BadgeAnchorLookup frontmostWindowBadgeAnchorLookup(FileLogWriter* log, const std::string& sessionID,
                                                   const BadgeDesktop& desktop);

std::optional<std::string> badgeHiddenReason(
    const std::optional<BadgeWindowAnchorDiagnostics>& diagnostics,
    const std::optional<BadgeTopWindowAnchorDiagnostics>& topWindowDiagnostics);
std::string badgeAnchorFailureLogLine(const std::string& sessionID, const BadgeWindowAnchorDiagnostics& diagnostics);
std::string badgeTopWindowAnchorFailureLogLine(const std::string& sessionID,
                                               const BadgeTopWindowAnchorDiagnostics& diagnostics);
std::string badgeRectSummary(const std::optional<BadgeRect>& rect);
bool rectsClose(const BadgeRect& a, const BadgeRect& b);
// The rectangles share some area (touching edges do not count).
bool rectsIntersect(const BadgeRect& a, const BadgeRect& b);

}  // namespace parly::app
