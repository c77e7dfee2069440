// The Settings window's Transcription, Debug and Updates logic: the model-tier texts and the two
// stores over a stand-in server program, the preparation ring, the pace debounce on a manual
// scheduler, the rule editors and their list against the real settings store, the Debug actions
// (the model deletion with the real server program) and the live optimisation's outcome texts.
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QThreadPool>
#include <QProcess>
#include <fstream>
#include <nlohmann/json.hpp>

#include "parly_app/diagnostics/url_opener.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app/settings/config_store.h"
#include "parly_app/settings/live_cadence_calibration.h"
#include "parly_app/settings_window/dictation_rule_rows.h"
#include "parly_app/settings_window/model_tier_status.h"
#include "parly_app/settings_window/settings_model.h"
#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app/updates/restart_info.h"
#include "parly_app_testing/http_test_server.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_platform/hotkeys/shortcut_registry.h"
#include "supervisor_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace parly::app;
using nlohmann::json;
using parly::common::Error;
using parly_app_testing::waitUntil;

// Model-tier texts ------------------------------------------------------------------------------------

ModelCacheSummary model(std::string tier, bool ready) {
  // Braces evaluate their values from left to right, so the id is built from the tier before the
  // tier is moved away. With the two swapped, the id could be made from an emptied string.
  return ModelCacheSummary{"m-" + tier, std::move(tier), false, ready};
}

TEST(ModelTierStatusTexts, CachedDownloadAndPressure) {
  struct Case {
    std::vector<ModelCacheSummary> models;
    bool fallback;
    std::string cached;
  };
  const std::vector<Case> cached{
      {{}, true, "Balanced ready \u00B7 Enhanced not cached"},
      {{}, false, "Balanced not cached \u00B7 Enhanced not cached"},
      {{model("enhanced", false)}, false, "Balanced not cached \u00B7 Enhanced not cached"},
      {{model("balanced", true), model("enhanced", true)}, false, "Balanced ready \u00B7 Enhanced ready"},
  };
  // The balanced tier reads as ready when either its own entry is ready or the fallback exists, as
  // in the first case with no models at all. An entry that is present but not ready counts as not
  // cached.
  for (const auto& c : cached) {
    ModelTierSettingsStatus s;
    s.inventory.models = c.models;
    s.inventory.q4FallbackAvailable = c.fallback;
    EXPECT_EQ(s.cachedTiersText(), c.cached);
    EXPECT_EQ(s.fallbackText(), c.fallback ? "Balanced fallback ready" : "Balanced fallback missing");
  }

  ModelTierSettingsStatus s;
  // A missing tier and an unknown one such as "q8" read the same, so an unexpected name from the
  // server program is not shown raw.
  for (auto active : {std::optional<std::string>(), std::optional<std::string>("q8")}) {
    s.inventory.activeTier = active;
    EXPECT_EQ(s.activeText(), "Not active");
  }
  s.inventory.activeTier = "enhanced";
  EXPECT_EQ(s.activeText(), "Enhanced");

  EXPECT_EQ(s.downloadText(), "No model download needed");
  EXPECT_FALSE(s.showsDownloadSpinner());
  // The plan is built up step by step on one object. A background download alone is announced as
  // coming later; once a first download is set as well, that one takes over the text.
  s.plan.backgroundDownloadTier = ModelTierID::enhanced;
  EXPECT_EQ(s.downloadText(), "Enhanced will prepare in the background");
  EXPECT_TRUE(s.showsDownloadSpinner());
  s.plan.firstDownloadTier = ModelTierID::balanced;
  EXPECT_EQ(s.downloadText(), "Preparing Balanced");

  // The pressure text needs both a pressure reason and a Balanced target. With Enhanced as the
  // target the same reasons give nothing. With both reasons present, the wording for unknown
  // pressure wins over the one for pressure that is too high.
  s.plan.reasons = {"memory_pressure_unknown", "memory_pressure_not_normal"};
  s.plan.targetActiveTier = ModelTierID::enhanced;
  EXPECT_EQ(s.plannedText(), "Enhanced");
  EXPECT_EQ(s.pressureDowngradeText(), std::nullopt);
  s.plan.targetActiveTier = ModelTierID::balanced;
  EXPECT_EQ(s.plannedText(), "Balanced");
  EXPECT_EQ(s.pressureDowngradeText(), "Using Balanced until memory pressure is available.");
  s.plan.reasons = {"enhanced_blocked_by_pressure"};
  EXPECT_EQ(s.pressureDowngradeText(), "Using Balanced until memory pressure drops.");
  // A reason outside the known pressure ones explains nothing to the user, so no text appears even
  // though the target is still Balanced.
  s.plan.reasons = {"other"};
  EXPECT_EQ(s.pressureDowngradeText(), std::nullopt);
}

TEST(ModelPreparePresentationTest, RingAndTooltip) {
  ModelPrepareActivitySnapshot snap;
  snap.confirmedDownloadTiers = {ModelTierID::balanced};
  // A confirmed download counts only when the preference includes its tier: Balanced is ignored
  // under Enhanced but shown under automatic.
  EXPECT_FALSE(modelPreparePresentation(snap, ModelQualityPreference::enhanced).isPreparing);
  auto p = modelPreparePresentation(snap, ModelQualityPreference::automatic);
  EXPECT_TRUE(p.isPreparing);
  EXPECT_EQ(p.tier, ModelTierID::balanced);
  // With no progress value for the tier, the tooltip leaves the percentage out and does not claim
  // 0%.
  EXPECT_EQ(modelPrepareTooltip(p), "Preparing\u2026");

  snap.confirmedDownloadTiers = {ModelTierID::balanced, ModelTierID::enhanced};
  // When both tiers are downloading and none is being optimised, Enhanced is the one shown.
  EXPECT_EQ(modelPreparePresentation(snap, ModelQualityPreference::automatic).tier, ModelTierID::enhanced);
  snap.optimisingTier = ModelTierID::balanced;  // the optimised tier comes first
  EXPECT_EQ(modelPreparePresentation(snap, ModelQualityPreference::automatic).tier, ModelTierID::balanced);

  // The share is rounded to a whole percentage with halves going up: 0.424 gives 42, and 0.125 is
  // 12.5 and gives 13.
  snap.downloadProgress[ModelTierID::balanced] = 0.424;
  EXPECT_EQ(modelPrepareTooltip(modelPreparePresentation(snap, ModelQualityPreference::balanced)),
            "42% Preparing\u2026");
  snap.downloadProgress[ModelTierID::balanced] = 0.125;
  EXPECT_EQ(modelPrepareTooltip(modelPreparePresentation(snap, ModelQualityPreference::balanced)),
            "13% Preparing\u2026");
  EXPECT_EQ(modelPrepareTooltip({}), "");

  // An optimisation without a confirmed download does not turn the ring on; it just decides which
  // of the downloading tiers is shown.
  ModelPrepareActivitySnapshot optimising;
  optimising.optimisingTier = ModelTierID::enhanced;
  EXPECT_FALSE(modelPreparePresentation(optimising, ModelQualityPreference::automatic).isPreparing);
}

// The poll's services over these stores on the manual clock, with no model folders; the scan is
// each test's own.
ModelPreparePollServices pollServices(ModelPrepareActivityStore& activity, ModelMirrorArchiveSizeStore& sizes,
                                      parly::platform::ManualClock& clock) {
  // The services hold plain pointers, so the stores and the clock must outlive the poll. The tests
  // declare them before the poll for that reason. One manual clock serves as both scheduler and
  // time source, which keeps due times and timestamps in step.
  ModelPreparePollServices services;
  services.activity = &activity;
  services.archiveSizes = &sizes;
  services.scheduler = &clock;
  services.clock = &clock;
  services.roots = [] { return std::vector<fs::path>{}; };
  return services;
}

TEST(ModelPreparePollTest, EstimatesAndStopWithinOnePeriod) {
  // Balanced has 250 of 1000 bytes, which gives 0.25. Enhanced has an archive size of 0, so it
  // gets no estimate at all, and no division by zero takes place.
  const auto est = ModelPreparePoll::progressEstimates(
      {ModelTierID::balanced, ModelTierID::enhanced}, {{ModelTierID::balanced, 1000}, {ModelTierID::enhanced, 0}},
      {{ModelTierID::balanced, {250, true}}, {ModelTierID::enhanced, {10, true}}});
  EXPECT_EQ(est, (std::map<ModelTierID, double>{{ModelTierID::balanced, 0.25}}));

  parly::platform::ManualClock clock;
  ModelPrepareActivityStore activity;
  ModelMirrorArchiveSizeStore sizes(clock);
  activity.markDownloadStarted(ModelTierID::balanced, clock.now());
  int scans = 0;
  auto services = pollServices(activity, sizes, clock);
  // The replaced scan reports an active Balanced download at once and counts its calls, so the
  // test controls what the poll finds without touching any folder.
  services.scan = [&scans](const auto&, const auto&, auto) {
    ++scans;
    return std::map<ModelTierID, ModelPrepareTempActivity>{{ModelTierID::balanced, {100, true}}};
  };
  parly_app_testing::TempHome home;  // the mirror fetch, if any, goes nowhere real
  home.set("PARLY_MODEL_MIRROR_URL", "http://127.0.0.1:9/");
  ModelPreparePoll poll(services);
  poll.start();
  // The first scan is due as soon as the poll starts, so no time has to pass. Its result arrives
  // later, which is why the next line waits for the store.
  clock.runDue();
  ASSERT_TRUE(waitUntil([&] { return activity.snapshot().confirmedDownloadTiers.contains(ModelTierID::balanced); }));
  EXPECT_EQ(scans, 1);
  // One period is 700 ms, so this step makes the second scan due.
  clock.advance(std::chrono::milliseconds(700));
  clock.runDue();
  ASSERT_TRUE(waitUntil([&] { return poll.scansStarted() == 2; }));
  poll.stop();
  // Five more periods pass after the stop. Events are handled in each round so that a late result
  // or a leftover timer would get its chance to start another scan.
  for (int i = 0; i < 5; ++i) {
    clock.advance(std::chrono::milliseconds(700));
    clock.runDue();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(poll.scansStarted(), 2);
}

TEST(ModelPreparePollTest, APollDestroyedWithAScanInFlightDropsItsResult) {
  parly::platform::ManualClock clock;
  ModelPrepareActivityStore activity;
  ModelMirrorArchiveSizeStore sizes(clock);
  activity.markDownloadStarted(ModelTierID::balanced, clock.now());
  // The first promise tells the test that the scan has begun; the second holds the scan until the
  // test lets it go. Together they fix the order without sleeping. The first can be set just once,
  // which suits the single scan made here, as the clock is not advanced.
  std::promise<void> scanning;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto services = pollServices(activity, sizes, clock);
  // The shared future is captured by value, so the scan keeps its own handle to wait on.
  services.scan = [&scanning, released](const auto&, const auto&, auto) {
    scanning.set_value();
    released.wait();
    return std::map<ModelTierID, ModelPrepareTempActivity>{{ModelTierID::balanced, {100, true}}};
  };
  parly_app_testing::TempHome home;
  home.set("PARLY_MODEL_MIRROR_URL", "http://127.0.0.1:9/");
  auto poll = std::make_unique<ModelPreparePoll>(services);
  poll->start();
  clock.runDue();
  // This is an EXPECT and not an ASSERT, so even after a timeout the test goes on to release the
  // scan.
  EXPECT_EQ(scanning.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The poll is destroyed while its scan is still blocked. The destructor must not wait for the
  // scan: the release comes on the next line, so waiting here would hang the test.
  poll.reset();
  release.set_value();
  // The scan ends on the pool; its result finds no receiver and is dropped.
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30'000));
  // Handling events after the pool has finished gives a queued result its chance to be delivered.
  // Without this, the check below could pass just because nothing had arrived yet.
  QCoreApplication::processEvents();
  EXPECT_FALSE(activity.snapshot().confirmedDownloadTiers.contains(ModelTierID::balanced));
}

// Stores over a stand-in server program ----------------------------------------------------------------

class ModelStoresTest : public ::testing::Test {
 protected:
  ModelStoresTest() {
    fs::create_directories(home_.root() / "bin");
    AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
  }
  // A parly-serve that prints the reply file for its subcommand ("list", "plan", "ui-policy"), or
  // fails when there is none.
  void script(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the reply is complete on disk
    // before the next refresh reads it.
    std::ofstream(home_.root() / (name + ".json")) << body;
  }
  // Writes a shell program that uses its third argument as the name of the reply file. A missing
  // file makes it print to stderr and exit with 3, so a test chooses success or failure by adding
  // or removing files between refreshes. The stream is a temporary and closes before the program
  // is run; Linux refuses to execute a file that is still open for writing.
  void install() {
    const fs::path program = home_.root() / "bin" / "parly-serve";
    std::ofstream(program) << "#!/bin/sh\nf=\"" << home_.root().string()
                           << "/$3.json\"\n[ -f \"$f\" ] || { echo nope >&2; exit 3; }\ncat \"$f\"\n";
    ::chmod(program.c_str(), 0755);
  }
  template <typename Store>
  static void settle(Store& store) {
    // The store's background work is finished first and events are handled afterwards, because
    // results reach the store's state through this thread's event loop. In the other order a
    // result could still be waiting when the test looks.
    store.drainForTesting();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  parly_app_testing::TempHome home_;
};

const char* kInventory =
    R"({"activeModel":null,"activeTier":"balanced","q4FallbackAvailable":true,"q4FallbackModel":null,"models":[]})";
const char* kPlan =
    R"({"targetActiveTier":"balanced","firstDownloadTier":null,"backgroundDownloadTier":"enhanced","activationAllowed":true,"qualityControlVisible":true,"reasons":[]})";

TEST_F(ModelStoresTest, StatusStoreLoadsKeepsLoadedAndFails) {
  // The program exists but has no reply files yet, so the first refresh runs it and fails.
  install();
  ModelTierSettingsStatusStore store;
  EXPECT_EQ(store.loadState().kind, ModelTierSettingsStatusLoadState::Kind::idle);
  store.refresh(ModelQualityPreference::automatic);
  // Loading is visible as soon as refresh() returns, before any event is handled.
  EXPECT_EQ(store.loadState().kind, ModelTierSettingsStatusLoadState::Kind::loading);
  settle(store);
  EXPECT_EQ(store.loadState(), ModelTierSettingsStatusLoadState::failed("Model status unavailable."));

  script("list", kInventory);
  script("plan", kPlan);
  store.refresh(ModelQualityPreference::automatic);
  // After a failure there is no loaded status to keep, so a new refresh goes back to loading. This
  // differs from the refresh after a success below.
  EXPECT_EQ(store.loadState().kind, ModelTierSettingsStatusLoadState::Kind::loading);
  settle(store);
  ASSERT_EQ(store.loadState().kind, ModelTierSettingsStatusLoadState::Kind::loaded);
  EXPECT_EQ(store.loadState().status->downloadText(), "Enhanced will prepare in the background");

  // Loaded stays on screen while refreshing: never "Checking...".
  store.refresh(ModelQualityPreference::automatic);
  EXPECT_EQ(store.loadState().kind, ModelTierSettingsStatusLoadState::Kind::loaded);
  settle(store);
}

TEST_F(ModelStoresTest, OnlyTheLastRefreshApplies) {
  int calls = 0;
  std::vector<int> applied;
  // Replaces the server program with fixed answers. The first inventory names Balanced and each
  // later one Enhanced, so the text at the end shows which answer was applied.
  class Counting final : public ModelCommanding {
   public:
    explicit Counting(int& calls) : calls_(calls) {}
    std::expected<ModelCacheInventory, Error> loadInventory() const override {
      ModelCacheInventory inv;
      inv.activeTier = ++calls_ == 1 ? "balanced" : "enhanced";
      return inv;
    }
    std::expected<ManagedModelDownloadPlan, Error> planModelTiers(ModelQualityPreference, bool) const override {
      return ManagedModelDownloadPlan{};
    }
    std::expected<ModelTierUIPolicy, Error> loadModelTierUIPolicy() const override { return ModelTierUIPolicy{}; }
    std::expected<void, Error> downloadModel(ModelTierID) const override { return {}; }
    std::expected<void, Error> activateModel(const std::string&) const override { return {}; }

   private:
    // A reference, so that the const methods can count and the test can read the total after the
    // store has taken ownership of the object.
    int& calls_;
  };
  ModelTierSettingsStatusStore store(std::make_shared<Counting>(calls));
  int changes = 0;
  QObject::connect(&store, &ModelTierSettingsStatusStore::changed, [&] {
    // Changes without a status, such as the switch to loading, are not counted; just the applied
    // results are.
    if (store.loadState().status) ++changes;
  });
  store.refresh(ModelQualityPreference::automatic);
  store.refresh(ModelQualityPreference::automatic);
  settle(store);
  // Both refreshes reach the commands, but a single result is applied. The "Enhanced" text shows
  // that it came from the second call, so the older answer cannot overwrite the newer one.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(store.loadState().status->activeText(), "Enhanced");
}

TEST_F(ModelStoresTest, PolicyStoreKeepsPreviousOnFailure) {
  install();
  ModelTierUIPolicyStore store;
  store.refresh();
  settle(store);
  // A failure before any success leaves no policy, and the quality control then stays hidden.
  EXPECT_FALSE(store.policy());
  EXPECT_FALSE(store.qualityControlVisible());
  script("ui-policy", R"({"qualityControlVisible":true,"reasons":[]})");
  store.refresh();
  settle(store);
  ASSERT_TRUE(store.policy());
  EXPECT_TRUE(store.qualityControlVisible());
  // Removing the reply makes the next refresh fail. The policy loaded before stays in force, so
  // the control does not vanish because of one failed read.
  fs::remove(home_.root() / "ui-policy.json");
  store.refresh();
  settle(store);
  EXPECT_TRUE(store.qualityControlVisible());
}

// The model and the real settings store ------------------------------------------------------------------

class TabsModelTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here: the path
  // needs the home, and the store needs both the path and the notification centre. Keep that order
  // when adding members.
  TabsModelTest() : path_(home_.root() / "config.json"), store_(path_, true, &notices_) {
    AppPaths::setExecutablePathForTesting(home_.root() / "bin" / "Parly");
    engineNotices_ = std::make_unique<ScopedSettingsObserver>(notices_, SettingsNotice::parlyEngineConfigChanged,
                                                              [this] { ++enginePosts_; });
  }
  // The build info table is static and outlives the fixture, so it is cleared here to keep one
  // test's version from reaching the next.
  ~TabsModelTest() override { AppBuildInfo::setTableForTesting(std::nullopt); }

  // Fills in the store, clock, opener and logs of the fixture and keeps what the caller set for
  // the rest, such as the delete confirmation or the calibration client. A caller's log level
  // handler is kept too. The model holds pointers into the fixture, so it must not outlive the
  // test body.
  std::unique_ptr<SettingsModel> makeModel(SettingsModel::Services s = {}) {
    s.store = &store_;
    s.registry = &registry_;
    s.scheduler = &clock_;
    s.clock = &clock_;
    s.opener = &opener_;
    if (!s.applyLogLevel) s.applyLogLevel = [this](const std::string& l) { levels_.push_back(l); };
    s.logError = [this](const std::string& m) { errors_.push_back(m); };
    s.logInfo = [this](const std::string& m) { infos_.push_back(m); };
    return std::make_unique<SettingsModel>(std::move(s));
  }
  // Reads the file through a new store with its own notification centre. The checks then see what
  // was really written, not what store_ holds in memory, and reading does not disturb the count of
  // engine notices.
  ParlyAppConfig onDisk() {
    SettingsNotificationCenter quiet;
    return ConfigStore(path_, false, &quiet).load();
  }
  // Moving the clock alone is not enough; runDue() then runs the work whose time has come.
  void advance(int ms) {
    clock_.advance(std::chrono::milliseconds(ms));
    clock_.runDue();
  }
  struct RecordingOpener final : IUrlOpener {
    // Records the address and reports success without opening anything on the machine.
    bool open(const std::string& url) override {
      urls.push_back(url);
      return true;
    }
    std::vector<std::string> urls;
  };

  parly_app_testing::TempHome home_;
  fs::path path_;
  SettingsNotificationCenter notices_;
  ConfigStore store_;
  parly::platform::ShortcutRegistry registry_;
  parly::platform::ManualClock clock_;
  RecordingOpener opener_;
  std::unique_ptr<ScopedSettingsObserver> engineNotices_;
  // Counts the engine notices, which the tests use to tell one save from two or none.
  int enginePosts_ = 0;
  std::vector<std::string> levels_, errors_, infos_;
};

TEST_F(TabsModelTest, PaceDragWritesOnceAtRelease) {
  auto m = makeModel();
  // An ordinary change outside a drag is written once 700 ms have passed. It also sets a stored
  // value that differs from both the default and the drag's end.
  m->setTranscriptionPace(TranscriptionPace::moderate);
  advance(700);
  ASSERT_EQ(onDisk().transcriptionPace, TranscriptionPace::moderate);
  const int posts = enginePosts_;
  // While editing is on, changes reach the visible state but not the file.
  m->setTranscriptionPaceEditing(true);
  m->setTranscriptionPace(transcriptionPaceFromSlider(1.0));
  m->setTranscriptionPace(transcriptionPaceFromSlider(1.5));
  EXPECT_EQ(m->state().transcriptionPace, TranscriptionPace::blitz);  // the labels follow the drag
  EXPECT_EQ(onDisk().transcriptionPace, TranscriptionPace::moderate);
  // Ending the drag writes at once, without the clock moving. The 700 ms that follow must not
  // write the same value again, so the count stays at one more than before.
  m->setTranscriptionPaceEditing(false);
  EXPECT_EQ(onDisk().transcriptionPace, TranscriptionPace::blitz);
  EXPECT_EQ(enginePosts_, posts + 1);
  advance(700);
  EXPECT_EQ(enginePosts_, posts + 1);
  // Slider values go to the nearest pace: 0.49 still gives moderate, and 1.5 above already gives
  // blitz.
  EXPECT_EQ(transcriptionPaceFromSlider(0.49), TranscriptionPace::moderate);
}

TEST_F(TabsModelTest, PaceClicksDebounceAndReturnToStored) {
  auto m = makeModel();
  ASSERT_EQ(onDisk().transcriptionPace, TranscriptionPace::quick);
  m->setTranscriptionPace(TranscriptionPace::moderate);
  // The second click at 400 ms restarts the 700 ms wait. Nothing is written at 1099 ms; at 1100 ms
  // the last pace is saved, with one notice. The first click's own deadline at 700 ms passes
  // without effect.
  advance(400);
  m->setTranscriptionPace(TranscriptionPace::blitz);
  advance(699);
  EXPECT_EQ(onDisk().transcriptionPace, TranscriptionPace::quick);
  EXPECT_EQ(enginePosts_, 0);
  advance(1);
  EXPECT_EQ(onDisk().transcriptionPace, TranscriptionPace::blitz);
  EXPECT_EQ(enginePosts_, 1);

  // When the last choice equals the stored pace there is nothing to save, so no notice is posted
  // after the wait.
  m->setTranscriptionPace(TranscriptionPace::moderate);
  m->setTranscriptionPace(TranscriptionPace::blitz);  // back to the stored pace
  advance(700);
  EXPECT_EQ(enginePosts_, 1);

  m->setTranscriptionPace(TranscriptionPace::quick);
  m->reloadSettingsState();  // a reload drops the pending change
  advance(700);
  EXPECT_EQ(onDisk().transcriptionPace, TranscriptionPace::blitz);
  EXPECT_EQ(m->state().transcriptionPace, TranscriptionPace::blitz);
}

TEST_F(TabsModelTest, QualityAndRefineSaveAtOnce) {
  auto m = makeModel();
  // Choosing the current value neither posts a notice nor creates the settings file.
  m->setModelQualityPreference(ModelQualityPreference::automatic);  // already selected
  EXPECT_EQ(enginePosts_, 0);
  EXPECT_FALSE(fs::exists(path_));
  m->setModelQualityPreference(ModelQualityPreference::enhanced);
  EXPECT_EQ(onDisk().modelQualityPreference, ModelQualityPreference::enhanced);
  m->setFinalRecomputeEnabled(true);
  EXPECT_TRUE(onDisk().finalRecomputeEnabled);
  // One notice for each of the two real changes. The clock never moves in this test, so neither
  // save depends on the pace delay.
  EXPECT_EQ(enginePosts_, 2);
}

TEST_F(TabsModelTest, ReplacementEditorsStoreNormalised) {
  auto m = makeModel();
  EditableListLogic list(m->replacementListBinding(), clock_);
  list.add();
  // The id is copied, since later adds may move the entries in memory and a reference would
  // dangle.
  const std::string a = m->state().replacementEntries.back().id;
  EXPECT_EQ(m->state().editingReplacementID, a);
  EXPECT_EQ(m->state().focusedReplacementField, (RuleFieldFocus{RuleField::first, a}));
  EXPECT_FALSE(fs::exists(path_));  // adding stores nothing
  // The editor gives back the text as typed, while the stored rule is normalised: the term is
  // trimmed, and the aliases are split at commas with blank parts dropped, so "a,, b ," becomes a
  // and b.
  m->setReplacementTerm(a, "  Foo  ");
  m->setReplacementAliases(a, "a,, b ,");
  EXPECT_EQ(m->replacementTerm(a), "  Foo  ");
  list.add();
  const std::string b = m->state().replacementEntries.back().id;
  // Differs from the first term only in case, so it counts as a duplicate. The row stays on screen
  // but is not stored.
  m->setReplacementTerm(b, "foo");
  list.add();  // an empty row
  const std::string c = m->state().replacementEntries.back().id;
  m->setReplacementTerm(c, "Bar");
  m->setReplacementAliases(c, " , ");
  list.add();
  // Four rows lead to two rules: "foo" is a duplicate, the last row is empty, and "Bar" is kept
  // without aliases because its alias text holds nothing but a comma and spaces.
  auto stored = onDisk().replacementRules;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].term, "Foo");
  EXPECT_EQ(stored[0].aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored[1].term, "Bar");
  EXPECT_TRUE(stored[1].aliases.empty());
  EXPECT_EQ(m->state().replacementEntries.size(), 4u);

  // A reload rebuilds the rows from the stored rules, so the duplicate and the empty row
  // disappear, the aliases are joined again with ", ", and the old row ids stop being valid.
  m->reloadSettingsState();
  ASSERT_EQ(m->state().replacementEntries.size(), 2u);
  EXPECT_EQ(m->state().replacementEntries[0].term, "Foo");
  EXPECT_EQ(m->state().replacementEntries[0].aliasesText, "a, b");
  EXPECT_TRUE(m->state().replacementSelection.empty());

  // A row that is gone reads empty and ignores writes.
  const auto before = onDisk().replacementRules;
  m->setReplacementTerm(a, "Gone");
  EXPECT_EQ(m->replacementTerm(a), "");
  EXPECT_EQ(onDisk().replacementRules, before);
}

TEST_F(TabsModelTest, ExpansionsAndFocusRules) {
  auto m = makeModel();
  EditableListLogic list(m->expansionListBinding(), clock_);
  list.add();
  const std::string a = m->state().expansionEntries.back().id;
  m->setExpansionTrigger(a, "brb");
  // An expansion needs both a trigger and a text before it is stored, unlike a replacement, which
  // is kept without aliases.
  EXPECT_TRUE(onDisk().expansionRules.empty());  // no text: not stored
  m->setExpansionText(a, " be right back ");
  ASSERT_EQ(onDisk().expansionRules.size(), 1u);
  EXPECT_EQ(onDisk().expansionRules[0].text, "be right back");

  // Double clicks at 100 and 150 points from the content's left edge.
  list.handleTap(a, 100);
  clock_.advance(std::chrono::milliseconds(100));
  list.handleTap(a, 100);
  EXPECT_EQ(m->state().focusedExpansionField, (RuleFieldFocus{RuleField::first, a}));
  // Return in the first field moves the focus to the second field of the same row.
  m->expansionReturnInFirstField(a);
  EXPECT_EQ(m->state().focusedExpansionField, (RuleFieldFocus{RuleField::second, a}));
  EXPECT_EQ(m->state().editingExpansionID, a);  // moving within the row keeps editing
  m->expansionEndEditing();
  EXPECT_FALSE(m->state().editingExpansionID);
  EXPECT_FALSE(m->state().focusedExpansionField);
  // A full second passes so that the next click starts a new pair and is not joined to the earlier
  // double click.
  clock_.advance(std::chrono::milliseconds(1000));
  list.handleTap(a, 150);
  clock_.advance(std::chrono::milliseconds(100));
  list.handleTap(a, 150);
  EXPECT_EQ(m->state().focusedExpansionField, (RuleFieldFocus{RuleField::second, a}));

  // Focus moving into the other section ends editing here.
  m->state().replacementEntries.push_back(ReplacementEntry{});
  m->setReplacementFocus(RuleFieldFocus{RuleField::first, m->state().replacementEntries.back().id});
  EXPECT_FALSE(m->state().focusedExpansionField);
  EXPECT_FALSE(m->state().editingExpansionID);
}

// Drives the list logic through plain containers and counters in place of the model, so each
// callback can be checked by itself. The steps build on each other: selection, editing state and
// counters carry over from one block to the next.
TEST(EditableListLogicTest, ClicksAddAndRemove) {
  parly::platform::ManualClock clock;
  std::vector<std::string> items{"r1", "r2", "r3"};
  std::set<std::string> selection;
  std::optional<std::string> editing;
  int persists = 0, ends = 0;
  std::vector<std::pair<std::string, std::optional<double>>> begins;
  int made = 0;
  EditableListBinding b;
  b.itemIDs = [&] { return items; };
  b.appendNew = [&] {
    items.push_back("new" + std::to_string(++made));
    return items.back();
  };
  b.removeItems = [&](const std::set<std::string>& ids) {
    std::erase_if(items, [&](auto& i) { return ids.contains(i); });
  };
  // The return type is spelled out as a reference. A lambda without it would return a copy, and
  // changes made by the list logic would not reach the test's own variables.
  b.selection = [&]() -> std::set<std::string>& { return selection; };
  b.editingID = [&]() -> std::optional<std::string>& { return editing; };
  b.onPersist = [&] { ++persists; };
  b.onBeginEdit = [&](const std::string& id, std::optional<double> x) { begins.emplace_back(id, x); };
  b.onEndEdit = [&] { ++ends; };
  EditableListLogic list(b, clock);
  using std::chrono::milliseconds;

  list.handleTap("r1", 10);
  EXPECT_EQ(ends, 1);  // a single click with no row in edit mode still ends editing
  // The clicks come at 0, 300 and 590 ms. A gap of 300 ms is too long for a double click and 290
  // ms is short enough, so the third click pairs with the second and opens the row.
  clock.advance(milliseconds(300));
  list.handleTap("r1", 10);
  EXPECT_FALSE(editing);
  clock.advance(milliseconds(290));
  list.handleTap("r1", 10);
  EXPECT_EQ(editing, "r1");
  // The click position is handed on with the row, so that the owner can choose a field from it.
  EXPECT_EQ(begins.back(), (std::pair<std::string, std::optional<double>>{"r1", 10.0}));
  clock.advance(milliseconds(50));
  list.handleTap("r2", 10);  // quick clicks on two rows are two single clicks
  EXPECT_EQ(selection, (std::set<std::string>{"r2"}));
  EXPECT_FALSE(editing);
  EXPECT_EQ(begins.size(), 1u);
  const int endsBefore = ends;
  // A click below the rows ends editing but keeps the selection.
  list.handleTapBelowRows();
  EXPECT_EQ(ends, endsBefore + 1);
  EXPECT_EQ(selection, (std::set<std::string>{"r2"}));

  // Editing is set directly here, so no earlier click belongs to it, and the second that passes
  // rules out a double click.
  editing = "r2";
  clock.advance(milliseconds(1000));
  const int endsBeforeOwn = ends;
  list.handleTap("r2", 10);  // a single click on the edited row only selects it
  EXPECT_EQ(editing, "r2");
  EXPECT_EQ(ends, endsBeforeOwn);

  selection = {"r1"};
  // After a removal the selection goes to the row that takes the removed one's place, here r2.
  // Editing goes on, because the edited row was not removed.
  list.removeSelected();
  EXPECT_EQ(items, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(selection, (std::set<std::string>{"r2"}));
  EXPECT_EQ(editing, "r2");
  EXPECT_EQ(persists, 1);
  selection = {"r3"};
  // r3 was the last row, so nothing follows it, and the selection falls back to the remaining r2.
  list.removeSelected();
  EXPECT_EQ(selection, (std::set<std::string>{"r2"}));
  list.removeSelected();
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(selection.empty());
  EXPECT_FALSE(list.removeEnabled());
  // An id that is no longer in the list is cleared from the selection. The call still persists,
  // which makes the fourth time after the removals of r1, r3 and r2.
  selection = {"stale"};
  list.removeSelected();
  EXPECT_TRUE(selection.empty());
  EXPECT_EQ(persists, 4);

  items = {"a", "b"};
  // Adding selects the new row and opens it for editing without a click position. It does not
  // persist, since an empty row has nothing to store yet.
  list.add();
  EXPECT_EQ(items.back(), "new1");
  EXPECT_EQ(selection, (std::set<std::string>{"new1"}));
  EXPECT_EQ(editing, "new1");
  EXPECT_EQ(begins.back(), (std::pair<std::string, std::optional<double>>{"new1", std::nullopt}));
  EXPECT_EQ(persists, 4);

  // The first flag outranks the second. The number matters just when both are false, where 1 gets
  // the faint fill and 2 stays clear, giving striped rows.
  EXPECT_EQ(EditableListLogic::rowFill(true, true, 1), RowFill::textBackground);
  EXPECT_EQ(EditableListLogic::rowFill(false, true, 1), RowFill::accent);
  EXPECT_EQ(EditableListLogic::rowFill(false, false, 1), RowFill::faintPrimary);
  EXPECT_EQ(EditableListLogic::rowFill(false, false, 2), RowFill::clear);
}

// Debug --------------------------------------------------------------------------------------------------

TEST_F(TabsModelTest, DebugFilesAndRecords) {
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"CFBundleShortVersionString", "dev"}});
  auto m = makeModel();
  // Opening may apply the stored level or apply nothing, so both are accepted, and the count taken
  // here serves as the baseline for the explicit change below.
  EXPECT_TRUE(levels_.empty() || levels_.back() == "info");
  const auto levelsAtOpen = levels_.size();
  EXPECT_FALSE(fs::exists(path_));  // opening saves nothing
  m->setLogLevel("debug");
  EXPECT_EQ(onDisk().logLevel, "debug");
  EXPECT_EQ(levels_.size(), levelsAtOpen + 1);

  // The file is removed first, so its presence afterwards proves that revealing the config writes
  // it when it is missing.
  fs::remove(path_);
  m->revealConfig();
  EXPECT_TRUE(fs::exists(path_));
  const json raw = json::parse(std::ifstream(path_));
  EXPECT_TRUE(raw.contains("transcribe"));
  EXPECT_EQ(m->state().devStatus, "Revealed config.json.");
  ASSERT_FALSE(opener_.urls.empty());  // no file manager here: the folder is opened

  m->writeCLIConfig();
  EXPECT_EQ(m->state().devStatus, "Wrote parly-cli-config.toml.");
  EXPECT_TRUE(fs::exists(*AppPaths::supportDirectory() / "parly-cli-config.toml"));

  m->queueUpdateRestart(false);
  // Reading also clears the queued record, so the second read further down can return nothing but
  // what the second call queued.
  auto info = RestartInfo::readAndClear();
  ASSERT_TRUE(info);
  // With the version "dev" in the table, fixed test names stand in for both versions. With "1.2.3"
  // set below, that version is used as the target.
  EXPECT_EQ(info->toVersion, "test-next");
  EXPECT_EQ(info->fromVersion, "test-previous");
  EXPECT_EQ(info->releaseNotes, std::string(SettingsModel::kTestReleaseNotes));
  EXPECT_FALSE(info->modelsUpdated);
  EXPECT_EQ(m->state().devStatus, "Queued changelog flow. Quit and relaunch to test.");
  AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.2.3"}});
  m->queueUpdateRestart(true);
  info = RestartInfo::readAndClear();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->toVersion, "1.2.3");
  // The model update flow differs by a marker line at the end of the notes, along with the flag
  // that is set in the record.
  EXPECT_EQ(info->releaseNotes, std::string(SettingsModel::kTestReleaseNotes) + "\n[models_updated]");
  EXPECT_TRUE(info->modelsUpdated);
  EXPECT_EQ(m->state().devStatus, "Queued model update flow. Quit and relaunch to test.");

  // Onboarding is first marked as done, so the reset has a stored true to turn back into false.
  m->markOnboardingComplete();
  EXPECT_TRUE(onDisk().onboardingCompleted);
  m->resetOnboarding();
  EXPECT_FALSE(onDisk().onboardingCompleted);
  EXPECT_TRUE(m->state().showOnboardingNextLaunch);
  EXPECT_EQ(m->state().devStatus, "Onboarding reset. Quit and relaunch to test it.");

  m->openAppSupport();
  EXPECT_EQ(m->state().devStatus, "Opened Application Support/Parly.");
  EXPECT_EQ(opener_.urls.back().rfind("file://", 0), 0u);
}

TEST_F(TabsModelTest, AttachLogsNamesTheArchive) {
  auto m = makeModel();
  m->attachLogs();
  // The middle of the archive name is left unchecked; just its fixed start and end are compared.
  EXPECT_EQ(m->state().archiveStatus.rfind("Created Parly-logs-", 0), 0u) << m->state().archiveStatus;
  EXPECT_TRUE(m->state().archiveStatus.ends_with(".zip in Downloads."));
  ASSERT_FALSE(infos_.empty());
  // The logged path must lie in the temporary home, which shows that the archive was not written
  // to the real Downloads folder.
  EXPECT_EQ(infos_.back().rfind("created log archive " + home_.home().string(), 0), 0u) << infos_.back();
}

TEST_F(TabsModelTest, DeleteModelsCancelMissingAndRealServer) {
  bool confirm = false;
  SettingsModel::Services s;
  // Both callbacks capture by reference, so the test can change the answer and the program between
  // presses on the same model.
  s.confirmDeleteModels = [&] { return confirm; };
  std::optional<std::string> program;
  s.serveProgram = [&] { return program; };
  auto m = makeModel(s);
  m->deleteModels();
  // A declined confirmation leaves the status empty and goes no further. The missing program is
  // reported only after the user has agreed.
  EXPECT_EQ(m->state().devStatus, "");
  confirm = true;
  m->deleteModels();
  EXPECT_EQ(m->state().devStatus, "Missing parly-serve.");

  // A cache with a model folder in it, emptied by the real server program.
  const fs::path cache = home_.home() / "Library" / "Caches" / "parly" / "models" / "model-4bit";
  fs::create_directories(cache.parent_path());
  QProcess make;
  // A separate program builds the test model in a folder of the cache. It must finish before the
  // deletion starts, or the folder could still be changing while it is being removed.
  make.start(PARLY_MAKE_TEST_MODEL_BIN, {QString::fromStdString(cache.string()), "--seed", "7"});
  ASSERT_TRUE(make.waitForFinished(120000) && make.exitCode() == 0);
  ASSERT_TRUE(fs::exists(cache));
  program = PARLY_SERVE_BIN;
  m->deleteModels();
  // The deletion runs in the background: the call returns with the busy flag and the progress text
  // set, and the outcome text replaces it when the process ends.
  EXPECT_TRUE(m->state().cleaningModels);
  EXPECT_EQ(m->state().devStatus, "Deleting cached models...");
  m->deleteModels();  // a second press while it runs does nothing
  ASSERT_TRUE(waitUntil([&] { return !m->state().cleaningModels; }, std::chrono::seconds(60)));
  EXPECT_EQ(m->state().devStatus, "Deleted cached models. Quit and relaunch to test onboarding.");
  EXPECT_FALSE(fs::exists(cache));
  // The process is gone once the work is over, so a later press could start a new one.
  EXPECT_FALSE(m->modelCleanupProcess());
  ASSERT_FALSE(infos_.empty());
  // Each line logged during the deletion carries the same prefix, which makes the server program's
  // output easy to find in the log.
  for (const auto& line : infos_) EXPECT_EQ(line.rfind("model cleanup: ", 0), 0u) << line;
}

// Live optimisation ----------------------------------------------------------------------------------------

json safeResult() {
  json pace = [](int commit) {
    return json{{"commitMs", commit}, {"partialEveryNCommits", 2}, {"minFeedTokens", 2}, {"transcriptionDelayMs", 480}};
  }(240);
  json metadata = {{"schema", 2},
                   {"engine", "voxparly"},
                   {"engineBuildId", "build-1"},
                   {"modelHash", "0123456789abcdef0123"},
                   {"modelTier", "balanced"},
                   {"quantizationMode", "affine"},
                   {"quantizationBits", 4},
                   {"quantizationGroupSize", 64},
                   {"hardwareKey", "hw-0123456789abcdef"},
                   {"fixtureHash", std::string(kExpectedLiveCadenceFixtureHash)},
                   {"fastLiveRtf", 0.2},
                   {"steadyLiveRtf", 0.3},
                   {"stableLiveRtf", 0.4},
                   {"safeLiveRtf", 0.5},
                   {"resultTier", "steady"},
                   {"lastValidatedAtUnixMs", 1772356502000}};
  return {{"ok", true},
          {"metadata", metadata},
          {"paces", {{"blitz", pace}, {"quick", pace}, {"moderate", pace}}},
          {"error", nullptr}};
}

TEST_F(TabsModelTest, OptimisationOverLoopbackSavesWithoutPolling) {
  parly_app_testing::HttpTestServer server;
  json reply = {{"ok", true}, {"calibration", {{"state", "succeeded"}, {"result", safeResult()}, {"error", nullptr}}}};
  // The server answers the readiness look before the start.
  server.route("/v1/calibrate/live/status", {200,
                                             json{{"state", "idle"}, {"result", nullptr}, {"error", nullptr}}.dump(),
                                             {{"Content-Type", "application/json"}}});
  // The scripted reply serves the start request and already holds the finished result, so the run
  // has no reason to ask for the status again.
  server.script({200, reply.dump(), {{"Content-Type", "application/json"}}});
  ParlyAppConfig config = onDisk();
  config.serveURL = server.baseURL();
  config.serveAPIKey = "  key  ";
  // The address and the padded key are saved before the model is built, so that the run reads them
  // from the settings.
  store_.save(config);
  auto m = makeModel();
  m->startLiveOptimization();
  EXPECT_TRUE(m->state().liveOptimizationBusy);
  EXPECT_EQ(m->state().liveOptimizationStatus, "Optimising live dictation...");
  m->startLiveOptimization();  // a second press while running does nothing
  ASSERT_TRUE(waitUntil([&] { return !m->state().liveOptimizationBusy; }));
  EXPECT_EQ(m->state().liveOptimizationStatus, "Optimisation saved.");
  // Exactly two requests: the readiness look and the start. A third would mean that the run polled
  // although it already had its result.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method + " " + server.requests()[0].target, "GET /v1/calibrate/live/status");
  EXPECT_EQ(server.requests()[1].method, "POST");
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer key");  // the key as the supervisor sends it
  EXPECT_TRUE(onDisk().liveCadenceCalibration);
}

TEST_F(TabsModelTest, OptimisationOutcomeTexts) {
  using supervisor_testing::FakeCalibrationClient;
  auto client = std::make_shared<FakeCalibrationClient>();
  SettingsModel::Services s;
  // The factory returns the same shared object each time, so replies queued by the test and the
  // call counts carry over from run to run.
  s.calibrationClient = [&](const ParlyAppConfig&) { return client; };
  auto m = makeModel(s);
  auto run = [&] {
    m->startLiveOptimization();
    // Steps the clock one second at a time for at most 80 rounds. A run that never ends therefore
    // fails the check below and does not hang the test.
    for (int i = 0; i < 80 && m->state().liveOptimizationBusy; ++i) {
      clock_.advance(std::chrono::milliseconds(1000));
      clock_.runDue();
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(m->state().liveOptimizationBusy);
    return m->state().liveOptimizationStatus;
  };
  // An error text sent by the server is shown as it is. A start that times out, as in the next
  // case, gets the "Optimisation failed:" prefix.
  client->starts.push_back(StartCalibrationResponse{true, {std::string("failed"), std::nullopt, std::string("busy")}});
  EXPECT_EQ(run(), "busy");
  client->starts.push_back(std::unexpected(supervisor_testing::timeoutError()));
  client->fallbackStatus = ServeCalibrationStatus{};
  EXPECT_EQ(run(), "Optimisation failed: live optimization start timed out");
  client->starts.push_back(StartCalibrationResponse{true, {std::string("running"), std::nullopt, std::nullopt}});
  // The fallback reports a run that never finishes, so the app has to give up by itself, with a
  // text that names no cause.
  client->fallbackStatus = ServeCalibrationStatus{std::string("running"), std::nullopt, std::nullopt};
  // The runs before this one also read the status, so the count starts again from zero.
  client->statusCalls = 0;
  EXPECT_EQ(run(), "Optimisation failed.");
  // One readiness look and 71 reads during the run make 72.
  EXPECT_EQ(client->statusCalls, 72);  // the readiness look, then the run's own reads
  // A server that never answers: the run is tried once the wait is over, and says why.
  client->statuses.assign(200, std::unexpected(Error("Connection refused")));
  client->starts.push_back(std::unexpected(Error("Connection refused")));
  const int startsBefore = client->startCalls;
  EXPECT_EQ(run(), "Optimisation failed: Connection refused");
  // The start is tried once and not repeated when it is refused as well.
  EXPECT_EQ(client->startCalls, startsBefore + 1);
  // None of the failed outcomes may leave a calibration in the settings.
  EXPECT_FALSE(onDisk().liveCadenceCalibration);
}

// The first press while the supervisor restarts the server (a setting just saved): the run waits
// until the server answers instead of failing with "Connection refused".
TEST_F(TabsModelTest, OptimisationWaitsForARestartingServer) {
  using supervisor_testing::FakeCalibrationClient;
  auto client = std::make_shared<FakeCalibrationClient>();
  SettingsModel::Services s;
  s.calibrationClient = [&](const ParlyAppConfig&) { return client; };
  auto m = makeModel(s);
  // Three refusals and then an idle answer: the start must come after the fourth look and not
  // before.
  for (int i = 0; i < 3; ++i) client->statuses.push_back(std::unexpected(Error("Connection refused")));
  client->statuses.push_back(ServeCalibrationStatus{std::string("idle"), std::nullopt, std::nullopt});
  client->starts.push_back(StartCalibrationResponse{true, {std::string("failed"), std::nullopt, std::string("busy")}});
  m->startLiveOptimization();
  // The press itself makes the first look, which is refused, so nothing has been started yet.
  EXPECT_EQ(client->startCalls, 0);
  for (int i = 0; i < 3; ++i) {
    // Uses the model's own interval, so each round makes exactly one more look due. The three
    // rounds bring the total to four, and the idle answer in the last one triggers the start.
    clock_.advance(SettingsModel::kServerAnswerInterval);
    clock_.runDue();
  }
  EXPECT_EQ(client->startCalls, 1);
  EXPECT_EQ(client->statusCalls, 4);
  // The start's reply already says that the run failed, so the run ends without another status
  // read.
  ASSERT_TRUE(waitUntil([&] { return !m->state().liveOptimizationBusy; }));
  EXPECT_EQ(m->state().liveOptimizationStatus, "busy");
}

TEST(OptimisationClient, UnparsableAddressUsesTheDefault) {
  // The opening bracket of an IPv6 address is never closed, so the text is not a valid address.
  // The client then uses the loopback address and port 4077 and does not keep an empty address.
  const auto client = serveClientFromSettings("http://[bad", std::nullopt);
  EXPECT_EQ(client.baseURL().host().toStdString(), "127.0.0.1");
  EXPECT_EQ(client.baseURL().port(), 4077);
}

}  // namespace
