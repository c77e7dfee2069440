// Option validation, the budget list and the candidate tables.
#include "serve/calibration/options.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace serve::calibration {
namespace {

// Turns optional raw settings into checked LiveCalibrationOptions, then derives from them what a
// run needs: the distinct budgets to aim for and the cadences to try. from_values checks the given
// budgets first, fills the gaps with defaults, and checks the order only on the filled set.
// budgets() relies on that order when it drops duplicates by looking at just the last one kept.
// The two candidate tables hold the same twelve rows in different orders, so a row changed in one
// must change in the other.
constexpr double kBudgetMin = 0.01;
constexpr double kBudgetMax = 1.0;
constexpr std::uint64_t kMaxDurationMin = 1000;
constexpr std::uint64_t kMaxDurationMax = 120000;

// An absent value passes, because its default is filled in later. NaN and infinities are refused
// along with out-of-range numbers. The message spells the range out as text, so it must be edited
// together with kBudgetMin and kBudgetMax.
std::optional<Error> check_budget(std::string_view name, const std::optional<double>& value) {
  if (!value) return std::nullopt;
  if (std::isfinite(*value) && *value >= kBudgetMin && *value <= kBudgetMax) return std::nullopt;
  return Error(fmt::format("--{} must be finite and in 0.01..=1.0, got {}", name, plain_decimal(*value)));
}

constexpr CalibrationCandidate candidate(std::uint32_t commit_ms, std::uint32_t every_n, std::uint32_t feed) {
  return CalibrationCandidate{.commit_ms = commit_ms,
                              .partial_every_n_commits = every_n,
                              .min_feed_tokens = feed,
                              .transcription_delay_ms = kCalibrationDelayMs};
}

}  // namespace

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then the point moved by hand.
  char buffer[64];
  // The shortest scientific form of a double is well under 64 characters, so the buffer cannot run
  // out.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e = text.find('e');
  if (e == std::string::npos) return sign + text;
  const int exponent = std::stoi(text.substr(e + 1));
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // 0.009 arrives as 9e-03, giving digits "9" and point -2, hence "0." plus two zeros plus "9".
  // 12.5 has digits "125" and point 2, so it is split; 120 has digits "12" and point 3, so one
  // zero is appended.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::expected<LiveCalibrationOptions, Error> LiveCalibrationOptions::from_values(
    std::optional<double> fast, std::optional<double> steady, std::optional<double> stable, std::optional<double> safe,
    std::optional<std::uint64_t> max_duration_ms, std::optional<bool> redact_text) {
  for (const auto& [name, value] : {std::pair{"fast-live-rtf", fast}, std::pair{"steady-live-rtf", steady},
                                    std::pair{"stable-live-rtf", stable}, std::pair{"safe-live-rtf", safe}}) {
    if (auto refused = check_budget(name, value)) return std::unexpected(std::move(*refused));
  }
  LiveCalibrationOptions out;
  out.fast_live_rtf = fast.value_or(out.fast_live_rtf);
  out.steady_live_rtf = steady.value_or(out.steady_live_rtf);
  out.stable_live_rtf = stable.value_or(out.stable_live_rtf);
  out.safe_live_rtf = safe.value_or(out.safe_live_rtf);
  // Runs after the defaults are in, so one given value can clash with a default: fast 0.25 alone
  // is refused because steady stays 0.2. Equal neighbours pass.
  if (!(out.fast_live_rtf <= out.steady_live_rtf && out.steady_live_rtf <= out.stable_live_rtf &&
        out.stable_live_rtf <= out.safe_live_rtf)) {
    return std::unexpected(Error(kBudgetOrderMessage));
  }
  if (max_duration_ms) {
    if (*max_duration_ms < kMaxDurationMin || *max_duration_ms > kMaxDurationMax) {
      return std::unexpected(
          Error(fmt::format("--max-duration-ms must be in 1000..=120000, got {}", *max_duration_ms)));
    }
    out.max_duration_ms = *max_duration_ms;
  }
  out.redact_text = redact_text.value_or(true);
  return out;
}

std::vector<CalibrationBudget> LiveCalibrationOptions::budgets() const {
  std::vector<CalibrationBudget> out;
  out.push_back({std::string(kBudgetFast), fast_live_rtf});
  for (const auto& [label, value] :
       {std::pair{kBudgetSteady, steady_live_rtf}, std::pair{kBudgetStable, stable_live_rtf},
        std::pair{kBudgetSafe, safe_live_rtf}}) {
    // With 0.2, 0.2, 0.3, 0.3 the list is fast 0.2 and stable 0.3, so later code must cope with a
    // missing steady or safe label.
    if (std::fabs(value - out.back().live_rtf) >= kEpsilon) out.push_back({std::string(label), value});
  }
  return out;
}

bool same_candidate(const CalibrationCandidate& a, const CalibrationCandidate& b) {
  return a.commit_ms == b.commit_ms && a.partial_every_n_commits == b.partial_every_n_commits &&
         a.min_feed_tokens == b.min_feed_tokens && a.transcription_delay_ms == b.transcription_delay_ms;
}

std::uint32_t partial_interval_ms(const CalibrationCandidate& c) {
  // Multiplied in 64 bits, so the product cannot wrap before it is clamped.
  const std::uint64_t product =
      static_cast<std::uint64_t>(c.commit_ms) * std::max<std::uint32_t>(c.partial_every_n_commits, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

// Sorted by commit, then by every-n. calibration_plan picks rows from here by exact values, so an
// edited row silently drops out of its fast passes.
std::vector<CalibrationCandidate> default_candidates() {
  return {candidate(160, 1, 2), candidate(200, 1, 3), candidate(240, 1, 3), candidate(240, 2, 3),
          candidate(280, 2, 3), candidate(320, 1, 3), candidate(320, 2, 3), candidate(360, 2, 3),
          candidate(400, 1, 3), candidate(400, 2, 3), candidate(480, 1, 4), candidate(480, 2, 4)};
}

std::vector<CalibrationCandidate> pace_order_candidates() {
  return {candidate(160, 1, 2), candidate(200, 1, 3), candidate(240, 1, 3), candidate(320, 1, 3),
          candidate(400, 1, 3), candidate(480, 1, 4), candidate(240, 2, 3), candidate(280, 2, 3),
          candidate(320, 2, 3), candidate(360, 2, 3), candidate(400, 2, 3), candidate(480, 2, 4)};
}

}  // namespace serve::calibration
