// Stored live calibrations: the reading rules that decide which cache entries are used, the
// identity key, and the two update rules of the store's setters.
#include <gtest/gtest.h>

#include "parly_app/settings/live_cadence_calibration.h"
#include "parly_app_testing/live_cadence_fixtures.h"

namespace {

using nlohmann::json;
using namespace parly::app;
using parly_app_testing::cacheObject;
using parly_app_testing::calibration;
using parly_app_testing::calibrationIdentity;
using parly_app_testing::calibrationObject;

// Runs the stored form through the same reader that the acceptance, shape and round-trip tests all
// check.
live_cadence_json::LoadedCache readCache(const json& cache) {
  return live_cadence_json::cacheFrom(&cache);
}

// One member of the stored calibration changed (or removed with a discarded value).
json edited(const std::string& member, const json& value) {
  json entry = calibrationObject();
  // A discarded value means removal, while null is written as a real value; the table needs both,
  // as in "bits null" and "group size missing".
  if (value.is_discarded()) {
    entry.erase(member);
  } else {
    entry[member] = value;
  }
  return entry;
}

// Changes the quick pace only, so a rejected case shows that one bad pace is enough to drop the
// whole entry.
json editedPace(const std::string& member, const json& value) {
  json entry = calibrationObject();
  if (value.is_discarded()) {
    entry["paces"]["quick"].erase(member);
  } else {
    entry["paces"]["quick"][member] = value;
  }
  return entry;
}

// The library's discarded type cannot be mistaken for a value a test wants to store, not even
// null.
const json kRemoved = json(json::value_t::discarded);

// Each case differs from a valid entry in one member, so a refusal can be put down to that member.
TEST(LiveCadenceCalibrationTest, CacheAcceptance) {
  struct Case {
    const char* name;
    json entry;
    bool accepted;
  };
  // Several rows mark the edge of a rule: an interval of 50 passes and 51 fails, null bits pass
  // and 0 fails, and 2.0 is as good as 2. The delay is no plain range, since 560 and 2400 pass
  // while 1280 between them fails.
  const std::vector<Case> cases = {
      {"as written", calibrationObject(), true},
      {"schema 3", edited("schema", 3), false},
      {"schema 2.0", edited("schema", 2.0), true},
      {"engine mock", edited("engine", "mock"), true},
      {"engine other", edited("engine", "whisper"), false},
      {"empty build id", edited("engine_build_id", ""), false},
      {"short model hash", edited("model_hash", "0123456789abcde"), false},
      {"tier unknown", edited("model_tier", "unknown"), true},
      {"tier other", edited("model_tier", "fast"), false},
      {"bits null", edited("quantization_bits", nullptr), true},
      {"bits 0", edited("quantization_bits", 0), false},
      {"group size missing", edited("quantization_group_size", kRemoved), true},
      {"short hardware key", edited("hardware_key", "hw"), false},
      {"other fixture", edited("fixture_hash", std::string(64, 'a')), false},
      {"steady below fast", edited("steady_live_rtf", 0.4), false},
      {"fast zero", edited("fast_live_rtf", 0), false},
      {"result tier", edited("result_tier", "turbo"), false},
      {"not validated", edited("last_validated_at_unix_ms", 0), false},
      {"delay 2400", editedPace("transcription_delay_ms", 2400), true},
      {"delay 560", editedPace("transcription_delay_ms", 560), true},
      {"delay 500", editedPace("transcription_delay_ms", 500), false},
      {"delay 1280", editedPace("transcription_delay_ms", 1280), false},
      {"delay missing", editedPace("transcription_delay_ms", kRemoved), true},
      {"partial every 0", editedPace("partial_decode_every_n_commits", 0), false},
      {"partial every 50", editedPace("partial_decode_every_n_commits", 50), true},
      {"partial every 51", editedPace("partial_decode_every_n_commits", 51), false},
      {"commit 0", editedPace("commit_ms", 0), false},
      {"min feed missing", editedPace("streaming_min_feed_tokens", kRemoved), false},
  };
  for (const auto& c : cases) {
    // The entry must be filed under the key of its edited identity. Otherwise rows such as "tier
    // unknown" would be refused for a wrong key and not judged by their value.
    const auto loaded = readCache(cacheObject({c.entry}));
    EXPECT_EQ(loaded.cache.size(), c.accepted ? 1u : 0u) << c.name;
    // The single entry is also the selected one, so it becomes the current calibration exactly
    // when it is accepted.
    EXPECT_EQ(loaded.current.has_value(), c.accepted) << c.name;
  }
}

TEST(LiveCadenceCalibrationTest, EqualBudgetsAreAccepted) {
  json entry = calibrationObject();
  // The order of the budgets is not strict: four times 0.6 passes, while a steady value below the
  // fast one is refused in the table above.
  for (const char* key : {"fast_live_rtf", "steady_live_rtf", "stable_live_rtf", "safe_live_rtf"}) entry[key] = 0.6;
  EXPECT_EQ(readCache(cacheObject({entry})).cache.size(), 1u);
}

TEST(LiveCadenceCalibrationTest, AMissingDelayReadsAs480) {
  // The gap is filled while reading, so code that uses the pace finds a number and need not handle
  // a missing delay.
  const auto loaded = readCache(cacheObject({editedPace("transcription_delay_ms", kRemoved)}));
  ASSERT_TRUE(loaded.current);
  EXPECT_EQ(loaded.current->quick.transcriptionDelayMs, 480);
}

TEST(LiveCadenceCalibrationTest, CacheShapeAndKeys) {
  const json good = calibrationObject();
  json wrongSchema = cacheObject({good});
  // The cache and its entries have separate schema numbers: the cache needs 3, whereas an entry
  // needs 2 and is refused with 3.
  wrongSchema["schema"] = 2;
  EXPECT_TRUE(readCache(wrongSchema).cache.empty());

  // An entry filed under a key that is not its identity's (a hand-edited identity field).
  json mismatched = cacheObject({good});
  // The key is copied before the identity is edited, so the entry stays under its old key while
  // its own identity now gives another.
  const std::string key = mismatched["selected_key"];
  mismatched["entries"][key]["hardware_key"] = "hw-fedcba9876543210";
  EXPECT_TRUE(readCache(mismatched).cache.empty());

  // The selected entry was dropped: no current calibration, the other entry stays.
  const json dropped = cacheObject({editedPace("commit_ms", 0), calibrationObject("hw-other-machine-0001")});
  // The reader does not promote the remaining entry: the caller gets no current calibration and
  // can still select from the cache.
  const auto loaded = readCache(dropped);
  EXPECT_EQ(loaded.cache.size(), 1u);
  EXPECT_FALSE(loaded.current);
}

TEST(LiveCadenceCalibrationTest, IdentityKey) {
  auto identity = calibrationIdentity();
  // Ten parts joined by nine bars, beginning with the entry schema and ending with the fixture
  // hash. A change in any part, or in their order, gives another key, and entries stored under the
  // old one no longer match.
  EXPECT_EQ(identity.key(),
            "2|voxparly|voxparly-calibration.2026.7|modelhash-0123456789abcdef|balanced|affine|4|64|"
            "hw-0123456789abcdef|" +
                std::string(kExpectedLiveCadenceFixtureHash));
  identity.quantizationBits.reset();
  identity.quantizationGroupSize.reset();
  const std::string key = identity.key();
  // Missing numbers leave empty places and not fewer bars, so the later parts keep their position:
  // "affine|4|64|hw-" becomes "affine|||hw-".
  EXPECT_EQ(std::count(key.begin(), key.end(), '|'), 9);
  EXPECT_NE(key.find("|affine|||hw-"), std::string::npos);

  const auto metadata = *calibration().metadata;
  EXPECT_EQ(metadata.identityKey(), calibrationIdentity().key());
  EXPECT_TRUE(metadata.matches(calibrationIdentity()));
  auto other = calibrationIdentity();
  // A missing group size is not a wildcard; it does not match a stored 64.
  other.quantizationGroupSize.reset();
  EXPECT_FALSE(metadata.matches(other));
}

TEST(LiveCadenceCalibrationTest, WritingDropsEntriesWithoutMetadataOrUnderAnotherKey) {
  LiveCadenceCalibrationCache cache;
  // This one has metadata, but "stale" is not the key its identity gives. The next one has no
  // metadata and so no identity to check.
  cache["stale"] = calibration("hw-old-machine-00001");
  auto bare = calibration("hw-bare-machine-00001");
  bare.metadata.reset();
  cache["bare"] = bare;
  const auto current = calibration();
  // The current calibration is not in the cache passed in, yet it is the one entry written: the
  // writer adds it under its own key, so that selected_key points to something.
  const json written = live_cadence_json::cacheDictionary(current, cache);
  EXPECT_EQ(written["schema"], 3);
  EXPECT_EQ(written["selected_key"], current.metadata->identityKey());
  EXPECT_EQ(written["entries"].size(), 1u);
  // Without metadata there is nothing to file a calibration under, so it turns into an empty
  // object. Without a current calibration selected_key is written as null, not left out.
  EXPECT_EQ(live_cadence_json::calibrationDictionary(bare), json::object());
  EXPECT_EQ(live_cadence_json::cacheDictionary(std::nullopt, {})["selected_key"], nullptr);
  // What is written reads back as it was.
  const auto back = readCache(written);
  EXPECT_EQ(back.current, current);
}

TEST(LiveCadenceCalibrationTest, StoringACalibration) {
  std::optional<LiveCadenceCalibration> current;
  LiveCadenceCalibrationCache cache;
  // The result tells whether anything changed: clearing what is already empty and storing an equal
  // calibration both return false.
  EXPECT_FALSE(applyLiveCadenceCalibration(current, cache, std::nullopt));
  EXPECT_TRUE(applyLiveCadenceCalibration(current, cache, calibration()));
  EXPECT_FALSE(applyLiveCadenceCalibration(current, cache, calibration()));
  EXPECT_EQ(cache.size(), 1u);
  // A new measurement for the same identity replaces the entry.
  EXPECT_TRUE(applyLiveCadenceCalibration(current, cache, calibration("hw-0123456789abcdef", 200)));
  // The hardware key is the default one, so the identity and the cache key stay the same. The
  // entry is overwritten and the size remains 1, with the commit time now 200.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(current->quick.commitMs, 200);
  // Clearing keeps the cache entry.
  EXPECT_TRUE(applyLiveCadenceCalibration(current, cache, std::nullopt));
  EXPECT_FALSE(current);
  // The kept entry lets the same identity be selected again later without a new measurement.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LiveCadenceCalibrationTest, SelectingTheCalibrationOfAnIdentity) {
  std::optional<LiveCadenceCalibration> current;
  LiveCadenceCalibrationCache cache;
  // An identity with no entry in the cache selects nothing and reports no change.
  EXPECT_FALSE(selectLiveCadenceCalibration(current, cache, calibrationIdentity()));
  cache[calibrationIdentity().key()] = calibration();
  EXPECT_TRUE(selectLiveCadenceCalibration(current, cache, calibrationIdentity()));
  EXPECT_EQ(current, calibration());
  // Selecting what is already current reports no change, the same meaning the result has when
  // storing.
  EXPECT_FALSE(selectLiveCadenceCalibration(current, cache, calibrationIdentity()));
  // An entry filed under the identity's key whose metadata says otherwise is not selected.
  current.reset();
  cache[calibrationIdentity().key()] = calibration("hw-other-machine-0001");
  // The key alone is not enough, the metadata has to match as well. Current was emptied first, so
  // the false cannot come from an entry that was already selected.
  EXPECT_FALSE(selectLiveCadenceCalibration(current, cache, calibrationIdentity()));
}

}  // namespace
