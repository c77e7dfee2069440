// The settings-window locator over scripted desktop queries: the frontmost check, the instance
// choice, the window-list filters and the conversion to bottom-left frames.
#include "parly_accordo/internal/settings_window_locator.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "parly_accordo/accordo_platform.h"

namespace parly::accordo {
namespace {

// The fake's frontmost application starts out as this identifier, and the first test checks that
// the locator asks for running instances under the same one.
const QString kSettings = QString::fromLatin1(kSystemSettingsBundleIdentifier);

// The main display: 1440 x 900 with a menu bar and a dock.
const LocatorScreen kMain{QRectF(0, 0, 1440, 900), QRectF(0, 70, 1440, 805), QRectF(0, 0, 1440, 900)};
// A second display to the right of the main one, lower by 180.
const LocatorScreen kRight{QRectF(1440, -180, 1920, 1080), QRectF(1440, -180, 1920, 1055), QRectF(1440, 0, 1920, 1080)};

// Answers each desktop query from a public field. The defaults describe System Settings in front,
// one instance with pid 501, no windows and the main display alone, so a test changes just the
// fields it is about. The locator works on this object by reference, so a field changed between
// two calls shows in the next answer.
class ScriptedPlatform final : public SettingsWindowPlatform {
 public:
  std::optional<QString> frontmostBundleIdentifier() override { return frontmost; }
  std::vector<RunningInstance> runningApplications(const QString& id) override {
    asked = id;
    return instances;
  }
  std::optional<QVariant> onScreenWindowList() override { return windows; }
  std::vector<LocatorScreen> screens() override { return screenList; }
  std::optional<QRectF> mainScreenVisibleFrame() override { return mainVisible; }

  std::optional<QString> frontmost = kSettings;
  std::vector<RunningInstance> instances{{501, false}};
  std::optional<QVariant> windows = QVariantList{};
  std::vector<LocatorScreen> screenList{kMain};
  std::optional<QRectF> mainVisible = kMain.visibleFrame;
  // The identifier last passed to runningApplications; the fake returns the same instances
  // whatever is asked, so a test has to compare this itself.
  QString asked;
};

// Builds one entry with the keys of the macOS window list. Its y counts down from the top of the
// main display, while the expected frames count up from the bottom.
QVariant window(qint64 pid, double x, double y, double w, double h, qint64 layer = 0) {
  return QVariantMap{{"kCGWindowOwnerPID", pid},
                     {"kCGWindowLayer", layer},
                     {"kCGWindowBounds", QVariantMap{{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
}

TEST(SettingsWindowLocator, FrontmostOnlyForTheSystemSettingsIdentifier) {
  ScriptedPlatform platform;
  platform.windows = QVariantList{window(501, 100, 50, 800, 600)};
  WindowListSettingsLocator locator(platform);
  EXPECT_TRUE(locator.isSystemSettingsFrontmost());
  EXPECT_TRUE(locator.frontmostWindow().has_value());
  EXPECT_EQ(platform.asked, kSettings);
  // The large window of pid 501 stays in the list, so the frontmost check alone makes these
  // results empty. No answer at all and an empty identifier are separate cases, and both count as
  // not frontmost.
  for (const std::optional<QString>& other :
       {std::optional<QString>(QStringLiteral("org.example.editor")), std::optional<QString>(),
        std::optional<QString>(QStringLiteral("com.apple.SystemPreferences")), std::optional<QString>(QString())}) {
    platform.frontmost = other;
    EXPECT_FALSE(locator.isSystemSettingsFrontmost());
    EXPECT_FALSE(locator.frontmostWindow().has_value()) << other.value_or("none").toStdString();
  }
}

TEST(SettingsWindowLocator, LargestWindowWinsAndTheFrontOneOnATie) {
  ScriptedPlatform platform;
  WindowListSettingsLocator locator(platform);
  // Areas decide: 900 x 700 = 630000 beats 800 x 600 = 480000, although the smaller window comes
  // first. The expected bottom edge is 900 - 100 - 700 = 100.
  platform.windows = QVariantList{window(501, 10, 30, 800, 600), window(501, 300, 100, 900, 700)};
  auto found = locator.frontmostWindow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->frame, QRectF(300, 100, 900, 700));
  EXPECT_EQ(found->pid, 501);

  // Both areas are 480000. The window list runs from front to back, so the first entry has to win;
  // its bottom edge is 900 - 30 - 600 = 270.
  platform.windows = QVariantList{window(501, 10, 30, 800, 600), window(501, 300, 100, 600, 800)};
  found = locator.frontmostWindow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->frame, QRectF(10, 270, 800, 600));
}

TEST(SettingsWindowLocator, SmallWindowsOtherLayersAndOtherProcessesAreSkipped) {
  ScriptedPlatform platform;
  WindowListSettingsLocator locator(platform);
  // Each entry fails for one reason: a width of exactly 320, a height of exactly 240, layer 3, and
  // a pid that is not the chosen instance's. The last two are the largest, so a filter that let
  // them through would show at once.
  platform.windows = QVariantList{window(501, 0, 0, 320, 500), window(501, 0, 0, 500, 240),
                                  window(501, 0, 0, 1000, 800, 3), window(777, 0, 0, 1200, 850)};
  EXPECT_FALSE(locator.frontmostWindow().has_value());

  // The last window is one unit over both limits, which shows that 320 and 240 themselves are
  // excluded. It is found behind three rejected entries, at 900 - 50 - 241 = 609.
  platform.windows = QVariantList{window(501, 0, 0, 320, 500), window(501, 0, 0, 1000, 800, 3),
                                  window(777, 0, 0, 1200, 850), window(501, 100, 50, 321, 241)};
  const auto found = locator.frontmostWindow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->frame, QRectF(100, 609, 321, 241));
}

TEST(SettingsWindowLocator, MalformedEntriesAreSkippedAndOtherShapesGiveNone) {
  ScriptedPlatform platform;
  WindowListSettingsLocator locator(platform);
  QVariantMap stringBounds = window(501, 0, 0, 1000, 800).toMap();
  // A single text value among the bounds rejects the entry, even though "0" could be read as a
  // number; a missing value is treated differently, as the partial entry shows.
  stringBounds["kCGWindowBounds"] = QVariantMap{{"X", "0"}, {"Width", 1000}, {"Height", 800}};
  QVariantMap textPid = window(501, 0, 0, 1000, 800).toMap();
  textPid["kCGWindowOwnerPID"] = QStringLiteral("501");
  // Missing entries count as 0: a window without "X" and "Y" sits at the top left.
  const QVariantMap partial{{"kCGWindowOwnerPID", 501},
                            {"kCGWindowLayer", 0},
                            {"kCGWindowBounds", QVariantMap{{"Width", 400.0}, {"Height", 300.0}}}};
  // The three entries before the partial one must be passed over without ending the search. The
  // partial window then lands at y = 900 - 0 - 300 = 600.
  platform.windows = QVariantList{stringBounds, textPid, QVariantMap{{"kCGWindowOwnerPID", 501}}, partial};
  auto found = locator.frontmostWindow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->frame, QRectF(0, 600, 400, 300));

  // An element that is not a map voids the whole list, valid first window included, whereas a map
  // with bad contents costs only itself.
  platform.windows = QVariantList{window(501, 0, 0, 1000, 800), QStringLiteral("not a window")};
  EXPECT_FALSE(locator.frontmostWindow().has_value());
  platform.windows = QVariant(QStringLiteral("not a list"));
  EXPECT_FALSE(locator.frontmostWindow().has_value());
  platform.windows.reset();
  EXPECT_FALSE(locator.frontmostWindow().has_value());
}

// Every pid has a window of the same size, so the result depends on the instance choice alone. The
// first instance whose flag is false wins, as 20 does over the flagged 10; when all are flagged
// the first is taken, and with no instance the listed windows are ignored.
TEST(SettingsWindowLocator, InstanceChoice) {
  struct Case {
    std::vector<RunningInstance> instances;
    std::optional<std::int32_t> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{10, false}, {20, false}}, 10},
      {{{10, true}, {20, false}, {30, false}}, 20},
      {{{10, true}, {20, true}}, 10},
  };
  for (const Case& c : cases) {
    ScriptedPlatform platform;
    platform.instances = c.instances;
    platform.windows = QVariantList{window(10, 0, 0, 800, 600), window(20, 0, 0, 800, 600), window(30, 0, 0, 800, 600)};
    WindowListSettingsLocator locator(platform);
    const auto found = locator.frontmostWindow();
    // Stops the test on a mismatch, so c.chosen is known to hold a value wherever it is
    // dereferenced below.
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (found) {
      EXPECT_EQ(found->pid, *c.chosen);
    }
  }
}

TEST(SettingsWindowLocator, ConversionOnOneAndTwoDisplays) {
  const std::vector<LocatorScreen> both{kMain, kRight};
  // The vertical flip uses the main display's height: 900 - 50 - 600 = 250, with x and the size
  // unchanged.
  AppKitGeometry g = appKitGeometry(QRectF(100, 50, 800, 600), {kMain}, kMain.visibleFrame);
  EXPECT_EQ(g.frame, QRectF(100, 250, 800, 600));
  EXPECT_EQ(g.visibleFrame, kMain.visibleFrame);

  // The right display's top is level with the main one's, since -180 + 1080 = 900, so the flip is
  // again 900 - 100 - 600 = 200. The visible frame comes from the display the window is on, not
  // from the main one passed in.
  g = appKitGeometry(QRectF(1500, 100, 800, 600), both, kMain.visibleFrame);
  EXPECT_EQ(g.frame, QRectF(1500, 200, 800, 600));
  EXPECT_EQ(g.visibleFrame, kRight.visibleFrame);

  // Straddling: 340 of 800 on the main display, 460 on the right one.
  g = appKitGeometry(QRectF(1100, 100, 800, 600), both, kMain.visibleFrame);
  EXPECT_EQ(g.frame, QRectF(1100, 200, 800, 600));
  EXPECT_EQ(g.visibleFrame, kRight.visibleFrame);
  // 500 on the main display, 300 on the right one.
  g = appKitGeometry(QRectF(940, 100, 800, 600), both, kMain.visibleFrame);
  EXPECT_EQ(g.frame, QRectF(940, 200, 800, 600));
  EXPECT_EQ(g.visibleFrame, kMain.visibleFrame);
  // Equal overlaps: the earlier screen.
  g = appKitGeometry(QRectF(1040, 100, 800, 600), both, kMain.visibleFrame);
  EXPECT_EQ(g.visibleFrame, kMain.visibleFrame);
}

TEST(SettingsWindowLocator, WindowOutsideEveryDisplay) {
  const QRectF outside(5000, 5000, 800, 600);
  // With no overlapping display the frame comes back unflipped, and the main visible frame passed
  // in serves as the fallback.
  AppKitGeometry g = appKitGeometry(outside, {kMain, kRight}, kMain.visibleFrame);
  EXPECT_EQ(g.frame, outside);
  EXPECT_EQ(g.visibleFrame, kMain.visibleFrame);
  // Without that fallback the visible area is the window's own size placed at the origin.
  g = appKitGeometry(outside, {kMain}, std::nullopt);
  EXPECT_EQ(g.visibleFrame, QRectF(0, 0, 800, 600));
  // A screen without a display number is left out of the choice.
  LocatorScreen unnumbered = kMain;
  unnumbered.windowListBounds.reset();
  // The window lies within this screen's frame, yet y stays 50 instead of becoming 250: without
  // window-list bounds the screen takes no part in the conversion either.
  g = appKitGeometry(QRectF(100, 50, 800, 600), {unnumbered}, std::nullopt);
  EXPECT_EQ(g.frame, QRectF(100, 50, 800, 600));
  EXPECT_EQ(g.visibleFrame, QRectF(0, 0, 800, 600));
}

TEST(SettingsWindowLocator, LinuxLocatorFindsNothing) {
  LinuxSettingsWindowLocator locator;
  EXPECT_FALSE(locator.isSystemSettingsFrontmost());
  EXPECT_FALSE(locator.frontmostWindow().has_value());
}

}  // namespace
}  // namespace parly::accordo
