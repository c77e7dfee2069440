// Choosing the three paces (blitz, quick, moderate) from a list of measurements: which
// measurement fits which budget, what latency a user would see with it, the cost of a pace triple,
// and the successful and failed results. No engine and no I/O: the run and the mock run feed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/calibration/identity.h"
#include "serve/calibration/options.h"
#include "serve/calibration/records.h"

namespace serve::calibration {

using Instant = std::chrono::steady_clock::time_point;

// Whole milliseconds from `start` to `now`: 0 when the clock reads earlier, saturating.
std::uint64_t elapsed_ms(Instant start, Instant now);

// Quality passed, not timed out, and both the measured and the measuring budget within `value`.
bool fits_budget(const CalibrationMeasurement& measurement, double value);

std::vector<CalibrationMeasurement> passing_for_budget(const std::vector<CalibrationMeasurement>& measurements,
                                                       double value);

// How long one partial decode is expected to take: from the partial-decode timings when there
// were any, else from the live RTF over one partial interval; 4294967295 when unknown.
std::uint32_t decode_estimate_ms(const CalibrationMeasurement& measurement);

// Partial interval + the 480 ms delay + the decode estimate, saturating.
std::uint32_t visible_latency_ms(const CalibrationMeasurement& measurement);

// One measurement given to the first budget it fits.
struct PaceEntry {
  CalibrationMeasurement measurement;
  std::string budget_label;
  double budget_live_rtf = 0.0;
};

// Lower is better. `largest_latency` is the largest visible latency of all entries and
// `distinct_candidates` the number of different candidates among them.
std::uint64_t policy_triple_cost(const PaceEntry& blitz, const PaceEntry& quick, const PaceEntry& moderate,
                                 std::uint32_t largest_latency, std::size_t distinct_candidates);

// The successful result, or nothing while the measurements cannot support a pace triple (or the
// run is past its cap). `now` is the clock reading the duration is taken at.
std::optional<LiveCalibrationResult> build_result(std::string_view mode, CalibrationFixtureSummary fixture,
                                                  std::vector<CalibrationMeasurement> measurements, Instant start,
                                                  const std::vector<CalibrationBudget>& budgets,
                                                  const LiveCalibrationOptions& options,
                                                  const LiveCalibrationIdentity& identity,
                                                  Instant now = std::chrono::steady_clock::now());

LiveCalibrationResult failed_result(std::string_view mode, CalibrationFixtureSummary fixture,
                                    std::vector<CalibrationMeasurement> measurements, Instant start,
                                    const std::vector<CalibrationBudget>& budgets,
                                    const LiveCalibrationOptions& options, const LiveCalibrationIdentity& identity,
                                    std::string message, Instant now = std::chrono::steady_clock::now());

}  // namespace serve::calibration
