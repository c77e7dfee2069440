// Contrast measured on the windows' pictures in a light and a dark palette: each text's region of
// the picture holds its ground colour (the commonest) and its ink (the pixel farthest from it);
// WCAG AA asks 4.5:1 of them. The tray icon is measured on light and dark panel colours, and
// recording must show its red mark.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <iostream>
#include <map>

#include "onboarding_test_support.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/kit/static_label.h"
#include "parly_ui/kit/theme.h"
#include "parly_ui/menu/menubar_icons.h"
#include "parly_ui/onboarding/first_recording_views.h"
#include "parly_ui/onboarding/onboarding_window.h"
#include "parly_ui/settings/settings_window.h"

namespace parly::ui {
namespace {

namespace fs = std::filesystem;

// Whole palettes, as a desktop's light and dark themes give them.
QPalette sessionPalette(bool dark) {
  // A default-constructed palette is the starting point, and roles or groups not set below keep
  // its values. The loop covers Active and Inactive, so a window looks the same whether or not it
  // has the focus; the Disabled group is left as it was.
  QPalette p;
  const QColor window = dark ? QColor(45, 45, 45) : QColor(239, 239, 239);
  const QColor text = dark ? QColor(235, 235, 235) : QColor(20, 20, 20);
  const QColor base = dark ? QColor(30, 30, 30) : QColor(255, 255, 255);
  const QColor button = dark ? QColor(60, 60, 60) : QColor(230, 230, 230);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, window);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::Highlight, dark ? QColor(42, 130, 218) : QColor(48, 140, 198));
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    // The faint placeholder many themes ship; the application must not take it as it stands.
    QColor faint = text;
    // At 40% opacity the light look's text grey of 20 over its base of 255 blends to about 161
    // (0.4 × 20 + 0.6 × 255), roughly 2.6:1, well short of 4.5:1.
    faint.setAlphaF(0.4f);
    p.setColor(group, QPalette::PlaceholderText, faint);
    p.setColor(group, QPalette::ToolTipBase, base);
    p.setColor(group, QPalette::ToolTipText, text);
  }
  return p;
}

// One text's result: its first 40 characters, to name it in a failure, and its contrast from 1
// (ink equals ground) to 21 (black on white).
struct Measure {
  QString what;
  double ratio;
};

// The ground and ink of one region: the commonest colour, and the one farthest from it.
double regionContrast(const QImage& picture, const QRect& region) {
  // The keys are ordered, which settles ties below: the comparison is strict, so of two equally
  // common colours the numerically lower one becomes the ground.
  std::map<QRgb, int> counts;
  const QRect r = region.intersected(picture.rect());
  // QRect's right and bottom are inclusive, hence the <=. Setting the alpha bits makes pixels that
  // differ in alpha alone count as one colour.
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) ++counts[picture.pixel(x, y) | 0xff000000u];
  // A region wholly outside the picture has no pixels to judge, and the highest possible ratio
  // keeps it from lowering the caller's figure.
  if (counts.empty()) return 21;
  QRgb ground = counts.begin()->first;
  int most = 0;
  for (const auto& [colour, n] : counts)
    if (n > most) most = n, ground = colour;
  // Antialiased edges blend ink and ground, so the farthest pixel stands for the full ink. Grey 20
  // on 239 gives about 16:1, while a region of a single colour stays at 1 and fails.
  double best = 1;
  for (const auto& [colour, n] : counts) best = std::max(best, Theme::contrastRatio(QColor(colour), QColor(ground)));
  return best;
}

// Every text shown in the window, measured on the window's picture.
std::vector<Measure> measureTexts(QWidget* window) {
  // Pending layout and paint work has to run first, or the picture and the widget positions read
  // below could be out of date.
  QApplication::processEvents();
  const QImage picture = window->grab().toImage();
  const qreal scale = picture.devicePixelRatio();
  std::vector<Measure> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != window) continue;
    // Text stays empty for other kinds of widget, which are then skipped. Labels with a pixmap and
    // buttons with an icon are left out because the image's pixels could be taken for the ink.
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w); label && label->pixmap().isNull())
      text = label->text();
    else if (auto* s = qobject_cast<StaticLabel*>(w))
      text = s->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->icon().isNull())
      text = b->text();
    if (text.trimmed().isEmpty()) continue;
    // Only the part not clipped or covered is measured, so a row scrolled out of view is skipped
    // instead of being judged on pixels that belong to something else.
    const QRect shown = w->visibleRegion().boundingRect();
    if (shown.isEmpty()) continue;
    const QRect inWindow(w->mapTo(window, shown.topLeft()), shown.size());
    // Widget geometry is in logical units and the picture in device pixels: at a scale of 2, a
    // label at (10, 20) starts at (20, 40) in the picture.
    const QRect inPicture(inWindow.topLeft() * scale, inWindow.size() * scale);
    out.push_back({text.left(40), regionContrast(picture, inPicture)});
  }
  return out;
}

void expectReadable(const std::string& what, QWidget* window) {
  const auto measures = measureTexts(window);
  double lowest = 21;
  int below = 0;
  for (const auto& m : measures) {
    lowest = std::min(lowest, m.ratio);
    if (m.ratio >= 4.5) continue;
    ++below;
    // This failure does not stop the test, so one run names each text that falls short.
    ADD_FAILURE() << what << ": \"" << m.what.toStdString() << "\" at " << m.ratio << ":1";
  }
  std::cout << "[figures] " << what << ": " << measures.size() << " texts, lowest " << lowest << ":1, " << below
            << " below 4.5:1\n";
}

class ContrastFixture : public ::testing::TestWithParam<bool> {
 protected:
  // The palette belongs to the whole application, so the old one is saved first and put back in
  // TearDown; otherwise later tests in this process would inherit this look. It must be set before
  // a test builds its windows.
  void SetUp() override {
    saved_ = QApplication::palette();
    QApplication::setPalette(sessionPalette(GetParam()));
    Theme::keepSecondaryTextReadable();
  }
  void TearDown() override { QApplication::setPalette(saved_); }
  std::string look() const { return GetParam() ? "dark" : "light"; }

 private:
  QPalette saved_;
};

TEST_P(ContrastFixture, SettingsTabs) {
  parly_app_testing::TempHome home;
  app::AppPaths::setExecutablePathForTesting(home.root() / "bin" / "Parly");
  app::SettingsNotificationCenter notices;
  app::ConfigStore store(home.root() / "config.json", true, &notices);
  platform::ShortcutRegistry registry;
  app::HotkeyRecordingPause pause;
  // The options hold plain pointers to the locals above. These are declared before the window so
  // that they are destroyed after it.
  SettingsWindowController::Options o;
  o.services.store = &store;
  o.services.registry = &registry;
  o.services.applyLogLevel = [](const std::string&) {};
  o.services.logError = [](const std::string&) {};
  o.services.logInfo = [](const std::string&) {};
  o.notices = &notices;
  o.recordingPause = &pause;
  SettingsWindowController w(std::move(o));
  w.show();
  for (const auto tab : app::visibleSettingsTabs()) {
    w.selectTab(QString::fromStdString(std::string(app::rawValue(tab))));
    QApplication::processEvents();
    expectReadable(look() + " Settings " + std::string(app::rawValue(tab)), &w);
  }
  // The path override is global and points into the temporary home, so it is cleared before that
  // directory goes away.
  app::AppPaths::setExecutablePathForTesting({});
}

TEST_P(ContrastFixture, OnboardingShortcutPage) {
  testing::OnboardingParts parts;
  auto deps = parts.deps();
  parts.fakes.modelReady(true);
  OnboardingWindowController c(app::OnboardingStep::hotkey, app::OnboardingFlow::firstRun(), std::move(deps), [] {});
  c.window()->show();
  // Work run by the fake clock can queue events, and events can schedule more clock work, so the
  // two are turned alternately until the page has settled.
  for (int i = 0; i < 4; ++i) {
    parts.clock.runDue();
    QApplication::processEvents();
  }
  expectReadable(look() + " onboarding shortcut page", c.window());
  c.window()->close();
}

TEST_P(ContrastFixture, PracticeTranscriptAndWhatsNew) {
  QWidget host;
  host.resize(400, 200);
  // The host owns the card through Qt's parent link, so it is not deleted here.
  auto* card = new TranscriptCard(&host);
  card->setGeometry(10, 10, 380, 120);
  card->setTranscript(QStringLiteral("Hello from Parly, my first try."));
  host.show();
  expectReadable(look() + " practice transcript", &host);
  // The earlier words are drawn in the secondary colour: it holds too.
  EXPECT_GE(Theme::contrastRatio(Theme::secondaryTextColor(host.palette()), host.palette().color(QPalette::Window)),
            4.5);

  ChangelogWindowController changelog("1.2.0", "Faster start.\nFewer words lost.", {});
  changelog.window()->show();
  expectReadable(look() + " What's New", changelog.window());
  // Its ground is the session's: light in a light session, dark in a dark one.
  EXPECT_EQ(Theme::isDark(changelog.window()->palette()), GetParam());
  changelog.window()->close();
}

// Bool() yields false and true, which become the Light and Dark suffixes of the test names.
INSTANTIATE_TEST_SUITE_P(AppContrast, ContrastFixture, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

// The icon's ink against the panel: the glyph's pixels that contrast most with it (WCAG asks
// 3:1 of a graphic).
double iconContrast(const QImage& icon, const QColor& panel) {
  QImage onPanel(icon.size(), QImage::Format_ARGB32);
  onPanel.fill(panel);
  {
    // The inner scope ends the painter before the pixels are read back.
    QPainter p(&onPanel);
    QImage plain = icon;
    // With a ratio of 2 the icon would be drawn at half its pixel size; 1 maps each icon pixel to
    // one panel pixel. The copy leaves the caller's image unchanged.
    plain.setDevicePixelRatio(1);
    p.drawImage(0, 0, plain);
  }
  double best = 1;
  for (int y = 0; y < onPanel.height(); ++y)
    for (int x = 0; x < onPanel.width(); ++x)
      best = std::max(best, Theme::contrastRatio(onPanel.pixelColor(x, y), panel));
  return best;
}

int redPixels(const QImage& icon) {
  int n = 0;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) {
      const QColor c = icon.pixelColor(x, y);
      // The mark must be nearly opaque and clearly red: (220, 50, 47) counts, (220, 90, 60) does
      // not because of its green.
      if (c.alpha() > 200 && c.red() > 170 && c.green() < 70 && c.blue() < 80) ++n;
    }
  return n;
}

TEST(AppContrastTray, TheIconHoldsOnLightAndDarkPanelsAndRecordingIsRed) {
  using app::MenubarIconState;
  // Mid grey is the tight case for light ink: pure white on 128 reaches just under 4:1, pure black
  // about 5.3:1.
  const std::vector<QColor> panels{QColor(255, 255, 255), QColor(240, 240, 240), QColor(128, 128, 128),
                                   QColor(45, 45, 45), QColor(0, 0, 0)};
  double lowest = 21;
  for (const auto state : {MenubarIconState::off, MenubarIconState::loading, MenubarIconState::ready,
                           MenubarIconState::failed, MenubarIconState::recording}) {
    const auto icon = MenubarIcons::panelImage(state, false);
    // The image is dereferenced below, so a missing one must end the test here.
    ASSERT_TRUE(icon);
    for (const auto& panel : panels) {
      const double ratio = iconContrast(*icon, panel);
      lowest = std::min(lowest, ratio);
      EXPECT_GE(ratio, 3.0) << "state " << int(state) << " on " << panel.name().toStdString();
    }
    // Red is checked both ways: recording needs at least 21 red pixels, and the other states must
    // have none, so the colour keeps a single meaning.
    if (state == MenubarIconState::recording)
      EXPECT_GT(redPixels(*icon), 20) << "recording shows no red mark";
    else
      EXPECT_EQ(redPixels(*icon), 0) << "state " << int(state) << " shows red";
  }
  std::cout << "[figures] tray icon: lowest " << lowest << ":1 over five panel colours\n";
}

}  // namespace
}  // namespace parly::ui
