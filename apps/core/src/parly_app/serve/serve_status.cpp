// Decoding of the status and calibration replies, member by member in declaration order, so the
// first bad member names the failure.
#include "parly_app/serve/serve_status.h"

#include <nlohmann/json.hpp>

#include "common/try.h"
#include "parly_app/serve/json_fields.h"

namespace parly::app {
namespace {

namespace jf = json_fields;
using common::Error;

// Absence gives an empty optional, but a member that is present must decode completely: a bad
// nested record fails the outer record instead of being treated as missing.
template <typename T>
std::expected<std::optional<T>, Error> optionalRecord(const nlohmann::json& object, std::string_view key) {
  PARLY_TRY(member, jf::optionalObject(object, key));
  if (!*member) return std::nullopt;
  // The first star opens the result of the lookup, the second reaches the JSON object itself.
  auto record = T::fromJson(**member);
  // Each level adds its own key, so a bad `commitMs` inside `blitz` picks up context for `blitz`,
  // then `paces`, then `result` on its way out.
  if (!record) return std::unexpected(record.error().context("invalid `" + std::string(key) + "`"));
  return std::optional<T>(std::move(*record));
}

// Differs from `optionalRecord` only in the lookup: here a missing member is already an error.
template <typename T>
std::expected<T, Error> requiredRecord(const nlohmann::json& object, std::string_view key) {
  PARLY_TRY(member, jf::requiredObject(object, key));
  auto record = T::fromJson(**member);
  if (!record) return std::unexpected(record.error().context("invalid `" + std::string(key) + "`"));
  return std::move(*record);
}

// The shared entry for whole replies. It passes `fromJson` as the reader, so a record decodes by
// the same rules whether it is the reply itself or nested in another one.
template <typename T>
std::expected<T, Error> decodeReply(std::string_view bytes, std::string_view what) {
  return jf::decodeObject<T>(bytes, what, [](const nlohmann::json& o) { return T::fromJson(o); });
}

// Decoding accepts any integer, so these limits are the only range check a pace gets before it can
// become a settings record.
bool paceIsProductSafe(const ServeCalibrationPace& p) {
  if (p.commitMs < 1) return false;
  // One unsigned comparison checks both ends of 1 to 50: 1 becomes 0 and 50 becomes 49, which
  // pass, and 51 becomes 50, which is refused. Zero wraps round to the largest 64-bit value and
  // negative counts also turn huge, so both are refused; subtracting after the cast avoids signed
  // overflow.
  if (static_cast<std::uint64_t>(p.partialEveryNCommits) - 1 >= 50) return false;
  if (p.minFeedTokens < 1) return false;
  // A missing delay passes because `liveCadenceCalibration` fills in 480 later; any other stated
  // delay is refused.
  return !p.transcriptionDelayMs || *p.transcriptionDelayMs == 480;
}

}  // namespace

// Only the two quantisation numbers may be absent. Reading stops at the first bad member, so the
// order of these reads decides which error is reported.
std::expected<ServeCalibrationIdentity, Error> ServeCalibrationIdentity::fromJson(const nlohmann::json& o) {
  ServeCalibrationIdentity v;
  PARLY_TRY(schema, jf::requiredInt(o, "schema"));
  PARLY_TRY(engine, jf::requiredString(o, "engine"));
  PARLY_TRY(engineBuildId, jf::requiredString(o, "engineBuildId"));
  PARLY_TRY(modelHash, jf::requiredString(o, "modelHash"));
  PARLY_TRY(modelTier, jf::requiredString(o, "modelTier"));
  PARLY_TRY(quantizationMode, jf::requiredString(o, "quantizationMode"));
  PARLY_TRY(quantizationBits, jf::optionalInt(o, "quantizationBits"));
  PARLY_TRY(quantizationGroupSize, jf::optionalInt(o, "quantizationGroupSize"));
  PARLY_TRY(hardwareKey, jf::requiredString(o, "hardwareKey"));
  PARLY_TRY(fixtureHash, jf::requiredString(o, "fixtureHash"));
  // Assignment starts once every read has succeeded, so a partly filled identity is never
  // returned.
  v.schema = *schema;
  v.engine = std::move(*engine);
  v.engineBuildId = std::move(*engineBuildId);
  v.modelHash = std::move(*modelHash);
  v.modelTier = std::move(*modelTier);
  v.quantizationMode = std::move(*quantizationMode);
  v.quantizationBits = *quantizationBits;
  v.quantizationGroupSize = *quantizationGroupSize;
  v.hardwareKey = std::move(*hardwareKey);
  v.fixtureHash = std::move(*fixtureHash);
  return v;
}

// The identity is read from the same object `o`, not from a nested one: its ten members lie beside
// the budgets in the JSON.
std::expected<ServeCalibrationMetadata, Error> ServeCalibrationMetadata::fromJson(const nlohmann::json& o) {
  PARLY_TRY(identity, ServeCalibrationIdentity::fromJson(o));
  PARLY_TRY(fast, jf::requiredDouble(o, "fastLiveRtf"));
  PARLY_TRY(steady, jf::requiredDouble(o, "steadyLiveRtf"));
  PARLY_TRY(stable, jf::requiredDouble(o, "stableLiveRtf"));
  PARLY_TRY(safe, jf::requiredDouble(o, "safeLiveRtf"));
  PARLY_TRY(resultTier, jf::optionalString(o, "resultTier"));
  PARLY_TRY(lastValidated, jf::requiredInt(o, "lastValidatedAtUnixMs"));
  // Values are matched by position: the identity base first, then the members in declaration
  // order. The four budgets are all doubles, so swapping two would compile without a warning.
  return ServeCalibrationMetadata{std::move(*identity),   *fast,         *steady, *stable, *safe,
                                  std::move(*resultTier), *lastValidated};
}

// No range is checked here. A `commitMs` of 0 decodes normally and is turned down later by
// `isProductSafe`, which lets the reply still be read.
std::expected<ServeCalibrationPace, Error> ServeCalibrationPace::fromJson(const nlohmann::json& o) {
  PARLY_TRY(commitMs, jf::requiredInt(o, "commitMs"));
  PARLY_TRY(partial, jf::requiredInt(o, "partialEveryNCommits"));
  PARLY_TRY(minFeed, jf::requiredInt(o, "minFeedTokens"));
  PARLY_TRY(delay, jf::optionalInt(o, "transcriptionDelayMs"));
  PARLY_TRY(rtf, jf::optionalDouble(o, "liveRtf"));
  return ServeCalibrationPace{*commitMs, *partial, *minFeed, *delay, *rtf};
}

// All three paces must be present; one missing or malformed pace fails the set, and with it the
// result and the status that contain it.
std::expected<ServeCalibrationPaces, Error> ServeCalibrationPaces::fromJson(const nlohmann::json& o) {
  PARLY_TRY(blitz, requiredRecord<ServeCalibrationPace>(o, "blitz"));
  PARLY_TRY(quick, requiredRecord<ServeCalibrationPace>(o, "quick"));
  PARLY_TRY(moderate, requiredRecord<ServeCalibrationPace>(o, "moderate"));
  return ServeCalibrationPaces{*blitz, *quick, *moderate};
}

// Turns a decoded result into the form the settings store, or returns nothing when a condition is
// not met. Nothing is repaired or clamped: a pace outside the limits discards the whole
// calibration.
std::optional<LiveCadenceCalibration> ServeCalibrationResult::liveCadenceCalibration() const {
  if (!metadata || !metadata->resultTier) return std::nullopt;
  if (!paces || !paces->isProductSafe()) return std::nullopt;
  const auto& m = *metadata;
  auto copied = LiveCadenceCalibrationMetadata::make(m, m.fastLiveRtf, m.steadyLiveRtf, m.stableLiveRtf, m.safeLiveRtf,
                                                     *m.resultTier, m.lastValidatedAtUnixMs);
  auto values = [](const ServeCalibrationPace& p) {
    // The check above let through only 480 or no delay, so each pace leaves here with 480. For
    // example, commit 80, partial 4, feed 1 and no delay becomes 80, 4, 1, 480; `liveRtf` is
    // dropped.
    return LiveCadenceValues{p.commitMs, p.partialEveryNCommits, p.minFeedTokens, p.transcriptionDelayMs.value_or(480)};
  };
  return LiveCadenceCalibration{std::move(copied), values(paces->blitz), values(paces->quick), values(paces->moderate)};
}

// One pace outside the limits rules out all three, so calibrated and uncalibrated paces are never
// mixed.
bool ServeCalibrationPaces::isProductSafe() const {
  return paceIsProductSafe(blitz) && paceIsProductSafe(quick) && paceIsProductSafe(moderate);
}

// Only `ok` is required, so a failed run that sends just `ok` and `error` still decodes, with
// empty metadata and paces.
std::expected<ServeCalibrationResult, Error> ServeCalibrationResult::fromJson(const nlohmann::json& o) {
  PARLY_TRY(ok, jf::requiredBool(o, "ok"));
  PARLY_TRY(metadata, optionalRecord<ServeCalibrationMetadata>(o, "metadata"));
  PARLY_TRY(paces, optionalRecord<ServeCalibrationPaces>(o, "paces"));
  PARLY_TRY(error, jf::optionalString(o, "error"));
  return ServeCalibrationResult{*ok, std::move(*metadata), std::move(*paces), std::move(*error)};
}

// Every member is optional, so an empty object gives a status with nothing set. A `result` that is
// present but malformed still fails.
std::expected<ServeCalibrationStatus, Error> ServeCalibrationStatus::fromJson(const nlohmann::json& o) {
  PARLY_TRY(state, jf::optionalString(o, "state"));
  PARLY_TRY(result, optionalRecord<ServeCalibrationResult>(o, "result"));
  PARLY_TRY(error, jf::optionalString(o, "error"));
  return ServeCalibrationStatus{std::move(*state), std::move(*result), std::move(*error)};
}

std::expected<ServeCalibrationStatus, Error> ServeCalibrationStatus::decode(std::string_view bytes) {
  return decodeReply<ServeCalibrationStatus>(bytes, "calibration status");
}

// Only `state`, `modelLoaded` and `port` are required. The calibration members may be missing, but
// a malformed one fails the whole status, including the parts that were readable.
std::expected<ServeStatus, Error> ServeStatus::fromJson(const nlohmann::json& o) {
  ServeStatus v;
  PARLY_TRY(state, jf::requiredString(o, "state"));
  PARLY_TRY(model, jf::optionalString(o, "model"));
  PARLY_TRY(loaded, jf::requiredBool(o, "modelLoaded"));
  PARLY_TRY(port, jf::requiredInt(o, "port"));
  PARLY_TRY(version, jf::optionalString(o, "version"));
  PARLY_TRY(serveVersion, jf::optionalString(o, "parlyServeVersion"));
  PARLY_TRY(builtAt, jf::optionalString(o, "builtAt"));
  PARLY_TRY(calibration, optionalRecord<ServeCalibrationStatus>(o, "calibration"));
  PARLY_TRY(identity, optionalRecord<ServeCalibrationIdentity>(o, "calibrationIdentity"));
  v.state = std::move(*state);
  v.model = std::move(*model);
  v.modelLoaded = *loaded;
  v.port = *port;
  v.version = std::move(*version);
  v.parlyServeVersion = std::move(*serveVersion);
  v.builtAt = std::move(*builtAt);
  v.calibration = std::move(*calibration);
  v.calibrationIdentity = std::move(*identity);
  return v;
}

std::expected<ServeStatus, Error> ServeStatus::decode(std::string_view bytes) {
  return decodeReply<ServeStatus>(bytes, "server status");
}

// The calibration status is required whatever `ok` says; a reply with `ok` alone is a decoding
// error.
std::expected<StartCalibrationResponse, Error> StartCalibrationResponse::fromJson(const nlohmann::json& o) {
  PARLY_TRY(ok, jf::requiredBool(o, "ok"));
  PARLY_TRY(calibration, requiredRecord<ServeCalibrationStatus>(o, "calibration"));
  return StartCalibrationResponse{*ok, std::move(*calibration)};
}

std::expected<StartCalibrationResponse, Error> StartCalibrationResponse::decode(std::string_view bytes) {
  return decodeReply<StartCalibrationResponse>(bytes, "calibration start reply");
}

}  // namespace parly::app
