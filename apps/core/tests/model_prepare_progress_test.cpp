/*
 * Follows a model's preparation from files on disk to the one phase that is shown. A scan adds up
 * the bytes of each tier's staging entries and says whether they look active, the store merges
 * such scans with the marked starts into a snapshot, and the policy picks a phase and a tier from
 * the confirmed downloads. The tests feed each part by hand. Times are passed as arguments or set
 * on the files, so no test has to sleep.
 */
#include "parly_app/models/model_prepare_progress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "parly_testing/scratch.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using T = ModelTierID;

void writeBytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// Splits the time into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
// ns. The flag makes a link's own time change, not its target's. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void setMtime(const fs::path& p, ModelPrepareTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class FileProgressTest : public ::testing::Test {
 protected:
  parly_testing::TempDir dir{"parly-progress"};
  platform::ManualClock clock;
  // Read once from a clock that is never advanced, so file ages in these tests are exact. It must
  // stay below `clock`, because members are initialised in order of declaration, and `old` in turn
  // needs it.
  ModelPrepareTime now = clock.now();
  fs::path root = dir.path() / "models";
  fs::path other = dir.path() / "cache-models";
  const ModelPrepareTime old = now - seconds(60);

  // Looks in two roots and in a folder that does not exist, so each scan also shows that a missing
  // root is passed over. Files count as recent for 5 s.
  std::map<T, ModelPrepareTempActivity> scan(std::set<T> tiers, std::map<T, ModelPrepareTime> started = {},
                                             std::map<T, std::int64_t> previous = {}) {
    return ModelPrepareFileProgress::activeDownloadActivity({root, other, dir.path() / "missing"}, tiers, started,
                                                            previous, now, seconds(5));
  }
};

TEST_F(FileProgressTest, NamingCases) {
  struct Case {
    const char* name;
    std::optional<T> tier;
  };
  // A staging name starts with a dot and ends in .download or .extract. When both model names
  // occur, mxfp8 decides, so .model-4bit-mxfp8.download belongs to enhanced.
  const Case cases[] = {
      {".model-mxfp8.download", T::enhanced},      {".model-4bit.extract", T::balanced},
      {".model-4bit-mxfp8.download", T::enhanced}, {".model-other.download", std::nullopt},
      {".model-4bit.partial", std::nullopt},       {"model-4bit", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelPrepareFileProgress::tierOfStagingEntry(c.name), c.tier) << c.name;

  // Balanced gets 100 bytes and enhanced 30 + 12 + 8 = 50. The two entries of 1000 bytes must not
  // count: one names no tier, the other is a model folder without the staging form.
  writeBytes(root / ".model-4bit.download", 100);
  writeBytes(root / ".model-mxfp8.extract" / "a" / "w.safetensors", 30);
  writeBytes(root / ".model-mxfp8.extract" / "b", 12);
  writeBytes(other / ".model-mxfp8.download", 8);
  writeBytes(root / ".neither.download", 1000);
  writeBytes(root / "model-4bit" / "weights", 1000);
  // Sixty seconds is well outside the 5 s window, so the age of these files cannot confirm
  // activity and only a change of size can.
  for (auto p : {root / ".model-4bit.download", root / ".model-mxfp8.extract" / "a" / "w.safetensors",
                 root / ".model-mxfp8.extract" / "b", other / ".model-mxfp8.download"}) {
    setMtime(p, old);
  }
  auto both = scan({T::balanced, T::enhanced});
  EXPECT_EQ(both[T::balanced], (ModelPrepareTempActivity{100, false}));
  EXPECT_EQ(both[T::enhanced], (ModelPrepareTempActivity{50, false}));  // both roots, file and folder
  auto onlyBalanced = scan({T::balanced});
  EXPECT_EQ(onlyBalanced.size(), 1u);
  EXPECT_TRUE(onlyBalanced.contains(T::balanced));
  EXPECT_TRUE(scan({}).empty());
  // A changed size confirms activity, growing or shrinking.
  EXPECT_TRUE(scan({T::balanced}, {}, {{T::balanced, 90}})[T::balanced].confirmsActivity);
  EXPECT_TRUE(scan({T::balanced}, {}, {{T::balanced, 110}})[T::balanced].confirmsActivity);
  // The same size with old files is the one combination here that leaves a known tier unconfirmed.
  EXPECT_FALSE(scan({T::balanced}, {}, {{T::balanced, 100}})[T::balanced].confirmsActivity);
}

TEST_F(FileProgressTest, SymbolicLinksAreNotFollowed) {
  // The 5000 bytes lie behind a link inside the staging folder. A result of 7 means that neither
  // they nor the link itself were added.
  writeBytes(dir.path() / "elsewhere" / "big", 5000);
  fs::create_directories(root / ".model-4bit.extract");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / ".model-4bit.extract" / "link");
  writeBytes(root / ".model-4bit.extract" / "real", 7);
  setMtime(root / ".model-4bit.extract" / "real", old);
  EXPECT_EQ(scan({T::balanced})[T::balanced].sizeBytes, 7);
}

TEST_F(FileProgressTest, RecencyRule) {
  const ModelPrepareTime start = now - seconds(20);
  struct Case {
    const char* name;
    ModelPrepareTime modified;
    bool recent;
  };
  // The window reaches back 5 s and allows a little clock difference forwards: half a second ahead
  // is recent, two seconds ahead is not.
  const Case cases[] = {
      {"4 s ago", now - seconds(4), true},
      {"6 s ago", now - seconds(6), false},
      {"3 s before the start", start - seconds(3), false},
      {"2 s in the future", now + seconds(2), false},
      {"half a second in the future", now + milliseconds(500), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelPrepareFileProgress::isRecent(c.modified, start, now, seconds(5)), c.recent) << c.name;
  }
  // Before the start only counts when the start is known.
  EXPECT_TRUE(ModelPrepareFileProgress::isRecent(now - seconds(4), std::nullopt, now, seconds(5)));
  // A file 4 s old lies inside the window, but this download started 1 s ago, so the file is 3 s
  // older than the start and is taken for a leftover.
  EXPECT_FALSE(ModelPrepareFileProgress::isRecent(now - seconds(4), now - seconds(1), now, seconds(5)));

  writeBytes(root / ".model-4bit.download", 10);
  setMtime(root / ".model-4bit.download", now - seconds(4));
  writeBytes(root / ".model-mxfp8.extract" / "deep" / "f", 10);
  setMtime(root / ".model-mxfp8.extract" / "deep" / "f", now + seconds(2));
  // No earlier sizes are passed, so only file times can confirm. The enhanced file lies a folder
  // deeper and is dated 2 s ahead, which shows that the rule also holds for nested files.
  auto found = scan({T::balanced, T::enhanced}, {{T::balanced, start}, {T::enhanced, start}});
  EXPECT_TRUE(found[T::balanced].confirmsActivity);
  EXPECT_FALSE(found[T::enhanced].confirmsActivity);
}

class ActivityStoreTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  ModelPrepareTime t0 = clock.now();
  ModelPrepareActivityStore store;
  int published = 0;
  void SetUp() override {
    QObject::connect(&store, &ModelPrepareActivityStore::changed, [this] { ++published; });
  }

  // Fixes the start grace at 1 s and the inactivity limit at 30 s for the tests below.
  void reconcile(std::map<T, ModelPrepareTempActivity> temp, std::map<T, double> estimates, ModelPrepareTime now) {
    store.reconcileDownloads(temp, estimates, now, seconds(1), seconds(30));
  }
};

TEST_F(ActivityStoreTest, StartGraceAndMissingEntries) {
  store.markDownloadStarted(T::balanced, t0);
  // Half a second after the start there is no staging file yet, and the grace keeps the tier. At 2
  // s the grace is over and the missing entry ends the download.
  reconcile({}, {}, t0 + milliseconds(500));
  EXPECT_TRUE(store.snapshot().downloadingTiers.contains(T::balanced));
  reconcile({}, {}, t0 + seconds(2));
  EXPECT_EQ(store.snapshot(), ModelPrepareActivitySnapshot::empty());
  // One signal for each call, including the first reconcile, which left the tier downloading.
  EXPECT_EQ(published, 3);
}

TEST_F(ActivityStoreTest, InactivityTimeout) {
  // The two values lie on either side of the 30 s limit, which runs from the last confirmation at
  // 5 s. At 29 the look is at t0 + 34 s, already more than 30 s after the start, so only the
  // confirmation can be keeping the tier.
  for (int lastConfirmedAgo : {29, 31}) {
    // The round with 29 leaves the tier downloading, and marking it again would keep the old
    // entry, so each round starts by clearing.
    store.clearDownloadActivity();
    store.markDownloadStarted(T::enhanced, t0);
    reconcile({{T::enhanced, {10, true}}}, {}, t0 + seconds(5));
    EXPECT_TRUE(store.snapshot().confirmedDownloadTiers.contains(T::enhanced));
    const auto now = t0 + seconds(5 + lastConfirmedAgo);
    reconcile({{T::enhanced, {10, false}}}, {}, now);
    EXPECT_EQ(store.snapshot().downloadingTiers.contains(T::enhanced), lastConfirmedAgo == 29) << lastConfirmedAgo;
    if (lastConfirmedAgo == 29) {
      // A scan without activity does not take an earlier confirmation back while the limit has not
      // passed.
      EXPECT_TRUE(store.snapshot().confirmedDownloadTiers.contains(T::enhanced));
      EXPECT_EQ(store.snapshot().downloadTempSizes.at(T::enhanced), 10);
    }
  }
  // Never confirmed: the start counts as the last sign of life.
  store.clearDownloadActivity();
  store.markDownloadStarted(T::balanced, t0);
  reconcile({{T::balanced, {10, false}}}, {}, t0 + seconds(29));
  EXPECT_TRUE(store.snapshot().downloadingTiers.contains(T::balanced));
  EXPECT_FALSE(store.snapshot().confirmedDownloadTiers.contains(T::balanced));
  // The limit is inclusive: 29 s after the start the tier was still there, and at exactly 30 s it
  // is gone.
  reconcile({{T::balanced, {10, false}}}, {}, t0 + seconds(30));
  EXPECT_FALSE(store.snapshot().downloadingTiers.contains(T::balanced));
}

TEST_F(ActivityStoreTest, ProgressIsClampedAndNeverFalls) {
  store.markDownloadStarted(T::balanced, t0);
  const auto at = t0 + seconds(3);
  struct Step {
    double estimate;
    double expected;
  };
  // Estimates are held between 0 and 0.95 and then kept from falling: 0.3 after 0.4 stays 0.4, and
  // 1.2 becomes 0.95. An estimate alone can thus never show a finished download.
  const Step steps[] = {{-0.1, 0.0}, {0.4, 0.4}, {0.3, 0.4}, {-0.1, 0.4}, {1.2, 0.95}, {0.5, 0.95}};
  for (const auto& s : steps) {
    reconcile({{T::balanced, {1, true}}}, {{T::balanced, s.estimate}}, at);
    EXPECT_DOUBLE_EQ(store.snapshot().downloadProgress.at(T::balanced), s.expected) << s.estimate;
  }
  // Tiers not downloading are ignored.
  reconcile({{T::enhanced, {1, true}}}, {{T::enhanced, 0.5}}, at);
  // Enhanced was never marked as started, and a scan with an estimate does not start a download by
  // itself.
  EXPECT_FALSE(store.snapshot().downloadProgress.contains(T::enhanced));
  EXPECT_FALSE(store.snapshot().confirmedDownloadTiers.contains(T::enhanced));
}

TEST_F(ActivityStoreTest, StartingAgainKeepsStartAndProgress) {
  store.markDownloadStarted(T::balanced, t0);
  reconcile({{T::balanced, {5, true}}}, {{T::balanced, 0.2}}, t0 + seconds(2));
  // Marking a running download again is harmless: the start stays t0, not t0 + 10 s, and the
  // progress of 0.2 is kept.
  store.markDownloadStarted(T::balanced, t0 + seconds(10));
  EXPECT_EQ(store.snapshot().downloadStartedAt.at(T::balanced), t0);
  EXPECT_DOUBLE_EQ(store.snapshot().downloadProgress.at(T::balanced), 0.2);
  store.markDownloadFinished(T::balanced);
  EXPECT_EQ(store.snapshot(), ModelPrepareActivitySnapshot::empty());
}

TEST_F(ActivityStoreTest, LiveOptimisationTiers) {
  store.markLiveOptimisationStarted(T::balanced);
  // The running task's tier takes precedence over a reported one. Enhanced is remembered but not
  // shown until the balanced task ends.
  store.reconcileLiveOptimisation(T::enhanced);
  EXPECT_EQ(store.snapshot().optimisingTier, T::balanced);
  store.markLiveOptimisationFinished(T::enhanced);  // not the task's tier
  EXPECT_EQ(store.snapshot().liveOptimisationTaskTier, T::balanced);
  EXPECT_EQ(store.snapshot().optimisingTier, T::balanced);
  store.markLiveOptimisationFinished(T::balanced);
  EXPECT_FALSE(store.snapshot().liveOptimisationTaskTier);
  // With the task gone the tier reported earlier comes forward, without a new report.
  EXPECT_EQ(store.snapshot().optimisingTier, T::enhanced);
  store.reconcileLiveOptimisation(std::nullopt);
  EXPECT_FALSE(store.snapshot().optimisingTier);
  store.markDownloadStarted(T::balanced, t0);
  store.markLiveOptimisationStarted(T::enhanced);
  // Clearing downloads leaves the optimisation alone, as the two are tracked separately.
  store.clearDownloadActivity();
  EXPECT_TRUE(store.snapshot().downloadingTiers.empty());
  EXPECT_EQ(store.snapshot().optimisingTier, T::enhanced);
}

TEST(ModelPreparePolicyTest, DecideTable) {
  using P = ModelPreparePhase;
  struct Case {
    const char* name;
    std::set<T> confirmed;
    bool calibrating;
    std::optional<T> active;
    // No value stands for the automatic setting, in which either tier may be shown.
    std::optional<T> selection;
    ModelPrepareDecision expected;
  };
  // With a chosen tier only that tier's work is shown, so a balanced download under an enhanced
  // choice is idle. Under automatic the active tier's download comes first, then the other one,
  // and enhanced wins when both run and none is active. Calibration belongs to the active tier: it
  // shows for a choice only if the two match, and without an active tier the phase has no tier.
  const Case cases[] = {
      {"enhanced downloading", {T::enhanced}, false, std::nullopt, T::enhanced, {P::downloading, T::enhanced}},
      {"enhanced, only balanced", {T::balanced}, false, T::enhanced, T::enhanced, {P::idle, std::nullopt}},
      {"enhanced, only balanced, calibrating enhanced",
       {T::balanced},
       true,
       T::enhanced,
       T::enhanced,
       {P::optimising, T::enhanced}},
      {"enhanced, calibrating balanced", {}, true, T::balanced, T::enhanced, {P::idle, std::nullopt}},
      {"auto, active balanced, both",
       {T::balanced, T::enhanced},
       false,
       T::balanced,
       std::nullopt,
       {P::downloading, T::balanced}},
      {"auto, no active, both",
       {T::balanced, T::enhanced},
       false,
       std::nullopt,
       std::nullopt,
       {P::downloading, T::enhanced}},
      {"auto, active enhanced, balanced",
       {T::balanced},
       false,
       T::enhanced,
       std::nullopt,
       {P::downloading, T::balanced}},
      {"auto, nothing, calibrating, no active", {}, true, std::nullopt, std::nullopt, {P::optimising, std::nullopt}},
      {"auto, nothing, calibrating balanced", {}, true, T::balanced, std::nullopt, {P::optimising, T::balanced}},
      {"auto, nothing", {}, false, T::balanced, std::nullopt, {P::idle, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelPreparePolicy::decide(c.confirmed, c.calibrating, c.active, c.selection), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace parly::app
