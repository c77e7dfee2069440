// The records the server's status and live calibration replies decode into, and the rule that
// says whether calibrated paces may be used in the product. Keys are matched exactly, unknown
// keys are ignored, and a missing, null or mistyped required member fails the whole record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "parly_app/settings/live_cadence_calibration.h"

namespace parly::app {

// What a calibration made now would be valid for: engine, model, quantisation, hardware, fixture;
// the same ten fields as the settings hold them, read from the server's member names.
struct ServeCalibrationIdentity : LiveCadenceCalibrationIdentity {
  const LiveCadenceCalibrationIdentity& liveCadenceIdentity() const { return *this; }
  std::string liveCadenceCalibrationKey() const { return key(); }

  bool operator==(const ServeCalibrationIdentity&) const = default;
  static std::expected<ServeCalibrationIdentity, common::Error> fromJson(const nlohmann::json& object);
};

// The identity of a calibration result followed by its real-time-factor budgets and chosen tier.
struct ServeCalibrationMetadata : ServeCalibrationIdentity {
  double fastLiveRtf = 0;
  double steadyLiveRtf = 0;
  double stableLiveRtf = 0;
  double safeLiveRtf = 0;
  std::optional<std::string> resultTier;
  std::int64_t lastValidatedAtUnixMs = 0;

  bool operator==(const ServeCalibrationMetadata&) const = default;
  static std::expected<ServeCalibrationMetadata, common::Error> fromJson(const nlohmann::json& object);
};

struct ServeCalibrationPace {
  std::int64_t commitMs = 0;
  std::int64_t partialEveryNCommits = 0;
  std::int64_t minFeedTokens = 0;
  std::optional<std::int64_t> transcriptionDelayMs;
  std::optional<double> liveRtf;  // measured, never used by the application

  bool operator==(const ServeCalibrationPace&) const = default;
  static std::expected<ServeCalibrationPace, common::Error> fromJson(const nlohmann::json& object);
};

struct ServeCalibrationPaces {
  ServeCalibrationPace blitz;
  ServeCalibrationPace quick;
  ServeCalibrationPace moderate;

  // Every pace commits at least every millisecond, decodes a partial every 1 to 50 commits,
  // feeds at least one token and keeps the standard 480 ms delay (or names none).
  bool isProductSafe() const;

  bool operator==(const ServeCalibrationPaces&) const = default;
  static std::expected<ServeCalibrationPaces, common::Error> fromJson(const nlohmann::json& object);
};

struct ServeCalibrationResult {
  bool ok = false;
  std::optional<ServeCalibrationMetadata> metadata;
  std::optional<ServeCalibrationPaces> paces;
  std::optional<std::string> error;

  // The settings' calibration record: only with metadata naming a result tier and product-safe
  // paces; a pace without a delay gets 480 ms. `ok` and `error` play no part.
  std::optional<LiveCadenceCalibration> liveCadenceCalibration() const;

  bool operator==(const ServeCalibrationResult&) const = default;
  static std::expected<ServeCalibrationResult, common::Error> fromJson(const nlohmann::json& object);
};

// The live calibration job: "running", "succeeded" or "failed" (any text, or none, is accepted).
struct ServeCalibrationStatus {
  std::optional<std::string> state;
  std::optional<ServeCalibrationResult> result;
  std::optional<std::string> error;

  bool operator==(const ServeCalibrationStatus&) const = default;
  static std::expected<ServeCalibrationStatus, common::Error> fromJson(const nlohmann::json& object);
  // The reply of GET /v1/calibrate/live/status.
  static std::expected<ServeCalibrationStatus, common::Error> decode(std::string_view bytes);
};

// The reply of GET /v1/status.
struct ServeStatus {
  std::string state;
  std::optional<std::string> model;
  bool modelLoaded = false;
  std::int64_t port = 0;
  std::optional<std::string> version;
  std::optional<std::string> parlyServeVersion;
  std::optional<std::string> builtAt;
  std::optional<ServeCalibrationStatus> calibration;
  std::optional<ServeCalibrationIdentity> calibrationIdentity;

  bool operator==(const ServeStatus&) const = default;
  static std::expected<ServeStatus, common::Error> fromJson(const nlohmann::json& object);
  static std::expected<ServeStatus, common::Error> decode(std::string_view bytes);
};

// The reply of POST /v1/calibrate/live (202 when the job started).
struct StartCalibrationResponse {
  bool ok = false;
  ServeCalibrationStatus calibration;

  bool operator==(const StartCalibrationResponse&) const = default;
  static std::expected<StartCalibrationResponse, common::Error> fromJson(const nlohmann::json& object);
  static std::expected<StartCalibrationResponse, common::Error> decode(std::string_view bytes);
};

}  // namespace parly::app
