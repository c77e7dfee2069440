// What a live calibration is asked to do: the validated options, the live-RTF budgets they give,
// and the fixed table of cadence candidates with the two orders the run walks it in. Pure values;
// the command line and the HTTP request both end in LiveCalibrationOptions::from_values.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/calibration/records.h"
#include "serve/error.h"

namespace serve::calibration {

// Budget comparisons allow one unit of double rounding, so a value typed as 0.2 fits a 0.2 budget.
inline constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Every candidate runs with the delay the engine was trained for.
inline constexpr std::uint32_t kCalibrationDelayMs = 480;

inline constexpr std::string_view kBudgetFast = "fast";
inline constexpr std::string_view kBudgetSteady = "steady";
inline constexpr std::string_view kBudgetStable = "stable";
inline constexpr std::string_view kBudgetSafe = "safe";

inline constexpr const char* kBudgetOrderMessage =
    "calibration live RTF budgets must be ordered fast <= steady <= stable <= safe";

struct LiveCalibrationOptions {
  double fast_live_rtf = 0.12;
  double steady_live_rtf = 0.2;
  double stable_live_rtf = 0.3;
  double safe_live_rtf = 0.4;
  std::uint64_t max_duration_ms = 60000;
  bool redact_text = true;

  // Absent values take the defaults above; the first refused value names its command-line option.
  static std::expected<LiveCalibrationOptions, Error> from_values(
      std::optional<double> fast, std::optional<double> steady, std::optional<double> stable,
      std::optional<double> safe, std::optional<std::uint64_t> max_duration_ms, std::optional<bool> redact_text);

  // fast first; steady, stable and safe only when they differ (by at least kEpsilon) from the
  // budget kept last, so equal budgets collapse into the earlier label.
  std::vector<CalibrationBudget> budgets() const;
};

// The shortest text that reads back as `value`, never in exponent form ("2", "0.009"), and
// "NaN" / "inf" / "-inf" for the values that have no digits.
std::string plain_decimal(double value);

bool same_candidate(const CalibrationCandidate& a, const CalibrationCandidate& b);

// commitMs x max(partialEveryNCommits, 1), saturating.
std::uint32_t partial_interval_ms(const CalibrationCandidate& candidate);

// The twelve candidates in table order.
std::vector<CalibrationCandidate> default_candidates();

// The twelve candidates in the order the slower budgets try them: every-commit cadences by
// partial interval, then the every-second-commit ones. The pairwise rule behind it (intervals
// more than 40 ms apart by interval, else every-commit first, else interval, commit, feed) is not
// a strict weak order in general (near intervals chain across the 40 ms line), which no sort may
// be given, so the sequence is written out.
std::vector<CalibrationCandidate> pace_order_candidates();

}  // namespace serve::calibration
