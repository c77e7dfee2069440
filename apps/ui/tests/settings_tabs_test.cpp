// The Transcription, Debug, Updates and About tabs offscreen against a private settings file: the
// microphone banner, the quality control by policy, the pace slider, the rule lists clicked and
// typed into, the Debug captions, the Updates texts and the About icon's offset. The pace
// debounce and double clicks run on a manual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "parly_app/diagnostics/url_opener.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "parly_ui/changelog/changelog_window.h"
#include "parly_ui/kit/toggle.h"
#include "parly_ui/settings/about_tab.h"
#include "parly_ui/settings/controls.h"
#include "parly_ui/settings/debug_tab.h"
#include "parly_ui/settings/editable_list_section.h"
#include "parly_ui/settings/model_tier_status.h"
#include "parly_ui/settings/settings_window.h"
#include "parly_ui/settings/transcription_tab.h"
#include "parly_ui/settings/updates_tab.h"

namespace {

namespace fs = std::filesystem;
using namespace parly;
using namespace parly::ui;
using app::SettingsTab;

// Works the settings tabs through real widgets and checks what they show, what they save and which
// callbacks they call. The fixture owns the store, the fakes and the counters, and open() hands
// their addresses to a window, so a test's window must go before the fixture does. A test acts on
// a widget, runs queued events with settle() where the result needs them, then reads the widget,
// the model state or onDisk(). Timers and times share one manual clock that stands still until a
// test advances it.
struct Recorder final : app::IUrlOpener {
  bool open(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  std::vector<std::string> urls;
};

class SettingsTabsTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order of this list: home_ must
  // exist before path_ reads its root, and path_ and notices_ before store_ takes them.
  SettingsTabsTest() : path_(home_.root() / "config.json"), store_(path_, true, &notices_) {
    app::AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
    // Fixes the channel at development, since a production window has no Debug tab and
    // open(SettingsTab::debug) would land on General.
    app::AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", "development"}});
  }
  // The table is static, so it would otherwise carry over into the next test run in this process.
  ~SettingsTabsTest() override { app::AppBuildInfo::setTableForTesting(std::nullopt); }

  std::unique_ptr<SettingsWindowController> open(std::optional<SettingsTab> tab = std::nullopt) {
    SettingsWindowController::Options o;
    o.initialTab = tab;
    o.services.store = &store_;
    o.services.registry = &registry_;
    o.services.applyLogLevel = [this](const std::string& l) { levels_.push_back(l); };
    o.services.logError = [](const std::string&) {};
    o.services.logInfo = [](const std::string&) {};
    o.services.opener = &opener_;
    o.services.confirmDeleteModels = [this] { return confirm_; };
    o.services.revealFile = [](const std::string&) { return false; };
    o.services.serveProgram = [] { return std::optional<std::string>(); };
    o.scheduler = &clock_;
    o.services.clock = &clock_;
    o.policyStore = &policy_;
    o.notices = &notices_;
    o.transcription.micHealth = &mic_;
    o.transcription.activity = &activity_;
    o.transcription.clock = &clock_;
    o.transcription.openSoundInputSettings = [this] { ++soundOpens_; };
    o.transcription.poll.scheduler = &clock_;
    o.transcription.poll.clock = &clock_;
    // With no folders to look in, the poll cannot pick up models that happen to be on the machine
    // running the tests.
    o.transcription.poll.roots = [] { return std::vector<fs::path>{}; };
    o.checkForUpdates = [this] { ++checks_; };
    o.about.opener = &opener_;
    auto w = std::make_unique<SettingsWindowController>(std::move(o));
    w->show();
    settle();
    return w;
  }
  // Loads the file through a second store, so the answer is what was written and not what store_
  // holds in memory. Its own notice centre keeps anything that load posts away from the window's
  // observers.
  app::ParlyAppConfig onDisk() {
    app::SettingsNotificationCenter quiet;
    return app::ConfigStore(path_, false, &quiet).load();
  }
  static void settle() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
  }
  // The order matters: the clock moves, the timers now due run, and then the events those timers
  // posted are handled.
  void advance(int ms) {
    clock_.advance(std::chrono::milliseconds(ms));
    clock_.runDue();
    settle();
  }
  // A click on a row at `x` points from its content's left edge.
  void clickRow(EditableListRow* row, int x) {
    // The 8 is the inset of the content within the row, so x = 150 lands at 158 in the row's own
    // coordinates, halfway down.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8 + x, row->height() / 2));
    settle();
  }

  parly_app_testing::TempHome home_;
  fs::path path_;
  app::SettingsNotificationCenter notices_;
  app::ConfigStore store_;
  platform::ShortcutRegistry registry_;
  platform::ManualClock clock_;
  Recorder opener_;
  // Starts with no policy and a loader that fails, so this store never has one to offer; a test
  // that needs a policy builds its own store.
  app::ModelTierUIPolicyStore policy_{
      std::nullopt,
      [] { return std::expected<app::ModelTierUIPolicy, common::Error>(std::unexpected(common::Error("no"))); }};
  app::MicHealthStore mic_;
  app::ModelPrepareActivityStore activity_;
  bool confirm_ = false;
  int soundOpens_ = 0;
  int checks_ = 0;
  std::vector<std::string> levels_;
};

TEST_F(SettingsTabsTest, BannerPerMicrophoneState) {
  auto w = open(SettingsTab::transcription);
  auto* t = w->transcriptionTab();
  EXPECT_FALSE(t->banner()->isVisibleTo(t));  // no status
  using S = app::MicHealthState;
  for (auto state : {S::unknown, S::good, S::stale}) {
    mic_.apply(app::MicHealthStatus{state});
    settle();
    EXPECT_FALSE(t->banner()->isVisibleTo(t));
  }
  mic_.apply(app::MicHealthStatus{S::clipping});
  settle();
  ASSERT_TRUE(t->banner()->isVisibleTo(t));
  EXPECT_EQ(t->banner()->title()->text(), "Input clipping");
  EXPECT_EQ(t->banner()->subtitle()->text(), "Lower input volume or move farther away.");
  QTest::mouseClick(t->banner()->fixButton(), Qt::LeftButton);
  EXPECT_EQ(soundOpens_, 1);
}

TEST_F(SettingsTabsTest, QualityByPolicyAndPaceSlider) {
  auto w = open(SettingsTab::transcription);
  auto* t = w->transcriptionTab();
  policy_.drainForTesting();
  settle();
  EXPECT_FALSE(t->qualityBlock()->isVisibleTo(t));  // no policy ever loaded
  EXPECT_TRUE(t->paceSlider()->isVisibleTo(t));
  EXPECT_TRUE(t->refineSwitch()->isVisibleTo(t));

  // This store is given its policy up front, so the tab built on it shows the quality block at
  // once, with no load to wait for.
  app::ModelTierUIPolicyStore visible(app::ModelTierUIPolicy{true, {}});
  TranscriptionTab::Services s;
  s.policy = &visible;
  s.micHealth = &mic_;
  s.activity = &activity_;
  s.clock = &clock_;
  s.poll.scheduler = &clock_;
  s.poll.clock = &clock_;
  s.poll.roots = [] { return std::vector<fs::path>{}; };
  // A second tab on the window's own model, so its edits reach the same settings file. It is never
  // shown itself, which is why visibility is asked relative to the tab.
  TranscriptionTab tab(w->model(), s);
  EXPECT_TRUE(tab.qualityBlock()->isVisibleTo(&tab));
  EXPECT_EQ(tab.qualityDescription()->text(), "Automatically picks the best for the moment.");
  EXPECT_FALSE(tab.prepareRing()->parentWidget()->isVisibleTo(&tab));
  QTest::mouseClick(tab.qualityControl()->segment(2), Qt::LeftButton);
  EXPECT_EQ(onDisk().modelQualityPreference, app::ModelQualityPreference::enhanced);
  EXPECT_EQ(tab.qualityDescription()->text(), "A step further, sharper and cleaner.");
  // Brings up the ring that was hidden a moment ago: the download is marked as started and then
  // reported by the reconcile. Both calls use the same instant, as clock_ does not move in
  // between.
  activity_.markDownloadStarted(app::ModelTierID::enhanced, clock_.now());
  activity_.reconcileDownloads({{app::ModelTierID::enhanced, {10, true}}}, {}, clock_.now(), std::chrono::seconds(1),
                               std::chrono::seconds(30));
  settle();
  EXPECT_TRUE(tab.prepareRing()->parentWidget()->isVisibleTo(&tab));
  EXPECT_EQ(tab.prepareRing()->property("prepareTooltip").toString(), QStringLiteral("Preparing\u2026"));

  // A drag writes once, at release.
  auto* slider = tab.paceSlider();
  slider->onEditingChanged(true);
  slider->onValueChanged(2.0);
  EXPECT_EQ(tab.paceLabel(2)->palette().color(QPalette::WindowText), tab.palette().color(QPalette::Text));
  EXPECT_NE(onDisk().transcriptionPace, app::TranscriptionPace::blitz);
  slider->onEditingChanged(false);
  // The clock has not moved since the drag began, so the release itself writes and no timer is
  // involved.
  EXPECT_EQ(onDisk().transcriptionPace, app::TranscriptionPace::blitz);
}

TEST_F(SettingsTabsTest, ReplacementListClicksAndTyping) {
  auto w = open(SettingsTab::transcription);
  auto* t = w->transcriptionTab();
  auto* list = t->replacementList();
  EXPECT_TRUE(list->rows().empty());
  EXPECT_FALSE(list->removeButton()->isEnabled());
  QTest::mouseClick(list->addButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(list->rows().size(), 1u);
  const std::string id = list->rows()[0]->id();
  QLineEdit* term = t->replacementField(id, 0);
  ASSERT_TRUE(term);
  QTest::keyClicks(term, "  Foo  ");
  // Read straight after the keys with no settle(): typing saves as it goes, and the saved term is
  // trimmed, "  Foo  " becoming "Foo".
  EXPECT_EQ(onDisk().replacementRules.at(0).term, "Foo");
  QTest::keyClick(term, Qt::Key_Return);
  settle();
  QLineEdit* aliases = t->replacementField(id, 1);
  ASSERT_TRUE(aliases);
  EXPECT_TRUE(w->model().state().focusedReplacementField &&
              w->model().state().focusedReplacementField->field == app::RuleField::second);
  QTest::keyClicks(aliases, "a,, b ,");
  // The text is split at commas, trimmed, and blanks are dropped: "a", "", " b " and "" leave a
  // and b.
  EXPECT_EQ(onDisk().replacementRules.at(0).aliases, (std::vector<std::string>{"a", "b"}));
  QTest::keyClick(aliases, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(w->model().state().editingReplacementID);
  EXPECT_EQ(list->rows()[0]->fill(), app::RowFill::accent);  // selected, not edited

  // A double click right of the first column edits the aliases; 0.3 s apart is no double click.
  clock_.advance(std::chrono::seconds(1));
  // First of three clicks at 0, 300 and 400 ms. The 300 ms gap is too long for a double click; the
  // 100 ms gap counts, so a click that came too late still serves as the first of a new pair.
  clickRow(list->rows()[0], 150);
  clock_.advance(std::chrono::milliseconds(300));
  clickRow(list->rows()[0], 150);
  EXPECT_FALSE(w->model().state().editingReplacementID);
  clock_.advance(std::chrono::milliseconds(100));
  clickRow(list->rows()[0], 150);
  EXPECT_EQ(w->model().state().editingReplacementID, id);
  EXPECT_EQ(w->model().state().focusedReplacementField, (app::RuleFieldFocus{app::RuleField::second, id}));
  // The help line ends editing.
  QTest::mouseClick(t->replacementHelp(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(w->model().state().editingReplacementID);
  // Ending the edit leaves the rule selected, and the selection is what the remove button acts on.
  QTest::mouseClick(list->removeButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(onDisk().replacementRules.empty());
  EXPECT_TRUE(list->rows().empty());
}

TEST_F(SettingsTabsTest, DebugCaptionsAndLogLevel) {
  auto w = open(SettingsTab::debug);
  auto* d = w->debugTab();
  EXPECT_FALSE(fs::exists(path_));              // opening the tab saves nothing
  EXPECT_EQ(w->statusStore().generation(), 1);  // the Debug tab's status was asked for
  d->logLevelPicker()->setCurrentIndex(0);
  EXPECT_EQ(onDisk().logLevel, "debug");
  EXPECT_EQ(levels_.back(), "debug");
  QTest::mouseClick(d->button(QStringLiteral("Delete Models\u2026")), Qt::LeftButton);
  EXPECT_TRUE(d->devStatus()->isHidden());  // cancelled: nothing changes
  confirm_ = true;
  QTest::mouseClick(d->button(QStringLiteral("Delete Models\u2026")), Qt::LeftButton);
  // The confirmation now passes, but serveProgram returns nothing, so the action stops at this
  // message.
  EXPECT_EQ(d->devStatus()->text(), "Missing parly-serve.");
  QTest::mouseClick(d->button(QStringLiteral("Write CLI Config")), Qt::LeftButton);
  EXPECT_EQ(d->devStatus()->text(), "Wrote parly-cli-config.toml.");
  QTest::mouseClick(d->button(QStringLiteral("Show Changelog")), Qt::LeftButton);
  EXPECT_EQ(d->devStatus()->text(), "Showing test changelog.");
  ASSERT_TRUE(d->changelogController());
  ASSERT_TRUE(d->changelogController()->window());
  d->changelogController()->window()->close();
  settle();
  EXPECT_FALSE(d->changelogController());

  ModelTierSettingsStatusView view([] {});
  EXPECT_EQ(view.rowTexts(), (std::vector<std::pair<QString, QString>>{{"Status", "Not checked"}}));
  view.setLoadState(app::ModelTierSettingsStatusLoadState::loading());
  EXPECT_EQ(view.rowTexts(), (std::vector<std::pair<QString, QString>>{{"Status", "(spinner) Checking..."}}));
  app::ModelTierSettingsStatus loaded;
  loaded.plan.backgroundDownloadTier = app::ModelTierID::enhanced;
  loaded.plan.reasons = {"memory_pressure_unknown"};
  view.setLoadState(app::ModelTierSettingsStatusLoadState::loaded(loaded));
  ASSERT_EQ(view.rowTexts().size(), 6u);
  EXPECT_EQ(view.rowTexts()[3].second, "(spinner) Enhanced will prepare in the background");
  EXPECT_EQ(view.rowTexts()[5].first, "Pressure");
}

TEST_F(SettingsTabsTest, UpdatesTexts) {
  struct Case {
    std::map<std::string, std::string> facts;
    QString channel, version, about;
  };
  // Covers what the build facts may leave out. Production shows the bare version. With no channel
  // the build counts as development and the About text gains "(dev)". With no version the version
  // itself reads "dev", hence "Version dev (dev)".
  const std::vector<Case> cases{
      {{{"ParlyReleaseChannel", "production"}, {"CFBundleShortVersionString", "1.2.3"}},
       "Production",
       "1.2.3",
       "Version 1.2.3"},
      {{{"CFBundleShortVersionString", "1.2.3"}}, "Development", "1.2.3", "Version 1.2.3 (dev)"},
      {{{"ParlyReleaseChannel", "development"}}, "Development", "dev", "Version dev (dev)"},
  };
  for (const auto& c : cases) {
    // Set before the two tabs are built, because their labels are read right after construction
    // and no event runs in between.
    app::AppBuildInfo::setTableForTesting(c.facts);
    app::SettingsModel::Services s;
    s.store = &store_;
    s.registry = &registry_;
    s.applyLogLevel = [](const std::string&) {};
    app::SettingsModel model(s);
    UpdatesTab updates(model, [this] { ++checks_; });
    EXPECT_EQ(updates.channelLabel()->text(), c.channel);
    EXPECT_EQ(updates.versionLabel()->text(), c.version);
    AboutTab::Services a;
    a.opener = &opener_;
    AboutTab about(a);
    EXPECT_EQ(about.versionLabel()->text(), c.about);
  }
  EXPECT_EQ(capitalisedWords("release candidate"), "Release Candidate");
}

TEST_F(SettingsTabsTest, CheckNowWithAutomaticChecksOff) {
  auto w = open(SettingsTab::updates);
  auto* u = w->updatesTab();
  QTest::mouseClick(u->autoCheckSwitch(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(onDisk().autoCheckUpdates);
  QTest::mouseClick(u->checkNowButton(), Qt::LeftButton);
  // The button does not depend on the switch: with automatic checks off it still calls
  // checkForUpdates once.
  EXPECT_EQ(checks_, 1);
}

TEST_F(SettingsTabsTest, AboutIconOffset) {
  // In a 96 by 96 icon the middle gives no offset and the edges give 14 either way, on each axis
  // by itself.
  EXPECT_EQ(AboutAppIcon::parallaxFor({48, 48}, {96, 96}), QPointF(0, 0));
  EXPECT_EQ(AboutAppIcon::parallaxFor({0, 48}, {96, 96}), QPointF(-14, 0));
  EXPECT_EQ(AboutAppIcon::parallaxFor({96, 96}, {96, 96}), QPointF(14, 14));
  // A point 30 above the icon gets the same -14 as its top edge, so the offset is clamped.
  EXPECT_EQ(AboutAppIcon::parallaxFor({48, -30}, {96, 96}), QPointF(0, -14));
  auto w = open(SettingsTab::about);
  auto* icon = w->aboutTab()->icon();
  // The resting offset before the test moves the pointer over the icon; it is not the (0, 0) of a
  // centred pointer.
  EXPECT_EQ(icon->parallax(), QPointF(6, -6));
  QTest::mouseMove(icon, QPoint(0, 48));
  settle();
  EXPECT_EQ(icon->parallax(), QPointF(-14, 0));
  w->selectTab("general");
  settle();
  w->selectTab("about");
  settle();
  // Leaving the tab and coming back puts the icon at rest again, though the test has sent no new
  // mouse move.
  EXPECT_EQ(icon->parallax(), QPointF(6, -6));
  QTest::mouseClick(w->aboutTab()->button("Changelog"), Qt::LeftButton);
  EXPECT_EQ(opener_.urls.back(), AboutTab::changelogURL());
  // The Changelog click has already recorded a link, so the check compares counts and does not
  // expect an empty list.
  const auto before = opener_.urls.size();
  w->aboutTab()->openAcknowledgements();  // none installed: nothing
  EXPECT_EQ(opener_.urls.size(), before);
}

}  // namespace
