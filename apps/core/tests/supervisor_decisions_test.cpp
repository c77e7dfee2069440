// The supervisor's pure decisions: the command line and environment of the server, exit statuses,
// back-off and retry delays, status mapping and the tier cooldown.
#include "parly_app/supervisor/supervisor_decisions.h"

#include <gtest/gtest.h>

#include "parly_app/supervisor/live_optimization_error.h"
#include "parly_app_testing/live_cadence_fixtures.h"

using namespace parly::app;
using namespace std::chrono_literals;

namespace {

// Leaving the calibration unset is what makes liveCadenceFor fall back to the built-in cadence of
// the pace, so one helper covers both halves of the cadence table below.
ParlyAppConfig configWith(TranscriptionPace pace, bool calibrated, bool refine = false) {
  ParlyAppConfig config;
  config.transcriptionPace = pace;
  config.finalRecomputeEnabled = refine;
  if (calibrated) config.liveCadenceCalibration = parly_app_testing::calibration();
  return config;
}

}  // namespace

TEST(SupervisorStateTest, Tooltips) {
  EXPECT_EQ(SupervisorState::failed("boom").tooltip(), "Parly failed: boom");
  EXPECT_EQ(SupervisorState::off().tooltip(), "Parly is off");
  EXPECT_EQ(SupervisorState::loading().tooltip(), "Parly is loading");
  EXPECT_EQ(SupervisorState::calibrating().tooltip(), "Parly is optimizing performance");
  EXPECT_EQ(SupervisorState::ready().tooltip(), "Parly is ready");
  // Equality takes in the message as well as the kind of state: two failures with the same words
  // are equal, and other words make another state.
  EXPECT_EQ(SupervisorState::failed("a"), SupervisorState::failed("a"));
  EXPECT_NE(SupervisorState::failed("a"), SupervisorState::failed("b"));
  // The cause is part of the state: the same words with another cause are another failure.
  EXPECT_EQ(SupervisorState::failed("a").cause(), parly::common::ErrorKind::general);
  EXPECT_NE(SupervisorState::failed("a"), SupervisorState::failed("a", parly::common::ErrorKind::model_unusable));
  // cause() may be asked of a state that is no failure; it then answers general.
  EXPECT_EQ(SupervisorState::ready().cause(), parly::common::ErrorKind::general);
}

TEST(LiveOptimizationErrorTest, DescriptionAndRecognition) {
  const auto error = makeError(LiveOptimizationError::startTimedOutWithoutRunningStatus);
  EXPECT_EQ(error.message(), "live optimization start timed out");
  EXPECT_TRUE(isLiveOptimizationError(error));
  // Context put around the error changes its text but not its kind, so a caller may wrap it on the
  // way up and it is still recognised.
  EXPECT_TRUE(isLiveOptimizationError(error.context("outer")));
  EXPECT_FALSE(isLiveOptimizationError(parly::common::Error("http status 500")));
  // Told by kind, not by text: a time-out of a status read is a transport failure, not a retry.
  EXPECT_FALSE(isLiveOptimizationError(parly::common::Error("request timed out", parly::common::ErrorKind::timed_out)));
  // The exact words of the real error, built without its kind, must not be recognised. This pins
  // the check to the kind even when the text matches.
  EXPECT_FALSE(isLiveOptimizationError(
      parly::common::Error(std::string(description(LiveOptimizationError::startTimedOutWithoutRunningStatus)))));
}

TEST(LiveServeArgumentsTest, PaceTableCalibrationAndKey) {
  // key is the raw setting and environmentKey what the server should receive after trimming. delay
  // is expected on the command line, partial and feed in the environment, and commit only in the
  // cadence itself.
  struct Case {
    TranscriptionPace pace;
    bool calibrated;
    std::optional<std::string> key;
    std::string delay;
    std::string partial;
    std::string feed;
    std::int64_t commit;
    std::optional<std::string> environmentKey;
  };
  // Calibration replaces the built-in numbers in either direction: moderate goes from a 480 ms
  // delay with a partial decode every 2 commits to 560 ms and every commit, while blitz goes from
  // every commit to every 2.
  const Case cases[] = {
      {TranscriptionPace::moderate, false, std::nullopt, "480", "2", "3", 240, std::nullopt},
      {TranscriptionPace::quick, false, std::nullopt, "480", "1", "3", 200, std::nullopt},
      {TranscriptionPace::blitz, false, std::string(""), "480", "1", "2", 160, std::nullopt},
      // The fixture's moderate pace: 240 ms, every commit, 3 tokens, 560 ms delay.
      {TranscriptionPace::moderate, true, std::string(" secret\n"), "560", "1", "3", 240, std::string("secret")},
      {TranscriptionPace::blitz, true, std::nullopt, "480", "2", "2", 160, std::nullopt},
  };
  for (const auto& c : cases) {
    // Refine is on for the whole table, which is why the recompute variable is expected to be "1"
    // in every case.
    const auto config = configWith(c.pace, c.calibrated, true);
    const auto cadence = liveCadenceFor(config);
    EXPECT_EQ(cadence.commitMs, c.commit);
    // value() throws if the key is refused, so only usable or absent keys belong in this table;
    // refused ones have their own test.
    const auto key = normalizedServeApiKey(c.key).value();
    const auto args = liveServeArguments("127.0.0.1", 4077, key, cadence);
    const std::vector<std::string> expected{
        "start", "--mode", "live", "--json", "--host", "127.0.0.1", "--port", "4077", "--transcription-delay-ms",
        c.delay};
    // The whole list is compared, so an added, dropped or reordered argument fails here.
    EXPECT_EQ(args, expected);
    // The key is passed to liveServeArguments but must not come out in an argument, since other
    // processes can read a command line. It reaches the server through the environment instead.
    for (const auto& a : args) EXPECT_EQ(a.find("secret"), std::string::npos);
    const auto env = serveEnvironmentChanges(config, "/run/parly", cadence, key);
    EXPECT_EQ(env.at("PARLY_RUNTIME_DIR"), "/run/parly");
    EXPECT_EQ(env.at("PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS"), c.partial);
    EXPECT_EQ(env.at("PARLY_MLX_STREAMING_MIN_FEED_TOKENS"), c.feed);
    EXPECT_EQ(env.at("PARLY_MLX_LIVE_FINAL_RECOMPUTE"), "1");
    EXPECT_EQ(env.at("PARLY_LIVE_METRICS"), "0");
    EXPECT_EQ(env.at("PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT"), "1");
    // at() needs the entry to exist even without a key: it is then present with no value, rather
    // than left out of the changes.
    EXPECT_EQ(env.at("PARLY_API_KEY"), c.environmentKey);
  }
}

// A key setting no client could send is refused, without the key in the message.
TEST(LiveServeArgumentsTest, AnUnusableKeySettingIsRefused) {
  // The first setting is nothing but blanks. The second holds a non-ASCII letter, and its literal
  // is split because the c of "cret" is a hex digit and would otherwise be read as part of the
  // \xA9 escape.
  for (const std::string bad : {" \t\n",
                                "s\xC3\xA9"
                                "cret"}) {
    const auto key = normalizedServeApiKey(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_TRUE(key.error().chain().starts_with("the API key setting cannot be used: the API key "))
        << key.error().chain();
    // "cret" is the plain ASCII tail of the second setting, so even a partial quotation of the key
    // would be found.
    EXPECT_EQ(key.error().chain().find("cret"), std::string::npos);
  }
}

TEST(ServeStartedLogLineTest, CarriesTheCadence) {
  EXPECT_EQ(serveStartedLogLine(42, "127.0.0.1", 4077, TranscriptionPace::blitz,
                                builtInLiveCadence(TranscriptionPace::blitz), std::nullopt, false),
            "started parly-serve pid=42 host=127.0.0.1 port=4077 pace=blitz commitMs=160 transcriptionDelayMs=480 "
            "partialDecodeEveryNCommits=1 partialDecodeAfterFirstDeltaEveryNCommits=none streamingMinFeedTokens=2 "
            "refine=false");
  // A default cadence prints its zero as it stands, and a given first-delta value replaces the
  // word none used when it is absent.
  EXPECT_NE(serveStartedLogLine(1, "h", 1, TranscriptionPace::quick, {}, std::string("3"), true)
                .find("partialDecodeAfterFirstDeltaEveryNCommits=3 streamingMinFeedTokens=0 refine=true"),
            std::string::npos);
}

TEST(ChildExitStatusTest, ASignalNeverReadsAsZero) {
  EXPECT_EQ(childExitStatus(false, 0), 0);
  EXPECT_EQ(childExitStatus(false, 1), 1);
  EXPECT_EQ(childExitStatus(true, 9), 9);
  EXPECT_EQ(childExitStatus(true, 15), 15);
  // Zero would read as a normal exit, so a child reported as ended by a signal must give something
  // else even when the number is 0.
  EXPECT_NE(childExitStatus(true, 0), 0);
}

// What an exited server said of why: its "error: " line, else its last words, cut at a character.
TEST(ServeErrorLineTest, TheErrorLineElseTheLastLine) {
  EXPECT_EQ(serveErrorLine(""), "");
  EXPECT_EQ(serveErrorLine("\n  \n"), "");
  // The error line wins over the later "bye", and its prefix is removed.
  EXPECT_EQ(serveErrorLine("loading\nerror: No model found. Run it.\nbye\n"), "No model found. Run it.");
  EXPECT_EQ(serveErrorLine("first\n  last words  \n\n"), "last words");
  // The two bytes of the accented letter are the 300th and 301st after the prefix. A cut between
  // them would leave half a character, so the result ends before it, at 299 letters.
  EXPECT_EQ(serveErrorLine("error: " + std::string(299, 'a') + "\xc3\xa9tail"), std::string(299, 'a'));
  // These bytes can never occur in UTF-8, so the line yields no words to show.
  EXPECT_EQ(serveErrorLine("\xff\xfe\n"), "");
  EXPECT_EQ(serveGaveUpMessage(""), "Parly stopped unexpectedly");
  EXPECT_EQ(serveGaveUpMessage("No model found."), "Parly stopped unexpectedly: No model found.");
  // A notice quotes only what the server said: the bare message is the application's own.
  EXPECT_EQ(serverWordsIn(serveGaveUpMessage("")), "");
  // With server words present the whole message comes back, prefix included, not just the part
  // after the colon.
  EXPECT_EQ(serverWordsIn(serveGaveUpMessage("No model found.")), "Parly stopped unexpectedly: No model found.");
}

TEST(SupervisorDelaysTest, BackoffAndRetryTables) {
  EXPECT_EQ(restartBackoffDelay(1), 1000ms);
  EXPECT_EQ(restartBackoffDelay(2), 2000ms);
  EXPECT_EQ(restartBackoffDelay(3), 4000ms);
  EXPECT_EQ(restartBackoffDelay(4), 8000ms);
  // The delay doubles from 1 s and stays at 8 s from the fourth attempt on, however many follow.
  EXPECT_EQ(restartBackoffDelay(9), 8000ms);
  // Doubling from 15 gives 240 at attempt 5; attempt 6 would be 480 and is held at 300. Attempts
  // count from 1, hence the index of attempt - 1.
  const int expected[] = {15, 30, 60, 120, 240, 300, 300, 300};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    EXPECT_EQ(managedDownloadRetryDelay(attempt).count(), expected[attempt - 1]) << attempt;
  }
}

TEST(StatusMappingTest, RepliesToStates) {
  // The model is loaded here too, so this reply checks that a running calibration takes precedence
  // over ready.
  ServeStatus running;
  running.modelLoaded = true;
  running.calibration = ServeCalibrationStatus{std::string("running"), std::nullopt, std::nullopt};
  ServeStatus loaded;
  loaded.modelLoaded = true;
  loaded.calibration = ServeCalibrationStatus{std::string("succeeded"), std::nullopt, std::nullopt};
  ServeStatus setup;
  setup.state = "setup_required";
  ServeStatus loading;
  loading.state = "loading";
  struct Case {
    const ServeStatus* status;
    bool childRunning;
    std::optional<SupervisorState> expected;
  };
  // A loaded server is ready whether or not the child runs, but a loading reply without a running
  // child gives no state at all.
  const Case cases[] = {
      {&running, true, SupervisorState::calibrating()},
      {&loaded, true, SupervisorState::ready()},
      {&loaded, false, SupervisorState::ready()},
      {&setup, true,
       SupervisorState::failed("Model setup required. Download a model, then retry.",
                               parly::common::ErrorKind::model_unusable)},
      {&loading, true, SupervisorState::loading()},
      {&loading, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stateForStatus(*c.status, c.childRunning), c.expected);
}

TEST(StatusMappingTest, FailedFetches) {
  struct Case {
    SupervisorState current;
    bool childRunning;
    bool supervising;
    std::optional<SupervisorState> expected;
  };
  // While the child runs, one failed fetch leaves ready alone but turns calibrating or failed into
  // loading. Without a child, a failure keeps its message, and off becomes loading only while
  // supervising.
  const Case cases[] = {
      {SupervisorState::ready(), true, true, std::nullopt},
      {SupervisorState::calibrating(), true, true, SupervisorState::loading()},
      {SupervisorState::failed("x"), true, true, SupervisorState::loading()},
      {SupervisorState::off(), false, true, SupervisorState::loading()},
      {SupervisorState::failed("x"), false, true, std::nullopt},
      {SupervisorState::off(), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stateForStatusError(c.current, c.childRunning, c.supervising), c.expected) << c.current.tooltip();
  }
}

TEST(ModelTierCooldownTest, OnlyAutomaticUpgradesWaitAfterPressure) {
  ManagedModelDownloadPlan enhanced;
  enhanced.targetActiveTier = ModelTierID::enhanced;
  enhanced.activationAllowed = true;
  // A fixed instant instead of the current time keeps the cooldown edges exact.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  EXPECT_TRUE(modelTierUpgradeBlockedByCooldown(enhanced, ModelQualityPreference::automatic, t0, t0 + 1799s, 1800s));
  // The wait ends exactly at 1800 s: one second earlier still blocks, the full span does not.
  EXPECT_FALSE(modelTierUpgradeBlockedByCooldown(enhanced, ModelQualityPreference::automatic, t0, t0 + 1800s, 1800s));
  // A tier the user chose outright is not held back, even 1 s after pressure.
  EXPECT_FALSE(modelTierUpgradeBlockedByCooldown(enhanced, ModelQualityPreference::enhanced, t0, t0 + 1s, 1800s));
  EXPECT_FALSE(modelTierUpgradeBlockedByCooldown(enhanced, ModelQualityPreference::automatic, std::nullopt, t0, 1800s));
  EXPECT_TRUE(hasPressureReason({"x", "enhanced_blocked_by_pressure"}));
  // One known reason anywhere in the list is enough, but a text that merely mentions pressure does
  // not count.
  EXPECT_FALSE(hasPressureReason({"memory_pressure"}));
}

TEST(ModelTierCooldownTest, WhenAPlanAsksForAnActivationEvaluation) {
  ManagedModelDownloadPlan allowed;
  allowed.activationAllowed = true;
  ManagedModelDownloadPlan downUnderPressure;
  downUnderPressure.targetActiveTier = ModelTierID::balanced;
  downUnderPressure.reasons = {"memory_pressure_not_normal"};
  ManagedModelDownloadPlan quiet;
  EXPECT_TRUE(shouldScheduleModelActivationEvaluation(allowed, false, false));
  // The second argument vetoes a plan that would be scheduled with it false.
  EXPECT_FALSE(shouldScheduleModelActivationEvaluation(allowed, true, false));
  EXPECT_TRUE(shouldScheduleModelActivationEvaluation(downUnderPressure, false, true));
  // Without permission to activate, a move down under pressure is scheduled only when the third
  // argument is true; that argument alone does nothing for the quiet plan below.
  EXPECT_FALSE(shouldScheduleModelActivationEvaluation(downUnderPressure, false, false));
  EXPECT_FALSE(shouldScheduleModelActivationEvaluation(quiet, false, true));
}
