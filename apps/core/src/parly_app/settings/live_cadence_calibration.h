// Accepted live calibrations: the decode cadence of each pace, measured by the server for one
// engine, model, machine and fixture. The settings keep every accepted calibration keyed by that
// identity and mark one as current; a stored entry is used only when it passes every reading rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/calibration_fixture.h"
#include "parly_app/settings/engine_preferences.h"

namespace parly::app {

// A stored calibration must have been measured on the fixture the server ships.
inline constexpr std::string_view kExpectedLiveCadenceFixtureHash = common::kReferenceFixtureSha256;

struct LiveCadenceValues {
  std::int64_t commitMs = 0;
  std::int64_t partialDecodeEveryNCommits = 0;
  std::int64_t streamingMinFeedTokens = 0;
  std::int64_t transcriptionDelayMs = 0;

  friend bool operator==(const LiveCadenceValues&, const LiveCadenceValues&) = default;
};

// What a calibration is valid for: the ten identity fields the server reports with its status
// and with every calibration result.
struct LiveCadenceCalibrationIdentity {
  std::int64_t schema = 0;
  std::string engine;
  std::string engineBuildId;
  std::string modelHash;
  std::string modelTier;
  std::string quantizationMode;
  std::optional<std::int64_t> quantizationBits;
  std::optional<std::int64_t> quantizationGroupSize;
  std::string hardwareKey;
  std::string fixtureHash;

  // The ten fields joined by "|", integers in decimal, an absent one as the empty text.
  std::string key() const;

  friend bool operator==(const LiveCadenceCalibrationIdentity&, const LiveCadenceCalibrationIdentity&) = default;
};

// The identity fields with the budgets and result of one measurement.
struct LiveCadenceCalibrationMetadata : LiveCadenceCalibrationIdentity {
  double fastLiveRtf = 0;
  double steadyLiveRtf = 0;
  double stableLiveRtf = 0;
  double safeLiveRtf = 0;
  std::string resultTier;
  std::int64_t lastValidatedAtUnixMs = 0;

  static LiveCadenceCalibrationMetadata make(const LiveCadenceCalibrationIdentity& identity, double fastLiveRtf,
                                             double steadyLiveRtf, double stableLiveRtf, double safeLiveRtf,
                                             std::string resultTier, std::int64_t lastValidatedAtUnixMs);

  const LiveCadenceCalibrationIdentity& identity() const { return *this; }
  std::string identityKey() const { return key(); }
  // All ten identity fields equal.
  bool matches(const LiveCadenceCalibrationIdentity& identity) const { return this->identity() == identity; }

  friend bool operator==(const LiveCadenceCalibrationMetadata&, const LiveCadenceCalibrationMetadata&) = default;
};

struct LiveCadenceCalibration {
  std::optional<LiveCadenceCalibrationMetadata> metadata;
  LiveCadenceValues blitz;
  LiveCadenceValues quick;
  LiveCadenceValues moderate;

  const LiveCadenceValues& values(TranscriptionPace pace) const;

  friend bool operator==(const LiveCadenceCalibration&, const LiveCadenceCalibration&) = default;
};

// Accepted calibrations by identity key.
using LiveCadenceCalibrationCache = std::map<std::string, LiveCadenceCalibration>;

// The two update rules of the store's setters; each reports whether it changed anything.
// Storing a calibration: none (or one without metadata) only clears the current one; a complete
// one becomes current and is cached under its identity key.
bool applyLiveCadenceCalibration(std::optional<LiveCadenceCalibration>& current, LiveCadenceCalibrationCache& cache,
                                 const std::optional<LiveCadenceCalibration>& calibration);
// Making the cached calibration of a server identity current.
bool selectLiveCadenceCalibration(std::optional<LiveCadenceCalibration>& current,
                                  const LiveCadenceCalibrationCache& cache,
                                  const LiveCadenceCalibrationIdentity& identity);

// The stored forms and their reading rules.
namespace live_cadence_json {

std::optional<LiveCadenceCalibrationMetadata> metadataFrom(const nlohmann::json& object);
std::optional<LiveCadenceValues> valuesFrom(const nlohmann::json* object);
// A calibration object: metadata and the three paces, every rule passed.
std::optional<LiveCadenceCalibration> calibrationFrom(const nlohmann::json& object);

struct LoadedCache {
  LiveCadenceCalibrationCache cache;
  std::optional<LiveCadenceCalibration> current;
};
// The cache at "calibration.live_cadence_cache" (may be missing): entries that pass every rule
// under their own identity key, and the selected one.
LoadedCache cacheFrom(const nlohmann::json* value);

nlohmann::json valuesDictionary(const LiveCadenceValues& values);
// The calibration object; an empty object for none or one without metadata.
nlohmann::json calibrationDictionary(const std::optional<LiveCadenceCalibration>& calibration);
nlohmann::json cacheDictionary(const std::optional<LiveCadenceCalibration>& current,
                               const LiveCadenceCalibrationCache& cache);

}  // namespace live_cadence_json

}  // namespace parly::app
