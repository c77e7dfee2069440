// The server client, the calibration conversion and the prewarm against the real parly-serve on a
// generated tiny model.
#include <gtest/gtest.h>

#include "parly_app/serve/realtime_engine_prewarmer.h"
#include "parly_app/serve/serve_client.h"
#include "parly_app_testing/real_serve.h"
#include "parly_app_testing/temp_home.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::app {
namespace {

using parly_app_testing::RealServe;
using parly_app_testing::waitUntil;

template <typename T, typename Call>
std::expected<T, common::Error> await(Call&& call) {
  // Works as in the loopback tests, but allows 120 seconds, because a real server process does the
  // work here.
  std::optional<std::expected<T, common::Error>> out;
  call([&](std::expected<T, common::Error> r) { out = std::move(r); });
  EXPECT_TRUE(waitUntil([&] { return out.has_value(); }, std::chrono::seconds(120)));
  if (!out) return std::unexpected(common::Error("no completion"));
  return std::move(*out);
}

TEST(ServeRealServerTest, StatusCalibrationAndPrewarm) {
  // The home is declared before the server so that it is destroyed after it; the server works
  // inside this directory.
  parly_app_testing::TempHome home;
  RealServe serve(PARLY_SERVE_BIN, PARLY_MAKE_TEST_MODEL_BIN, home.root());
  // An empty text means the server started; otherwise the comparison prints the reason.
  ASSERT_EQ(serve.failure(), "");
  // The test never advances this clock, so slow replies do not run into the client's time-outs and
  // the 120-second waits are the real limit.
  platform::ManualClock clock;
  const auto client = serveClientFromSettings(serve.baseURL(), std::nullopt, clock);

  auto polled = await<ServeStatus>([&](auto done) { client.fetchStatus(done); });
  ASSERT_TRUE(polled) << polled.error().chain();
  EXPECT_EQ(polled->state, "ready");
  EXPECT_TRUE(polled->modelLoaded);
  EXPECT_EQ(polled->port, serve.port());
  ASSERT_TRUE(polled->calibrationIdentity);
  // Ties the app's constant to the real server: if the fixture changes on one side only, this
  // check fails.
  EXPECT_EQ(polled->calibrationIdentity->fixtureHash, kExpectedLiveCadenceFixtureHash);
  auto once = await<ServeStatus>([&](auto done) { client.fetchStatusAsync(done); });
  ASSERT_TRUE(once) << once.error().chain();
  EXPECT_EQ(once->calibrationIdentity, polled->calibrationIdentity);

  auto started = await<StartCalibrationResponse>([&](auto done) { client.startLiveCalibration(done); });
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(started->ok);
  EXPECT_EQ(started->calibration.state, "running");
  // This must directly follow the start, while the first run is still going, because only a
  // running calibration makes the server answer 409.
  auto busy = await<StartCalibrationResponse>([&](auto done) { client.startLiveCalibration(done); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(ServeClientError::httpStatusCode(busy.error()), 409);

  std::optional<ServeCalibrationStatus> finished;
  ASSERT_TRUE(waitUntil(
      [&] {
        // Each round makes a full request, so one wait runs inside another. A failed request ends
        // the outer wait at once through !s, and the check on finished then stops the test instead
        // of polling for the full two minutes.
        auto s = await<ServeCalibrationStatus>([&](auto done) { client.fetchLiveCalibrationStatus(done); });
        EXPECT_TRUE(s) << s.error().chain();
        if (s && s->state != "running") finished = *s;
        return !s || finished.has_value();
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(finished);
  // Either end state is accepted, but only a success has paces to convert.
  ASSERT_TRUE(finished->state == "succeeded" || finished->state == "failed") << finished->state.value_or("none");
  if (finished->state == "succeeded") {
    ASSERT_TRUE(finished->result);
    ASSERT_TRUE(finished->result->paces);
    const auto converted = finished->result->liveCadenceCalibration();
    // Conversion must succeed exactly when the paces are product safe and a result tier is
    // present, so both outcomes are checked against what this run measured.
    if (finished->result->paces->isProductSafe() && finished->result->metadata->resultTier) {
      ASSERT_TRUE(converted);
      EXPECT_TRUE(converted->metadata->matches(polled->calibrationIdentity->liveCadenceIdentity()));
      EXPECT_EQ(converted->quick.commitMs, finished->result->paces->quick.commitMs);
      EXPECT_EQ(converted->moderate.transcriptionDelayMs, 480);
    } else {
      EXPECT_FALSE(converted);
    }
  }

  // One prewarm attempt runs its whole session against the server.
  RealtimeEnginePrewarmer prewarmer(clock);
  int completions = 0;
  prewarmer.start(client.baseURL(), std::nullopt, [&] { ++completions; });
  ASSERT_TRUE(waitUntil(
      [&] {
        // Work due on the manual clock runs only when asked, so each round has to drive it. The
        // wait also needs the active attempt to return to 0, since the callback alone does not
        // show that the session has ended.
        clock.runDue();
        return completions == 1 && prewarmer.activeAttemptId() == 0;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), true) << serve.log();
}

TEST(ServeRealServerTest, AClientWithoutTheServersKeyIsRefused) {
  parly_app_testing::TempHome home;
  RealServe serve(PARLY_SERVE_BIN, PARLY_MAKE_TEST_MODEL_BIN, home.root(), std::string("s3cret"));
  ASSERT_EQ(serve.failure(), "");
  platform::ManualClock clock;
  const auto without = serveClientFromSettings(serve.baseURL(), std::nullopt, clock);
  auto refused = await<ServeStatus>([&](auto done) { without.fetchStatus(done); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "http status 401");
  // A stored key with blanks still works through the settings builder.
  const auto with = serveClientFromSettings(serve.baseURL(), std::string(" s3cret\n"), clock);
  auto accepted = await<ServeStatus>([&](auto done) { with.fetchStatus(done); });
  ASSERT_TRUE(accepted) << accepted.error().chain();

  RealtimeEnginePrewarmer prewarmer(clock);
  int completions = 0;
  prewarmer.start(without.baseURL(), std::nullopt, [&] { ++completions; });
  ASSERT_TRUE(waitUntil([&] {
    clock.runDue();
    return completions == 1;
  }));
  // The callback also fires for a failed attempt, so the count shows only that it ended and this
  // value tells how.
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), false);
  // The same prewarmer is used again after its failure, so the count goes from 1 to 2. The key
  // passed is the one already trimmed by the builder.
  prewarmer.start(with.baseURL(), with.apiKey(), [&] { ++completions; });
  ASSERT_TRUE(waitUntil(
      [&] {
        clock.runDue();
        return completions == 2;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(prewarmer.lastAttemptCompleted(), true);
}

}  // namespace
}  // namespace parly::app
