// Sidecar lookup over a temporary bundle folder and home, and the clean-up of stray sidecars with
// real processes started from copies of the stand-in program. Waits run on a manual clock.
#include "parly_app/sidecars/sidecars.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parly_app/shell/app_build_info.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/fake_bundle.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parly_app_testing::FakeBundle;
using parly_app_testing::StandInProcess;
using parly_app_testing::TempHome;

constexpr auto kExec = fs::perms::owner_all;
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

TEST(SidecarCandidatesTest, OnlyBesideTheExecutable) {
  using V = std::vector<fs::path>;
  const SidecarLookupPlaces places{"/b"};
  EXPECT_EQ(Sidecars::candidates("parly", places), (V{"/b/parly-cli"}));
  EXPECT_EQ(Sidecars::candidates("parly-serve", places), (V{"/b/parly-serve"}));
  EXPECT_EQ(Sidecars::candidates("parly-transcribe-ui", places), (V{"/b/parly-transcribe-ui"}));
  EXPECT_EQ(Sidecars::candidates("parly-serve", SidecarLookupPlaces{}), V{});
}

// Changes the process's current folder for one test.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class SidecarLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::setExecutablePathForTesting(bundle.executablePath());
    fs::create_directories(work);
  }
  void TearDown() override {
    AppPaths::setExecutablePathForTesting({});
    AppBuildInfo::setTableForTesting(std::nullopt);
  }
  void channel(const std::string& name) {
    AppBuildInfo::setTableForTesting(std::map<std::string, std::string>{{"ParlyReleaseChannel", name}});
  }
  fs::path add(const fs::path& path, fs::perms perms = kExec) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) std::fclose(f);
    fs::permissions(path, perms);
    return path;
  }

  TempHome home;
  FakeBundle bundle;
  fs::path work = home.root() / "work";
  ScopedCurrentDir cwd{home.root()};
};

TEST_F(SidecarLookupTest, ClientIsFoundInTheBundleOnlyAsParlyCli) {
  channel("development");
  add(bundle.folder() / "parly");
  EXPECT_EQ(Sidecars::executable("parly"), std::nullopt);
  const auto cli = add(bundle.folder() / "parly-cli");
  EXPECT_EQ(Sidecars::executable("parly"), cli);
  EXPECT_EQ(Sidecars::executable("parly-cli"), cli);
}

// The build tree's bundle folder holds the companions beside the program, so a development build
// searches nowhere else either: copies under the current folder or the home folder are not found.
TEST_F(SidecarLookupTest, DevelopmentBuildLooksOnlyBesideTheExecutableToo) {
  channel("development");
  add(home.root() / "target/release/parly-serve");
  add(home.root() / "target/release/parly");
  add(home.home() / "Developer/parly-app/target/release/parly-serve");
  add(home.home() / "Developer/parly/target/release/parly-transcribe-ui");
  EXPECT_EQ(Sidecars::executable("parly-serve"), std::nullopt);
  EXPECT_EQ(Sidecars::executable("parly"), std::nullopt);
  EXPECT_EQ(Sidecars::executable("parly-transcribe-ui"), std::nullopt);

  const auto overlay = add(bundle.folder() / "parly-transcribe-ui");
  EXPECT_EQ(Sidecars::executable("parly-transcribe-ui"), overlay);
  const auto bundled = add(bundle.folder() / "parly-serve");
  EXPECT_EQ(Sidecars::executable("parly-serve"), bundled);
  fs::permissions(bundled, kNoExec);  // not executable: skipped
  EXPECT_EQ(Sidecars::executable("parly-serve"), std::nullopt);
}

TEST_F(SidecarLookupTest, ProductionBuildLooksOnlyBesideTheExecutable) {
  channel("production");
  add(home.root() / "target/release/parly-serve");
  add(home.home() / "Developer/parly-app/target/release/parly-serve");
  add(home.home() / "Developer/parly/target/release/parly");
  EXPECT_EQ(Sidecars::executable("parly-serve"), std::nullopt);
  EXPECT_EQ(Sidecars::executable("parly"), std::nullopt);
  add(bundle.folder() / "parly-serve", kNoExec);
  EXPECT_EQ(Sidecars::executable("parly-serve"), std::nullopt);
  fs::create_directories(bundle.folder() / "parly-cli");  // a folder is no executable file
  EXPECT_EQ(Sidecars::executable("parly"), std::nullopt);
  fs::permissions(bundle.folder() / "parly-serve", kExec);
  EXPECT_EQ(Sidecars::executable("parly-serve"), bundle.folder() / "parly-serve");
}

TEST(SidecarMatchTest, PathsOfThisFolder) {
  struct Case {
    const char* path;
    bool matched;
  };
  const Case cases[] = {
      {"/opt/b/parly-serve", true},   {"/opt/b/parly-cli", true},
      {"/opt/b/parly", true},         {"/opt/b/parly-transcribe-ui", true},
      {"/opt/b/parly-ui-tail", true}, {"/opt/b/sub/parly-serve", true},
      {"/opt/b/Parly", false},        {"/opt/b/parly-serve.old", false},
      {"/opt/bb/parly-serve", false}, {"/opt/parly-serve", false},
      {"/usr/bin/parly-cli", false},  {"/opt/b/parly-serve (deleted)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Sidecars::isBundledSidecarPath(c.path, "/opt/b"), c.matched);
    EXPECT_EQ(Sidecars::isBundledSidecarPath(c.path, "/opt/b/"), c.matched);
  }
  EXPECT_EQ(Sidecars::withoutDeletedSuffix("/opt/b/parly-serve (deleted)"), "/opt/b/parly-serve");
  EXPECT_EQ(Sidecars::withoutDeletedSuffix("/opt/b/parly-serve"), "/opt/b/parly-serve");
  EXPECT_EQ(Sidecars::withoutDeletedSuffix("/opt/b/parly (deleted) x"), "/opt/b/parly (deleted) x");
}

class SidecarCleanupTest : public ::testing::Test {
 protected:
  // A sweep of the fake bundle whose every wait step only moves the manual clock, after `beforeStep`.
  SidecarSweep sweep(std::function<void()> beforeStep = {}) {
    SidecarSweep s;
    s.folder = bundle.folder();
    s.ownPid = ::getpid();
    s.clock = &clock;
    s.turnEventLoop = [this, beforeStep](std::chrono::milliseconds step, const std::vector<int>&) {
      ++steps;
      if (beforeStep) beforeStep();
      clock.advance(step);
    };
    return s;
  }
  static std::vector<pid_t> pids(const std::vector<RunningSidecar>& list) {
    std::vector<pid_t> out;
    for (const auto& s : list) out.push_back(s.pid);
    return out;
  }

  FakeBundle bundle;
  parly_testing::TempDir elsewhere{"parly-elsewhere"};
  platform::ManualClock clock;
  int steps = 0;
};

TEST_F(SidecarCleanupTest, SidecarIgnoringSigtermIsKilledAfterTheWait) {
  StandInProcess stubborn(bundle.addProgram("parly-serve"), "ignore-term");
  ASSERT_TRUE(stubborn.ready());
  const auto start = clock.monotonicNow();
  Sidecars::terminateRunningSidecars(true, sweep());
  EXPECT_EQ(stubborn.terminatingSignal(), SIGKILL);
  EXPECT_GE(clock.monotonicNow() - start, 400ms);
  EXPECT_EQ(steps, 20);
}

TEST_F(SidecarCleanupTest, SidecarThatExitsAtOnceEndsTheWaitEarly) {
  StandInProcess quick(bundle.addProgram("sub/parly-cli"), "idle");
  ASSERT_TRUE(quick.ready());
  const pid_t pid = quick.pid();
  // The step waits until the child has ended (without reaping it), as the event loop would wake.
  auto s = sweep([pid] {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  });
  const auto start = clock.monotonicNow();
  Sidecars::terminateRunningSidecars(true, s);
  // Ended before the first check or after the first step, never waited for the full time.
  EXPECT_LE(steps, 1);
  EXPECT_LE(clock.monotonicNow() - start, 20ms);
  EXPECT_EQ(quick.terminatingSignal(), SIGTERM);
}

TEST_F(SidecarCleanupTest, OnlyThisFoldersSidecarsAreListedAndEnded) {
  StandInProcess outside(FakeBundle::copyTo(elsewhere.path() / "parly-serve"), "idle");
  StandInProcess otherName(bundle.addProgram("helper"), "idle");
  StandInProcess inside(bundle.addProgram("parly-serve"), "idle");
  ASSERT_TRUE(outside.ready() && otherName.ready() && inside.ready());
  const auto listed = Sidecars::runningBundledSidecars(bundle.folder(), ::getpid());
  ASSERT_EQ(pids(listed), std::vector<pid_t>{inside.pid()});
  EXPECT_EQ(listed[0].path, (bundle.folder() / "parly-serve").string());

  Sidecars::terminateRunningSidecars(false, sweep());
  EXPECT_EQ(inside.terminatingSignal(), SIGTERM);
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(outside.running());
  EXPECT_TRUE(otherName.running());
}

// Another session of this user (a second login, a test's own home) runs its own Parly from the
// same folder: its sidecars are not left-overs of this one and keep running.
TEST_F(SidecarCleanupTest, SidecarsOfAnotherSessionAreLeftRunning) {
  StandInProcess ours(bundle.addProgram("parly-serve"), "idle");
  StandInProcess theirs(bundle.folder() / "parly-serve", "idle", elsewhere.path().string());
  ASSERT_TRUE(ours.ready() && theirs.ready());
  EXPECT_EQ(pids(Sidecars::runningBundledSidecars(bundle.folder(), ::getpid())), std::vector<pid_t>{ours.pid()});
  Sidecars::terminateRunningSidecars(false, sweep());
  EXPECT_EQ(ours.terminatingSignal(), SIGTERM);
  EXPECT_TRUE(theirs.running());
}

TEST(SidecarSessionTest, TheHomeIsReadFromTheProcessEnvironment) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view environment;
    std::string_view home;
    bool same;
  };
  const Case cases[] = {
      {"PATH=/bin\0HOME=/home/a\0LANG=C\0"sv, "/home/a", true},
      {"HOME=/home/a\0"sv, "/home/ab", false},
      {"HOME=/home/ab\0"sv, "/home/a", false},
      {"XHOME=/home/a\0HOME=/home/b\0"sv, "/home/a", false},
      {"PATH=/bin\0"sv, "/home/a", false},
      {"PATH=/bin\0"sv, "", true},
      {"HOME=/home/a"sv, "/home/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home));
    EXPECT_EQ(Sidecars::environmentHasHome(c.environment, c.home), c.same);
  }
}

TEST_F(SidecarCleanupTest, SidecarWhoseFileWasReplacedIsStillMatched) {
  const auto program = bundle.addProgram("parly-cli");
  StandInProcess old(program, "ignore-term");
  ASSERT_TRUE(old.ready());
  fs::remove(program);  // an update replaced the file while the old program runs
  const auto listed = Sidecars::runningBundledSidecars(bundle.folder(), ::getpid());
  ASSERT_EQ(pids(listed), std::vector<pid_t>{old.pid()});
  EXPECT_EQ(listed[0].path, program.string());
  Sidecars::terminateRunningSidecars(true, sweep());
  EXPECT_EQ(old.terminatingSignal(), SIGKILL);
}

TEST_F(SidecarCleanupTest, OwnProcessIsNeverSignalled) {
  StandInProcess self(bundle.addProgram("parly"), "idle");
  ASSERT_TRUE(self.ready());
  auto s = sweep();
  s.ownPid = self.pid();  // this copy plays the application's own process
  EXPECT_TRUE(Sidecars::runningBundledSidecars(bundle.folder(), self.pid()).empty());
  Sidecars::terminateRunningSidecars(true, s);
  EXPECT_TRUE(self.running());
  EXPECT_EQ(steps, 0);

  // The test program's own folder holds no sidecar, and its own pid is never listed.
  const auto ownFolder = fs::read_symlink("/proc/self/exe").parent_path();
  for (const auto& listed : Sidecars::runningBundledSidecars(ownFolder, ::getpid())) EXPECT_NE(listed.pid, ::getpid());
}

TEST_F(SidecarCleanupTest, NothingRunningReturnsAtOnce) {
  Sidecars::terminateRunningSidecars(true, sweep());
  EXPECT_EQ(steps, 0);
  SidecarSweep none = sweep();
  none.folder.clear();  // no recorded executable: nothing is this bundle's
  StandInProcess any(bundle.addProgram("parly-serve"), "idle");
  Sidecars::terminateRunningSidecars(true, none);
  EXPECT_TRUE(any.running());
}

TEST_F(SidecarCleanupTest, DefaultSweepTurnsTheQtEventLoopUntilTheSidecarHasEnded) {
  StandInProcess quick(bundle.addProgram("parly-serve"), "idle");
  ASSERT_TRUE(quick.ready());
  AppPaths::setExecutablePathForTesting(bundle.executablePath());
  const SidecarSweep s = Sidecars::defaultSweep();
  EXPECT_EQ(s.folder, bundle.folder());
  EXPECT_EQ(s.ownPid, ::getpid());
  Sidecars::terminateRunningSidecars(true);
  AppPaths::setExecutablePathForTesting({});
  EXPECT_EQ(quick.terminatingSignal(), SIGTERM);
}

}  // namespace
}  // namespace parly::app
