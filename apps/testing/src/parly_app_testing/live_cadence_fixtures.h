// Stored live calibrations for the settings tests: a calibration object that passes every reading
// rule, and the matching in-memory record, so each test changes only the member it is about.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parly_app/settings/live_cadence_calibration.h"

namespace parly_app_testing {

inline parly::app::LiveCadenceCalibrationIdentity calibrationIdentity(
    const std::string& hardware = "hw-0123456789abcdef") {
  return parly::app::LiveCadenceCalibrationIdentity{
      .schema = 2,
      .engine = "voxparly",
      .engineBuildId = "voxparly-calibration.2026.7",
      .modelHash = "modelhash-0123456789abcdef",
      .modelTier = "balanced",
      .quantizationMode = "affine",
      .quantizationBits = 4,
      .quantizationGroupSize = 64,
      .hardwareKey = hardware,
      .fixtureHash = std::string(parly::app::kExpectedLiveCadenceFixtureHash),
  };
}

inline parly::app::LiveCadenceCalibration calibration(const std::string& hardware = "hw-0123456789abcdef",
                                                      std::int64_t quickCommitMs = 180) {
  using parly::app::LiveCadenceValues;
  return parly::app::LiveCadenceCalibration{
      .metadata = parly::app::LiveCadenceCalibrationMetadata::make(calibrationIdentity(hardware), 0.5, 0.6, 0.7, 0.8,
                                                                   "steady", 1767225600000),
      .blitz = LiveCadenceValues{160, 2, 2, 480},
      .quick = LiveCadenceValues{quickCommitMs, 1, 2, 480},
      .moderate = LiveCadenceValues{240, 1, 3, 560},
  };
}

// The stored object of `calibration()`.
inline nlohmann::json calibrationObject(const std::string& hardware = "hw-0123456789abcdef") {
  return parly::app::live_cadence_json::calibrationDictionary(calibration(hardware));
}

// The identity key built from the stored members as they are, so a test can file an entry the
// reader will reject under the key it claims.
inline std::string storedIdentityKey(const nlohmann::json& entry) {
  const auto part = [&](const char* key) -> std::string {
    if (!entry.contains(key) || entry[key].is_null()) return "";
    if (entry[key].is_string()) return entry[key].get<std::string>();
    // Numbers as the reader takes them: whole, a fraction truncated.
    if (entry[key].is_number_float()) return std::to_string(static_cast<std::int64_t>(entry[key].get<double>()));
    return entry[key].dump();
  };
  std::string out = part("schema");
  for (const char* key : {"engine", "engine_build_id", "model_hash", "model_tier", "quantization_mode",
                          "quantization_bits", "quantization_group_size", "hardware_key", "fixture_hash"}) {
    out.append("|").append(part(key));
  }
  return out;
}

// A cache object holding the entries under their stored identity keys, the first one selected.
inline nlohmann::json cacheObject(const std::vector<nlohmann::json>& entries) {
  nlohmann::json out{{"schema", 3}, {"selected_key", nullptr}, {"entries", nlohmann::json::object()}};
  for (const auto& entry : entries) {
    const std::string key = storedIdentityKey(entry);
    out["entries"][key] = entry;
    if (out["selected_key"].is_null()) out["selected_key"] = key;
  }
  return out;
}

}  // namespace parly_app_testing
