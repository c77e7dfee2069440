// The supervisor against a fake parly-serve script in a temporary bundle folder, with a manual
// clock for every back-off, timer and poll, the download worker run by hand and fake model
// commands, prewarm and calibration client.
#include "parly_app/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include "parly_app/shell/app_paths.h"
#include "parly_app/supervisor/supervisor_decisions.h"
#include "parly_app_testing/fake_bundle.h"
#include "parly_app_testing/live_cadence_fixtures.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "supervisor_test_support.h"

using namespace parly::app;
using namespace supervisor_testing;
using namespace std::chrono_literals;

namespace {

// Rearranges the shared calibration fixture's identity into the type the server reports. The
// values are given by position, so their order must follow the member order of
// ServeCalibrationIdentity. With the default argument the result matches what calibration()
// stores, and another hardware string gives a mismatch.
ServeCalibrationIdentity serverIdentity(const std::string& hardware = "hw-0123456789abcdef") {
  const auto id = parly_app_testing::calibrationIdentity(hardware);
  return {id.schema,           id.engine,           id.engineBuildId,         id.modelHash,   id.modelTier,
          id.quantizationMode, id.quantizationBits, id.quantizationGroupSize, id.hardwareKey, id.fixtureHash};
}

// A "ready" reply with the model loaded. Without an identity the supervisor has nothing to compare
// a stored calibration with, so tests that are not about calibration leave it out. Passing one
// brings the calibration check and its background job into play.
ServeStatus loadedStatus(std::optional<ServeCalibrationIdentity> identity = std::nullopt) {
  ServeStatus status;
  status.state = "ready";
  status.modelLoaded = true;
  status.calibrationIdentity = std::move(identity);
  return status;
}

// Owns everything the supervisor points into. Member order matters: the clock comes before the
// logger that uses it, and the home, notices and logger come before the store built from them.
// Tests set up plans, modes and stored settings first and then call make().
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The supervisor looks for parly-serve beside this pretended executable, so the child it
    // spawns is the script written two lines down.
    AppPaths::setExecutablePathForTesting(bundle.folder() / "Parly");
    // Shared by the test and the script: setMode() leaves the script's behaviour here, and spawn N
    // leaves args.N and env.N, counted from 0.
    records = home.root() / "records";
    writeFakeServe(bundle.folder(), records);
    commands = std::make_shared<FakeModelCommands>();
    queue = std::make_shared<ManualDownloadQueue>();
    client = std::make_shared<FakeCalibrationClient>();
  }
  void TearDown() override {
    // Has to go before the members are destroyed. The states vector is declared after the
    // supervisor and so dies first, and onChange would otherwise be able to append to a vector
    // that is gone.
    supervisor.reset();
    // The override is static and outlives the fixture, so it is cleared before another test runs.
    AppPaths::setExecutablePathForTesting({});
  }

  // Builds the supervisor from the doubles as they are at this moment; replacing the commands
  // pointer later does not reach it. A second call destroys the earlier supervisor, which leaves
  // references returned before it dangling.
  Supervisor& make(std::optional<std::string> apiKey = std::nullopt) {
    SupervisorDependencies d;
    d.serveURL = QUrl("http://127.0.0.1:4999/v1");
    d.apiKey = std::move(apiKey);
    d.modelCommands = commands;
    d.configStore = &store;
    d.modelPrepareActivityStore = &activity;
    // One object is both clock and scheduler, so a single advance() moves the time and fires the
    // timers that have come due. Nothing timed happens between advances.
    d.clock = &clock;
    d.scheduler = &clock;
    d.prewarm = prewarm.port();
    // The lambda keeps its own shared copy, and repeated calls give out the same fake, so
    // startCalls and statusCalls add up over the whole test.
    auto fake = client;
    d.makeCalibrationClient = [fake](const QUrl&, const std::optional<std::string>&) { return fake; };
    d.managedModelDownloadQueue = queue;
    // Waiting for a child to exit is kept off the manual clock. Otherwise stop(true) on a child
    // that ignores termination would wait for an advance that no one makes while the call blocks.
    d.exitWaitScheduler = &zero;
    d.appLog = &appLog;
    supervisor = std::make_unique<Supervisor>(std::move(d));
    supervisor->onChange = [this](const SupervisorSnapshot& s) { states.push_back(s.state); };
    return *supervisor;
  }

  // Flushes first, so lines still held by the writer are in the file when it is read. Tests can
  // therefore call this repeatedly inside waitFor().
  std::string serveLog() {
    supervisor->serveLog().flush();
    return readFile(supervisor->serveLog().fileURL());
  }
  // The application's own log, where the calibration messages go. Messages about the child process
  // and the model tiers are in serveLog() instead.
  std::string applicationLog() {
    appLog.flush();
    return readFile(*FileLogWriter::logDirectory() / "parly-app.log");
  }
  // The exit of the current child reaches the supervisor.
  bool waitForExitHandled() {
    return waitFor([&] { return !supervisor->childRunning(); });
  }

  parly_app_testing::TempHome home;
  parly_app_testing::FakeBundle bundle;
  std::filesystem::path records;
  parly::platform::ManualClock clock;
  ZeroDelayScheduler zero;
  // Carries the store's change notices. The fixture connects nobody to it, so a settings change
  // reaches the supervisor only in tests that add a ScopedSettingsObserver or call
  // handleEngineConfigChanged() themselves.
  SettingsNotificationCenter notices;
  Logger appLog{"parly-app.log", clock};
  ConfigStore store{home.configHome() / "parly/config.json", false, &notices, &appLog};
  ModelPrepareActivityStore activity;
  std::shared_ptr<FakeModelCommands> commands;
  std::shared_ptr<ManualDownloadQueue> queue;
  std::shared_ptr<FakeCalibrationClient> client;
  FakePrewarm prewarm;
  std::unique_ptr<Supervisor> supervisor;
  std::vector<SupervisorState> states;
};

TEST_F(SupervisorTest, StartTwiceSpawnsOneChild) {
  auto& s = make();
  s.start();
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  // The generation counts launches at once, but the spawn count comes from files the script
  // writes, so it has to be waited for.
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 1; }));
  EXPECT_EQ(s.launchGeneration(), 1u);
  s.stop(true);
  EXPECT_EQ(s.state(), SupervisorState::off());
  // Checked without waiting: stop(true) returns after the child has gone.
  EXPECT_FALSE(s.childRunning());
}

TEST_F(SupervisorTest, StopWithoutWaitThenStartSpawnsAfterTheExit) {
  auto& s = make();
  s.start();
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 1; }));
  // Returns with the state already off while the old child may still be exiting.
  s.stop(false);
  EXPECT_EQ(s.state(), SupervisorState::off());
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  // The start is accepted but held back. Launching now would put two servers on the same port, so
  // generation 2 comes only after the first child's exit has been handled.
  EXPECT_EQ(s.launchGeneration(), 1u);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  EXPECT_TRUE(s.childRunning());
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 2; }));
}

TEST_F(SupervisorTest, RestartWithAndWithoutAChild) {
  auto& s = make();
  // With no child there is nothing to wait for, so this restart launches straight away.
  s.restart();
  EXPECT_EQ(s.launchGeneration(), 1u);
  // This one has a child to end first, so the generation stays at 1 until that exit is handled.
  s.restart();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  EXPECT_EQ(s.launchGeneration(), 1u);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  EXPECT_TRUE(s.childRunning());
  // An exit the supervisor asked for is not a crash and uses up none of the back-off attempts.
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
}

TEST_F(SupervisorTest, FourCrashesBackOffThenFail) {
  setMode(records, "exit3");
  auto& s = make();
  s.start();
  const std::chrono::milliseconds delays[] = {1000ms, 2000ms, 4000ms};
  // Each round waits for the exit to be counted, then tests both sides of the delay. For crash 2,
  // 1999 ms must launch nothing and the next millisecond must launch generation 3.
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_TRUE(waitFor([&] { return s.restartAttemptsForTesting() == crash; })) << crash;
    EXPECT_EQ(s.state(), SupervisorState::loading());
    const auto before = s.launchGeneration();
    clock.advance(delays[crash - 1] - 1ms);
    EXPECT_EQ(s.launchGeneration(), before);
    clock.advance(1ms);
    EXPECT_EQ(s.launchGeneration(), before + 1);
  }
  // The fourth exit gets no further delay. Four launches, the first and three retries, are the
  // limit.
  ASSERT_TRUE(waitFor([&] { return s.state().isFailed(); }));
  // The last child's own last words name the cause (no "error: " line here).
  EXPECT_TRUE(s.state().isFailed());
  EXPECT_TRUE(s.state().message().starts_with("Parly stopped unexpectedly: fake stderr ")) << s.state().message();
  // Far beyond the longest delay of 4 s, so a retry timer left running after the failure would
  // show up as a fifth launch.
  clock.advance(60s);
  EXPECT_EQ(s.launchGeneration(), 4u);
  EXPECT_NE(serveLog().find("parly-serve exited status=3"), std::string::npos);

  setMode(records, "run");
  // A restart by hand works from the failed state and gives the new child a full set of attempts
  // again.
  s.restart();
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
  EXPECT_EQ(s.state(), SupervisorState::loading());
  EXPECT_TRUE(s.childRunning());
}

// The models were deleted and their download failed: the server gives up after its restarts. The
// menu's Restart asks for the download again at once (not at the retry's later turn), and the
// download's end starts the server that had given up, now with its model.
TEST_F(SupervisorTest, ARestartAfterFailureDownloadsTheMissingModelWhichStartsTheServer) {
  setMode(records, "exit1");  // "No model found"
  commands->plan =
      ManagedModelDownloadPlan{ModelTierID::balanced, ModelTierID::balanced, std::nullopt, false, true, {}};
  commands->downloadSucceeds = false;
  auto& s = make();
  // Takes the server through its three back-offs to the failed state. The counter is read afresh
  // in each round, so it can be used again after a restart has reset it. One pass advances 1 + 2 +
  // 4 = 7 s and two passes 14 s, which keeps the failed download's 15 s retry from coming due and
  // being mistaken for the effect of the restart.
  const auto giveUp = [&] {
    for (const auto delay : {1000ms, 2000ms, 4000ms}) {
      const int attempts = s.restartAttemptsForTesting();
      if (!waitFor([&] { return s.restartAttemptsForTesting() == attempts + 1; })) return false;
      clock.advance(delay);
    }
    return waitFor([&] { return s.state().isFailed(); });
  };
  s.start();
  // Runs the plan and then the download it queues, which fails.
  queue->runAll();
  ASSERT_EQ(commands->downloads.size(), 1u);
  ASSERT_TRUE(giveUp());
  // The last child's own last words name the cause (no "error: " line here).
  EXPECT_TRUE(s.state().isFailed());
  EXPECT_TRUE(s.state().message().starts_with("Parly stopped unexpectedly: fake stderr ")) << s.state().message();

  // Restart from the menu: the plan and its download are asked for at once, not 15 s on, while
  // the server starts (and gives up again before the download has ended).
  s.restart();
  EXPECT_EQ(s.state(), SupervisorState::loading());
  // The one task is the new planning step. It stays in the queue, as the worker is not run until
  // later, so the server fails again without its model.
  EXPECT_EQ(queue->tasks.size(), 1u);
  ASSERT_TRUE(giveUp());

  // The download lands while the server has given up: it is started again, and runs.
  commands->downloadSucceeds = true;
  // Set before the worker runs, because the download's end launches a child that reads the mode.
  setMode(records, "run");
  const auto launches = s.launchGeneration();
  queue->runAll();
  // The failed download from the beginning and the one the restart asked for; the retry timer has
  // added none.
  EXPECT_EQ(commands->downloads.size(), 2u);
  EXPECT_EQ(s.state(), SupervisorState::loading());
  EXPECT_EQ(s.launchGeneration(), launches + 1);
  EXPECT_TRUE(s.childRunning());
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
  EXPECT_NE(serveLog().find("restarting parly-serve after managed model download tier=balanced"), std::string::npos);
}

TEST_F(SupervisorTest, ArgumentsEnvironmentAndLogLines) {
  store.setTranscriptionPace(TranscriptionPace::blitz);
  // The spaces around the key are deliberate: the child's environment below must hold the trimmed
  // value.
  auto& s = make(std::string(" top-secret "));
  s.start();
  // The environment file and the stderr line arrive independently of each other, so both are
  // awaited before anything is compared.
  ASSERT_TRUE(waitFor([&] {
    return std::filesystem::exists(records / "env.0") && serveLog().find("fake stderr 0") != std::string::npos;
  }));
  // The script records one argument per line. Host and port come from the serveURL given in
  // make(), and the 480 ms delay from the blitz pace.
  EXPECT_EQ(readFile(records / "args.0"),
            "start\n--mode\nlive\n--json\n--host\n127.0.0.1\n--port\n4999\n--transcription-delay-ms\n480\n");
  const std::string env = readFile(records / "env.0");
  EXPECT_NE(env.find("PARLY_API_KEY=top-secret\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS=1\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_MLX_STREAMING_MIN_FEED_TOKENS=2\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_MLX_LIVE_FINAL_RECOMPUTE=0\n"), std::string::npos);
  EXPECT_NE(env.find("PARLY_RUNTIME_DIR=" + (home.runtimeParent() / "parly").string() + "\n"), std::string::npos);
  const std::string log = serveLog();
  // The whole line is matched, so a change to its wording, field order or values for this pace
  // fails here.
  EXPECT_NE(log.find("started parly-serve pid=" + std::to_string(*s.childPid()) +
                     " host=127.0.0.1 port=4999 pace=blitz commitMs=160 transcriptionDelayMs=480 "
                     "partialDecodeEveryNCommits=1 partialDecodeAfterFirstDeltaEveryNCommits=none "
                     "streamingMinFeedTokens=2 refine=false\n"),
            std::string::npos);
  EXPECT_NE(log.find("fake stdout 0\n"), std::string::npos);
  // The key reaches the child through its environment and must not be written to the log in any
  // form that contains it.
  EXPECT_EQ(log.find("top-secret"), std::string::npos);
}

TEST_F(SupervisorTest, AChildIgnoringTerminateIsKilled) {
  setMode(records, "ignore");
  auto& s = make();
  s.start();
  // Output from the script shows that it is running. A termination sent while it was still
  // starting up could end it before it had begun to ignore the signal.
  ASSERT_TRUE(waitFor([&] { return serveLog().find("fake stdout 0") != std::string::npos; }));
  // Read before the stop, since there is no child to ask afterwards.
  const auto pid = *s.childPid();
  s.stop(true);
  EXPECT_EQ(s.state(), SupervisorState::off());
  EXPECT_FALSE(s.childRunning());
  EXPECT_NE(serveLog().find("force killing parly-serve pid=" + std::to_string(pid) + "\n"), std::string::npos);
}

TEST_F(SupervisorTest, MissingExecutableFails) {
  // SetUp has just written the script, so taking it away leaves an otherwise complete bundle.
  std::filesystem::remove(bundle.folder() / "parly-serve");
  auto& s = make();
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::failed("missing parly-serve"));
}

// A key setting no client could send fails the supervisor at once, with the reason and without
// the key, and starts no server.
TEST_F(SupervisorTest, AnUnusableKeySettingFailsAtOnce) {
  // Blank once trimmed, so it counts as empty and is not treated as though no key had been set.
  auto& s = make(std::string(" \t "));
  s.start();
  EXPECT_EQ(s.state(), SupervisorState::failed("the API key setting cannot be used: the API key is empty or blank; "
                                               "give a key of visible ASCII characters"));
  // Replaces the first supervisor, so s must not be used from here on. The literal is in two
  // pieces because a hex escape takes in as many hex digits as follow: written together, the c of
  // "cret" would become part of \xA9.
  auto& other =
      make(std::string("s\xC3\xA9"
                       "cret"));
  other.start();
  EXPECT_EQ(other.state(), SupervisorState::failed("the API key setting cannot be used: the API key holds "
                                                   "characters other than visible ASCII, which no client can send "
                                                   "in a header"));
}

TEST_F(SupervisorTest, StatusRepliesMoveTheState) {
  auto& s = make();
  s.start();
  queue->runAll();
  ServeStatus running = loadedStatus();
  // The model is loaded but the server is measuring, so the state is calibrating and the prewarm
  // is held back so as not to compete with it.
  running.calibration = ServeCalibrationStatus{std::string("running"), std::nullopt, std::nullopt};
  s.applyStatus(running);
  EXPECT_EQ(s.state(), SupervisorState::calibrating());
  EXPECT_EQ(prewarm.starts, 0);
  s.applyStatus(loadedStatus());
  EXPECT_EQ(s.state(), SupervisorState::ready());
  EXPECT_EQ(prewarm.starts, 1);
  // One failed poll does not take a ready server out of service; the state stays as the last good
  // reply left it.
  s.applyStatusError(parly::common::Error("refused"));
  EXPECT_EQ(s.state(), SupervisorState::ready());
  // Not final, although it gives a failed state: the loaded reply at the end brings the same child
  // back to ready without a restart.
  ServeStatus setup;
  setup.state = "setup_required";
  s.applyStatus(setup);
  EXPECT_EQ(s.state(), SupervisorState::failed("Model setup required. Download a model, then retry.",
                                               parly::common::ErrorKind::model_unusable));
  s.applyStatus(loadedStatus());
  EXPECT_EQ(s.state(), SupervisorState::ready());
}

TEST_F(SupervisorTest, EngineChangesWaitForTheDictation) {
  auto& s = make();
  // Passes the store's notices on to the supervisor. It is local to the test, so it is
  // disconnected before TearDown destroys the supervisor its lambda refers to.
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 1; }));
  s.applyStatus(loadedStatus());
  s.setRecordingActive(true);
  // Two changes during one dictation. Neither may end the child that is transcribing, and together
  // they must cause a single restart afterwards.
  store.setTranscriptionPace(TranscriptionPace::moderate);
  store.setTranscriptionPace(TranscriptionPace::blitz);
  EXPECT_EQ(s.launchGeneration(), 1u);
  EXPECT_NE(serveLog().find("deferred engine config apply until recording is idle"), std::string::npos);
  queue->runAll();
  s.setRecordingActive(false);
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 2; }));
  // env.1 belongs to the second child, and the value 2 is the one for blitz, so the restart used
  // the later of the two settings. The file may exist before it is filled, hence the wait.
  EXPECT_TRUE(waitFor([&] {
    return readFile(records / "env.1").find("PARLY_MLX_STREAMING_MIN_FEED_TOKENS=2\n") != std::string::npos;
  }));
  // Time for a second restart to appear if the two changes had been put off separately.
  clock.advance(10s);
  EXPECT_EQ(s.launchGeneration(), 2u);
}

TEST_F(SupervisorTest, AnEngineChangeWhileIdleRestartsAtOnce) {
  auto& s = make();
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  s.applyStatus(loadedStatus());
  store.setFinalRecomputeEnabled(true);
  // The restart is under way before the setter returns; generation 2 still has to wait for the old
  // child's exit.
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
}

TEST_F(SupervisorTest, TheEnhancedLoadFallbackDoesNotCountACrash) {
  // The plan allows enhanced and names no tier to download, so the next step is activating the
  // model already in the inventory.
  commands->plan = ManagedModelDownloadPlan{ModelTierID::enhanced, std::nullopt, std::nullopt, true, true, {}};
  ModelCacheInventory inventory;
  inventory.activeModel = "model-4bit";
  inventory.activeTier = "balanced";
  inventory.models = {{"model-4bit", "balanced", true, true}, {"model-mxfp8", "enhanced", false, true}};
  commands->inventory = inventory;
  auto& s = make();
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  queue->runAll();
  // The first loaded reply is the moment at which the pending tier change is carried out.
  s.applyStatus(loadedStatus());
  ASSERT_EQ(commands->activations, std::vector<std::string>{"model-mxfp8"});
  EXPECT_NE(serveLog().find("model tier activation scheduled targetTier=enhanced"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  // Set before the calibration is saved, because the save triggers the restart whose child must
  // find this mode.
  setMode(records, "exit1");
  store.setLiveCadenceCalibration(parly_app_testing::calibration());  // engine notice: restart after the dictation
  // The enhanced child now fails to load.
  ASSERT_TRUE(waitFor([&] {
    return serveLog().find("model tier load failed; falling back targetTier=balanced") != std::string::npos;
  }));
  // The balanced model is made active again. The stored calibration is gone as well, and the exit
  // is put down to the model change, so the attempts stay at 0.
  EXPECT_EQ(commands->activations.back(), "model-4bit");
  EXPECT_FALSE(store.load().liveCadenceCalibration);
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
}

// Both tiers on disk, balanced active.
ModelCacheInventory bothTiersDownloaded() {
  ModelCacheInventory inventory;
  inventory.activeModel = "model-4bit";
  inventory.activeTier = "balanced";
  inventory.models = {{"model-4bit", "balanced", true, true}, {"model-mxfp8", "enhanced", false, true}};
  return inventory;
}

TEST_F(SupervisorTest, TheExitOfAReplacedChildDoesNothing) {
  // A child that has to be killed leaves its exit notice undelivered when stop(true) returns,
  // which is the situation this test needs.
  setMode(records, "ignore");
  auto& s = make();
  s.start();
  ASSERT_TRUE(waitFor([&] { return serveLog().find("fake stdout 0") != std::string::npos; }));
  // The killed child's exit is queued behind the new start.
  s.stop(true);
  setMode(records, "run");
  s.start();
  ASSERT_EQ(s.launchGeneration(), 2u);
  ASSERT_TRUE(waitFor([&] { return spawnCount(records) == 2; }));
  // Gives the old exit plenty of chances to be delivered while the new child is current.
  for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
  EXPECT_TRUE(s.childRunning());
  EXPECT_EQ(s.state(), SupervisorState::loading());
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
  // Longer than any back-off, so an exit wrongly counted as a crash would have launched generation
  // 3 by now.
  clock.advance(30s);
  EXPECT_EQ(s.launchGeneration(), 2u);
  EXPECT_EQ(serveLog().find("parly-serve exited"), std::string::npos);
}

// A pressure block holds an automatic upgrade to enhanced for 30 minutes; a chosen enhanced tier
// is not held.
TEST_F(SupervisorTest, APressureBlockHoldsTheAutomaticUpgradeForTheCooldown) {
  // The setting, and how long after the blocked plan the enhanced model may first be activated:
  // 1800 s is the cooldown, 15 s a single turn of the loop below.
  struct Case {
    ModelQualityPreference setting;
    std::chrono::seconds firstActivation;
  };
  for (const Case& c : {Case{ModelQualityPreference::automatic, 1800s}, Case{ModelQualityPreference::enhanced, 15s}}) {
    SCOPED_TRACE(std::string(rawValue(c.setting)));
    store.setModelQualityPreference(c.setting);
    // New commands for each case, put in place before make() takes its copy, so activations from
    // the first case do not end the second loop at once.
    commands = std::make_shared<FakeModelCommands>();
    commands->inventory = bothTiersDownloaded();
    commands->plan = ManagedModelDownloadPlan{ModelTierID::balanced,           std::nullopt, std::nullopt, false, true,
                                              {"enhanced_blocked_by_pressure"}};
    auto& s = make();
    s.start();
    queue->runAll();
    s.applyStatus(loadedStatus());
    // The pressure has passed: the plan now allows enhanced.
    commands->plan = ManagedModelDownloadPlan{ModelTierID::enhanced, std::nullopt, std::nullopt, true, true, {}};
    std::chrono::seconds elapsed{0};
    // Moves on in 15 s steps and runs the worker after each one, so that new plans are made. The
    // automatic case needs 120 steps (120 x 15 = 1800) and the chosen tier one. The 3600 s limit
    // turns a missing activation into a failed check instead of an endless loop.
    while (commands->activations.empty() && elapsed < 3600s) {
      clock.advance(15s);
      elapsed += 15s;
      queue->runAll();
    }
    EXPECT_EQ(elapsed, c.firstActivation);
    EXPECT_EQ(commands->activations, std::vector<std::string>{"model-mxfp8"});
    s.stop(true);
    supervisor.reset();
  }
}

TEST_F(SupervisorTest, ADownloadFinishingDuringADictationActivatesAfterIt) {
  commands->inventory = bothTiersDownloaded();
  commands->plan = ManagedModelDownloadPlan{ModelTierID::enhanced, ModelTierID::enhanced, std::nullopt, true, true, {}};
  auto& s = make();
  s.start();
  ASSERT_EQ(queue->tasks.size(), 1u);
  // The dictation begins before the worker runs, so both the plan and the download finish while it
  // is active.
  s.setRecordingActive(true);
  s.applyStatus(loadedStatus());
  queue->runAll();
  EXPECT_EQ(commands->downloads, std::vector<ModelTierID>{ModelTierID::enhanced});
  // Downloading during a dictation is allowed; activating is not, because it restarts the server.
  EXPECT_TRUE(commands->activations.empty());
  EXPECT_EQ(s.launchGeneration(), 1u);
  s.setRecordingActive(false);
  // The activation happens inside the call that ends the dictation. No new status reply or timer
  // is needed.
  EXPECT_EQ(commands->activations, std::vector<std::string>{"model-mxfp8"});
  EXPECT_NE(serveLog().find("model tier activation scheduled targetTier=enhanced"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
}

TEST_F(SupervisorTest, AFailedEnhancedActivationFallsBackToBalanced) {
  // Stored before the observer exists, so it causes no restart of its own. Its identity matches
  // the status sent below, so a mismatch is not what clears it.
  store.setLiveCadenceCalibration(parly_app_testing::calibration());
  commands->inventory = bothTiersDownloaded();
  commands->plan = ManagedModelDownloadPlan{ModelTierID::enhanced, std::nullopt, std::nullopt, true, true, {}};
  commands->failingActivations = {"model-mxfp8"};
  auto& s = make();
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus(serverIdentity()));
  // The refused activation is followed at once by one that selects the balanced model again, and
  // the child is then restarted once.
  EXPECT_EQ(commands->activations, (std::vector<std::string>{"model-mxfp8", "model-4bit"}));
  EXPECT_NE(serveLog().find("model tier activation fell back targetTier=balanced"), std::string::npos);
  EXPECT_FALSE(store.load().liveCadenceCalibration);
  EXPECT_EQ(s.state(), SupervisorState::loading());
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  EXPECT_EQ(s.restartAttemptsForTesting(), 0);
}

TEST_F(SupervisorTest, DownloadRetriesGrowAndReplan) {
  commands->plan =
      ManagedModelDownloadPlan{ModelTierID::balanced, ModelTierID::balanced, std::nullopt, false, true, {}};
  commands->downloadSucceeds = false;
  auto& s = make();
  s.start();
  queue->runAll();
  // Doubles from 15 s to 240 s; the next step would be 480 s and is held at 300 s.
  const int expected[] = {15, 30, 60, 120, 240, 300, 300};
  // The retry line must be there before the time moves. Advancing by exactly that delay then
  // queues a new plan, and runAll() carries it out together with the download, which fails and
  // schedules the next attempt.
  for (int attempt = 1; attempt <= 7; ++attempt) {
    const std::string line = "managed model download retry scheduled tier=balanced attempt=" + std::to_string(attempt) +
                             " delay_s=" + std::to_string(expected[attempt - 1]);
    EXPECT_NE(serveLog().find(line), std::string::npos) << line;
    clock.advance(std::chrono::seconds(expected[attempt - 1]));
    queue->runAll();
  }
  EXPECT_NE(serveLog().find("managed model download retry planning tier=balanced attempt=1"), std::string::npos);
  EXPECT_GE(commands->downloads.size(), 7u);
  // A failed download must also take its tier out of the shared activity record, or it would go on
  // being shown as downloading.
  EXPECT_TRUE(activity.snapshot().downloadingTiers.empty());
}

TEST_F(SupervisorTest, AQueuedDownloadIsDroppedAfterASettingChange) {
  commands->plan =
      ManagedModelDownloadPlan{ModelTierID::enhanced, ModelTierID::enhanced, std::nullopt, false, true, {}};
  auto& s = make();
  s.start();
  // The plan ran and the download is queued, not started.
  ASSERT_EQ(queue->tasks.size(), 1u);
  // Runs the planning step alone, where runAll() would go on to the download. The task stays at
  // the front while it runs, because it must not be destroyed during its own call, and it adds the
  // download behind itself.
  queue->tasks.front()();
  queue->tasks.pop_front();
  ASSERT_EQ(queue->tasks.size(), 1u);
  commands->plan = ManagedModelDownloadPlan{};
  // The change makes the queued download out of date. It still gets its turn on the worker but
  // must notice this and do nothing.
  s.handleEngineConfigChanged();
  queue->runAll();
  EXPECT_TRUE(commands->downloads.empty());
  EXPECT_TRUE(activity.snapshot().downloadingTiers.empty());
}

TEST_F(SupervisorTest, TwoEvaluationRequestsInFlightGiveOneMore) {
  auto& s = make();
  s.start();
  // The planning step from start() counts as in flight until the worker runs it.
  ASSERT_EQ(queue->tasks.size(), 1u);
  s.handleEngineConfigChanged();
  s.handleEngineConfigChanged();
  EXPECT_EQ(queue->tasks.size(), 1u);
  queue->runAll();
  // One plan from start() and one for both later requests together. The follow-up is needed
  // because the first may have read settings that have since changed.
  EXPECT_EQ(commands->plans.size(), 2u);
}

TEST_F(SupervisorTest, MatchingIdentityDoesNothingAndStaleIsCleared) {
  store.setLiveCadenceCalibration(parly_app_testing::calibration());
  auto& s = make();
  s.start();
  queue->runAll();
  // The reported identity equals the stored one, so the calibration is kept: no job and no
  // restart.
  s.applyStatus(loadedStatus(serverIdentity()));
  EXPECT_EQ(client->startCalls, 0);
  EXPECT_EQ(s.launchGeneration(), 1u);
  EXPECT_EQ(s.state(), SupervisorState::ready());
  // Another hardware key makes the stored calibration stale. No observer is connected here, so the
  // restart that follows comes from the supervisor's own check.
  s.applyStatus(loadedStatus(serverIdentity("hw-other")));
  EXPECT_FALSE(store.load().liveCadenceCalibration);
  EXPECT_EQ(client->startCalls, 0);
  EXPECT_NE(applicationLog().find("cleared stale live calibration after engine identity changed"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
}

TEST_F(SupervisorTest, ACachedCalibrationIsRestoredWithoutAJob) {
  // Saved first and then displaced by the next save as the current calibration, but kept in the
  // cache under its own identity, which is the one the server reports below.
  store.setLiveCadenceCalibration(parly_app_testing::calibration("hw-fedcba9876543210"));
  store.setLiveCadenceCalibration(parly_app_testing::calibration());
  auto& s = make();
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus(serverIdentity("hw-fedcba9876543210")));
  EXPECT_EQ(client->startCalls, 0);
  EXPECT_NE(applicationLog().find("restored cached live calibration after engine identity changed"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
}

TEST_F(SupervisorTest, ARunningCalibrationThatNeverEndsIsNotSaved) {
  // The job starts normally, but the polls after it do not report an end.
  client->starts.push_back(StartCalibrationResponse{true, {std::string("running"), std::nullopt, std::nullopt}});
  auto& s = make();
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus(serverIdentity()));
  EXPECT_EQ(s.state(), SupervisorState::calibrating());
  EXPECT_EQ(prewarm.starts, 0);
  clock.advance(69s);
  // One poll a second.
  EXPECT_EQ(client->statusCalls, 69);
  clock.advance(1s);
  // The 70th second brings two status calls, from 69 to 71, and the job is then given up without a
  // result.
  EXPECT_EQ(client->statusCalls, 71);
  ASSERT_TRUE(waitFor([&] {
    return applicationLog().find("background live dictation optimization did not save state=running") !=
           std::string::npos;
  }));
  // With the job over, the prewarm it was holding back may run on the next loaded reply. A further
  // reply must not start a second job.
  queue->runAll();
  s.applyStatus(loadedStatus(serverIdentity()));
  EXPECT_EQ(prewarm.starts, 1);
  s.applyStatus(loadedStatus(serverIdentity()));
  EXPECT_EQ(client->startCalls, 1);
}

TEST_F(SupervisorTest, TwoStartTimeoutsRetryOnce) {
  // Three timeouts are provided though two should be used, so a third attempt would show up in
  // startCalls.
  client->starts = {std::unexpected(timeoutError()), std::unexpected(timeoutError()), std::unexpected(timeoutError())};
  // After a start that timed out the server is asked whether the job began anyway; idle means that
  // it did not.
  client->fallbackStatus = ServeCalibrationStatus{std::string("idle"), std::nullopt, std::nullopt};
  auto& s = make();
  s.start();
  queue->runAll();
  // A loaded reply sets off an attempt, 2 s let its status checks run, and the event loop delivers
  // the outcome before the next reply. The two attempts make three checks each, 6 in all, and the
  // third round adds nothing.
  for (int round = 0; round < 3; ++round) {
    s.applyStatus(loadedStatus(serverIdentity()));
    clock.advance(2s);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(client->startCalls, 2);
  EXPECT_EQ(client->statusCalls, 6);
  const std::string log = applicationLog();
  EXPECT_NE(log.find("optimization failed retryable=true: live optimization start timed out"), std::string::npos);
  EXPECT_NE(log.find("optimization failed retryable=false: live optimization start timed out"), std::string::npos);
}

TEST_F(SupervisorTest, ASavedCalibrationRestartsWhenTheOptimisationEnds) {
  ServeCalibrationResult result;
  result.ok = true;
  // The result carries the same identity as the running server, so after the save it counts as
  // current and not as stale.
  const auto identity = serverIdentity();
  result.metadata = ServeCalibrationMetadata{identity.schema,
                                             identity.engine,
                                             identity.engineBuildId,
                                             identity.modelHash,
                                             identity.modelTier,
                                             identity.quantizationMode,
                                             identity.quantizationBits,
                                             identity.quantizationGroupSize,
                                             identity.hardwareKey,
                                             identity.fixtureHash,
                                             0.5,
                                             0.6,
                                             0.7,
                                             0.8,
                                             std::string("steady"),
                                             1767225600000};
  // The second entry is the one for the quick pace: its 190 ms must appear in the start line of
  // the relaunched child.
  result.paces = ServeCalibrationPaces{
      {150, 1, 2, 480, std::nullopt}, {190, 1, 2, 480, std::nullopt}, {230, 2, 3, 480, std::nullopt}};
  client->starts.push_back(StartCalibrationResponse{true, {std::string("running"), std::nullopt, std::nullopt}});
  client->statuses.push_back(ServeCalibrationStatus{std::string("succeeded"), result, std::nullopt});
  auto& s = make();
  ScopedSettingsObserver observer(notices, SettingsNotice::parlyEngineConfigChanged,
                                  [&] { s.handleEngineConfigChanged(); });
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus(identity));
  // The first poll, which returns the succeeded status and leads to the save.
  clock.advance(1s);
  ASSERT_TRUE(waitFor([&] {
    // Saving sends an engine notice while the job is still winding up. The restart is put off
    // until then, much as it is for a dictation.
    return serveLog().find("deferred engine config apply until live optimisation is idle") != std::string::npos;
  }));
  queue->runAll();
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  ASSERT_TRUE(store.load().liveCadenceCalibration);
  EXPECT_NE(applicationLog().find("background live dictation optimization saved resultTier=steady"), std::string::npos);
  EXPECT_NE(serveLog().find("pace=quick commitMs=190"), std::string::npos);
}

TEST_F(SupervisorTest, ADictationInterruptsThePrewarmWhichRunsAgain) {
  auto& s = make();
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus());
  EXPECT_EQ(prewarm.starts, 1);
  s.setRecordingActive(true);
  // More than one cancel is allowed; what matters is that the prewarm does not run alongside the
  // dictation.
  EXPECT_GE(prewarm.cancels, 1);
  s.setRecordingActive(false);
  EXPECT_EQ(prewarm.starts, 2);
  // Reports the prewarm as finished. Until then an interrupted one is started again after a
  // dictation; from here on this child needs no more.
  prewarm.completion();
  QCoreApplication::processEvents();
  s.setRecordingActive(true);
  s.setRecordingActive(false);
  EXPECT_EQ(prewarm.starts, 2);
  // A new process has lost the warmed state, so its first loaded reply starts the prewarm once
  // more.
  s.restart();
  ASSERT_TRUE(waitFor([&] { return s.launchGeneration() == 2; }));
  s.applyStatus(loadedStatus());
  EXPECT_EQ(prewarm.starts, 3);
}

TEST_F(SupervisorTest, SuppressionHoldsTheOptimisationUntilCleared) {
  client->starts.push_back(StartCalibrationResponse{true, {std::string("running"), std::nullopt, std::nullopt}});
  auto& s = make();
  EXPECT_FALSE(s.backgroundLiveOptimizationSuppressed());
  // Set before the start, so the first loaded reply already finds the job held back.
  s.setBackgroundLiveOptimizationSuppressed(true);
  s.start();
  queue->runAll();
  s.applyStatus(loadedStatus(serverIdentity()));
  EXPECT_EQ(client->startCalls, 0);
  s.setBackgroundLiveOptimizationSuppressed(false);
  // Clearing the hold starts the job from the status already received, without waiting for another
  // reply.
  EXPECT_EQ(client->startCalls, 1);
}

}  // namespace
