// The calibration records as they travel in JSON: result, metadata, fixture summary, budgets,
// paces, measurements and the job's status. Each writes itself in its declared member order; the
// routes that want sorted keys convert with sorted_json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_defaults.h"

namespace serve::calibration {

struct LiveCalibrationMetadata {
  std::uint32_t schema = 2;
  std::string engine;
  std::string engine_build_id;
  std::string model_hash;
  std::string model_tier;
  std::string quantization_mode;
  std::optional<std::uint64_t> quantization_bits;
  std::optional<std::uint64_t> quantization_group_size;
  std::string hardware_key;
  std::string fixture_hash;
  double fast_live_rtf = 0.0;
  double steady_live_rtf = 0.0;
  double stable_live_rtf = 0.0;
  double safe_live_rtf = 0.0;
  std::optional<std::string> result_tier;
  std::uint64_t last_validated_at_unix_ms = 0;
};

struct CalibrationFixtureSummary {
  std::string id;
  std::uint32_t sample_rate_hz = parly::common::kSampleRateHz;
  std::uint16_t channels = 1;
  std::uint64_t duration_ms = 0;
  std::string audio_sha256;
  std::optional<std::uint64_t> expected_final_chars;
  std::optional<std::string> expected_final_sha256;
};

struct CalibrationBudget {
  std::string label;
  double live_rtf = 0.0;
};

struct CalibrationCandidate {
  std::uint32_t commit_ms = 0;
  std::uint32_t partial_every_n_commits = 0;
  std::uint32_t min_feed_tokens = 0;
  std::uint32_t transcription_delay_ms = 0;
};

struct CalibrationPace {
  std::uint32_t commit_ms = 0;
  std::uint32_t partial_every_n_commits = 0;
  std::uint32_t min_feed_tokens = 0;
  std::uint32_t transcription_delay_ms = 0;
  double live_rtf = 0.0;
  std::string budget_label;
  double budget_live_rtf = 0.0;
};

struct CalibrationPaces {
  CalibrationPace blitz;
  CalibrationPace quick;
  CalibrationPace moderate;
};

struct CalibrationMeasurement {
  CalibrationCandidate candidate;
  std::string budget_label;
  double budget_live_rtf = 0.0;
  std::uint64_t audio_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::uint64_t wall_ms = 0;
  std::optional<double> engine_ms;
  std::optional<double> live_rtf;
  std::uint64_t transcript_chars = 0;
  std::string transcript_sha256;
  std::optional<std::string> transcript_text;  // left out of the JSON entirely when absent
  bool quality_ok = false;
  bool timed_out = false;
  std::optional<std::string> error;
  // Partial-decode timings, kept in memory for the pace choice and never written.
  std::uint32_t partial_decode_count = 0;
  std::uint64_t partial_decode_wall_ms_total = 0;
  std::uint64_t partial_decode_wall_ms_max = 0;
};

struct LiveCalibrationResult {
  bool ok = false;
  std::string mode;  // "real" or "mock"
  LiveCalibrationMetadata metadata;
  CalibrationFixtureSummary fixture;
  std::vector<CalibrationBudget> budgets;
  std::optional<CalibrationBudget> selected_budget;
  std::optional<CalibrationPaces> paces;
  std::vector<CalibrationMeasurement> measurements;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
};

struct LiveCalibrationStatus {
  std::string state = "idle";  // "idle", "running", "succeeded", "failed"
  std::optional<std::uint64_t> started_unix_ms;
  std::optional<std::uint64_t> finished_unix_ms;
  std::optional<LiveCalibrationResult> result;
  std::optional<std::string> error;
};

// Declared member order; absent values as null (a measurement's transcriptText is left out).
nlohmann::ordered_json to_ordered_json(const LiveCalibrationMetadata& value);
nlohmann::ordered_json to_ordered_json(const CalibrationFixtureSummary& value);
nlohmann::ordered_json to_ordered_json(const CalibrationBudget& value);
nlohmann::ordered_json to_ordered_json(const CalibrationCandidate& value);
nlohmann::ordered_json to_ordered_json(const CalibrationPace& value);
nlohmann::ordered_json to_ordered_json(const CalibrationPaces& value);
nlohmann::ordered_json to_ordered_json(const CalibrationMeasurement& value);
nlohmann::ordered_json to_ordered_json(const LiveCalibrationResult& value);
nlohmann::ordered_json to_ordered_json(const LiveCalibrationStatus& value);

// The same value with the members of every object sorted by name (byte order), at every level.
nlohmann::json sorted_json(const nlohmann::ordered_json& value);

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t unix_ms_now();

}  // namespace serve::calibration
