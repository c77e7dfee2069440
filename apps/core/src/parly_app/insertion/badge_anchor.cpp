// The badge's geometric questions: the caret rectangle, the window anchor with its diagnostics and
// log lines, and the anchored-application rule. Pure over the desktop interfaces, apart from the
// log lines and the per-application cache.
#include "parly_app/insertion/badge_anchor.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include "parly_app/insertion/insertion_adapter.h"

namespace parly::app {

namespace {

// Strictly more than 40 by 40.
bool usableWindowBounds(const platform::DesktopRect& r) {
  // A missing size check would let tiny helper windows be chosen as the anchor; a window of
  // exactly 40 by 300 is refused.
  return r.width > 40 && r.height > 40;
}

std::string_view presentOr(bool present, std::string_view otherwise) {
  return present ? "present" : otherwise;
}

}  // namespace

std::string_view badgeAnchorSourceWord(BadgeAnchorSource source) {
  switch (source) {
    case BadgeAnchorSource::trafficLight:
      return "traffic_light";
    case BadgeAnchorSource::windowTopLeft:
      return "window_top_left";
    case BadgeAnchorSource::topWindowTrafficLight:
      return "top_window_traffic_light";
    case BadgeAnchorSource::topWindow:
      return "top_window";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "window_top_left";
}

std::string_view windowListStateWord(WindowListState state) {
  switch (state) {
    case WindowListState::notChecked:
      return "not_checked";
    case WindowListState::returned:
      return "returned";
    case WindowListState::unavailable:
      return "unavailable";
  }
  return "not_checked";
}

// Converts desktop pixels to logical ones by dividing origin and size alike by one screen's pixel
// ratio. With a ratio of 2, a rectangle at 200,100 sized 300 by 80 becomes 100,50 sized 150 by 40.
// Without screens the rectangle comes back unchanged.
BadgeRect screenRectFromDesktop(const platform::DesktopRect& rect, const std::vector<ScreenInfo>& screens) {
  if (screens.empty()) return rect;
  // The first screen's ratio serves a rectangle that touches no screen. For one that spans
  // several, the earliest in the list wins.
  double scale = screens.front().devicePixelRatio;
  for (const auto& screen : screens) {
    if (rectsIntersect(screen.geometry, rect)) {
      scale = screen.devicePixelRatio;
      break;
    }
  }
  // Written as a negated comparison so that NaN is replaced too, not only zero and negative
  // ratios; the divisions below rely on it.
  if (!(scale > 0)) scale = 1.0;
  return BadgeRect{rect.x / scale, rect.y / scale, rect.width / scale, rect.height / scale};
}

// Tries ever rougher sources for the caret: the extents of the empty range at the selection's end,
// the right edge of the character before it, the left edge of the character after it, and last the
// field's own corner. The first with a positive height wins, and the result is in logical pixels.
std::optional<BadgeRect> currentFocusedCaretScreenRect(FileLogWriter& log, const BadgeDesktop& desktop,
                                                       const std::string& sessionID) {
  auto focused = desktop.focusedText.focusedElement();
  if (!focused || !*focused) return std::nullopt;
  auto& element = **focused;
  // Some elements answer with a rectangle of no height, which would put the badge at a meaningless
  // place; such an answer counts as none and the next source is tried.
  const auto accept = [&](const std::optional<platform::DesktopRect>& r) -> std::optional<BadgeRect> {
    if (!r || !(r->height > 0)) return std::nullopt;
    return screenRectFromDesktop(*r, desktop.screens);
  };
  if (const auto span = InsertionAdapter::readRange(element, log, sessionID)) {
    // The end of the selection stands for the caret; with nothing selected the length is 0 and
    // this is the caret's own offset.
    const std::int64_t end = span->start + span->length;
    if (auto caret = accept(element.rangeExtents(end, end))) return caret;
    if (end > 0) {
      if (auto before = element.characterExtents(end - 1); before && before->height > 0) {
        // A character at x 100 that is 8 wide puts the caret at x 108, as a strip 1 wide.
        return accept(platform::DesktopRect{before->x + before->width, before->y, 1, before->height});
      }
    }
    // Reached at offset 0 or when the previous character had no usable extents. The length is
    // measured in the element's own offset unit, so that `end` is known to name an existing
    // character before its extents are asked for.
    if (const auto text = InsertionAdapter::readString(element, log, sessionID);
        text && platform::unitLength(*text, element.offsetUnit()) > end) {
      if (auto at = element.characterExtents(end); at && at->height > 0) {
        return accept(platform::DesktopRect{at->x, at->y, 1, at->height});
      }
    }
  }
  // No caret to be found (an empty field often has none): the badge goes to the field itself, at
  // the inner top-left corner where its first line starts, not to the window's title bar.
  if (const auto bounds = element.extents(); bounds && bounds->width > 4 && bounds->height > 4) {
    // The guard above keeps this height positive, so accept does not refuse it. A field 30 high
    // gives 18, one 12 high gives 8.
    const double height = std::min(bounds->height - 4, 18.0);
    return accept(platform::DesktopRect{bounds->x + 2, bounds->y + 2, 1, height});
  }
  // The text-marker range has no counterpart on the accessibility bus.
  return std::nullopt;
}

// Places a strip 12 right of and 12 below the pointer, in desktop pixels, and pushes it down where
// it would cover the window's title bar. With the window at y 100, a frame top of 30 and the
// pointer at y 105, the spot moves from 117 to 134; with the pointer at y 200 it stays at 212.
platform::DesktopRect pointerBadgeSpot(const platform::DesktopPoint& pointer,
                                       const std::optional<platform::DesktopRect>& window, double frameTop) {
  constexpr double kOffset = 12;
  constexpr double kHeight = 18;
  platform::DesktopRect spot{pointer.x + kOffset, pointer.y + kOffset, 1, kHeight};
  if (window && frameTop > 0) {
    const auto& w = *window;
    // The left and top edges belong to the window, the right and bottom ones do not. A pointer
    // outside the window keeps the plain offset.
    const bool inside = pointer.x >= w.x && pointer.x < w.x + w.width && pointer.y >= w.y && pointer.y < w.y + w.height;
    if (inside && spot.y < w.y + frameTop + 4) spot.y = w.y + frameTop + 4;
  }
  return spot;
}

// The active window and the window list are separate queries, joined by window id to obtain bounds
// and title bar height. If either is missing, or no entry with bounds matches, the spot is just
// the offset from the pointer.
std::optional<BadgeRect> currentPointerBadgeRect(const BadgeDesktop& desktop) {
  const auto pointer = desktop.windows.pointerPosition();
  if (!pointer) return std::nullopt;
  std::optional<platform::DesktopRect> window;
  double frameTop = 0;
  if (const auto active = desktop.windows.activeWindow()) {
    if (const auto list = desktop.windows.windowList()) {
      for (const auto& entry : *list) {
        if (entry.id != active->id || !entry.bounds) continue;
        window = entry.bounds;
        frameTop = entry.frameTop;
        break;
      }
    }
  }
  // Scaling comes last because the pointer, the bounds and the frame top are all in desktop pixels
  // until here.
  return screenRectFromDesktop(pointerBadgeSpot(*pointer, window, frameTop), desktop.screens);
}

bool isKnownBrowserBundleID(std::string_view id) {
  // std::less<> lets the set be searched with a string_view without building a string.
  static const std::set<std::string, std::less<>> bases = {
      "com.google.Chrome", "com.microsoft.edgemac", "com.brave.Browser", "org.chromium.Chromium", "com.vivaldi.Vivaldi",
      "com.operasoftware.Opera", "com.operasoftware.OperaGX", "company.thebrowser.Browser", "company.thebrowser.dia",
      "com.openai.atlas", "org.mozilla.firefox", "app.zen-browser.zen",
      // The window classes the same browsers use on X11.
      "Google-chrome", "google-chrome", "Microsoft-edge", "microsoft-edge", "Brave-browser", "brave-browser",
      "Chromium", "chromium", "Vivaldi-stable", "vivaldi-stable", "Opera", "opera", "firefox", "Firefox", "zen"};
  if (id.empty()) return false;
  if (bases.contains(id)) return true;
  for (const auto& base : bases) {
    // Accepts channel variants that extend a known id after a dot. com.google.Chrome.beta matches;
    // com.google.Chromebook does not, nor does com.google.Chrome. with nothing after the dot.
    if (id.size() > base.size() + 1 && id.starts_with(base) && id[base.size()] == '.') return true;
  }
  return false;
}

// Looks for Electron's application archive beside the executable and one folder higher, which also
// covers a program kept in a bin folder: /opt/app/bin/app finds /opt/app/resources/app.asar.
bool isElectronBundle(const std::filesystem::path& executable) {
  if (executable.empty()) return false;
  const auto folder = executable.parent_path();
  for (const auto& base : {folder, folder.parent_path()}) {
    for (const char* name : {"resources/app.asar", "resources/app.asar.unpacked"}) {
      // With the error_code overload, a folder that cannot be read counts as holding no archive
      // instead of throwing.
      std::error_code ec;
      if (std::filesystem::exists(base / name, ec)) return true;
    }
  }
  return false;
}

// The class name is tested first because it costs no file access; the disk is examined only for
// applications that are not known browsers.
bool appPrefersAnchoredBadge(const AppIdentity& app) {
  if (isKnownBrowserBundleID(app.wmClass)) return true;
  if (!app.executable.empty()) return isElectronBundle(app.executable);
  return false;
}

std::optional<AppIdentity> frontmostAppIdentity(platform::IWindows& windows) {
  const auto active = windows.activeWindow();
  if (!active || !active->pid || *active->pid <= 0) return std::nullopt;
  AppIdentity app{active->wmClass, {}};
  std::error_code ec;
  // On Linux this link leads to the process's executable. Reading it can fail, for instance for
  // another user's process; the path then stays empty and only the window class can decide.
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *active->pid), ec);
  if (!ec) app.executable = exe;
  return app;
}

// Remembers the answer per application key, so the file checks run once for each key in the life
// of this cache. An identity without a key is answered false and not stored, which keeps unrelated
// nameless applications from sharing one entry.
bool AnchoredBadgeAppCache::frontmostAppPrefersAnchoredBadge(const std::optional<AppIdentity>& frontmost) {
  if (!frontmost) return false;
  const std::string key = frontmost->key();
  if (key.empty()) return false;
  if (auto it = decisions_.find(key); it != decisions_.end()) return it->second;
  // Counts cache misses only; a remembered answer returns before this point.
  ++examinations_;
  const bool decision = appPrefersAnchoredBadge(*frontmost);
  decisions_.emplace(key, decision);
  return decision;
}

// Filters the list down to the frontmost process's usable windows at layer 0. The counters are
// nested, each counting the windows that passed one more test, so the first one at zero shows
// which test removed the last candidates; badgeHiddenReason reads them that way.
BadgeWindowAnchorSummary badgeWindowAnchorSummary(
    std::optional<std::int32_t> frontmostPID, const std::optional<std::vector<platform::WindowInfo>>& windowInfoList) {
  BadgeWindowAnchorSummary summary;
  if (!frontmostPID || *frontmostPID <= 0) return summary;
  auto& d = summary.diagnostics;
  d.frontmostPIDPresent = true;
  if (!windowInfoList) {
    d.windowList = WindowListState::unavailable;
    return summary;
  }
  d.windowList = WindowListState::returned;
  d.totalWindows = static_cast<int>(windowInfoList->size());
  for (const auto& entry : *windowInfoList) {
    if (!entry.ownerPid || *entry.ownerPid != *frontmostPID) continue;
    ++d.pidWindows;
    if (!entry.layer || *entry.layer != 0) continue;
    ++d.layer0PidWindows;
    if (!entry.bounds || !usableWindowBounds(*entry.bounds)) continue;
    ++d.validBoundsPidWindows;
    // The first match in list order is kept, but the loop runs on so that the counters cover the
    // whole list.
    if (!summary.windowRect) {
      summary.windowRect = entry.bounds;
      summary.frameTop = entry.frameTop;
    }
  }
  d.chosenWindowRect = summary.windowRect.has_value();
  return summary;
}

// The variant for when no frontmost process is known: takes the first usable window at layer 0,
// whoever owns it, other than this process's own.
BadgeTopWindowAnchorSummary badgeTopWindowAnchorSummary(
    const std::optional<std::vector<platform::WindowInfo>>& windowInfoList,
    std::optional<std::int32_t> currentProcessPID) {
  BadgeTopWindowAnchorSummary summary;
  auto& d = summary.diagnostics;
  if (!windowInfoList) {
    d.windowList = WindowListState::unavailable;
    return summary;
  }
  d.windowList = WindowListState::returned;
  d.totalWindows = static_cast<int>(windowInfoList->size());
  for (const auto& entry : *windowInfoList) {
    // Without a valid own pid nothing is excluded here.
    if (currentProcessPID && *currentProcessPID > 0 && entry.ownerPid && *entry.ownerPid == *currentProcessPID)
      continue;
    if (!entry.layer || *entry.layer != 0) continue;
    // Windows without an owner are passed over, so ownerPID is set whenever windowRect is.
    if (!entry.ownerPid) continue;
    if (!entry.bounds || !usableWindowBounds(*entry.bounds)) continue;
    ++d.layer0ValidWindows;
    if (!summary.windowRect) {
      summary.windowRect = entry.bounds;
      summary.frameTop = entry.frameTop;
      summary.ownerPID = entry.ownerPid;
    }
  }
  d.selectedWindowRect = summary.windowRect.has_value();
  return summary;
}

// The cluster may stick out of the window by up to 4 on each side. For a window at y 100, a
// cluster at y 97 can pass, while one at y 95 or at y 180 is refused. Both rectangles must be in
// the same coordinates.
bool usableTrafficLightCluster(const std::optional<BadgeRect>& cluster, const BadgeRect& w) {
  if (!cluster) return false;
  const auto& c = *cluster;
  const bool inside =
      c.x >= w.x - 4 && c.y >= w.y - 4 && c.x + c.width <= w.x + w.width + 4 && c.y + c.height <= w.y + w.height + 4;
  // On screen, y grows downwards: "less than 80 below the window's top".
  return inside && c.width < 200 && c.height < 60 && c.y < w.y + 80;
}

// For a window at 100,50 with a title bar of 30 the spot is at 112,84. With the title bar unknown
// it is at 112,61 and ends at y 75. Both arguments are in logical pixels.
BadgeRect nominalBadgeSpot(const BadgeRect& w, double titleBar) {
  // Below a known title bar: 56 by 14, left edge 12 right of the window's, 4 below the title bar.
  if (titleBar > 0) return BadgeRect{w.x + 12, w.y + titleBar + 4, 56, 14};
  // 56 by 14, left edge 12 right of the window's, bottom edge 25 below the window's top.
  return BadgeRect{w.x + 12, w.y + 25 - 14, 56, 14};
}

BadgeAnchor topWindowBadgeAnchor(const BadgeRect& windowRect, const std::optional<BadgeRect>& trafficLightCluster,
                                 double titleBar) {
  if (usableTrafficLightCluster(trafficLightCluster, windowRect)) {
    return BadgeAnchor{*trafficLightCluster, BadgeAnchorSource::topWindowTrafficLight, windowRect};
  }
  return BadgeAnchor{nominalBadgeSpot(windowRect, titleBar), BadgeAnchorSource::topWindow, windowRect};
}

namespace {

// The title bar's height in logical pixels.
double logicalFrameTop(const platform::DesktopRect& window, double frameTop, const std::vector<ScreenInfo>& screens) {
  // Zero is what nominalBadgeSpot takes to mean an unknown title bar.
  if (frameTop <= 0) return 0;
  const BadgeRect whole = screenRectFromDesktop(window, screens);
  // The height is converted as a strip of the window, because the scale is chosen by the screen a
  // rectangle touches. A frame top of 60 at a ratio of 2 gives 30.
  const BadgeRect top =
      screenRectFromDesktop(platform::DesktopRect{window.x, window.y, window.width, frameTop}, screens);
  // Keeps the badge's offset from growing past the window's own height.
  return std::min(top.height, whole.height);
}

}  // namespace

// Compares sizes only, with a tolerance below 4, and the first screen the window touches settles
// the answer. Each screen is converted with its own ratio, so `w` must already be in logical
// pixels.
bool isFullscreen(const BadgeRect& w, const std::vector<ScreenInfo>& screens) {
  for (const auto& screen : screens) {
    const BadgeRect frame = screenRectFromDesktop(screen.geometry, {screen});
    if (!rectsIntersect(frame, w)) continue;
    return std::abs(frame.width - w.width) < 4 && std::abs(frame.height - w.height) < 4;
  }
  return false;
}

// Gives no cluster for any process, so both lookup paths settle on nominalBadgeSpot.
std::optional<BadgeRect> trafficLightClusterRect(std::int32_t) {
  return std::nullopt;
}

// Fills either the anchor or the diagnostics that explain its absence. A null log only silences
// the failure line; the result is the same.
BadgeAnchorLookup frontmostWindowBadgeAnchorLookup(FileLogWriter* log, const std::string& sessionID,
                                                   const BadgeDesktop& desktop) {
  BadgeAnchorLookup lookup;
  const auto active = desktop.windows.activeWindow();
  const std::optional<std::int32_t> pid = active ? active->pid : std::nullopt;
  // A known process decides the path for good: if it has no usable window, the lookup fails here
  // rather than anchoring to another application's window.
  if (pid && *pid > 0) {
    const auto summary = badgeWindowAnchorSummary(pid, desktop.windows.windowList());
    if (!summary.windowRect) {
      if (log != nullptr) log->writeLine(badgeAnchorFailureLogLine(sessionID, summary.diagnostics));
      lookup.diagnostics = summary.diagnostics;
      return lookup;
    }
    const BadgeRect windowRect = screenRectFromDesktop(*summary.windowRect, desktop.screens);
    const auto cluster = trafficLightClusterRect(*pid);
    if (!isFullscreen(windowRect, desktop.screens) && usableTrafficLightCluster(cluster, windowRect)) {
      lookup.anchor = BadgeAnchor{*cluster, BadgeAnchorSource::trafficLight, windowRect};
    } else {
      // Takes the unscaled rectangle, since logicalFrameTop does the conversion itself; passing
      // windowRect would scale it twice.
      const double titleBar = logicalFrameTop(*summary.windowRect, summary.frameTop, desktop.screens);
      lookup.anchor = BadgeAnchor{nominalBadgeSpot(windowRect, titleBar), BadgeAnchorSource::windowTopLeft, windowRect};
    }
    return lookup;
  }
  const auto summary = badgeTopWindowAnchorSummary(desktop.windows.windowList(), desktop.ownPID);
  if (!summary.windowRect) {
    if (log != nullptr) log->writeLine(badgeTopWindowAnchorFailureLogLine(sessionID, summary.diagnostics));
    lookup.topWindowDiagnostics = summary.diagnostics;
    // The default diagnostics record that no frontmost process was present. badgeHiddenReason
    // looks at the top-window ones first, so they supply the reason.
    lookup.diagnostics = BadgeWindowAnchorDiagnostics{};
    return lookup;
  }
  const BadgeRect windowRect = screenRectFromDesktop(*summary.windowRect, desktop.screens);
  const auto cluster = summary.ownerPID ? trafficLightClusterRect(*summary.ownerPID) : std::nullopt;
  lookup.anchor = topWindowBadgeAnchor(windowRect, cluster,
                                       logicalFrameTop(*summary.windowRect, summary.frameTop, desktop.screens));
  return lookup;
}

// Reports the earliest test that failed, so the order of the checks must follow the order of the
// filters in the summaries. With 2 windows of the process and none at layer 0 the reason is
// no_layer0_pid_windows. Nothing is returned only when both arguments are absent.
std::optional<std::string> badgeHiddenReason(const std::optional<BadgeWindowAnchorDiagnostics>& diagnostics,
                                             const std::optional<BadgeTopWindowAnchorDiagnostics>& top) {
  if (top) {
    switch (top->windowList) {
      case WindowListState::notChecked:
        return "top_window_not_checked";
      case WindowListState::unavailable:
        return "top_window_list_unavailable";
      case WindowListState::returned:
        if (top->layer0ValidWindows == 0) return "top_window_no_valid_bounds";
        if (!top->selectedWindowRect) return "top_window_rect_nil";
        return "top_window_unknown";
    }
  }
  if (!diagnostics) return std::nullopt;
  const auto& d = *diagnostics;
  if (!d.frontmostPIDPresent) return "frontmost_pid_absent";
  if (d.windowList == WindowListState::notChecked) return "window_list_not_checked";
  if (d.windowList == WindowListState::unavailable) return "window_list_unavailable";
  if (d.pidWindows == 0) return "no_pid_windows";
  if (d.layer0PidWindows == 0) return "no_layer0_pid_windows";
  if (d.validBoundsPidWindows == 0) return "no_valid_pid_window_bounds";
  if (!d.chosenWindowRect) return "chosen_window_rect_nil";
  return "unknown";
}

std::string badgeAnchorFailureLogLine(const std::string& sessionID, const BadgeWindowAnchorDiagnostics& d) {
  return fmt::format(
      "session={} badge anchor unavailable frontmostPid={} windowList={} totalWindows={} pidWindows={} "
      "layer0PidWindows={} validBoundsPidWindows={} chosenWindowRect={}",
      sessionID, presentOr(d.frontmostPIDPresent, "absent"), windowListStateWord(d.windowList), d.totalWindows,
      d.pidWindows, d.layer0PidWindows, d.validBoundsPidWindows, presentOr(d.chosenWindowRect, "nil"));
}

std::string badgeTopWindowAnchorFailureLogLine(const std::string& sessionID, const BadgeTopWindowAnchorDiagnostics& d) {
  return fmt::format(
      "session={} badge anchor unavailable path=top_window frontmostPid=absent windowList={} totalWindows={} "
      "layer0ValidWindows={} selectedWindowRect={}",
      sessionID, windowListStateWord(d.windowList), d.totalWindows, d.layer0ValidWindows,
      presentOr(d.selectedWindowRect, "nil"));
}

// Rounds to whole numbers, halves away from zero. The bottom edge is summed before rounding: y
// 10.4 with height 20.2 prints y=31 and h=20.
std::string badgeRectSummary(const std::optional<BadgeRect>& rect) {
  if (!rect) return "nil";
  const auto whole = [](double v) { return static_cast<long long>(std::llround(v)); };
  // The bottom edge on screen: y grows downwards here.
  return fmt::format("x={} y={} w={} h={}", whole(rect->x), whole(rect->y + rect->height), whole(rect->width),
                     whole(rect->height));
}

// The comparisons are strict, so rectangles that merely share an edge do not intersect: a window
// starting at x 1920 does not touch a screen that ends there.
bool rectsIntersect(const BadgeRect& a, const BadgeRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Each of the four values must differ by less than 1, so x 10 and 10.9 are close and 10 and 11 are
// not. Closeness does not carry over a chain of small moves; compare against a fixed rectangle to
// notice slow drift.
bool rectsClose(const BadgeRect& a, const BadgeRect& b) {
  return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
         std::abs(a.height - b.height) < 1;
}

}  // namespace parly::app
