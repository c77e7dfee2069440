// Live calibration decisions without an engine: option validation and its messages, the budget
// list, the candidate orders, budget fit, latency estimates, the triple cost and the pace choice
// of build_result over tables of measurements.
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "serve/calibration/options.h"
#include "serve/calibration/selection.h"

namespace {

using namespace serve::calibration;
using namespace std::chrono_literals;

// Ordinary comparisons with NaN are false, so a range check that only asks whether a value is too
// small or too large would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The arguments follow the order of the text form, commit/every/feed. The delay defaults to 480; a
// candidate with another delay is not eligible for a pace.
CalibrationCandidate cand(std::uint32_t commit, std::uint32_t every, std::uint32_t feed, std::uint32_t delay = 480) {
  return CalibrationCandidate{commit, every, feed, delay};
}

std::string text(const CalibrationCandidate& c) {
  return std::to_string(c.commit_ms) + "/" + std::to_string(c.partial_every_n_commits) + "/" +
         std::to_string(c.min_feed_tokens);
}

// A good measurement of `c` under the budget (label, value) with the given live RTF.
CalibrationMeasurement meas(const CalibrationCandidate& c, std::string label, double budget,
                            std::optional<double> rtf) {
  // Timed-out flag and decode counters stay at their defaults, so the decode estimate comes from
  // the live RTF unless a test fills in the counters. Quality must be set, since a measurement
  // without it fits no budget.
  CalibrationMeasurement m;
  m.candidate = c;
  m.budget_label = std::move(label);
  m.budget_live_rtf = budget;
  m.audio_ms = 10000;
  m.live_rtf = rtf;
  m.quality_ok = true;
  return m;
}

LiveCalibrationOptions defaults() {
  return *LiveCalibrationOptions::from_values({}, {}, {}, {}, {}, {});
}

LiveCalibrationIdentity identity() {
  LiveCalibrationIdentity id;
  id.engine = "test";
  id.engine_build_id = "build";
  id.model_hash = std::string(64, 'a');
  id.model_tier = "balanced";
  id.quantization_mode = "affine";
  id.hardware_key = std::string(64, 'b');
  return id;
}

// The audio hash set here is expected to come back as fixture_hash in the metadata of a result.
CalibrationFixtureSummary summary() {
  CalibrationFixtureSummary s;
  s.id = "override";
  s.duration_ms = 10000;
  s.audio_sha256 = std::string(64, 'c');
  return s;
}

// Takes the budgets from the same options that are passed along, so the two cannot disagree. The 5
// ms of elapsed time are far below the default cap and show up as the duration of the result.
std::optional<LiveCalibrationResult> choose(const std::vector<CalibrationMeasurement>& ms,
                                            const LiveCalibrationOptions& options = defaults()) {
  const Instant start{};
  return build_result("real", summary(), ms, start, options.budgets(), options, identity(), start + 5ms);
}

TEST(CalibrationOptions, DefaultsAndAcceptedEdges) {
  const auto o = defaults();
  EXPECT_EQ(o.fast_live_rtf, 0.12);
  EXPECT_EQ(o.steady_live_rtf, 0.2);
  EXPECT_EQ(o.stable_live_rtf, 0.3);
  EXPECT_EQ(o.safe_live_rtf, 0.4);
  EXPECT_EQ(o.max_duration_ms, 60000u);
  EXPECT_TRUE(o.redact_text);

  EXPECT_TRUE(LiveCalibrationOptions::from_values(0.01, {}, {}, {}, {}, {}).has_value());
  // Equal neighbours are in order, and 1.0 is the highest budget accepted.
  EXPECT_TRUE(LiveCalibrationOptions::from_values(0.2, 0.2, 0.3, 1.0, {}, {}).has_value());
  // The two duration edges, 1000 and 120000, are inclusive; the refusals below test the values one
  // step outside them.
  EXPECT_TRUE(LiveCalibrationOptions::from_values({}, {}, {}, {}, 1000, {}).has_value());
  EXPECT_TRUE(LiveCalibrationOptions::from_values({}, {}, {}, {}, 120000, false).has_value());
  EXPECT_FALSE(LiveCalibrationOptions::from_values({}, {}, {}, {}, {}, false)->redact_text);
}

TEST(CalibrationOptions, RefusalsNameTheFirstBadValue) {
  struct Case {
    std::optional<double> fast, steady, stable, safe;
    std::optional<std::uint64_t> max;
    std::string message;
  };
  // The order check works on the values after defaults are filled in: fast 0.3 alone is refused
  // against the default steady of 0.2, and safe 0.25 against the default stable of 0.3. Messages
  // print numbers without an exponent, so 1e-7 appears as 0.0000001.
  const std::vector<Case> cases = {
      {0.009, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 0.009"},
      {1.01, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 1.01"},
      {kNaN, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got NaN"},
      {kInf, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got inf"},
      {2.0, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 2"},
      {1e-7, {}, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 0.0000001"},
      {{}, 0.0, {}, {}, {}, "--steady-live-rtf must be finite and in 0.01..=1.0, got 0"},
      {{}, {}, -0.5, {}, {}, "--stable-live-rtf must be finite and in 0.01..=1.0, got -0.5"},
      {{}, {}, {}, 1e20, {}, "--safe-live-rtf must be finite and in 0.01..=1.0, got 100000000000000000000"},
      // range errors come before the order check, and the first budget decides
      {1.5, 5.0, {}, {}, {}, "--fast-live-rtf must be finite and in 0.01..=1.0, got 1.5"},
      {0.3, {}, {}, {}, {}, kBudgetOrderMessage},
      {0.5, 0.4, {}, {}, {}, kBudgetOrderMessage},
      {{}, {}, {}, 0.25, {}, kBudgetOrderMessage},
      // the order check comes before the duration check
      {0.3, {}, {}, {}, 10, kBudgetOrderMessage},
      {{}, {}, {}, {}, 999, "--max-duration-ms must be in 1000..=120000, got 999"},
      {{}, {}, {}, {}, 120001, "--max-duration-ms must be in 1000..=120000, got 120001"},
      {{}, {}, {}, {}, 0, "--max-duration-ms must be in 1000..=120000, got 0"},
  };
  for (const auto& tc : cases) {
    const auto o = LiveCalibrationOptions::from_values(tc.fast, tc.steady, tc.stable, tc.safe, tc.max, {});
    ASSERT_FALSE(o.has_value()) << tc.message;
    // Compares the whole chain, so a cause attached to the error would fail the test as well.
    EXPECT_EQ(o.error().chain(), tc.message);
  }
}

TEST(CalibrationOptions, BudgetListCollapsesEqualNeighbours) {
  struct Case {
    double fast, steady, stable, safe;
    std::vector<std::string> labels;
  };
  // Of several equal budgets the first label survives: 0.1, 0.2, 0.2, 0.4 keeps steady and drops
  // stable. Safe is kept or dropped by the same rule.
  const std::vector<Case> cases = {
      {0.12, 0.2, 0.3, 0.4, {"fast", "steady", "stable", "safe"}},
      {0.2, 0.2, 0.3, 0.4, {"fast", "stable", "safe"}},
      {0.2, 0.2, 0.2, 0.2, {"fast"}},
      {0.1, 0.2, 0.2, 0.4, {"fast", "steady", "safe"}},
      {0.1, 0.1, 0.1, 0.4, {"fast", "safe"}},
  };
  for (const auto& tc : cases) {
    const auto o = LiveCalibrationOptions::from_values(tc.fast, tc.steady, tc.stable, tc.safe, {}, {});
    ASSERT_TRUE(o.has_value());
    std::vector<std::string> labels;
    // Starts below any valid budget so that the first comparison passes. The strict rise matters
    // because a measurement goes to the first budget in the list that it fits.
    double last = -1;
    for (const auto& b : o->budgets()) {
      labels.push_back(b.label);
      EXPECT_GT(b.live_rtf, last);
      last = b.live_rtf;
    }
    EXPECT_EQ(labels, tc.labels) << tc.fast << " " << tc.steady << " " << tc.stable << " " << tc.safe;
  }
}

TEST(CalibrationCandidates, TableAndPaceOrder) {
  std::vector<std::string> table;
  for (const auto& c : default_candidates()) {
    EXPECT_EQ(c.transcription_delay_ms, 480u);
    table.push_back(text(c));
  }
  // Sorted by commit length, then by cadence, so 240/1/3 and 240/2/3 stand next to each other.
  EXPECT_EQ(table, (std::vector<std::string>{"160/1/2", "200/1/3", "240/1/3", "240/2/3", "280/2/3", "320/1/3",
                                             "320/2/3", "360/2/3", "400/1/3", "400/2/3", "480/1/4", "480/2/4"}));
  std::vector<std::string> paced;
  for (const auto& c : pace_order_candidates()) paced.push_back(text(c));
  // The same twelve sorted by cadence first: all that decode on every commit, then all that decode
  // on every second one.
  EXPECT_EQ(paced, (std::vector<std::string>{"160/1/2", "200/1/3", "240/1/3", "320/1/3", "400/1/3", "480/1/4",
                                             "240/2/3", "280/2/3", "320/2/3", "360/2/3", "400/2/3", "480/2/4"}));
}

TEST(BudgetFit, WhatFitsAndWhereItLands) {
  struct Case {
    const char* what;
    CalibrationMeasurement m;
    double value;
    bool fits;
  };
  // This one and the timed-out one have a rate of 0.1 and are tested against 0.4, so only the flag
  // can be the reason for refusal.
  auto bad_quality = meas(cand(240, 1, 3), "fast", 0.12, 0.1);
  bad_quality.quality_ok = false;
  auto timed = meas(cand(240, 1, 3), "fast", 0.12, 0.1);
  timed.timed_out = true;
  // A measurement fits if its rate is within the budget and it was itself taken under a budget no
  // looser than that one. The row at 0.05 shows the second rule: fast enough, but measured under
  // steady, so it does not count for fast. kEpsilon absorbs rounding at the edge.
  const std::vector<Case> cases = {
      {"fits", meas(cand(240, 1, 3), "fast", 0.12, 0.1), 0.12, true},
      {"exactly at the budget", meas(cand(240, 1, 3), "fast", 0.12, 0.12), 0.12, true},
      {"one epsilon over still fits", meas(cand(240, 1, 3), "fast", 0.12, 0.12 + kEpsilon), 0.12, true},
      {"slower than the budget", meas(cand(240, 1, 3), "fast", 0.12, 0.13), 0.12, false},
      {"measured under a looser budget", meas(cand(240, 1, 3), "steady", 0.2, 0.05), 0.12, false},
      {"no live rtf", meas(cand(240, 1, 3), "fast", 0.12, std::nullopt), 0.12, false},
      {"bad quality", bad_quality, 0.4, false},
      {"timed out", timed, 0.4, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(fits_budget(tc.m, tc.value), tc.fits) << tc.what;

  // The failing measurement sits in the middle, so the checks also show that the passing ones keep
  // their input order.
  const std::vector<CalibrationMeasurement> list = {cases[0].m, cases[3].m, cases[1].m};
  const auto passing = passing_for_budget(list, 0.12);
  ASSERT_EQ(passing.size(), 2u);
  EXPECT_EQ(passing[0].live_rtf, 0.1);
  EXPECT_EQ(passing[1].live_rtf, 0.12);
}

TEST(BudgetFit, EntriesGoToTheFirstBudgetThatFits) {
  struct Case {
    const char* what;
    CalibrationMeasurement m;
    std::optional<std::string> label;  // the budget the measurement's pace lands under
  };
  // Landing depends on both the rate and the budget it was measured under. A fast measurement at
  // 0.15 moves up to steady, but a stable one at 0.01 cannot move down to fast.
  const std::vector<Case> cases = {
      {"steady measurement at 0.25 lands in stable", meas(cand(240, 1, 3), "steady", 0.2, 0.25), "stable"},
      {"fast measurement at 0.15 lands in steady", meas(cand(240, 1, 3), "fast", 0.12, 0.15), "steady"},
      {"stable measurement never lands in fast", meas(cand(240, 1, 3), "stable", 0.3, 0.01), "stable"},
      {"too slow for every budget", meas(cand(240, 1, 3), "fast", 0.12, 0.5), std::nullopt},
  };
  // Each list also holds a steady measurement at 0.6. It satisfies the rule that steady must have
  // been measured, yet is over every budget, so the paces can only come from the case's own
  // measurement.
  for (const auto& tc : cases) {
    // One candidate three times over: the paces show the entry's budget.
    const auto result = choose({meas(cand(480, 2, 4), "steady", 0.2, 0.6), tc.m});
    if (!tc.label) {
      EXPECT_FALSE(result.has_value()) << tc.what;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << tc.what;
    EXPECT_EQ(result->paces->blitz.budget_label, *tc.label) << tc.what;
    EXPECT_EQ(result->selected_budget->label, *tc.label) << tc.what;
  }
}

TEST(Latency, DecodeEstimateAndVisibleLatency) {
  struct Case {
    const char* what;
    CalibrationCandidate c;
    std::optional<double> rtf;
    std::uint32_t count;
    std::uint64_t total, largest;
    std::uint32_t estimate;
  };
  // The largest 32-bit value stands for an estimate that is unknown or too large.
  constexpr std::uint32_t kMax = 4294967295u;
  // Without partial decodes the estimate is the rate times the partial interval, rounded up: 480 x
  // 0.101 = 48.48 gives 49. With decodes the rate is ignored: 31 ms over 3 decodes is a mean of
  // 11, and half the way to the maximum of 21 gives 16. A maximum below the mean replaces it (40 /
  // 2 = 20, maximum 10, gives 10), but a maximum of zero is taken as not recorded.
  const std::vector<Case> cases = {
      {"from rtf over one commit", cand(240, 1, 3), 0.1, 0, 0, 0, 24},
      {"from rtf over two commits, rounded up", cand(240, 2, 3), 0.101, 0, 0, 0, 49},
      {"no rtf, no decodes", cand(240, 1, 3), std::nullopt, 0, 0, 0, kMax},
      {"negative rtf", cand(240, 1, 3), -0.1, 0, 0, 0, kMax},
      {"infinite rtf", cand(240, 1, 3), kInf, 0, 0, 0, kMax},
      {"mean rounded up, max above it: halfway up", cand(240, 1, 3), 0.1, 3, 31, 21, 16},
      {"max below the mean replaces it", cand(240, 1, 3), 0.1, 2, 40, 10, 10},
      {"max zero keeps the mean", cand(240, 1, 3), 0.1, 4, 40, 0, 10},
      {"huge totals saturate", cand(240, 1, 3), 0.1, 1, ~std::uint64_t{0}, ~std::uint64_t{0}, kMax},
  };
  for (const auto& tc : cases) {
    auto m = meas(tc.c, "fast", 0.12, tc.rtf);
    m.partial_decode_count = tc.count;
    m.partial_decode_wall_ms_total = tc.total;
    m.partial_decode_wall_ms_max = tc.largest;
    EXPECT_EQ(decode_estimate_ms(m), tc.estimate) << tc.what;
    // Added up in 64 bits, because an estimate of kMax plus the interval would wrap in 32 bits and
    // turn the worst latency into a small one. The first row gives 240 + 480 + 24 = 744.
    const std::uint64_t latency = std::uint64_t{partial_interval_ms(tc.c)} + 480 + tc.estimate;
    EXPECT_EQ(visible_latency_ms(m), std::min<std::uint64_t>(latency, kMax)) << tc.what;
  }
}

TEST(TripleCost, TermsAddUpAndRepetitionsArePunished) {
  // blitz 160/1/2 rtf 0.1 (L = 160 + 480 + 16 = 656), quick 240/1/3 rtf 0.1 (L = 744),
  // moderate 480/2/4 rtf 0.05 (L = 960 + 480 + 48 = 1488); all under fast, L_max 1488.
  const PaceEntry b{meas(cand(160, 1, 2), "fast", 0.12, 0.1), "fast", 0.12};
  const PaceEntry q{meas(cand(240, 1, 3), "fast", 0.12, 0.1), "fast", 0.12};
  const PaceEntry m{meas(cand(480, 2, 4), "fast", 0.12, 0.05), "fast", 0.12};
  // Rates enter as ten-thousandths, so 0.1 counts 1000 and 0.05 counts 500. The centring term
  // charges quick for its distance from the midpoint of blitz and the largest latency: (656 +
  // 1488) / 2 = 1072, minus 744 is 328, times 70 is 22960. The whole sum is 160080.
  const std::uint64_t expected = 2 * 1000 + 100 * 656 +                      // blitz
                                 4 * 1000 + 70 * (((656 + 1488) / 2) - 744)  // quick speed, centring
                                 + 80 * 744 +                                // quick latency
                                 12 * 500;                                   // moderate speed, no headroom
  EXPECT_EQ(policy_triple_cost(b, q, m, 1488, 3), expected);

  // The same candidate three times, with few candidates, carries every repetition charge.
  const std::uint64_t single = policy_triple_cost(b, b, b, 656, 1);
  // There is no centring term because the midpoint of 656 and 656 is the latency of quick itself.
  // The rate of 0.1 now counts for moderate too, at weight 12.
  const std::uint64_t base = 2 * 1000 + 100 * 656 + 4 * 1000 + 80 * 656 + 12 * 1000 + 55000 + 18000;
  EXPECT_EQ(single, base + 300000 + 500000 + 250000);

  // A missing rate saturates the whole cost.
  PaceEntry no_rate = q;
  no_rate.measurement.live_rtf.reset();
  // The cost stays at the largest value instead of wrapping; a wrapped sum could be small and make
  // the triple without a rate win.
  EXPECT_EQ(policy_triple_cost(b, no_rate, m, 1488, 3), ~std::uint64_t{0});

  // Budget weights: steady 4000, stable 16000, safe 32000, anything else 64000.
  for (const auto& [label, weight] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"steady", 4000}, {"stable", 16000}, {"safe", 32000}, {"other", 64000}}) {
    // Only the label changes, not the budget value, so the weight is shown to depend on the label.
    // The expected cost has no such term, which means fast weighs nothing.
    PaceEntry relabelled = b;
    relabelled.budget_label = label;
    EXPECT_EQ(policy_triple_cost(relabelled, q, m, 1488, 3), expected + weight) << label;
  }
}

TEST(BuildResult, NoResultCases) {
  // Under the default budgets this measurement is enough for a result, so the cap case can fail
  // only because of the elapsed time.
  const auto good = meas(cand(240, 1, 3), "steady", 0.2, 0.1);
  struct Case {
    const char* what;
    std::vector<CalibrationMeasurement> ms;
    LiveCalibrationOptions options;
    std::chrono::milliseconds elapsed;
  };
  // Fits the fast budget easily, but while steady is in the budget list a result needs at least
  // one steady measurement.
  auto fast_only = meas(cand(240, 1, 3), "fast", 0.12, 0.1);
  // A cadence of 3 and, below, a delay of 960 make candidates ineligible even though both rates
  // fit.
  auto every_third = meas(cand(240, 3, 3), "steady", 0.2, 0.1);
  auto other_delay = meas(cand(240, 1, 3, 960), "steady", 0.2, 0.1);
  const std::vector<Case> cases = {
      {"no measurement under the gate budget", {fast_only}, defaults(), 0ms},
      {"past the cap", {good}, defaults(), 60001ms},
      {"only ineligible measurements", {every_third, other_delay}, defaults(), 0ms},
      {"nothing fits", {meas(cand(240, 1, 3), "steady", 0.2, 0.9)}, defaults(), 0ms},
  };
  for (const auto& tc : cases) {
    const Instant start{};
    const auto r =
        build_result("real", summary(), tc.ms, start, tc.options.budgets(), tc.options, identity(), start + tc.elapsed);
    EXPECT_FALSE(r.has_value()) << tc.what;
  }
  // Exactly at the cap still proceeds, and an empty budget list never does.
  const Instant start{};
  EXPECT_TRUE(
      build_result("real", summary(), {good}, start, defaults().budgets(), defaults(), identity(), start + 60000ms)
          .has_value());
  // With no budgets there is nothing to measure against and nothing for an entry to land in, so
  // there is no result rather than an empty one.
  EXPECT_FALSE(build_result("real", summary(), {good}, start, {}, defaults(), identity(), start).has_value());
  // A list without "fast" never gives a result.
  EXPECT_FALSE(
      build_result("real", summary(), {good}, start, {{"steady", 0.2}}, defaults(), identity(), start).has_value());
}

TEST(BuildResult, GateFallsBackToFastWhenSteadyCollapses) {
  // Fast and steady are equal, so steady is gone from the list and a fast measurement opens the
  // gate. With the default budgets the same kind of measurement gives no result.
  const auto options = *LiveCalibrationOptions::from_values(0.2, 0.2, {}, {}, {}, {});
  const auto r = choose({meas(cand(240, 1, 3), "fast", 0.2, 0.1)}, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->selected_budget->label, "fast");
}

TEST(BuildResult, OneCandidateFillsAllThreePaces) {
  // Repeating a candidate is charged in the triple cost but not forbidden; with a single candidate
  // the repeated triple is the only one there is.
  const auto r = choose({meas(cand(320, 2, 3), "steady", 0.2, 0.15)});
  ASSERT_TRUE(r.has_value());
  for (const auto* pace : {&r->paces->blitz, &r->paces->quick, &r->paces->moderate}) {
    EXPECT_EQ(pace->commit_ms, 320u);
    EXPECT_EQ(pace->partial_every_n_commits, 2u);
    EXPECT_EQ(pace->budget_label, "steady");
    EXPECT_EQ(pace->live_rtf, 0.15);
  }
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->mode, "real");
  EXPECT_EQ(r->metadata.result_tier, "steady");
  EXPECT_EQ(r->metadata.fixture_hash, std::string(64, 'c'));
  EXPECT_EQ(r->duration_ms, 5u);
  EXPECT_FALSE(r->error.has_value());
}

TEST(BuildResult, DistinctCandidatesNeverRepeatAndLatencyRises) {
  std::vector<CalibrationMeasurement> ms;
  for (const auto& c : default_candidates()) {
    // The rates run from 0.1625 for 160/1/2 down to 0.0675 for 480/2/4, so all twelve fit steady.
    // None can land in fast, not even those under 0.12, because they were measured under steady.
    // The choice is therefore made by cost alone.
    ms.push_back(meas(c, "steady", 0.2, 18.0 / c.commit_ms + (c.partial_every_n_commits == 1 ? 0.05 : 0.03)));
  }
  const auto r = choose(ms);
  ASSERT_TRUE(r.has_value());
  const auto& p = *r->paces;
  // Leaves the rate out, so the same cadence would count as a repeat even if two measurements of
  // it differed.
  const auto key = [](const CalibrationPace& x) {
    return std::tuple(x.commit_ms, x.partial_every_n_commits, x.min_feed_tokens);
  };
  EXPECT_NE(key(p.blitz), key(p.quick));
  EXPECT_NE(key(p.quick), key(p.moderate));
  EXPECT_NE(key(p.blitz), key(p.moderate));
  // A pace carries no decode counters, so the latency is rebuilt from its rate. That matches the
  // choice, because the measurements above have no counters either.
  const auto latency = [&](const CalibrationPace& x) {
    return visible_latency_ms(
        meas(cand(x.commit_ms, x.partial_every_n_commits, x.min_feed_tokens), "steady", 0.2, x.live_rtf));
  };
  EXPECT_LE(latency(p.blitz), latency(p.quick));
  EXPECT_LE(latency(p.quick), latency(p.moderate));
  EXPECT_EQ(r->measurements.size(), ms.size());
}

TEST(BuildResult, EqualCostTieGoesToTheTighterBudget) {
  // Labels outside the four known ones weigh the same, so the same measurement landing under "x"
  // or "y" costs the same; the triple whose loosest budget is smaller wins even though a triple
  // under "y" came first.
  const std::vector<CalibrationBudget> budgets = {{"fast", 0.1}, {"steady", 0.2}, {"x", 0.3}, {"y", 0.4}};
  const auto c = cand(320, 2, 3);
  // The first entry at 0.9 only satisfies the steady gate and fits no budget. The other two have
  // the same candidate and rate; the one taken under "y" cannot land in the tighter "x", and it is
  // listed first so that plain input order would pick the wrong one.
  const std::vector<CalibrationMeasurement> ms = {meas(cand(160, 1, 2), "steady", 0.2, 0.9),  // gate only
                                                  meas(c, "y", 0.4, 0.25), meas(c, "x", 0.3, 0.25)};
  const Instant start{};
  const auto r = build_result("real", summary(), ms, start, budgets, defaults(), identity(), start);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->selected_budget->label, "x");
  EXPECT_EQ(r->paces->blitz.budget_label, "x");
  EXPECT_EQ(r->paces->moderate.budget_label, "x");
}

TEST(BuildResult, LaterMeasurementReplacesAnEntryOnlyWhenBetter) {
  // Same candidate, same landing budget: the lower live RTF is kept.
  const auto c = cand(320, 2, 3);
  // The best rate is in the middle, so the test covers both directions: 0.15 replaces 0.19, and
  // the later 0.18 does not replace 0.15.
  const auto r = choose({meas(c, "steady", 0.2, 0.19), meas(c, "steady", 0.2, 0.15), meas(c, "steady", 0.2, 0.18)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->paces->blitz.live_rtf, 0.15);
}

TEST(FailedResult, KeepsMeasurementsAndLeavesPacesOut) {
  const auto options = defaults();
  const Instant start{};
  // A failed run still reports what it measured, its budgets and its duration, while the paces,
  // the selected budget and the result tier stay unset.
  const auto r = failed_result("real", summary(), {meas(cand(240, 1, 3), "fast", 0.12, 0.5)}, start, options.budgets(),
                               options, identity(), "no luck", start + 42ms);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no luck");
  EXPECT_EQ(r.measurements.size(), 1u);
  EXPECT_FALSE(r.paces.has_value());
  EXPECT_FALSE(r.selected_budget.has_value());
  EXPECT_FALSE(r.metadata.result_tier.has_value());
  EXPECT_EQ(r.duration_ms, 42u);
  EXPECT_EQ(r.budgets.size(), 4u);
  // A clock reading before the start counts as no time.
  EXPECT_EQ(elapsed_ms(start + 10ms, start), 0u);
}

}  // namespace
