// Pace selection: entries per budget, the latency-ordered triples and their cost. Every sum and
// product saturates, so a measurement with absurd timings only ever loses.
#include "serve/calibration/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace serve::calibration {
namespace {

// Turns a list of measurements into three paces, or into a failure record that keeps the same
// measurements. build_result first gives eligible measurements to budgets in collect_entries, then
// tries the triples of entries whose visible latency does not fall from blitz to moderate and
// keeps the cheapest by policy_triple_cost. Latency rests on decode_estimate_ms, so partial-decode
// timings steer both the order and the cost. Nothing is shared between calls: the clock reading,
// budgets and measurements all arrive as arguments. The order of the budget list matters, since
// the first fit wins and the last match counts as loosest.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
// The zero test comes first because the overflow check divides by a.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > kU64Max / a) ? kU64Max : a * b;
}
std::uint32_t to_u32(std::uint64_t v) {
  return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}

// liveRtf x 10000, rounded half away from zero and capped at 2^62; nothing for a value that has
// no meaning as a rate.
std::optional<std::uint64_t> rtf_units(const std::optional<double>& rtf) {
  // Missing, NaN, infinite and negative rates all end here; speed_term then turns the empty value
  // into the largest possible cost.
  if (!rtf || !std::isfinite(*rtf) || *rtf < 0.0) return std::nullopt;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
  const double scaled = std::round(*rtf * 10000.0);
  // Tested before the cast, because converting a double too large for the integer type is
  // undefined. A rate of 0.25 gives 2500 units.
  if (!(scaled < static_cast<double>(kCap))) return kCap;
  return static_cast<std::uint64_t>(scaled);
}

// Without a usable rate the term is the 64-bit maximum, and since add saturates, the whole triple
// cost stays there whatever is added later.
std::uint64_t speed_term(std::uint64_t weight, const std::optional<double>& rtf) {
  const auto units = rtf_units(rtf);
  return units ? mul(weight, *units) : kU64Max;
}

// The weight grows as the budget loosens, so between otherwise equal entries the tighter budget
// wins. A label outside the four known ones costs more than any of them.
std::uint64_t budget_weight(std::string_view label) {
  if (label == kBudgetFast) return 0;
  if (label == kBudgetSteady) return 4000;
  if (label == kBudgetStable) return 16000;
  if (label == kBudgetSafe) return 32000;
  return 64000;
}

// Stricter than fits_budget: the candidate must also use the fixed delay and decode on every
// commit or every second one. pace_of relies on this when it writes the constant delay instead of
// the measured candidate's.
bool eligible(const CalibrationMeasurement& m) {
  const auto every = m.candidate.partial_every_n_commits;
  return m.candidate.transcription_delay_ms == kCalibrationDelayMs && (every == 1 || every == 2) && m.quality_ok &&
         !m.timed_out && m.live_rtf.has_value();
}

double rtf_or_infinity(const CalibrationMeasurement& m) {
  return m.live_rtf ? *m.live_rtf : std::numeric_limits<double>::infinity();
}

// Whether `candidate` should take the place of `existing` (same candidate, same label).
bool replaces(const PaceEntry& existing, const CalibrationMeasurement& candidate, double budget_value) {
  // Compared in order: tighter budget, lower rate, shorter visible latency. Every test is strict,
  // so on a full tie the earlier measurement stays.
  if (budget_value != existing.budget_live_rtf) return budget_value < existing.budget_live_rtf;
  const double new_rtf = rtf_or_infinity(candidate);
  const double old_rtf = rtf_or_infinity(existing.measurement);
  if (new_rtf != old_rtf) return new_rtf < old_rtf;
  return visible_latency_ms(candidate) < visible_latency_ms(existing.measurement);
}

std::vector<PaceEntry> collect_entries(const std::vector<CalibrationMeasurement>& measurements,
                                       const std::vector<CalibrationBudget>& budgets) {
  std::vector<PaceEntry> entries;
  for (const auto& m : measurements) {
    if (!eligible(m)) continue;
    // Takes the first budget in list order that fits, not the one the measurement ran under.
    // Because fits_budget also checks the measuring budget, a run made under a loose budget is not
    // promoted to a tighter one, however fast it was.
    const auto budget = std::find_if(budgets.begin(), budgets.end(),
                                     [&](const CalibrationBudget& b) { return fits_budget(m, b.live_rtf); });
    if (budget == budgets.end()) continue;
    // An entry is unique per candidate and label together, so one candidate can hold several
    // entries under different budgets. That is why distinct_candidates can return less than the
    // number of entries.
    const auto existing = std::find_if(entries.begin(), entries.end(), [&](const PaceEntry& e) {
      return same_candidate(e.measurement.candidate, m.candidate) && e.budget_label == budget->label;
    });
    if (existing == entries.end()) {
      entries.push_back(PaceEntry{m, budget->label, budget->live_rtf});
    } else if (replaces(*existing, m, budget->live_rtf)) {
      existing->measurement = m;
    }
  }
  return entries;
}

std::size_t distinct_candidates(const std::vector<PaceEntry>& entries) {
  std::vector<CalibrationCandidate> seen;
  for (const auto& e : entries) {
    const bool known = std::any_of(seen.begin(), seen.end(), [&](const CalibrationCandidate& c) {
      return same_candidate(c, e.measurement.candidate);
    });
    if (!known) seen.push_back(e.measurement.candidate);
  }
  return seen.size();
}

// The last budget of the list that one of the three entries was given to.
std::optional<CalibrationBudget> loosest_budget(const std::vector<CalibrationBudget>& budgets, const PaceEntry& b,
                                                const PaceEntry& q, const PaceEntry& m) {
  // Later matches overwrite earlier ones, so "loosest" means last in the list; the rates
  // themselves are not compared. The list has to run from tight to loose for the name to hold.
  std::optional<CalibrationBudget> out;
  for (const auto& budget : budgets) {
    if (budget.label == b.budget_label || budget.label == q.budget_label || budget.label == m.budget_label) {
      out = budget;
    }
  }
  return out;
}

CalibrationPace pace_of(const PaceEntry& entry) {
  const auto& m = entry.measurement;
  return CalibrationPace{.commit_ms = m.candidate.commit_ms,
                         .partial_every_n_commits = m.candidate.partial_every_n_commits,
                         .min_feed_tokens = m.candidate.min_feed_tokens,
                         .transcription_delay_ms = kCalibrationDelayMs,
                         .live_rtf = m.live_rtf.value_or(0.0),
                         .budget_label = entry.budget_label,
                         .budget_live_rtf = entry.budget_live_rtf};
}

LiveCalibrationMetadata metadata_for(const LiveCalibrationIdentity& identity, const CalibrationFixtureSummary& fixture,
                                     const LiveCalibrationOptions& options, std::optional<std::string> tier) {
  return calibration_metadata(identity, fixture.audio_sha256, options.fast_live_rtf, options.steady_live_rtf,
                              options.stable_live_rtf, options.safe_live_rtf, std::move(tier));
}

}  // namespace

std::uint64_t elapsed_ms(Instant start, Instant now) {
  // The early return also keeps a negative difference from becoming a huge unsigned number. The
  // cast below truncates, so 1999 microseconds count as 1 ms.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool fits_budget(const CalibrationMeasurement& m, double value) {
  // kEpsilon lets a rate that equals the budget pass despite floating-point rounding. A NaN rate
  // fails the comparison and so fits no budget.
  return m.quality_ok && !m.timed_out && m.live_rtf && *m.live_rtf <= value + kEpsilon &&
         m.budget_live_rtf <= value + kEpsilon;
}

std::vector<CalibrationMeasurement> passing_for_budget(const std::vector<CalibrationMeasurement>& measurements,
                                                       double value) {
  std::vector<CalibrationMeasurement> out;
  for (const auto& m : measurements) {
    if (fits_budget(m, value)) out.push_back(m);
  }
  return out;
}

std::uint32_t decode_estimate_ms(const CalibrationMeasurement& m) {
  if (m.partial_decode_count > 0) {
    const std::uint64_t count = m.partial_decode_count;
    const std::uint64_t total = m.partial_decode_wall_ms_total;
    // Mean rounded up, using the remainder so that no addition to total can overflow. Three
    // decodes totalling 100 ms give 34.
    std::uint32_t a = to_u32(total / count + (total % count != 0 ? 1 : 0));
    const std::uint32_t largest = to_u32(m.partial_decode_wall_ms_max);
    // Rounding up can lift the mean above the longest decode, so it is capped there; a maximum of
    // 0 is taken as not recorded and ignored.
    if (largest > 0 && largest < a) a = largest;
    // Adds half the distance from the mean to the slowest decode, so uneven timings raise the
    // estimate. With a mean of 34 and a maximum of 50, the result is 34 + 8 = 42.
    const std::uint32_t half_gap = largest > a ? (largest - a) / 2 : 0;
    return to_u32(static_cast<std::uint64_t>(a) + half_gap);
  }
  if (!m.live_rtf || !std::isfinite(*m.live_rtf) || *m.live_rtf < 0.0) return kU32Max;
  // With no partial decodes, the rate is applied to the audio of one partial interval: 0.25 over
  // 500 ms gives 125 ms.
  const double product = *m.live_rtf * static_cast<double>(partial_interval_ms(m.candidate));
  if (!std::isfinite(product) || !(product < static_cast<double>(kU32Max))) return kU32Max;
  return static_cast<std::uint32_t>(std::ceil(product));
}

std::uint32_t visible_latency_ms(const CalibrationMeasurement& m) {
  // Summed in 64 bits because the estimate may already be the 32-bit maximum. An interval of 500
  // ms and an estimate of 42 give 500 + 480 + 42 = 1022.
  const std::uint64_t sum =
      static_cast<std::uint64_t>(partial_interval_ms(m.candidate)) + kCalibrationDelayMs + decode_estimate_ms(m);
  return to_u32(sum);
}

std::uint64_t policy_triple_cost(const PaceEntry& blitz, const PaceEntry& quick, const PaceEntry& moderate,
                                 std::uint32_t largest_latency, std::size_t distinct) {
  // Widened to 64 bits so that the sum for the midpoint below cannot overflow.
  const std::uint64_t lb = visible_latency_ms(blitz.measurement);
  const std::uint64_t lq = visible_latency_ms(quick.measurement);
  const std::uint64_t lm = visible_latency_ms(moderate.measurement);
  const auto& cb = blitz.measurement.candidate;
  const auto& cq = quick.measurement.candidate;
  const auto& cm = moderate.measurement.candidate;
  const bool blitz_is_quick = same_candidate(cb, cq);
  const bool quick_is_moderate = same_candidate(cq, cm);
  const bool blitz_is_moderate = same_candidate(cb, cm);

  std::uint64_t cost = 0;
  // blitz: fast, short latency, cheap budget, every commit
  cost = add(cost, speed_term(2, blitz.measurement.live_rtf));
  cost = add(cost, mul(100, lb));
  cost = add(cost, budget_weight(blitz.budget_label));
  if (cb.partial_every_n_commits >= 2) cost = add(cost, 35000);
  // quick: between the other two
  cost = add(cost, speed_term(4, quick.measurement.live_rtf));
  const std::uint64_t middle = (lb + lm) / 2;
  // The branch avoids unsigned wraparound and yields the plain distance from the midpoint. With
  // latencies 700, 950 and 1100 the midpoint is 900, so the distance costs 70 * 50 = 3500 and the
  // next line adds 80 * 950 = 76000.
  cost = add(cost, mul(70, middle > lq ? middle - lq : lq - middle));
  cost = add(cost, mul(80, lq));
  cost = add(cost, budget_weight(quick.budget_label));
  if (lq == lm || lq == lb) cost = add(cost, 18000);
  if (cq.partial_every_n_commits == 1 && cq.commit_ms >= 400) cost = add(cost, 20000);
  // moderate: headroom, and every second commit
  cost = add(cost, speed_term(12, moderate.measurement.live_rtf));
  // Charges for each millisecond below the slowest entry, which pulls moderate towards the longest
  // latency, the opposite of what the blitz term does.
  if (lm < largest_latency) cost = add(cost, mul(90, largest_latency - lm));
  cost = add(cost, budget_weight(moderate.budget_label));
  if (cm.partial_every_n_commits == 1) cost = add(cost, 55000);
  // order and repetition
  if (lb > lq) cost = add(cost, mul(5000, lb - lq));
  if (lq > lm) cost = add(cost, mul(5000, lq - lm));
  if (quick_is_moderate) cost = add(cost, 500000);
  if (blitz_is_quick) cost = add(cost, 300000);
  // Three picks from at most two candidates must repeat one, so within one selection this
  // surcharge falls on every triple alike; the two penalties above decide which repetition is
  // preferred. Repeating blitz as quick costs 300000, quick as moderate 500000.
  if (distinct <= 2 && (blitz_is_quick || quick_is_moderate || blitz_is_moderate)) cost = add(cost, 250000);
  return cost;
}

std::optional<LiveCalibrationResult> build_result(std::string_view mode, CalibrationFixtureSummary fixture,
                                                  std::vector<CalibrationMeasurement> measurements, Instant start,
                                                  const std::vector<CalibrationBudget>& budgets,
                                                  const LiveCalibrationOptions& options,
                                                  const LiveCalibrationIdentity& identity, Instant now) {
  const std::uint64_t duration = elapsed_ms(start, now);
  // A duration exactly equal to the cap is still accepted.
  if (budgets.empty() || duration > options.max_duration_ms) return std::nullopt;
  const auto has_label = [&](std::string_view label) {
    return std::any_of(budgets.begin(), budgets.end(), [&](const CalibrationBudget& b) { return b.label == label; });
  };
  if (!has_label(kBudgetFast)) return std::nullopt;
  // Waits until at least one measurement was made under steady, or under fast when the list has no
  // steady. The label tested is the measuring budget's, and a failed measurement counts as well.
  const std::string_view gate = has_label(kBudgetSteady) ? kBudgetSteady : kBudgetFast;
  if (std::none_of(measurements.begin(), measurements.end(),
                   [&](const CalibrationMeasurement& m) { return m.budget_label == gate; })) {
    return std::nullopt;
  }

  const std::vector<PaceEntry> entries = collect_entries(measurements, budgets);
  if (entries.empty()) return std::nullopt;
  const std::size_t distinct = distinct_candidates(entries);
  std::uint32_t largest = 0;
  std::vector<std::uint32_t> latency;
  latency.reserve(entries.size());
  for (const auto& e : entries) {
    latency.push_back(visible_latency_ms(e.measurement));
    largest = std::max(largest, latency.back());
  }

  struct Best {
    std::size_t b, q, m;
    std::uint64_t cost;
    double loosest;
  };
  std::optional<Best> best;
  const std::size_t n = entries.size();
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t q = 0; q < n; ++q) {
      for (std::size_t m = 0; m < n; ++m) {
        // With three or more different candidates, all three paces must differ. With fewer,
        // repetition is allowed, down to a single entry filling all three roles, and only the cost
        // discourages it.
        if (distinct >= 3) {
          const auto& cb = entries[b].measurement.candidate;
          const auto& cq = entries[q].measurement.candidate;
          const auto& cm = entries[m].measurement.candidate;
          if (same_candidate(cb, cq) || same_candidate(cq, cm) || same_candidate(cb, cm)) continue;
        }
        // Equal latencies pass, which a repeated entry needs.
        if (!(latency[b] <= latency[q] && latency[q] <= latency[m])) continue;
        const std::uint64_t cost = policy_triple_cost(entries[b], entries[q], entries[m], largest, distinct);
        const auto loosest = loosest_budget(budgets, entries[b], entries[q], entries[m]);
        const double loosest_value = loosest ? loosest->live_rtf : std::numeric_limits<double>::infinity();
        // On equal cost the triple with the lower loosest rate wins; if that ties too, the first
        // one found stays, so the order of the measurements can decide the outcome.
        if (!best || cost < best->cost || (cost == best->cost && loosest_value < best->loosest)) {
          best = Best{b, q, m, cost, loosest_value};
        }
      }
    }
  }
  if (!best) return std::nullopt;
  const auto selected = loosest_budget(budgets, entries[best->b], entries[best->q], entries[best->m]);
  if (!selected) return std::nullopt;

  LiveCalibrationResult result;
  result.ok = true;
  result.mode = std::string(mode);
  // Must run before the fixture is moved on the next line, because the metadata reads its audio
  // hash.
  result.metadata = metadata_for(identity, fixture, options, selected->label);
  result.fixture = std::move(fixture);
  result.budgets = budgets;
  result.selected_budget = *selected;
  result.paces = CalibrationPaces{
      .blitz = pace_of(entries[best->b]), .quick = pace_of(entries[best->q]), .moderate = pace_of(entries[best->m])};
  // Moving the list is fine here because the entries hold their own copies of the measurements.
  result.measurements = std::move(measurements);
  result.duration_ms = duration;
  return result;
}

LiveCalibrationResult failed_result(std::string_view mode, CalibrationFixtureSummary fixture,
                                    std::vector<CalibrationMeasurement> measurements, Instant start,
                                    const std::vector<CalibrationBudget>& budgets,
                                    const LiveCalibrationOptions& options, const LiveCalibrationIdentity& identity,
                                    std::string message, Instant now) {
  LiveCalibrationResult result;
  result.ok = false;
  result.mode = std::string(mode);
  // No tier is passed, since no budget was selected. As in build_result, this has to come before
  // the fixture is moved.
  result.metadata = metadata_for(identity, fixture, options, std::nullopt);
  result.fixture = std::move(fixture);
  result.budgets = budgets;
  result.measurements = std::move(measurements);
  // Not checked against the cap, so a run that overran still reports its real duration.
  result.duration_ms = elapsed_ms(start, now);
  result.error = std::move(message);
  return result;
}

}  // namespace serve::calibration
