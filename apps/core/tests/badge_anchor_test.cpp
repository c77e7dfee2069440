// The badge anchor lookup over the in-memory desktop: both window summaries and their counts, the
// hidden-reason table, the failure lines, the rectangle text and closeness, the anchored-application
// rule and its cache, and the caret rectangle steps. Rectangles are written y-down.
#include "parly_app/insertion/badge_anchor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "parly_app_testing/temp_home.h"
#include "parly_platform/desktop/fake/fake_focused_text.h"
#include "parly_platform/desktop/fake/fake_windows.h"

namespace parly::app {
namespace {

using platform::DesktopRect;
using platform::WindowInfo;

// Follows the badge from a list of windows to a rectangle on screen, first through the separate
// steps and then through the whole lookup. The summaries count how many windows pass each filter,
// and those counts later supply the hidden reason and the failure log line. The lookup and caret
// tests build a BadgeDesktop once over fake windows and a fake focused field, then change the
// fakes between calls; the desktop sees those changes. Later tests cover the pointer spot, the
// choice of applications that prefer an anchored badge, and the caret rectangle.
WindowInfo win(std::optional<std::int32_t> pid, std::optional<int> layer, std::optional<DesktopRect> bounds) {
  return WindowInfo{0, pid, layer, bounds};
}

TEST(BadgeWindowSummaryTest, CountsEveryStepAndChoosesTheFrontmostUsableWindow) {
  // The list runs from front to back. Of 6 windows, 4 belong to process 7, 3 of those are on layer
  // 0, and 2 of those are large enough. The 400 by 300 window wins because it comes before the 100
  // by 100 one.
  const std::vector<WindowInfo> list = {
      win(7, 0, DesktopRect{0, 0, 300, 40}),     // too low
      win(8, 0, DesktopRect{0, 0, 500, 500}),    // another process
      win(7, 1, DesktopRect{0, 0, 500, 500}),    // not layer 0
      win(7, 0, DesktopRect{10, 20, 400, 300}),  // chosen
      win(7, 0, DesktopRect{5, 5, 100, 100}),   win(std::nullopt, 0, DesktopRect{0, 0, 100, 100}),
  };
  const auto summary = badgeWindowAnchorSummary(7, list);
  EXPECT_EQ(summary.windowRect, (DesktopRect{10, 20, 400, 300}));
  EXPECT_EQ(summary.diagnostics, (BadgeWindowAnchorDiagnostics{true, WindowListState::returned, 6, 4, 3, 2, true}));

  // A missing process id and an id of 0 are treated alike: the list isn't looked at, and the
  // diagnostics keep their defaults even though windows were supplied.
  EXPECT_EQ(badgeWindowAnchorSummary(std::nullopt, list).diagnostics, BadgeWindowAnchorDiagnostics{});
  EXPECT_EQ(badgeWindowAnchorSummary(0, list).diagnostics, BadgeWindowAnchorDiagnostics{});
  // A list that couldn't be read (nullopt) is reported differently from one that was read and is
  // empty, which the next check covers.
  EXPECT_EQ(badgeWindowAnchorSummary(7, std::nullopt).diagnostics.windowList, WindowListState::unavailable);
  const auto empty = badgeWindowAnchorSummary(7, std::vector<WindowInfo>{});
  EXPECT_EQ(empty.diagnostics.windowList, WindowListState::returned);
  EXPECT_EQ(badgeHiddenReason(empty.diagnostics, std::nullopt), "no_pid_windows");
}

TEST(BadgeTopWindowSummaryTest, LeavesOurOwnWindowsOut) {
  // All 5 windows go into the total, but only the 41 by 41 and the 600 by 400 ones count as valid.
  // Our own window is in front and large enough, yet process id 100 rules it out. A side of 41
  // passes, while the height of 40 in the test above does not.
  const std::vector<WindowInfo> list = {
      win(100, 0, DesktopRect{0, 0, 500, 500}),  // ours
      win(9, 1, DesktopRect{0, 0, 500, 500}),   win(std::nullopt, 0, DesktopRect{0, 0, 500, 500}),
      win(9, 0, DesktopRect{0, 0, 41, 41}),     win(10, 0, DesktopRect{1, 1, 600, 400}),
  };
  const auto summary = badgeTopWindowAnchorSummary(list, 100);
  EXPECT_EQ(summary.windowRect, (DesktopRect{0, 0, 41, 41}));
  EXPECT_EQ(summary.ownerPID, 9);
  EXPECT_EQ(summary.diagnostics, (BadgeTopWindowAnchorDiagnostics{WindowListState::returned, 5, 2, true}));
  EXPECT_EQ(badgeTopWindowAnchorSummary(std::nullopt, 100).diagnostics.windowList, WindowListState::unavailable);
}

TEST(BadgeHiddenReasonTest, Table) {
  using D = BadgeWindowAnchorDiagnostics;
  using T = BadgeTopWindowAnchorDiagnostics;
  const auto R = WindowListState::returned;
  // Top-window diagnostics decide the reason whenever they are present, even beside a default
  // window summary. Otherwise the first step that failed names it: 4 windows, 2 of the process and
  // 0 on layer 0 give no_layer0_pid_windows. A nil rectangle is blamed only when the counts before
  // it are above zero, and "unknown" means that no step failed.
  const std::vector<std::tuple<std::optional<D>, std::optional<T>, std::optional<std::string>>> rows = {
      {D{}, T{WindowListState::notChecked, 0, 0, false}, "top_window_not_checked"},
      {D{}, T{WindowListState::unavailable, 0, 0, false}, "top_window_list_unavailable"},
      {D{}, T{R, 3, 0, false}, "top_window_no_valid_bounds"},
      {D{}, T{R, 3, 1, false}, "top_window_rect_nil"},
      {std::nullopt, T{R, 3, 1, true}, "top_window_unknown"},
      {D{}, std::nullopt, "frontmost_pid_absent"},
      {D{true, WindowListState::notChecked}, std::nullopt, "window_list_not_checked"},
      {D{true, WindowListState::unavailable}, std::nullopt, "window_list_unavailable"},
      {D{true, R, 4, 0, 0, 0, false}, std::nullopt, "no_pid_windows"},
      {D{true, R, 4, 2, 0, 0, false}, std::nullopt, "no_layer0_pid_windows"},
      {D{true, R, 4, 2, 1, 0, false}, std::nullopt, "no_valid_pid_window_bounds"},
      {D{true, R, 4, 2, 1, 1, false}, std::nullopt, "chosen_window_rect_nil"},
      {D{true, R, 4, 2, 1, 1, true}, std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& [d, t, reason] : rows) EXPECT_EQ(badgeHiddenReason(d, t), reason);
}

TEST(BadgeFailureLineTest, BothLines) {
  EXPECT_EQ(badgeAnchorFailureLogLine("s1", {true, WindowListState::returned, 5, 1, 1, 0, false}),
            "session=s1 badge anchor unavailable frontmostPid=present windowList=returned totalWindows=5 pidWindows=1 "
            "layer0PidWindows=1 validBoundsPidWindows=0 chosenWindowRect=nil");
  // Default diagnostics must still give a complete line, with the process id absent and the list
  // not checked.
  EXPECT_EQ(badgeAnchorFailureLogLine("s1", {}),
            "session=s1 badge anchor unavailable frontmostPid=absent windowList=not_checked totalWindows=0 "
            "pidWindows=0 layer0PidWindows=0 validBoundsPidWindows=0 chosenWindowRect=nil");
  EXPECT_EQ(badgeTopWindowAnchorFailureLogLine("s2", {WindowListState::unavailable, 0, 0, false}),
            "session=s2 badge anchor unavailable path=top_window frontmostPid=absent windowList=unavailable "
            "totalWindows=0 layer0ValidWindows=0 selectedWindowRect=nil");
}

TEST(BadgeRectTest, SummaryAndCloseness) {
  EXPECT_EQ(badgeRectSummary(std::nullopt), "nil");
  // The printed y is the lower edge, not the top: 20.5 + 13.6 = 34.1, shown as 34. Values are
  // rounded to whole numbers, so a height of 13.6 reads 14.
  EXPECT_EQ(badgeRectSummary(BadgeRect{10.4, 20.5, 56, 13.6}), "x=10 y=34 w=56 h=14");
  // Each of the four values must differ by less than 1. A difference of 0.9 passes, while exactly
  // 1 in width or in y fails, as the next two checks show.
  EXPECT_TRUE(rectsClose({0, 0, 10, 10}, {0.9, -0.9, 10.5, 9.5}));
  EXPECT_FALSE(rectsClose({0, 0, 10, 10}, {0, 0, 11, 10}));
  EXPECT_FALSE(rectsClose({0, 0, 10, 10}, {0, 1, 10, 10}));
}

TEST(BadgeClusterTest, UsableClusterAndNominalSpot) {
  const BadgeRect window{100, 200, 800, 600};
  // The nominal spot lies 12 to the right of and 11 below the window's corner: 100 + 12 = 112 and
  // 200 + 11 = 211. Its size is fixed at 56 by 14.
  EXPECT_EQ(nominalBadgeSpot(window), (BadgeRect{112, 211, 56, 14}));
  EXPECT_TRUE(usableTrafficLightCluster(BadgeRect{108, 206, 52, 14}, window));
  // Each refusal changes one value of the accepted cluster: too wide, too tall, too far below the
  // window's top (81), or starting left of the window (90 against 100).
  EXPECT_FALSE(usableTrafficLightCluster(BadgeRect{108, 206, 220, 14}, window));
  EXPECT_FALSE(usableTrafficLightCluster(BadgeRect{108, 206, 52, 60}, window));
  EXPECT_FALSE(usableTrafficLightCluster(BadgeRect{108, 281, 52, 14}, window));
  EXPECT_FALSE(usableTrafficLightCluster(BadgeRect{90, 206, 52, 14}, window));
  EXPECT_FALSE(usableTrafficLightCluster(std::nullopt, window));
  EXPECT_EQ(topWindowBadgeAnchor(window, BadgeRect{108, 206, 52, 14}).source, BadgeAnchorSource::topWindowTrafficLight);
  // An unusable cluster doesn't cost the anchor. The nominal spot takes over, and the source says
  // so.
  EXPECT_EQ(topWindowBadgeAnchor(window, BadgeRect{108, 206, 220, 14}),
            (BadgeAnchor{BadgeRect{112, 211, 56, 14}, BadgeAnchorSource::topWindow, window}));
}

TEST(BadgeScreenTest, ConversionAndFullScreen) {
  const std::vector<ScreenInfo> screens = {{DesktopRect{0, 0, 1920, 1080}, 1.0},
                                           {DesktopRect{1920, 0, 3840, 2160}, 2.0}};
  EXPECT_EQ(screenRectFromDesktop({10, 20, 30, 40}, {}), (BadgeRect{10, 20, 30, 40}));
  EXPECT_EQ(screenRectFromDesktop({10, 20, 30, 40}, screens), (BadgeRect{10, 20, 30, 40}));
  // The whole coordinate is divided by the scale of the screen it lies on, the screen's own offset
  // included: 2000 / 2 = 1000, not 1920 + 80 / 2. Without screens the rectangle passes through
  // unchanged.
  EXPECT_EQ(screenRectFromDesktop({2000, 20, 30, 40}, screens), (BadgeRect{1000, 10, 15, 20}));
  // A window 3 short in both directions still counts as full screen, one that is 20 short doesn't,
  // and with no screens known nothing does.
  EXPECT_TRUE(isFullscreen({0, 0, 1917, 1077}, screens));
  EXPECT_FALSE(isFullscreen({0, 0, 1900, 1077}, screens));
  EXPECT_FALSE(isFullscreen({0, 0, 1920, 1080}, {}));
}

TEST(BadgeLookupTest, FrontmostWindowGetsTheNominalSpotAndFailuresAreLogged) {
  // Declared before the log writer so that it is destroyed after it, and the temporary folder
  // outlives the writer.
  parly_app_testing::TempHome home;
  FileLogWriter log("live-insert.log");
  platform::FakeFocusedText focused;
  platform::FakeWindows windows;
  windows.active = platform::ActiveWindow{5, 7, "App"};
  windows.list = std::vector<WindowInfo>{win(7, 0, DesktopRect{50, 60, 400, 300})};
  const BadgeDesktop desktop{focused, windows, {}, 100};
  auto lookup = frontmostWindowBadgeAnchorLookup(&log, "s", desktop);
  ASSERT_TRUE(lookup.anchor);
  EXPECT_EQ(lookup.anchor->source, BadgeAnchorSource::windowTopLeft);
  EXPECT_EQ(lookup.anchor->rect, (BadgeRect{62, 71, 56, 14}));
  EXPECT_FALSE(lookup.diagnostics);
  // A window manager that tells its title bar: the spot lies below it, never over it.
  auto framed = win(7, 0, DesktopRect{50, 60, 400, 300});
  framed.frameTop = 22;
  windows.list = std::vector<WindowInfo>{framed};
  lookup = frontmostWindowBadgeAnchorLookup(&log, "s", desktop);
  ASSERT_TRUE(lookup.anchor);
  // With a known title bar the spot is placed 4 below it, 60 + 22 + 4 = 86, instead of 11 below
  // the window's top. The x stays at 62, and windowRect still covers the whole window.
  EXPECT_EQ(lookup.anchor->rect, (BadgeRect{62, 86, 56, 14}));
  EXPECT_EQ(lookup.anchor->windowRect, (BadgeRect{50, 60, 400, 300}));
  const BadgeDesktop scaled{focused, windows, {{DesktopRect{0, 0, 1920, 1080}, 2.0}}, 100};
  lookup = frontmostWindowBadgeAnchorLookup(&log, "s", scaled);
  ASSERT_TRUE(lookup.anchor);
  // Window and title bar are scaled first, then the fixed offsets are added: 50 / 2 + 12 = 37 and
  // 60 / 2 + 22 / 2 + 4 = 45. The badge itself keeps its size.
  EXPECT_EQ(lookup.anchor->rect, (BadgeRect{37, 45, 56, 14}));

  windows.list = std::vector<WindowInfo>{win(7, 0, DesktopRect{50, 60, 400, 40})};
  lookup = frontmostWindowBadgeAnchorLookup(&log, "s", desktop);
  EXPECT_FALSE(lookup.anchor);
  // A process id is known here, so a window that is too low ends the search. The top-window path
  // isn't tried, or the reason would start with "top_window".
  EXPECT_EQ(badgeHiddenReason(lookup.diagnostics, lookup.topWindowDiagnostics), "no_valid_pid_window_bounds");

  // Without an active window the lookup turns to the top-window path, which skips our own window
  // (process 100) and takes the one behind it.
  windows.active.reset();
  windows.list =
      std::vector<WindowInfo>{win(100, 0, DesktopRect{0, 0, 500, 500}), win(9, 0, DesktopRect{5, 5, 200, 200})};
  lookup = frontmostWindowBadgeAnchorLookup(&log, "s", desktop);
  ASSERT_TRUE(lookup.anchor);
  EXPECT_EQ(lookup.anchor->source, BadgeAnchorSource::topWindow);
  EXPECT_EQ(lookup.anchor->windowRect, (BadgeRect{5, 5, 200, 200}));

  windows.list.reset();
  lookup = frontmostWindowBadgeAnchorLookup(&log, "s", desktop);
  EXPECT_FALSE(lookup.anchor);
  EXPECT_EQ(lookup.diagnostics, BadgeWindowAnchorDiagnostics{});
  EXPECT_EQ(badgeHiddenReason(lookup.diagnostics, lookup.topWindowDiagnostics), "top_window_list_unavailable");

  // The file is read back while the writer is still open, so what it holds must be written out
  // first.
  log.flush();
  std::ifstream in(log.fileURL());
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("validBoundsPidWindows=0 chosenWindowRect=nil"), std::string::npos);
  EXPECT_NE(s.str().find("path=top_window frontmostPid=absent windowList=unavailable"), std::string::npos);
  // The log is optional: a null writer must not stop the lookup, which finds no anchor here
  // because the window list is still unavailable.
  EXPECT_EQ(frontmostWindowBadgeAnchorLookup(nullptr, "s", desktop).anchor, std::nullopt);
}

TEST(PointerBadgeTest, BelowAndRightOfThePointerAndNeverOverTheTitleBar) {
  const platform::DesktopRect window{100, 200, 400, 300};
  struct Case {
    platform::DesktopPoint pointer;
    std::optional<platform::DesktopRect> window;
    double frameTop;
    platform::DesktopRect expected;
  };
  // The spot is the pointer plus 12 both ways, 1 wide and 18 high like a caret. On the title bar y
  // would be 205 + 12 = 217, which is above the lowest allowed 200 + 24 + 4 = 228, so 228 is used.
  // In the content 362 is already below that limit.
  const Case cases[] = {
      // In the window's content: just below and right of the pointer.
      {{300, 350}, window, 24, {312, 362, 1, 18}},
      // On the title bar: moved down below it.
      {{300, 205}, window, 24, {312, 228, 1, 18}},
      // Outside the window, or without a known title bar: at the pointer.
      {{50, 205}, window, 24, {62, 217, 1, 18}},
      {{300, 205}, window, 0, {312, 217, 1, 18}},
      {{300, 205}, std::nullopt, 24, {312, 217, 1, 18}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointerBadgeSpot(c.pointer, c.window, c.frameTop), c.expected) << c.pointer.x << "," << c.pointer.y;
  }
}

TEST(AnchoredAppTest, BrowserPrefixRule) {
  EXPECT_TRUE(isKnownBrowserBundleID("com.google.Chrome"));
  EXPECT_TRUE(isKnownBrowserBundleID("com.google.Chrome.beta"));
  // A prefix counts only when the id ends there or goes on with a dot, so "Chromeish" isn't taken
  // for Chrome. The next check shows that letter case matters.
  EXPECT_FALSE(isKnownBrowserBundleID("com.google.Chromeish"));
  EXPECT_FALSE(isKnownBrowserBundleID("com.google.chrome"));
  EXPECT_TRUE(isKnownBrowserBundleID("firefox"));
  EXPECT_TRUE(isKnownBrowserBundleID("Google-chrome"));
  EXPECT_FALSE(isKnownBrowserBundleID(""));
}

TEST(AnchoredAppTest, ElectronDetectionAndTheCache) {
  parly_app_testing::TempHome home;
  const auto root = home.root() / "apps";
  // Either an app.asar file or an app.asar.unpacked folder marks the application, in a resources
  // folder beside the executable or one level above it. The executables are never created, so
  // detection can't depend on their being there.
  std::filesystem::create_directories(root / "beside/resources");
  std::ofstream(root / "beside/resources/app.asar") << "x";
  std::filesystem::create_directories(root / "above/resources/app.asar.unpacked");
  std::filesystem::create_directories(root / "above/bin");
  std::filesystem::create_directories(root / "plain/bin");
  EXPECT_TRUE(isElectronBundle(root / "beside/app"));
  EXPECT_TRUE(isElectronBundle(root / "above/bin/app"));
  EXPECT_FALSE(isElectronBundle(root / "plain/bin/app"));
  EXPECT_FALSE(isElectronBundle({}));

  AnchoredBadgeAppCache cache;
  const AppIdentity electron{"", root / "beside/app"};
  EXPECT_TRUE(cache.frontmostAppPrefersAnchoredBadge(electron));
  std::filesystem::remove(root / "beside/resources/app.asar");
  // The archive is gone from the disk, so this answer can only come from the cache.
  EXPECT_TRUE(cache.frontmostAppPrefersAnchoredBadge(electron));
  EXPECT_TRUE(cache.frontmostAppPrefersAnchoredBadge(AppIdentity{"Brave-browser", {}}));
  EXPECT_FALSE(cache.frontmostAppPrefersAnchoredBadge(AppIdentity{"Gedit", root / "plain/bin/app"}));
  EXPECT_FALSE(cache.frontmostAppPrefersAnchoredBadge(AppIdentity{}));
  EXPECT_FALSE(cache.frontmostAppPrefersAnchoredBadge(std::nullopt));
  // Six calls cost three examinations. The repeated question about the same executable is one of
  // those answered without a new look.
  EXPECT_EQ(cache.examinations(), 3);
}

TEST(CaretRectTest, Steps) {
  parly_app_testing::TempHome home;
  FileLogWriter log("live-insert.log");
  platform::FakeFocusedText focused;
  platform::FakeWindows windows;
  const BadgeDesktop desktop{focused, windows, {}, 0};
  auto field = std::make_shared<platform::FakeTextElement>(QString("abc"), platform::TextSpan{3, 0});
  focused.element = field;
  field->emptyRangeRect = DesktopRect{40, 10, 0, 0};
  field->characterRects = {{2, DesktopRect{30, 10, 8, 18}}};
  // The empty range has a rectangle without size, which is no use, so the character before the
  // caret (index 2) stands in. Its right edge gives x = 30 + 8 = 38, and the width becomes 1.
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), (BadgeRect{38, 10, 1, 18}));
  field->emptyRangeRect = DesktopRect{40, 10, 1, 16};
  // Once the empty range has a real size it wins over the character: x is 40, not 38.
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), (BadgeRect{40, 10, 1, 16}));

  auto start = std::make_shared<platform::FakeTextElement>(QString("abc"), platform::TextSpan{0, 0});
  start->characterRects = {{0, DesktopRect{5, 10, 8, 18}}};
  focused.element = start;
  // At position 0 there is no character before the caret, so the left edge of the one after it is
  // used.
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), (BadgeRect{5, 10, 1, 18}));

  auto empty = std::make_shared<platform::FakeTextElement>(QString(), platform::TextSpan{0, 0});
  empty->emptyRangeRect = DesktopRect{5, 10, 0, 0};
  focused.element = empty;
  // No characters, a rectangle without size and no field bounds: nothing is left to derive a caret
  // from, so the result is empty rather than a guess.
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), std::nullopt);
  // An empty field without a caret rectangle: the field's own top-left corner, not the window.
  empty->bounds = DesktopRect{100, 200, 300, 30};
  // The spot is inset by 2 from the field's corner. The height is the field's less 2 at top and
  // bottom, but at most 18: a field 30 high gives 18, and one 12 high gives 8 below.
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), (BadgeRect{102, 202, 1, 18}));
  empty->bounds = DesktopRect{100, 200, 300, 12};
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), (BadgeRect{102, 202, 1, 8}));
  focused.element.reset();
  EXPECT_EQ(currentFocusedCaretScreenRect(log, desktop), std::nullopt);
}

}  // namespace
}  // namespace parly::app
