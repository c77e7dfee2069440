// The live calibration run: the fixture fed to the speech backend commit by commit, the way a live
// dictation feeds it, once per candidate and budget, timed against a deadline, until the pace
// choice accepts the measurements; and the mock run, which produces the same shape of result
// from a formula without an engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "serve/backend.h"
#include "serve/calibration/fixture.h"
#include "serve/calibration/identity.h"
#include "serve/calibration/options.h"
#include "serve/calibration/records.h"
#include "serve/calibration/selection.h"

namespace serve::calibration {

inline constexpr const char* kNoCandidateFit = "no live calibration candidate fit safe live_rtf budget";
inline constexpr const char* kExceededMaxDuration = "live calibration exceeded max duration before selecting paces";
inline constexpr const char* kEveryMeasurementFailed = "every live calibration measurement failed";
inline constexpr const char* kNoMockCandidateFit = "no mock calibration candidate fit safe live_rtf budget";

// No candidate starts when fewer than this many milliseconds of the cap are left.
inline constexpr std::uint64_t kStartHeadroomMs = 250;

// What the run reads besides the backend: the monotonic clock and the live decode settings, read
// anew for every decode. Tests replace them; the defaults are the process's own.
struct RunEnvironment {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::optional<std::uint64_t>()> partial_decode_max_new_tokens;
  std::function<std::optional<std::uint64_t>()> decoder_window_tokens;

  static RunEnvironment process();
};

// One pass of the run: a budget and the candidates tried under it, in order.
struct CalibrationPass {
  CalibrationBudget budget;
  std::vector<CalibrationCandidate> candidates;
};

// The passes for a budget list: with a fast budget, half the table under fast, all of it under
// steady, the other half under fast, then stable and safe; without one, every budget in list order.
std::vector<CalibrationPass> calibration_plan(const std::vector<CalibrationBudget>& budgets);

// Measures one candidate under one budget: resets the backend before and after, feeds the whole
// fixture and reports what it cost. Failures are recorded in the measurement, never returned.
CalibrationMeasurement measure_candidate(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                         const LiveCalibrationOptions& options, const CalibrationCandidate& candidate,
                                         const CalibrationBudget& budget, Instant run_start, const RunEnvironment& env);

// Whether a result is worth trying now that `latest` (the last element of `measurements`) is in.
bool should_try_result(const std::vector<CalibrationMeasurement>& measurements,
                       const std::vector<CalibrationBudget>& budgets);

// Whether a result built right after `latest` may be kept (a quick pace of 400/1/3 chosen under
// steady needs a second look at the 240 and 320 every-commit cadences first).
bool accept_result(const LiveCalibrationResult& result, const CalibrationMeasurement& latest,
                   const std::vector<CalibrationMeasurement>& measurements,
                   const std::vector<CalibrationBudget>& budgets);

// The caller hands the backend over for the whole run. Never fails as a whole.
LiveCalibrationResult run_live_calibration_with_backend(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                                        const LiveCalibrationOptions& options,
                                                        const LiveCalibrationIdentity& identity,
                                                        const RunEnvironment& env = RunEnvironment::process());

LiveCalibrationResult run_mock_live_calibration(const LiveCalibrationOptions& options);

// The summary and identity the mock run reports.
CalibrationFixtureSummary mock_fixture_summary();
LiveCalibrationIdentity mock_identity();

// Unicode scalar values of UTF-8 text.
std::uint64_t unicode_scalar_count(std::string_view text);

}  // namespace serve::calibration
