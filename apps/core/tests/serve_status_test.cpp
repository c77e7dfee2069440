/*
 * Checks how the server's status and calibration JSON is decoded, and how a calibration result
 * becomes the app's live cadence values. Builder functions produce complete, valid replies, and
 * the tests then remove or change single members to find out which ones are required. Decoding and
 * conversion are separate stages: a result may decode well and still give no cadence, because
 * conversion also asks for safe paces, metadata and a result tier.
 */
#include "parly_app/serve/serve_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace parly::app {
namespace {

using nlohmann::json;

// Each call returns a new object, so a test can change its copy without affecting others. The
// status and the result metadata both start from these values, which is why their identities match
// later.
json identityJson() {
  return {{"schema", 2},
          {"engine", "voxparly"},
          {"engineBuildId", "build-1"},
          {"modelHash", "0123456789abcdef0123"},
          {"modelTier", "balanced"},
          {"quantizationMode", "affine"},
          {"quantizationBits", 4},
          {"quantizationGroupSize", 64},
          {"hardwareKey", "cpu-0123456789abcdef"},
          {"fixtureHash", std::string(64, 'a')}};
}

// A discarded JSON value leaves transcriptionDelayMs out altogether, while a JSON null would be
// written as null. The two are different inputs for a decoder.
json paceJson(int commit, int partial, int feed, json delay = 480) {
  json p = {{"commitMs", commit}, {"partialEveryNCommits", partial}, {"minFeedTokens", feed}, {"liveRtf", 0.3}};
  if (!delay.is_discarded()) p["transcriptionDelayMs"] = delay;
  return p;
}

json resultJson() {
  // The metadata is the identity with the measured values merged into the same flat object, not
  // nested beside it.
  json metadata = identityJson();
  metadata.update({{"fastLiveRtf", 0.2},
                   {"steadyLiveRtf", 0.3},
                   {"stableLiveRtf", 0.4},
                   {"safeLiveRtf", 0.5},
                   {"resultTier", "steady"},
                   {"lastValidatedAtUnixMs", 1772356502000}});
  return {
      {"ok", true},
      {"mode", "live"},
      {"metadata", metadata},
      {"paces", {{"blitz", paceJson(160, 1, 2)}, {"quick", paceJson(240, 2, 2)}, {"moderate", paceJson(320, 3, 2)}}},
      {"durationMs", 1234},
      {"error", nullptr}};
}

json statusJson() {
  return {{"backend", "voxparly"},
          {"builtAt", "2026-03-01T09:15:02Z"},
          {"calibration",
           {{"error", nullptr},
            {"finishedUnixMs", nullptr},
            {"result", nullptr},
            {"startedUnixMs", nullptr},
            {"state", "idle"}}},
          {"calibrationIdentity", identityJson()},
          {"inferenceReadiness", "artifacts_ready"},
          {"mode", "live"},
          {"model", "tiny"},
          {"modelLoaded", true},
          {"parlyServeVersion", "0.1.0"},
          {"port", 4077},
          {"service", "parly-serve"},
          {"state", "ready"},
          {"transcriptionDelayMs", 480},
          {"version", "0.1.0"}};
}

TEST(ServeStatusTest, FullStatusDecodes) {
  auto status = ServeStatus::decode(statusJson().dump());
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->model, "tiny");
  EXPECT_TRUE(status->modelLoaded);
  EXPECT_EQ(status->port, 4077);
  EXPECT_EQ(status->parlyServeVersion, "0.1.0");
  ASSERT_TRUE(status->calibration);
  EXPECT_EQ(status->calibration->state, "idle");
  EXPECT_FALSE(status->calibration->result);
  ASSERT_TRUE(status->calibrationIdentity);
  EXPECT_EQ(status->calibrationIdentity->quantizationBits, 4);
  EXPECT_EQ(status->calibrationIdentity->hardwareKey, "cpu-0123456789abcdef");
}

TEST(ServeStatusTest, OptionalMembersMayBeMissingOrNull) {
  json j = statusJson();
  // Without calibration and calibrationIdentity the server is still usable, so their absence must
  // not fail the status.
  j.erase("calibration");
  j.erase("calibrationIdentity");
  j.erase("model");
  auto bare = ServeStatus::decode(j.dump());
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_FALSE(bare->calibration);
  EXPECT_FALSE(bare->calibrationIdentity);
  EXPECT_FALSE(bare->model);

  j = statusJson();
  // One member is null and the other missing; both must read as an empty optional without losing
  // the rest of the identity.
  j["calibrationIdentity"]["quantizationBits"] = nullptr;
  j["calibrationIdentity"].erase("quantizationGroupSize");
  auto nullBits = ServeStatus::decode(j.dump());
  ASSERT_TRUE(nullBits) << nullBits.error().chain();
  EXPECT_FALSE(nullBits->calibrationIdentity->quantizationBits);
  EXPECT_FALSE(nullBits->calibrationIdentity->quantizationGroupSize);
}

TEST(ServeStatusTest, MissingNullOrMistypedRequiredMembersFailTheWholeRecord) {
  struct Case {
    const char* name;
    json reply;
  };
  std::vector<Case> cases;
  // The JSON is taken by value, so the erase touches only this copy.
  auto without = [](json j, const std::string& key) {
    j.erase(key);
    return j;
  };
  cases.push_back({"no modelLoaded", without(statusJson(), "modelLoaded")});
  cases.push_back({"no state", without(statusJson(), "state")});
  json nullPort = statusJson();
  nullPort["port"] = nullptr;
  cases.push_back({"null port", nullPort});
  json textPort = statusJson();
  textPort["port"] = "4077";
  cases.push_back({"text port", textPort});
  json fractionalPort = statusJson();
  // A fractional port must be refused, not cut down to 4077.
  fractionalPort["port"] = 4077.5;
  cases.push_back({"fractional port", fractionalPort});
  json loadedText = statusJson();
  loadedText["modelLoaded"] = "true";
  cases.push_back({"text boolean", loadedText});
  json badIdentity = statusJson();
  // An optional object may be absent, but once present it must be complete: a broken identity
  // fails the whole status and is not dropped quietly.
  badIdentity["calibrationIdentity"].erase("fixtureHash");
  cases.push_back({"identity without fixtureHash", badIdentity});
  json badCalibration = statusJson();
  badCalibration["calibration"]["state"] = 3;
  cases.push_back({"calibration state a number", badCalibration});
  for (const auto& c : cases) {
    EXPECT_FALSE(ServeStatus::decode(c.reply.dump())) << c.name;
  }
  // Three failures outside the members: valid JSON that is not an object, text that breaks off in
  // the middle, and no text at all.
  EXPECT_FALSE(ServeStatus::decode("[1]"));
  EXPECT_FALSE(ServeStatus::decode("{\"state\":"));
  EXPECT_FALSE(ServeStatus::decode(""));
}

TEST(ServeStatusTest, CalibrationRepliesDecode) {
  json running = {
      {"ok", true},
      {"calibration", {{"state", "running"}, {"startedUnixMs", 5}, {"finishedUnixMs", nullptr}, {"result", nullptr}}}};
  auto start = StartCalibrationResponse::decode(running.dump());
  ASSERT_TRUE(start) << start.error().chain();
  EXPECT_TRUE(start->ok);
  EXPECT_EQ(start->calibration.state, "running");
  // The start reply needs its calibration part; ok alone is not enough.
  EXPECT_FALSE(StartCalibrationResponse::decode(json{{"ok", true}}.dump()));

  json done = {{"state", "succeeded"}, {"result", resultJson()}, {"error", nullptr}};
  auto status = ServeCalibrationStatus::decode(done.dump());
  ASSERT_TRUE(status) << status.error().chain();
  ASSERT_TRUE(status->result);
  ASSERT_TRUE(status->result->metadata);
  EXPECT_EQ(status->result->metadata->resultTier, "steady");
  // This millisecond value is far above 2147483647, so it would not survive a 32-bit integer.
  EXPECT_EQ(status->result->metadata->lastValidatedAtUnixMs, 1772356502000);
  ASSERT_TRUE(status->result->paces);
  EXPECT_EQ(status->result->paces->quick.commitMs, 240);
  EXPECT_EQ(status->result->paces->moderate.transcriptionDelayMs, 480);

  // A failed run still carries a result object, but with null metadata and paces. It must decode
  // so that its error text can be shown.
  json failed = {
      {"state", "failed"}, {"result", {{"ok", false}, {"metadata", nullptr}, {"paces", nullptr}}}, {"error", "boom"}};
  auto f = ServeCalibrationStatus::decode(failed.dump());
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(f->error, "boom");
  EXPECT_FALSE(f->result->metadata);
  EXPECT_FALSE(f->result->paces);

  // Unlike the server status, a calibration status has no required members, so an empty object is
  // valid.
  EXPECT_TRUE(ServeCalibrationStatus::decode("{}"));
  // Paces may be null as a whole, as in the failed run, but if given they must include quick.
  json pacesMissingQuick = done;
  pacesMissingQuick["result"]["paces"].erase("quick");
  EXPECT_FALSE(ServeCalibrationStatus::decode(pacesMissingQuick.dump()));
}

TEST(ServeStatusTest, ProductSafePaces) {
  // The values stand in the order commit, partial, feed, delay and real-time factor; each case
  // below varies this record.
  const ServeCalibrationPace safe{160, 1, 2, 480, std::nullopt};
  struct Case {
    const char* name;
    ServeCalibrationPace pace;
    bool safe;
  };
  // The cases mark the limits: commit and feed must be at least 1, and partial must lie from 1 to
  // 50, so 50 passes and 51 fails. A delay of 480 or none passes, while 500 fails. The real-time
  // factor is ignored, even at 99.
  const Case cases[] = {
      {"standard", safe, true},
      {"no delay", {160, 1, 2, std::nullopt, std::nullopt}, true},
      {"partial 50", {160, 50, 2, 480, std::nullopt}, true},
      {"partial 51", {160, 51, 2, 480, std::nullopt}, false},
      {"partial 0", {160, 0, 2, 480, std::nullopt}, false},
      {"partial negative", {160, -3, 2, 480, std::nullopt}, false},
      {"commit 0", {0, 1, 2, 480, std::nullopt}, false},
      {"commit 1", {1, 1, 1, 480, std::nullopt}, true},
      {"feed 0", {160, 1, 0, 480, std::nullopt}, false},
      {"delay 500", {160, 1, 2, 500, std::nullopt}, false},
      {"rtf plays no part", {160, 1, 2, 480, 99.0}, true},
  };
  for (const auto& c : cases) {
    // Each case is placed in each pace in turn, with the other two safe, giving 11 x 3 = 33
    // checks. One bad pace must be enough to fail the set, whichever it is.
    for (int slot = 0; slot < 3; ++slot) {
      ServeCalibrationPaces paces{safe, safe, safe};
      (slot == 0 ? paces.blitz : slot == 1 ? paces.quick : paces.moderate) = c.pace;
      EXPECT_EQ(paces.isProductSafe(), c.safe) << c.name << " in pace " << slot;
    }
  }
}

}  // namespace
}  // namespace parly::app

namespace parly::app {
namespace {

TEST(ServeCalibrationConversionTest, Cases) {
  // Each call decodes a new result, so the changes made to one variant below do not reach the
  // next.
  auto base = [] {
    auto r = ServeCalibrationResult::fromJson(resultJson());
    EXPECT_TRUE(r);
    return *r;
  };
  const auto full = base().liveCadenceCalibration();
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->metadata);
  EXPECT_EQ(full->metadata->resultTier, "steady");
  EXPECT_EQ(full->metadata->modelHash, "0123456789abcdef0123");
  EXPECT_EQ(full->metadata->quantizationGroupSize, 64);
  EXPECT_EQ(full->metadata->lastValidatedAtUnixMs, 1772356502000);
  // The measured 0.3 real-time factor of each pace is not carried over; only the four cadence
  // settings are.
  EXPECT_EQ(full->blitz, (LiveCadenceValues{160, 1, 2, 480}));
  EXPECT_EQ(full->quick, (LiveCadenceValues{240, 2, 2, 480}));
  EXPECT_EQ(full->moderate, (LiveCadenceValues{320, 3, 2, 480}));
  EXPECT_TRUE(full->metadata->matches(ServeCalibrationIdentity::fromJson(identityJson())->liveCadenceIdentity()));
  // The key from the bare identity equals the key from the full metadata. The tier, the measured
  // factors and the validation time therefore play no part in it, and a stored calibration can be
  // found from a status alone.
  EXPECT_EQ(ServeCalibrationIdentity::fromJson(identityJson())->liveCadenceCalibrationKey(),
            full->metadata->identityKey());

  auto noDelay = base();
  // A pace without a delay is still accepted, and the conversion fills in 480.
  noDelay.paces->quick.transcriptionDelayMs.reset();
  ASSERT_TRUE(noDelay.liveCadenceCalibration());
  EXPECT_EQ(noDelay.liveCadenceCalibration()->quick.transcriptionDelayMs, 480);

  auto notOk = base();
  // The ok flag and the error text do not block a conversion; the data itself decides.
  notOk.ok = false;
  notOk.error = "ignored";
  EXPECT_TRUE(notOk.liveCadenceCalibration());

  // Each of the four variants breaks one condition: an unsafe delay of 500, no result tier, no
  // metadata, no paces. Any one of them must give no calibration at all, not a partly filled one.
  auto unsafe = base();
  unsafe.paces->moderate.transcriptionDelayMs = 500;
  auto noTier = base();
  noTier.metadata->resultTier.reset();
  auto noMetadata = base();
  noMetadata.metadata.reset();
  auto noPaces = base();
  noPaces.paces.reset();
  for (const auto* r : {&unsafe, &noTier, &noMetadata, &noPaces}) EXPECT_FALSE(r->liveCadenceCalibration());
}

}  // namespace
}  // namespace parly::app
