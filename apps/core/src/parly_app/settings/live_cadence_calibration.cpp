// Identity keys, reading rules and stored forms of live calibrations, and the two update rules.
#include "parly_app/settings/live_cadence_calibration.h"

#include "parly_app/settings/settings_json.h"

namespace parly::app {
namespace {

using nlohmann::json;
namespace sj = settings_json;

constexpr std::int64_t kMetadataSchema = 2;
constexpr std::int64_t kCacheSchema = 3;
constexpr std::int64_t kDefaultTranscriptionDelayMs = 480;

std::string optionalText(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

// Characters, not bytes: a continuation byte does not start one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool isOneOf(const std::string& text, std::initializer_list<std::string_view> accepted) {
  for (const auto word : accepted) {
    if (text == word) return true;
  }
  return false;
}

// An optional positive integer: absent (or not a number) is accepted as absent.
bool readOptionalPositive(const json& object, std::string_view key, std::optional<std::int64_t>& out) {
  const json* value = sj::member(object, key);
  if (value == nullptr || !value->is_number()) {
    out.reset();
    return true;
  }
  out = sj::intValue(value);
  return out && *out > 0;
}

}  // namespace

std::string LiveCadenceCalibrationIdentity::key() const {
  std::string out = std::to_string(schema);
  for (const std::string& part :
       {engine, engineBuildId, modelHash, modelTier, quantizationMode, optionalText(quantizationBits),
        optionalText(quantizationGroupSize), hardwareKey, fixtureHash}) {
    out += '|';
    out += part;
  }
  return out;
}

LiveCadenceCalibrationMetadata LiveCadenceCalibrationMetadata::make(const LiveCadenceCalibrationIdentity& identity,
                                                                    double fastLiveRtf, double steadyLiveRtf,
                                                                    double stableLiveRtf, double safeLiveRtf,
                                                                    std::string resultTier,
                                                                    std::int64_t lastValidatedAtUnixMs) {
  return LiveCadenceCalibrationMetadata{identity,    fastLiveRtf,           steadyLiveRtf,        stableLiveRtf,
                                        safeLiveRtf, std::move(resultTier), lastValidatedAtUnixMs};
}

const LiveCadenceValues& LiveCadenceCalibration::values(TranscriptionPace pace) const {
  switch (pace) {
    case TranscriptionPace::moderate:
      return moderate;
    case TranscriptionPace::quick:
      return quick;
    case TranscriptionPace::blitz:
      return blitz;
  }
  return quick;
}

bool applyLiveCadenceCalibration(std::optional<LiveCadenceCalibration>& current, LiveCadenceCalibrationCache& cache,
                                 const std::optional<LiveCadenceCalibration>& calibration) {
  if (!calibration || !calibration->metadata) {
    if (!current) return false;
    current = calibration;
    return true;
  }
  const std::string key = calibration->metadata->identityKey();
  const auto cached = cache.find(key);
  if (current == calibration && cached != cache.end() && cached->second == *calibration) return false;
  cache[key] = *calibration;
  current = calibration;
  return true;
}

bool selectLiveCadenceCalibration(std::optional<LiveCadenceCalibration>& current,
                                  const LiveCadenceCalibrationCache& cache,
                                  const LiveCadenceCalibrationIdentity& identity) {
  const auto entry = cache.find(identity.key());
  if (entry == cache.end()) return false;
  if (!entry->second.metadata || !entry->second.metadata->matches(identity)) return false;
  if (current == entry->second) return false;
  current = entry->second;
  return true;
}

namespace live_cadence_json {

std::optional<LiveCadenceCalibrationMetadata> metadataFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  LiveCadenceCalibrationMetadata m;
  const auto text = [&](std::string_view key) { return sj::stringValue(sj::member(object, key)); };

  if (sj::intValue(sj::member(object, "schema")) != kMetadataSchema) return std::nullopt;
  m.schema = kMetadataSchema;
  const auto engine = text("engine");
  if (!engine || !isOneOf(*engine, {"voxparly", "mock"})) return std::nullopt;
  m.engine = *engine;
  const auto buildId = text("engine_build_id");
  if (!buildId || buildId->empty()) return std::nullopt;
  m.engineBuildId = *buildId;
  const auto modelHash = text("model_hash");
  if (!modelHash || characterCount(*modelHash) < 16) return std::nullopt;
  m.modelHash = *modelHash;
  const auto tier = text("model_tier");
  if (!tier || !isOneOf(*tier, {"balanced", "enhanced", "unknown"})) return std::nullopt;
  m.modelTier = *tier;
  const auto mode = text("quantization_mode");
  if (!mode || mode->empty()) return std::nullopt;
  m.quantizationMode = *mode;
  if (!readOptionalPositive(object, "quantization_bits", m.quantizationBits)) return std::nullopt;
  if (!readOptionalPositive(object, "quantization_group_size", m.quantizationGroupSize)) return std::nullopt;
  const auto hardware = text("hardware_key");
  if (!hardware || characterCount(*hardware) < 16) return std::nullopt;
  m.hardwareKey = *hardware;
  const auto fixture = text("fixture_hash");
  if (!fixture || *fixture != kExpectedLiveCadenceFixtureHash) return std::nullopt;
  m.fixtureHash = *fixture;
  const auto fast = sj::doubleValue(sj::member(object, "fast_live_rtf"));
  const auto steady = sj::doubleValue(sj::member(object, "steady_live_rtf"));
  const auto stable = sj::doubleValue(sj::member(object, "stable_live_rtf"));
  const auto safe = sj::doubleValue(sj::member(object, "safe_live_rtf"));
  if (!fast || !steady || !stable || !safe) return std::nullopt;
  if (!(0 < *fast && *fast <= *steady && *steady <= *stable && *stable <= *safe)) return std::nullopt;
  m.fastLiveRtf = *fast;
  m.steadyLiveRtf = *steady;
  m.stableLiveRtf = *stable;
  m.safeLiveRtf = *safe;
  const auto resultTier = text("result_tier");
  if (!resultTier || !isOneOf(*resultTier, {"fast", "steady", "stable", "safe"})) return std::nullopt;
  m.resultTier = *resultTier;
  const auto validated = sj::intValue(sj::member(object, "last_validated_at_unix_ms"));
  if (!validated || *validated <= 0) return std::nullopt;
  m.lastValidatedAtUnixMs = *validated;
  return m;
}

std::optional<LiveCadenceValues> valuesFrom(const json* object) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  LiveCadenceValues v;
  const auto commit = sj::intValue(sj::member(*object, "commit_ms"));
  if (!commit || *commit < 1) return std::nullopt;
  v.commitMs = *commit;
  const auto partial = sj::intValue(sj::member(*object, "partial_decode_every_n_commits"));
  if (!partial || *partial < 1 || *partial > 50) return std::nullopt;
  v.partialDecodeEveryNCommits = *partial;
  const auto feed = sj::intValue(sj::member(*object, "streaming_min_feed_tokens"));
  if (!feed || *feed < 1) return std::nullopt;
  v.streamingMinFeedTokens = *feed;
  const json* delayValue = sj::member(*object, "transcription_delay_ms");
  const auto delay = (delayValue != nullptr && delayValue->is_number()) ? sj::intValue(delayValue)
                                                                        : std::optional(kDefaultTranscriptionDelayMs);
  if (!delay) return std::nullopt;
  const bool inRange = *delay == 2400 || (*delay >= 80 && *delay <= 1200 && *delay % 80 == 0);
  if (!inRange) return std::nullopt;
  v.transcriptionDelayMs = *delay;
  return v;
}

std::optional<LiveCadenceCalibration> calibrationFrom(const json& object) {
  auto metadata = metadataFrom(object);
  if (!metadata) return std::nullopt;
  const json* paces = sj::member(object, "paces");
  if (paces == nullptr || !paces->is_object()) return std::nullopt;
  const auto blitz = valuesFrom(sj::member(*paces, "blitz"));
  const auto quick = valuesFrom(sj::member(*paces, "quick"));
  const auto moderate = valuesFrom(sj::member(*paces, "moderate"));
  if (!blitz || !quick || !moderate) return std::nullopt;
  return LiveCadenceCalibration{std::move(metadata), *blitz, *quick, *moderate};
}

LoadedCache cacheFrom(const json* value) {
  LoadedCache out;
  if (value == nullptr || !value->is_object()) return out;
  if (sj::intValue(sj::member(*value, "schema")) != kCacheSchema) return out;
  const json* entries = sj::member(*value, "entries");
  if (entries == nullptr || !entries->is_object()) return out;
  // nlohmann objects iterate in ascending key order.
  for (const auto& [key, entry] : entries->items()) {
    auto calibration = calibrationFrom(entry);
    if (!calibration || calibration->metadata->identityKey() != key) continue;
    out.cache.emplace(key, std::move(*calibration));
  }
  if (const auto selected = sj::stringValue(sj::member(*value, "selected_key"))) {
    if (const auto it = out.cache.find(*selected); it != out.cache.end()) out.current = it->second;
  }
  return out;
}

json valuesDictionary(const LiveCadenceValues& values) {
  return json{{"commit_ms", values.commitMs},
              {"partial_decode_every_n_commits", values.partialDecodeEveryNCommits},
              {"streaming_min_feed_tokens", values.streamingMinFeedTokens},
              {"transcription_delay_ms", values.transcriptionDelayMs}};
}

json calibrationDictionary(const std::optional<LiveCadenceCalibration>& calibration) {
  if (!calibration || !calibration->metadata) return json::object();
  const auto& m = *calibration->metadata;
  return json{{"schema", m.schema},
              {"engine", m.engine},
              {"engine_build_id", m.engineBuildId},
              {"model_hash", m.modelHash},
              {"model_tier", m.modelTier},
              {"quantization_mode", m.quantizationMode},
              {"quantization_bits", sj::nullableInt(m.quantizationBits)},
              {"quantization_group_size", sj::nullableInt(m.quantizationGroupSize)},
              {"hardware_key", m.hardwareKey},
              {"fixture_hash", m.fixtureHash},
              {"fast_live_rtf", m.fastLiveRtf},
              {"steady_live_rtf", m.steadyLiveRtf},
              {"stable_live_rtf", m.stableLiveRtf},
              {"safe_live_rtf", m.safeLiveRtf},
              {"result_tier", m.resultTier},
              {"last_validated_at_unix_ms", m.lastValidatedAtUnixMs},
              {"paces", json{{"blitz", valuesDictionary(calibration->blitz)},
                             {"quick", valuesDictionary(calibration->quick)},
                             {"moderate", valuesDictionary(calibration->moderate)}}}};
}

json cacheDictionary(const std::optional<LiveCadenceCalibration>& current, const LiveCadenceCalibrationCache& cache) {
  LiveCadenceCalibrationCache all = cache;
  std::optional<std::string> currentKey;
  if (current && current->metadata) {
    currentKey = current->metadata->identityKey();
    all[*currentKey] = *current;
  }
  json entries = json::object();
  for (const auto& [key, calibration] : all) {
    if (!calibration.metadata || calibration.metadata->identityKey() != key) continue;
    entries[key] = calibrationDictionary(calibration);
  }
  const bool selected = currentKey && entries.contains(*currentKey);
  return json{{"schema", kCacheSchema},
              {"selected_key", selected ? json(*currentKey) : json(nullptr)},
              {"entries", std::move(entries)}};
}

}  // namespace live_cadence_json

}  // namespace parly::app
