// The onboarding's model step: the decision table, the page skip, the progress rule, the child's
// start failures and end, the real parly-serve downloading from a loopback stand-in for the Hugging
// Face hub (progress, Cancel, faults and Retry, the user's own folders), and the live optimisation
// against a scripted server on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parly_app/models/model_commands.h"
#include "parly_app/onboarding/model_download_progress.h"
#include "parly_app/onboarding/model_setup.h"
#include "parly_app/onboarding/onboarding_flow.h"
#include "parly_app/onboarding/preflight.h"
#include "parly_app/shell/app_paths.h"
#include "parly_app_testing/http_test_server.h"
#include "parly_app_testing/live_cadence_fixtures.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/fake_hub.h"
#include "release_twin.h"

namespace {

using namespace parly::app;
using parly::platform::ManualClock;
using parly_app_testing::HttpTestServer;
using parly_app_testing::waitUntil;
using Step = OnboardingStep;
namespace fs = std::filesystem;

// The name is filled in only for an installed model, so a status that is not installed gives the
// decision no name to pass to `model set`.
OnboardingModelSetupStatus statusOf(bool installed, bool active, ModelTierID tier = ModelTierID::balanced) {
  OnboardingModelSetupStatus status;
  status.tier = tier;
  status.installed = installed;
  status.active = active;
  if (installed) status.modelName = "model-4bit";
  return status;
}

// Each row pairs a planner status and the two forced-flow flags with the expected command and
// readiness. Readiness is true in just those rows where nothing is left to install, so a change to
// one function without the other shows up here.
TEST(ModelSetupRulesTest, DecisionTable) {
  struct Case {
    bool installed, active, forced, completed;
    ModelTierID tier;
    ModelCommandDecision expected;
    bool ready;
  };
  // The tier picks the format flag: balanced downloads with --4bit, enhanced with --mxfp8.
  const std::vector<std::string> download4bit{"model", "download", "--4bit", "--json"};
  const std::vector<std::string> downloadMx{"model", "download", "--mxfp8", "--json"};
  const std::vector<std::string> set{"model", "set", "model-4bit"};
  // The installed flag is looked at before the active one: the fourth row is active but not
  // installed and still downloads. In the last row the forced download has already completed, so
  // an inactive model is only activated and not downloaded a second time.
  const std::vector<Case> cases{
      {true, true, false, false, ModelTierID::balanced, {ModelCommandKind::nothingToInstall, {}}, true},
      {true, false, false, false, ModelTierID::balanced, {ModelCommandKind::activate, set}, false},
      {false, false, false, false, ModelTierID::balanced, {ModelCommandKind::download, download4bit}, false},
      {false, true, false, false, ModelTierID::enhanced, {ModelCommandKind::download, downloadMx}, false},
      // A forced flow downloads once even with an active model, then counts it.
      {true, true, true, false, ModelTierID::balanced, {ModelCommandKind::download, download4bit}, false},
      {true, true, true, true, ModelTierID::balanced, {ModelCommandKind::nothingToInstall, {}}, true},
      {true, false, true, true, ModelTierID::balanced, {ModelCommandKind::activate, set}, false},
  };
  for (const auto& c : cases) {
    const auto status = statusOf(c.installed, c.active, c.tier);
    // The four flags printed on failure identify the row, for example 1110 for the forced flow
    // that has not downloaded yet.
    EXPECT_EQ(decideModelCommand(status, c.forced, c.completed), c.expected)
        << c.installed << c.active << c.forced << c.completed;
    EXPECT_EQ(modelReadyFor(status, c.forced, c.completed), c.ready);
  }
}

// The two flags must both be true for the model step to be passed over; with either one false the
// walk stops on it as on an ordinary step.
TEST(ModelSetupRulesTest, NextStepPassesACompleteModelStep) {
  const std::vector<Step> steps{Step::welcome, Step::hotkey, Step::modelDownload, Step::microphone};
  // The step after welcome is hotkey, so the flags have no effect here. Only a walk that would
  // land on the model step is changed.
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::welcome, true, true), Step::hotkey);
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::hotkey, true, true), Step::microphone);
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::hotkey, false, true), Step::modelDownload);
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::hotkey, true, false), Step::modelDownload);
  // A step at the end of the list and a step that is not in the list both give no next step, so a
  // caller has to handle the empty answer.
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::microphone, true, true), std::nullopt);
  EXPECT_EQ(nextStepSkippingCompletedModelSetup(steps, Step::exit, true, true), std::nullopt);
  // Passing over a model step that is itself the last one leaves nothing to go to, and the answer
  // is empty rather than the model step.
  EXPECT_EQ(nextStepSkippingCompletedModelSetup({Step::hotkey, Step::modelDownload}, Step::hotkey, true, true),
            std::nullopt);
  // The step is looked up by the model step's place in the list, so a list without a model step
  // has no answer.
  EXPECT_EQ(stepAfterModelSetup(steps), Step::microphone);
  EXPECT_EQ(stepAfterModelSetup({Step::welcome}), std::nullopt);
}

// The arguments are the bytes on disk, the expected total and the progress shown now. An empty
// result means that the bar stays where it is.
TEST(ModelSetupRulesTest, ProgressOnlyMovesForwardAndStopsBelowTheEnd) {
  EXPECT_EQ(advancedDownloadProgress(50, 100, 0.02), 0.5);
  // 10 of 100 bytes is 0.1, which lies behind the 0.5 already shown, so no new value is given.
  EXPECT_EQ(advancedDownloadProgress(10, 100, 0.5), std::nullopt);
  // The full size would be 1.0 but is held at 0.95; the rest of the bar is left for the work that
  // follows the download.
  EXPECT_EQ(advancedDownloadProgress(100, 100, 0.5), 0.95);
  EXPECT_EQ(advancedDownloadProgress(300, 100, 0.5), 0.95);
  // The capped value equals the progress already shown. Equal does not count as forward, so there
  // is no update.
  EXPECT_EQ(advancedDownloadProgress(300, 100, 0.95), std::nullopt);
  EXPECT_EQ(advancedDownloadProgress(50, std::nullopt, 0), std::nullopt);
  // A total of zero is treated like an unknown one, which also keeps the ratio from dividing by
  // zero.
  EXPECT_EQ(advancedDownloadProgress(50, 0, 0), std::nullopt);
}

TEST(ModelSetupRulesTest, AFailedCommandShowsItsOwnLastLineShortened) {
  // Longer than the limit, so the expected text is exactly kFailureReasonLength characters
  // followed by an ellipsis.
  const std::string longReason(200, 'x');
  // The 91 characters take 93 bytes, as each accented letter has two. The expected text keeps 89
  // letters and one whole accented letter, so the cut counts characters and must not split a
  // two-byte sequence.
  const std::string accented = std::string(89, 'a') + "\xc3\xa9\xc3\xa9";  // 91 characters
  // The reason is the last line that is not blank, trimmed at both ends. Empty output, blank lines
  // and bytes that are not valid UTF-8 leave no reason, and the status is then the bare sentence
  // without a colon.
  for (const auto& [output, status] : std::vector<std::pair<std::string, std::string>>{
           {"", "Download failed."},
           {" \n\n", "Download failed."},
           {"\xff\xfe\n", "Download failed."},
           {"Downloading model-4bit\nerror: could not resolve host mirror.example\n\n",
            "Download failed: error: could not resolve host mirror.example"},
           {"  no newline at the end  ", "Download failed: no newline at the end"},
           {longReason, "Download failed: " + std::string(kFailureReasonLength, 'x') + "…"},
           {accented, "Download failed: " + std::string(89, 'a') + "\xc3\xa9…"},
       }) {
    EXPECT_EQ(modelDownloadFailureStatus(output), status) << output;
  }
}

// The flags are set one after another on the same state and none is cleared, so each check also
// proves precedence: failed wins over optimising, and optimising wins over ready.
TEST(ModelSetupRulesTest, TintAndKeptDefaultsReason) {
  ModelSetupState state;
  EXPECT_EQ(progressTint(state), ModelSetupTint::accent);
  state.modelReady = true;
  EXPECT_EQ(progressTint(state), ModelSetupTint::ready);
  state.optimizingModelSetup = true;
  EXPECT_EQ(progressTint(state), ModelSetupTint::accent);
  state.downloadFailed = true;
  EXPECT_EQ(progressTint(state), ModelSetupTint::failed);

  // The same build-up shows the order for the reason: the status's own error first, then the
  // result's error, then the state name, and "unknown" when all are empty.
  ServeCalibrationStatus status;
  EXPECT_EQ(keptDefaultsReason(status), "unknown");
  status.state = "succeeded";
  EXPECT_EQ(keptDefaultsReason(status), "succeeded");
  // The state still says "succeeded" here, yet the result's error is the one reported, because it
  // tells more than the state does.
  status.result = ServeCalibrationResult{.ok = false, .metadata = {}, .paces = {}, .error = "no paces"};
  EXPECT_EQ(keptDefaultsReason(status), "no paces");
  status.error = "fixture missing";
  EXPECT_EQ(keptDefaultsReason(status), "fixture missing");
}

// A step on fakes: the planner's answer, the settings and the supervisor are the test's.
struct StepFixture : ::testing::Test {
  parly_app_testing::TempHome home;
  // Serves as both the clock and the scheduler of the step, so the time it reads and the timers it
  // sets move together, and only when a test advances them.
  ManualClock clock;
  ManualClock clientClock;  // the HTTP time-outs, moved only by the test about them
  // Read again at each setupStatus call. A test can change it between two starts to stand for a
  // cache that has changed in the meantime.
  OnboardingModelSetupStatus planned = statusOf(false, false);
  ParlyAppConfig config;
  // Empty means that no server program can be located.
  std::optional<fs::path> serve;
  bool setupComplete = false;
  bool candidateFound = true;
  // Empty until a test sets it, which stands for an archive size that is not known yet.
  std::optional<std::int64_t> archive;
  // Atomic, so that bytesOnDisk may be called on another thread while the test changes the value.
  std::atomic<std::int64_t> bytes{0};
  std::vector<std::string> sounds, logs, supervisorCalls;
  std::vector<LiveCadenceCalibration> stored;
  // Goes up by one with each restart, which lets the model tell a newly launched server from the
  // one before it.
  std::uint64_t generation = 1;
  Step current = Step::modelDownload;
  // Keeps the requested steps, empty ones included. The fixture does not change `current` when the
  // model asks to advance.
  std::vector<std::optional<Step>> advances;

  // No test server listens on this loopback port, so the optimisation's first request fails and
  // the step ends with the default settings. Tests that need answers put their own address here.
  StepFixture() { config.serveURL = "http://127.0.0.1:9/v1"; }

  // The callbacks capture the fixture and read its fields when they are called, so a test can
  // change a field after the model is built. The fixture must outlive each model that is given
  // these services.
  ModelSetupServices services() {
    ModelSetupServices s;
    s.loadSettings = [this] { return config; };
    // The calibration also goes into the config, so the next loadSettings returns it just as saved
    // settings would.
    s.storeCalibration = [this](const LiveCadenceCalibration& c) {
      stored.push_back(c);
      config.liveCadenceCalibration = c;
    };
    s.setupStatus = [this](ModelQualityPreference) { return planned; };
    s.locateServe = [this] { return serve; };
    s.anyCandidateModelDir = [this] { return candidateFound; };
    s.setupComplete = [this](const ParlyAppConfig&) { return setupComplete; };
    // Does nothing, because the tests set the archive size themselves.
    s.refreshArchiveSizes = [] {};
    s.archiveSize = [this](ModelTierID) { return archive; };
    s.bytesOnDisk = [this] { return bytes.load(); };
    s.playSound = [this](const std::string& name) { sounds.push_back(name); };
    s.log = [this](const std::string& line) { logs.push_back(line); };
    s.supervisor.start = [this] { supervisorCalls.push_back("start"); };
    // The new generation has to be visible once restart returns; without it the model would see
    // the same launch as before.
    s.supervisor.restart = [this] {
      supervisorCalls.push_back("restart");
      ++generation;
    };
    s.supervisor.applyStatus = [this](const ServeStatus&) { supervisorCalls.push_back("apply"); };
    s.supervisor.launchGeneration = [this] { return generation; };
    // Both point at one object. Two separate clocks would let a timer fire at a moment that the
    // step's own reading of the time does not agree with.
    s.clock = &clock;
    s.scheduler = &clock;
    // Kept apart from the step's clock, because drive() advances that one again and again and
    // would otherwise run the HTTP requests into their time-outs.
    s.clientScheduler = &clientClock;
    return s;
  }
  // The model step sits between hotkey and microphone, so skipping it is seen as a move to
  // microphone.
  ModelSetupHost host(bool forced = false) {
    ModelSetupHost h;
    h.steps = {Step::welcome, Step::hotkey, Step::modelDownload, Step::microphone};
    h.forceModelDownload = forced;
    h.currentStep = [this] { return current; };
    h.advanceTo = [this](std::optional<Step> step) { advances.push_back(step); };
    return h;
  }
  // Spins the loop until `done`; the manual clock moves only while the step sleeps (nothing waits
  // on a reply), so a request in flight never runs into a deadline.
  template <typename F>
  bool drive(F&& done) {
    // Each round moves the clock by half a second at most, and only when a timer is pending, so a
    // two-second sleep takes four rounds. The condition is checked after the move, in the same
    // round.
    return waitUntil([&] {
      if (clock.pendingCount() > 0) clock.advance(std::chrono::milliseconds(500));
      return done();
    });
  }
  // Compares whole lines. Messages that end in a variable error text are matched by their prefix
  // in the tests instead.
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
};

// With no program to start, the failure is set inside startModelDownload itself, so the checks
// need no event loop.
TEST_F(StepFixture, MissingServerProgramFailsWithRetry) {
  ModelSetupModel model(services(), host());
  model.startModelDownload();
  EXPECT_EQ(model.state().downloadStatus, "Missing parly-serve.");
  EXPECT_TRUE(model.state().downloadFailed);
  EXPECT_EQ(model.tint(), ModelSetupTint::failed);
}

TEST_F(StepFixture, ALaunchErrorIsShown) {
  // The path is set but nothing exists there, so locating succeeds and it is the launch that
  // fails. This gives a different message from the missing program above.
  serve = home.home() / "no-such-parly-serve";
  ModelSetupModel model(services(), host());
  model.startModelDownload();
  // The launch error may arrive through the event loop, so the test waits for the end of the
  // download before it looks at the status.
  ASSERT_TRUE(waitUntil([&] { return !model.state().downloading; }));
  EXPECT_TRUE(model.state().downloadFailed);
  EXPECT_TRUE(model.state().downloadStatus.starts_with("Failed to start: ")) << model.state().downloadStatus;
}

TEST_F(StepFixture, NothingToInstallOptimisesWithoutSound) {
  planned = statusOf(true, true);
  serve = PARLY_SERVE_BIN;
  ModelSetupModel model(services(), host());
  // Readiness comes from the planner's answer when the model is built, before any start.
  EXPECT_TRUE(model.state().modelReady);
  model.autoStartDownload();
  // With nothing to install, the start goes straight into the optimisation. These values are set
  // before the call returns, so they are checked without waiting.
  EXPECT_TRUE(model.state().optimizingModelSetup);
  EXPECT_EQ(model.state().downloadStatus, "Optimising...");
  EXPECT_EQ(model.state().downloadProgress, 0.95);
  // The model is ready, yet Continue stays off until the optimisation is over, whichever way it
  // ends.
  EXPECT_FALSE(model.allowsContinue());
  ASSERT_TRUE(drive([&] { return !model.state().optimizingModelSetup; }));
  EXPECT_EQ(model.state().downloadStatus, "Model installed.");
  EXPECT_EQ(model.state().downloadProgress, 1.0);
  EXPECT_TRUE(sounds.empty());
  EXPECT_TRUE(model.allowsContinue());
  // The server has to be started before the optimisation can ask it anything, so start comes first
  // among the supervisor's calls.
  EXPECT_EQ(supervisorCalls.front(), "start");
  // The unreachable server ends the engine wait with its error; no restart.
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.front().starts_with("onboarding model setup optimization kept defaults error=")) << logs.front();
  // A restart only serves to apply a newly stored calibration. None was stored here, so a restart
  // would interrupt the server for nothing.
  EXPECT_EQ(std::count(supervisorCalls.begin(), supervisorCalls.end(), "restart"), 0);
  // A second request in the same window does nothing.
  model.startModelSetupOptimizationIfNeeded("again", true);
  EXPECT_EQ(model.state().downloadStatus, "Model installed.");
}

// The planner names a cached model that is not there (any more): the real program's refusal of
// `model set` is the step's status, its whole output in the log.
TEST_F(StepFixture, InstalledButNotActiveRunsModelSetWithItsName) {
  planned = statusOf(true, false);
  serve = PARLY_SERVE_BIN;
  ModelSetupModel model(services(), host());
  model.autoStartDownload();
  EXPECT_TRUE(model.state().downloading);
  EXPECT_EQ(model.state().downloadStatus, "Downloading…");
  // The bar starts at a small value above zero, so it shows that something has begun before the
  // first byte is counted.
  EXPECT_EQ(model.state().downloadProgress, 0.02);
  // Here a real child process is awaited, which the manual clock cannot hurry, so this uses
  // waitUntil and not drive().
  ASSERT_TRUE(waitUntil([&] { return !model.state().downloading; }));
  EXPECT_TRUE(model.state().downloadOutput.starts_with("error: cached model not found: model-4bit"))
      << model.state().downloadOutput;
  // The command's own last line on screen, cut short; its whole output in the log.
  EXPECT_TRUE(model.state().downloadStatus.starts_with("Download failed: error: cached model not found: model-4bit"))
      << model.state().downloadStatus;
  EXPECT_TRUE(model.state().downloadStatus.ends_with("…")) << model.state().downloadStatus;
  // The failure sound is played exactly once, and no success sound comes with it.
  EXPECT_EQ(sounds, std::vector<std::string>{"Basso"});
  EXPECT_TRUE(logged("model command failed exit=1"));
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.starts_with("model command output: error: cached"); }),
            logs.end());
  // Retry runs the decision again from the planner's current answer.
  planned = statusOf(true, true);
  model.startModelDownload();
  // The changed planner answer turns the retry into "nothing to install", so no second command
  // runs and the optimisation begins within the call.
  EXPECT_TRUE(model.state().optimizingModelSetup);
}

// A mirror that never answers its manifest: the real program says nothing while it waits, and the
// bar follows the bytes on disk once the archive's size is known.
TEST_F(StepFixture, ProgressFollowsTheBytesOnDiskOnceTheArchiveSizeIsKnown) {
  HttpTestServer mirror;
  // The last field makes the server hold the request open without answering, which keeps the child
  // alive and silent for the whole test.
  mirror.setDefault({200, "", {}, true});
  // Has to be set before the model starts the child, because a process takes its environment at
  // launch.
  home.set("PARLY_MODEL_MIRROR_URL", mirror.baseURL(""));
  serve = PARLY_SERVE_BIN;
  ModelSetupModel model(services(), host());
  model.autoStartDownload();
  ASSERT_TRUE(model.state().downloading);
  EXPECT_FALSE(model.archiveSizeKnown());
  // Bytes alone do not move the bar: with no archive size there is no ratio, so it stays at its
  // starting 0.02 while the timers run.
  bytes = 500;
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(model.state().downloadProgress, 0.02);
  archive = 1000;
  EXPECT_TRUE(model.archiveSizeKnown());
  clock.advance(std::chrono::milliseconds(500));
  // 500 bytes of 1000 give 0.5. The value is awaited because the update need not be finished when
  // advance() returns.
  ASSERT_TRUE(waitUntil([&] { return model.state().downloadProgress == 0.5; }));
  // 100 of 1000 would be 0.1.
  bytes = 100;  // never backwards
  // Several rounds with event processing give a wrong update the time to arrive; a single check
  // right after the change could pass too early.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::milliseconds(500));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(model.state().downloadProgress, 0.5);
  // 5000 of 1000 would be 5.0.
  bytes = 5000;  // never above 0.95
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(std::chrono::milliseconds(500));
    return model.state().downloadProgress == 0.95;
  }));
  // The process id is taken while the child still runs, since the check after the shutdown needs
  // it.
  const auto pid = model.downloadPid();
  ASSERT_TRUE(pid);
  // Closing the window ends the child.
  model.shutdown();
  // Signal 0 delivers nothing and only tests whether the process can be reached, so a non-zero
  // result is taken as the child having gone.
  ASSERT_TRUE(waitUntil([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
}

TEST(ModelDownloadProgressTest, LinesAndSentences) {
  const auto p = parseModelDownloadProgress(
      R"({"progress":{"phase":"convert","file":"consolidated.safetensors","bytes":123,"total":456,"bytes_per_second":789.5,"seconds_left":12.3}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phase, ModelDownloadProgress::Phase::convert);
  EXPECT_EQ(p->file, "consolidated.safetensors");
  EXPECT_EQ(p->total, 456);
  // 123 of 456 bytes is 26.97 percent, shown as 27, and 12.3 seconds are shown as 12.
  EXPECT_EQ(modelDownloadProgressText(*p), "Converting the model… 27%, about 12 s left");
  const auto d = parseModelDownloadProgress(
      R"({"progress":{"phase":"download","file":"consolidated.safetensors","bytes":2000000000,"total":8000000000,"bytes_per_second":50000000,"seconds_left":120}})");
  ASSERT_TRUE(d);
  // A quarter of the bytes gives 0.2 and not 0.25: the bar is not the plain ratio, and a finished
  // download still leaves room on it.
  EXPECT_EQ(modelDownloadFraction(*d), 0.2);
  // The units are decimal, so 2000000000 bytes read as 2.0 GB, and 120 seconds are given in
  // minutes.
  EXPECT_EQ(modelDownloadProgressText(*d), "Downloading… 2.0 GB of 8.0 GB, 50.0 MB/s, about 2 min left");
  // Lines that are not progress must give an empty result and no exception, as the program's
  // output mixes both kinds. The set covers JSON without progress, plain text, an unknown phase, a
  // missing count, a negative count and broken JSON.
  for (const char* other :
       {R"({"ok":true})", "plain text", R"({"progress":{"phase":"other","bytes":1}})",
        R"({"progress":{"phase":"download"}})", R"({"progress":{"phase":"download","bytes":-1}})", "{broken"}) {
    EXPECT_FALSE(parseModelDownloadProgress(other)) << other;
  }
  EXPECT_EQ(modelDownloadFailureSentence(""), "The download failed. Check the network connection, then try again.");
  // The address is reduced to its host, which moves to the front of the sentence. Only the text
  // after the address is kept as the reason.
  EXPECT_EQ(modelDownloadFailureSentence("Downloading\nerror: failed fetching model manifest from "
                                         "https://model-mirror.parly.invalid/manifest.json: Could not resolve host\n"),
            "The download from model-mirror.parly.invalid failed: Could not resolve host. Check the network "
            "connection, then try again.");
  // A reason can also come from the error field of a JSON reply. No host is known in that case, so
  // the sentence names none.
  EXPECT_EQ(modelDownloadFailureSentence(R"({"ok":false,"error":"disk full"})"),
            "The download failed: disk full. Check the network connection, then try again.");
  // A reason without an address names the host the command said it downloads from.
  EXPECT_EQ(modelDownloadFailureSentence("downloading org/model from https://hub.example:8443\n"
                                         "error: download of tekken.json is truncated: 5 of 9 bytes\n"),
            "The download from hub.example failed: download of tekken.json is truncated: 5 of 9 bytes. Check the "
            "network connection, then try again.");
}

TEST_F(StepFixture, ACompleteSetupSkipsThePage) {
  planned = statusOf(true, true);
  setupComplete = true;
  ModelSetupModel model(services(), host());
  // Worked out while the model is built, so the hotkey page can already ask for the right next
  // step before the model page is ever shown.
  EXPECT_TRUE(model.state().modelSetupAlreadyComplete);
  EXPECT_EQ(model.nextStepSkippingCompletedModelSetup(Step::hotkey), Step::microphone);
  // Showing the page is what triggers the skip for a user who lands on it anyway.
  model.bodyShown();
  EXPECT_EQ(advances, (std::vector<std::optional<Step>>{Step::microphone}));
  EXPECT_TRUE(
      logged("onboarding skipped model setup because model, aligned weights, and live optimization are "
             "already ready"));
  EXPECT_FALSE(model.state().optimizingModelSetup);
  // Not on the model step: nothing to skip.
  current = Step::hotkey;
  EXPECT_FALSE(model.skipCompletedModelSetupPageIfNeeded());
  // A forced flow never skips.
  ModelSetupModel forced(services(), host(true));
  EXPECT_EQ(forced.nextStepSkippingCompletedModelSetup(Step::hotkey), Step::modelDownload);
}

// The real parly-serve with no mirror, downloading from a loopback stand-in for the Hugging Face hub
// that serves the release-layout twin of the committed trained model; the planner is the real one
// (the program's own `model plan` and `model list` on the private cache).
struct HubStepFixture : StepFixture {
  static constexpr const char* kRepo = "mistralai/Voxtral-Mini-4B-Realtime-2602";
  parly_testing::FakeHub hub;
  // Built from `home`, which belongs to the base class and therefore exists before these members
  // are initialised.
  fs::path bundle = home.root() / "bundle";
  fs::path release = home.root() / "release";
  fs::path models = home.home() / ".cache/parly/models";
  std::string weightsRoute;
  // Every status the step showed, in order.
  std::vector<std::string> statuses;

  HubStepFixture() {
    // Values from the developer's own environment could send the child to a mirror, another model
    // folder or another cache, so they are removed before anything starts.
    for (const char* name : {"PARLY_MODEL_MIRROR_URL", "PARLY_MODEL_DIR", "HF_TOKEN", "HF_HOME", "HF_HUB_CACHE"})
      home.set(name, std::nullopt);
    home.set("PARLY_HF_ENDPOINT", hub.endpoint());
    fs::create_directories(bundle);
    // The program is linked beside the pretended app executable, so a lookup relative to the app's
    // own path finds it.
    fs::create_symlink(PARLY_SERVE_BIN, bundle / "parly-serve");
    // This path is shared by the whole process and not owned by the fixture, which is why the
    // destructor has to clear it.
    AppPaths::setExecutablePathForTesting(bundle / "Parly");
    serve = bundle / "parly-serve";
    weightsRoute = "/cdn/weights";
  }
  // Without the reset, later tests in the same process would look for programs inside a temporary
  // folder of this test.
  ~HubStepFixture() override { AppPaths::setExecutablePathForTesting({}); }

  // The twin is written here and not in the constructor, because a fatal gtest assertion cannot be
  // used in a constructor.
  void SetUp() override {
    const auto twin = parly_tools::write_release_twin(PARLY_TRAINED_MODEL_DIR, release, parly_tools::TwinFloat::BF16);
    ASSERT_TRUE(twin.has_value()) << twin.error().chain();
    // Must run before a test reads hub.file() or hub.body(), which return what is being served.
    hub.serve_release(kRepo, release);
  }

  // Only the planner and the folder search are replaced; sounds, logs, clocks and supervisor stay
  // the fixture's. A new planner is made for each call, so its answer follows what is on disk at
  // that time.
  ModelSetupServices realServices() {
    auto s = services();
    s.setupStatus = [](ModelQualityPreference setting) {
      return OnboardingModelSetupPlanner{std::make_shared<SidecarModelCommands>()}.setupStatus(setting);
    };
    s.anyCandidateModelDir = [] { return Preflight::anyCandidateModelDir(); };
    return s;
  }
  // Must be called before the start, or the first statuses are lost. The connection holds
  // references to the fixture and to the model.
  void follow(ModelSetupModel& model) {
    QObject::connect(&model, &ModelSetupModel::changed, [this, &model] {
      // The signal can fire without a new status, as when only the bar moves, so equal neighbours
      // are kept once.
      if (statuses.empty() || statuses.back() != model.state().downloadStatus)
        statuses.push_back(model.state().downloadStatus);
    });
  }
  // The models folder's entries, hidden work folders included.
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an empty list and does not throw, so a cache that
    // was never created and an empty one compare the same.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string activeModel() const {
    std::ifstream in(home.home() / ".cache/parly/active-model.txt");
    // Stays empty when the file is missing, which the tests read as no active model.
    std::string name;
    std::getline(in, name);
    return name;
  }
  // Runs the step to its end: the download, then the optimisation (the server it asks is not there).
  void finish(ModelSetupModel& model) {
    // A fatal assertion in this helper leaves only the helper, and the test goes on. The checks
    // that follow a call must therefore stand on their own.
    ASSERT_TRUE(waitUntil([&] { return !model.state().downloading; }, std::chrono::seconds(120)))
        << model.state().downloadOutput;
    // The download takes real time, but the optimisation sleeps on the manual clock, so this wait
    // has to be the one that advances it.
    ASSERT_TRUE(drive([&] { return !model.state().optimizingModelSetup; }));
  }
  bool sawStatus(const std::string& prefix) const {
    return std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.starts_with(prefix); });
  }
};

TEST_F(HubStepFixture, TheReleaseIsDownloadedConvertedAndThenCountsAsInstalled) {
  {
    // The inner scope ends this model before the later windows are built, so no two of them work
    // on the cache together.
    ModelSetupModel model(realServices(), host());
    follow(model);
    EXPECT_FALSE(model.state().modelReady);
    model.autoStartDownload();
    ASSERT_TRUE(model.state().downloading);
    finish(model);
    EXPECT_FALSE(model.state().downloadFailed) << model.state().downloadStatus << "\n" << model.state().downloadOutput;
    EXPECT_TRUE(model.state().modelDownloadCompleted);
    EXPECT_TRUE(model.allowsContinue());
    // A download ends with this text, while a model that was found installed ends with "Model
    // installed.". The two texts tell the paths apart.
    EXPECT_EQ(model.state().downloadStatus, "You're all set.");
    EXPECT_EQ(sounds, std::vector<std::string>{"Glass"});
  }
  // The bar said the bytes of each file, then the conversion, from the program's own lines.
  EXPECT_TRUE(sawStatus("Downloading… ")) << ::testing::PrintToString(statuses);
  EXPECT_TRUE(sawStatus("Converting the model… ")) << ::testing::PrintToString(statuses);
  const auto weights = hub.file("consolidated.safetensors").size();
  // The size check supports the next one: a file under a million bytes would not be shown in MB,
  // and the status search would fail for a reason that has nothing to do with the step.
  EXPECT_GT(weights, 1000000u);
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const auto& s) {
    return s.starts_with("Downloading… ") && s.find(" MB of ") != s.npos;
  })) << ::testing::PrintToString(statuses);
  // Both routes of the hub, the weights behind the redirect.
  EXPECT_EQ(hub.count(std::string("/api/models/") + kRepo + "/revision/main?blobs=true"), 1u);
  EXPECT_EQ(hub.count(weightsRoute), 1u);
  // The converted model is cached and active; the release files are gone.
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{"model-4bit"});
  EXPECT_EQ(activeModel(), "model-4bit");

  // The next window finds it installed: nothing is fetched.
  sounds.clear();
  // Taken after the first download and compared at the very end, so it covers both the second
  // window and the forced flow.
  const std::size_t asked = hub.requests().size();
  ModelSetupModel again(realServices(), host());
  EXPECT_TRUE(again.state().modelReady);
  again.autoStartDownload();
  EXPECT_FALSE(again.state().downloading);
  ASSERT_TRUE(drive([&] { return !again.state().optimizingModelSetup; }));
  EXPECT_EQ(again.state().downloadStatus, "Model installed.");
  EXPECT_TRUE(sounds.empty());
  // A forced flow runs the download once: the program finds the model already cached.
  ModelSetupModel forced(realServices(), host(true));
  // The model is installed and active, but a forced flow does not count it until its own download
  // has completed.
  EXPECT_FALSE(forced.state().modelReady);
  forced.autoStartDownload();
  finish(forced);
  EXPECT_EQ(forced.state().downloadStatus, "You're all set.");
  EXPECT_EQ(hub.requests().size(), asked);
}

// Cancel ends the program mid-transfer and leaves no partial model; Retry starts it again and ends.
TEST_F(HubStepFixture, CancelEndsTheTransferAndRetryFinishes) {
  const std::string weights = hub.file("consolidated.safetensors");
  // Sends 4096 bytes and then keeps the connection open, so the transfer is certainly unfinished
  // when Cancel comes. A full reply could be over before the test gets there.
  hub.set(weightsRoute, {.body = weights, .cut_after = 4096, .stall = true});
  ModelSetupModel model(realServices(), host());
  follow(model);
  model.autoStartDownload();
  // Until the weights' transfer has begun (it then stalls).
  ASSERT_TRUE(waitUntil([&] { return hub.count(weightsRoute) == 1 && model.state().progressReported; },
                        std::chrono::seconds(120)))
      << model.state().downloadOutput;
  const auto pid = model.downloadPid();
  ASSERT_TRUE(pid);
  model.cancelModelDownload();
  ASSERT_TRUE(waitUntil([&] { return !model.state().downloading; }));
  EXPECT_TRUE(model.state().downloadFailed);
  EXPECT_EQ(model.state().downloadStatus, "Download cancelled.");
  EXPECT_EQ(model.tint(), ModelSetupTint::failed);
  EXPECT_TRUE(waitUntil([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
  // Hidden work folders are listed too, so a half-written download under a temporary name would
  // also fail this check.
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{}) << "no partial model is left";
  EXPECT_TRUE(activeModel().empty());

  // The whole file is served again before the retry starts, or the new child would stall at the
  // same place.
  hub.set(weightsRoute, {.body = weights});
  model.startModelDownload();
  ASSERT_TRUE(model.state().downloading);
  finish(model);
  EXPECT_EQ(model.state().downloadStatus, "You're all set.") << model.state().downloadOutput;
  EXPECT_EQ(activeModel(), "model-4bit");
}

// Each fault of the hub ends the step with a sentence naming the host and what failed, leaves the
// cache as it was, and Retry (the hub mended) finishes.
TEST_F(HubStepFixture, AFaultSaysWhatFailedAndRetryFinishes) {
  const std::string listRoute = std::string("/api/models/") + kRepo + "/revision/main?blobs=true";
  // The good bodies are kept before the loop, because setting a fault replaces what the route
  // serves and the retry needs the original.
  const std::string list = hub.body(listRoute);
  const std::string weights = hub.file("consolidated.safetensors");
  struct Fault {
    std::string route;
    parly_testing::HubReply reply;
    std::string says;  // the start of the sentence
  };
  // The host is given without the port of the loopback hub.
  const std::string from = "The download from 127.0.0.1 failed: ";
  // The cut reply stops at a third of the file each time and ignores ranges, so resuming never
  // gets further. The last fault has the right length but the wrong bytes, so only the checksum
  // can find it.
  const std::vector<Fault> faults{
      // Before any file: the reason alone, which names the hub.
      {listRoute,
       {.status = 404, .body = "not found"},
       std::string("The download failed: file list fetch failed: HTTP 404 Not Found; no repository or file ") + kRepo +
           " on the hub. Check the network connection, then try again."},
      // Every answer breaks off, and a range request gets the file from its start again.
      {weightsRoute,
       {.body = weights, .cut_after = weights.size() / 3, .always_cut = true, .honour_range = false},
       from + "download of consolidated.safetensors stopped at "},
      {weightsRoute,
       {.body = std::string(weights.size(), 'x')},
       from + "checksum mismatch for consolidated.safetensors (expected "},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.route + " " + std::to_string(fault.reply.status));
    const std::string mended = fault.route == listRoute ? list : weights;
    hub.set(fault.route, fault.reply);
    sounds.clear();
    ModelSetupModel model(realServices(), host());
    model.autoStartDownload();
    ASSERT_TRUE(waitUntil([&] { return !model.state().downloading; }, std::chrono::seconds(120)));
    EXPECT_TRUE(model.state().downloadFailed);
    const std::string& status = model.state().downloadStatus;
    EXPECT_TRUE(status.starts_with(fault.says)) << status << "\n" << model.state().downloadOutput;
    // The beginning and the end are checked apart, because the middle holds values such as byte
    // counts and checksums.
    EXPECT_TRUE(status.ends_with(". Check the network connection, then try again.")) << status;
    EXPECT_EQ(sounds, std::vector<std::string>{"Basso"});
    EXPECT_FALSE(model.allowsContinue());
    // The folder is empty after the fault, so the retry below starts from nothing and cannot
    // succeed by finding leftovers.
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});

    hub.set(fault.route, {.body = mended});
    model.startModelDownload();
    finish(model);
    EXPECT_EQ(model.state().downloadStatus, "You're all set.") << model.state().downloadOutput;
    EXPECT_EQ(activeModel(), "model-4bit");
    // The next fault starts from an empty cache again.
    fs::remove_all(models);
    // The active name is kept outside the models folder, so removing that folder alone would leave
    // a name pointing at a deleted model.
    fs::remove(home.home() / ".cache/parly/active-model.txt");
    if (fault.route == weightsRoute) hub.set(weightsRoute, {.body = weights});
  }
}

// "Use a model folder…": a release folder is converted to the planned tier's form and used; a
// folder already converted joins the cache by a link and becomes the active model; a folder with
// no model is refused with what it should hold.
TEST_F(HubStepFixture, TheUsersOwnFoldersAreUsed) {
  const fs::path empty = home.root() / "empty";
  fs::create_directories(empty);
  // The kind is decided from a folder's contents, and it settles whether the folder is converted,
  // linked or refused.
  EXPECT_EQ(modelFolderKind(release), ModelFolderKind::release);
  EXPECT_EQ(modelFolderKind(empty), ModelFolderKind::neither);
  EXPECT_EQ(modelFolderKind(PARLY_TRAINED_MODEL_DIR), ModelFolderKind::converted);
  {
    ModelSetupModel model(realServices(), host());
    // A refusal happens within the call and starts no child. The same model object is then given a
    // good folder, so a refusal does not block the next choice.
    model.useModelFolder(empty);
    EXPECT_TRUE(model.state().downloadFailed);
    EXPECT_NE(model.state().downloadStatus.find("This folder holds no model"), std::string::npos);
    model.useModelFolder(release);
    ASSERT_TRUE(model.state().downloading);
    finish(model);
    EXPECT_EQ(model.state().downloadStatus, "You're all set.") << model.state().downloadOutput;
    EXPECT_EQ(activeModel(), "model-4bit");
    EXPECT_TRUE(fs::exists(release / "consolidated.safetensors")) << "the user's release stays";
    // The conversion works from the local files alone, without asking the hub even for the file
    // list.
    EXPECT_EQ(hub.requests().size(), 0u);
  }
  // A converted folder of the user's (here a copy of the committed model, as they keep it).
  const fs::path mine = home.root() / "models/tiny-trained";
  fs::create_directories(mine.parent_path());
  // A copy is used because the test later clears the model, and the committed folder must not be
  // what the link points to.
  fs::copy(PARLY_TRAINED_MODEL_DIR, mine, fs::copy_options::recursive);
  // Weights under the engine's names without a quantisation the engine cannot run: refused, and
  // nothing joins the cache.
  const fs::path dense = home.root() / "dense";
  fs::copy(PARLY_TRAINED_MODEL_DIR, dense, fs::copy_options::recursive);
  {
    auto config = nlohmann::json::parse(std::ifstream(dense / "config.json"));
    // Only this key is removed and the weights stay as they were, so the refusal can come from
    // nothing but the config.
    config.erase("quantization");
    std::ofstream(dense / "config.json") << config.dump();
  }
  EXPECT_TRUE(hasQuantizedConfig(mine));
  EXPECT_FALSE(hasQuantizedConfig(dense));
  ModelSetupModel model(realServices(), host());
  model.useModelFolder(dense);
  EXPECT_FALSE(model.state().downloading);
  EXPECT_TRUE(model.state().downloadStatus.starts_with("This folder's model is not quantised"))
      << model.state().downloadStatus;
  // Only the model converted in the first part is there; the refused folder left neither a link
  // nor a copy.
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{"model-4bit"});
  model.useModelFolder(mine);
  ASSERT_TRUE(model.state().downloading);
  finish(model);
  EXPECT_FALSE(model.state().downloadFailed) << model.state().downloadStatus << "\n" << model.state().downloadOutput;
  EXPECT_EQ(model.state().downloadStatus, "You're all set.");
  EXPECT_TRUE(model.allowsContinue());
  // The active name is the name of the link in the cache, which was taken from the user's folder.
  EXPECT_EQ(activeModel(), "tiny-trained");
  EXPECT_TRUE(fs::is_symlink(models / "tiny-trained"));
  // The link holds the resolved absolute path, so it does not depend on the working directory or
  // on other links along the way.
  EXPECT_EQ(fs::read_symlink(models / "tiny-trained"), fs::canonical(mine));
  // The next window counts it as installed.
  ModelSetupModel next(realServices(), host());
  EXPECT_TRUE(next.state().modelReady);
  EXPECT_TRUE(logged("model folder linked into the model cache name=tiny-trained"));
  // Clearing it from the cache removes the link, never the user's folder.
  QProcess clear;
  // Started from the test process, the program inherits the private home and so works on this
  // test's cache.
  clear.start(PARLY_SERVE_BIN, {"model", "clear", "tiny-trained"});
  ASSERT_TRUE(clear.waitForFinished(60000));
  EXPECT_EQ(clear.exitCode(), 0) << clear.readAllStandardError().toStdString();
  // symlink_status looks at the link itself. A plain exists() follows it and would report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "tiny-trained")));
  EXPECT_TRUE(fs::exists(mine / "consolidated.safetensors"));
}

TEST(ModelFolderLinkTest, NamedAfterTheFolderNumberedWhenTakenAndReused) {
  parly_app_testing::TempHome home;
  const fs::path models = home.root() / "models";
  // Both folders end in the same name, which makes the second link collide with the first.
  const fs::path a = home.root() / "a/model", b = home.root() / "b/model";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(models / "model-4bit");
  EXPECT_EQ(linkModelFolderIntoCache(a, models), "model");
  EXPECT_EQ(linkModelFolderIntoCache(a, models), "model") << "the same folder's link is reused";
  // "model" already points to another folder, so the name gets the first free number, which is 2.
  EXPECT_EQ(linkModelFolderIntoCache(b, models), "model-2");
  const fs::path taken = home.root() / "c/model-4bit";
  fs::create_directories(taken);
  // The entry in the way is a real folder and not a link. It must not be replaced, or a downloaded
  // model would be lost from the cache.
  EXPECT_EQ(linkModelFolderIntoCache(taken, models), "model-4bit-2") << "a cached model keeps its name";
  EXPECT_EQ(fs::read_symlink(models / "model-2"), fs::canonical(b));
  // A folder that cannot be read comes back as an error value with a message, not as an exception.
  const auto missing = linkModelFolderIntoCache(home.root() / "gone", models);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot read the folder ")) << missing.error().message();
}

// The optimisation against a scripted server.
struct OptimisationFixture : StepFixture {
  HttpTestServer server;

  OptimisationFixture() {
    config.serveURL = server.baseURL();
    // The spaces and the newline are deliberate: the requests are expected to carry the trimmed
    // key.
    config.serveAPIKey = "  secret \n";
    // Installed and active, so each run passes straight to the optimisation and only the server's
    // replies decide how it goes.
    planned = statusOf(true, true);
  }
  static nlohmann::json identityJson() {
    // Taken from the same fixture as the stored calibration, so the two identities match unless a
    // test changes one. Both quantisation numbers are read without a check and have to be set
    // there.
    const auto id = parly_app_testing::calibrationIdentity();
    return {{"schema", id.schema},
            {"engine", id.engine},
            {"engineBuildId", id.engineBuildId},
            {"modelHash", id.modelHash},
            {"modelTier", id.modelTier},
            {"quantizationMode", id.quantizationMode},
            {"quantizationBits", *id.quantizationBits},
            {"quantizationGroupSize", *id.quantizationGroupSize},
            {"hardwareKey", id.hardwareKey},
            {"fixtureHash", id.fixtureHash}};
  }
  static std::string status(bool loaded, std::optional<std::string> calibrationState = std::nullopt,
                            bool withIdentity = true) {
    nlohmann::json body{{"state", "ready"}, {"modelLoaded", loaded}, {"port", 4077}};
    if (withIdentity) body["calibrationIdentity"] = identityJson();
    // The key is left out altogether when no state is given, which differs from a calibration
    // reported with an empty result.
    if (calibrationState) body["calibration"] = {{"state", *calibrationState}, {"result", nullptr}};
    return body.dump();
  }
  static std::string succeeded(bool safe = true) {
    // The metadata is the identity plus the measured figures, so the result can be matched to the
    // server that produced it.
    nlohmann::json metadata = identityJson();
    metadata.update({{"fastLiveRtf", 0.5},
                     {"steadyLiveRtf", 0.6},
                     {"stableLiveRtf", 0.7},
                     {"safeLiveRtf", 0.8},
                     {"resultTier", "steady"},
                     {"lastValidatedAtUnixMs", 1767225600000}});
    auto pace = [](int commit) {
      return nlohmann::json{
          {"commitMs", commit}, {"partialEveryNCommits", 1}, {"minFeedTokens", 2}, {"transcriptionDelayMs", 480}};
    };
    // With safe set to false, only the quick pace changes, to a commit interval of 0. One bad pace
    // out of three is enough to turn down the whole result.
    nlohmann::json paces{{"blitz", pace(160)}, {"quick", pace(safe ? 180 : 0)}, {"moderate", pace(240)}};
    return nlohmann::json{{"state", "succeeded"}, {"result", {{"ok", true}, {"metadata", metadata}, {"paces", paces}}}}
        .dump();
  }
  static std::string calibrationState(const std::string& state) {
    return nlohmann::json{{"state", state}, {"result", nullptr}}.dump();
  }
  long countOf(const std::string& target) const {
    // The list is copied once, because begin and end must belong to the same vector and targets()
    // builds a new one on each call.
    const auto all = targets();
    return std::count(all.begin(), all.end(), target);
  }
  static std::string started(const std::string& calibration) {
    // The calibration is parsed before it is nested; inserted as text, it would become a JSON
    // string and not an object.
    return nlohmann::json{{"ok", true}, {"calibration", nlohmann::json::parse(calibration)}}.dump();
  }
  // Replies are used up in the order they are queued, so the calls in a test must follow the order
  // of the requests it expects.
  void reply(const std::string& body, int code = 200) { server.script({code, body, {}}); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void run(ModelSetupModel& model) {
    model.autoStartDownload();
    ASSERT_TRUE(drive([&] { return !model.state().optimizingModelSetup; }));
    // The ending is the same whether a calibration was saved or the defaults were kept, so the
    // tests tell the outcomes apart by logs, requests and stored values.
    EXPECT_EQ(model.state().downloadStatus, "Model installed.");
    EXPECT_TRUE(model.allowsContinue());
  }
};

TEST_F(OptimisationFixture, AStoredMatchingCalibrationIsAlreadyCurrent) {
  config.liveCadenceCalibration = parly_app_testing::calibration();
  reply(status(true));
  ModelSetupModel model(services(), host());
  run(model);
  EXPECT_TRUE(logged("onboarding model setup optimization already current"));
  // One request is the whole conversation: the status alone shows that the stored calibration
  // fits, and no calibration is started.
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/status"});
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(std::count(supervisorCalls.begin(), supervisorCalls.end(), "restart"), 0);
}

TEST_F(OptimisationFixture, ARunningCalibrationIsFollowedNotStartedThenSavedAndRestarted) {
  // A calibration is already running here although the model is not reported as loaded, so the
  // step goes straight to polling it.
  reply(status(false, "running"));
  reply(calibrationState("running"));
  reply(succeeded());
  reply(status(true));  // the restarted server reports the saved identity
  ModelSetupModel model(services(), host());
  run(model);
  // No start request appears in the list. The last status request belongs to the check after the
  // restart.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/status", "GET /v1/calibrate/live/status",
                                                 "GET /v1/calibrate/live/status", "GET /v1/status"}));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(logged("onboarding model setup optimization saved"));
  EXPECT_TRUE(logged("onboarding restarting parly-serve to apply live cadence optimization"));
  EXPECT_TRUE(logged("onboarding parly-serve restart applied live cadence optimization"));
  EXPECT_EQ(std::count(supervisorCalls.begin(), supervisorCalls.end(), "restart"), 1);
}

TEST_F(OptimisationFixture, AStartTimeOutWithoutAStateKeepsDefaults) {
  reply(status(true));
  server.script({200, "", {}, true});  // the start hangs until its time-out
  // After the time-out the step still polls, in case the start went through. These replies carry
  // no state, and after three of them it gives up.
  for (int i = 0; i < 3; ++i) reply(nlohmann::json{{"result", nullptr}}.dump());
  ModelSetupModel model(services(), host());
  model.autoStartDownload();
  // The time-out exists only once the start request is under way, so the test waits until the
  // server has received it before it moves the client clock.
  ASSERT_TRUE(drive([&] { return server.requests().size() == 2; }));
  clientClock.advance(ServeClient::kCalibrationStartTimeout);
  ASSERT_TRUE(drive([&] { return !model.state().optimizingModelSetup; }));
  EXPECT_TRUE(logged("onboarding model setup optimization kept defaults error=live optimization start timed out"));
  // Exactly the three scripted polls, so the step neither stops earlier nor goes on asking.
  EXPECT_EQ(countOf("GET /v1/calibrate/live/status"), 3);
}

TEST_F(OptimisationFixture, SeventyRunningPollsAndOneLastSucceededStores) {
  reply(status(true));
  reply(nlohmann::json{{"ok", true}, {"calibration", {{"state", "running"}, {"result", nullptr}}}}.dump(), 202);
  // The polling loop ends after 70 answers that still say running. One further request is made
  // before giving up, and its success still counts, hence 71 in total.
  for (int i = 0; i < 70; ++i) reply(calibrationState("running"));
  reply(succeeded());
  reply(status(true));
  ModelSetupModel model(services(), host());
  run(model);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(countOf("GET /v1/calibrate/live/status"), 71);
}

TEST_F(OptimisationFixture, UnsafePacesKeepDefaultsWithoutRestart) {
  reply(status(true));
  // The start reply already holds the finished result, so no polling is needed and the paces are
  // judged at once.
  reply(started(succeeded(false)), 202);
  ModelSetupModel model(services(), host());
  run(model);
  // The line gives the state and no error, as the calibration itself succeeded and only its paces
  // were turned down.
  EXPECT_TRUE(logged("onboarding model setup optimization kept defaults state=succeeded"));
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(std::count(supervisorCalls.begin(), supervisorCalls.end(), "restart"), 0);
}

TEST_F(OptimisationFixture, ARestartedServerWithAnotherIdentityIsStillPending) {
  reply(status(true));
  reply(started(succeeded()), 202);
  // Parsed from the normal status and changed in a single field, so a difference in the hardware
  // key alone must keep the identity from matching.
  nlohmann::json other = nlohmann::json::parse(status(true));
  other["calibrationIdentity"]["hardwareKey"] = "hw-other";
  // A default reply and not a scripted one, because the check after the restart asks repeatedly
  // and each answer has to show the wrong identity.
  server.setDefault({200, other.dump(), {}});
  ModelSetupModel model(services(), host());
  run(model);
  // The calibration is saved before the restart and stays saved when the restarted server does not
  // confirm it.
  EXPECT_EQ(stored.size(), 1u);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("onboarding parly-serve restart after optimization still pending: "))
      << logs.back();
}

}  // namespace
