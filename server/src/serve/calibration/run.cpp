// The engine run and the mock run. The engine run feeds audio as fast as the backend accepts it:
// the deadline and the engine's own time, not sleeping, make the measurement.
#include "serve/calibration/run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/try.h"
#include "common/utf8.h"
#include "host/voxparly/streaming/commit_state.h"
#include "serve/knobs.h"

namespace serve::calibration {
namespace {

using voxparly::streaming::StreamingCommitState;

// Measures how fast a backend transcribes one fixture under different cadences and turns the
// measurements into a calibration result. The real run walks the passes of calibration_plan, and
// measure_candidate drives a fresh CandidateFeed for each cadence, which streams the audio and
// decodes as it goes. Measurements gather in one growing list; after each one should_try_result
// decides whether to build a result and accept_result whether to stop on it, while the end of a
// pass takes whatever result can be built. The mock run fills the same records from a formula,
// without a backend.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSamplesPerToken = 1280;
constexpr std::uint64_t kSamplesPerMs = 16;
constexpr std::uint64_t kMinDeadlineMs = 900;
constexpr double kDeadlineSlack = 1.35;

// Saturating sum. Testing against kU64Max - b avoids the overflow that testing a + b would cause.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// Zero, negatives and NaN give 0, NaN because the comparison is negated.
std::uint64_t ceil_ms(double value) {
  if (!(value > 0.0)) return 0;
  const double up = std::ceil(value);
  // The literal rounds to 2^64 as a double, so everything that reaches the cast fits; casting a
  // larger double would be undefined.
  return up >= 18446744073709551615.0 ? kU64Max : static_cast<std::uint64_t>(up);
}

// Returns nothing when a label has been merged into an earlier equal budget, for example steady
// when it equals fast. Callers have to handle that case.
std::optional<double> budget_value(const std::vector<CalibrationBudget>& budgets, std::string_view label) {
  for (const auto& b : budgets) {
    if (b.label == label) return b.live_rtf;
  }
  return std::nullopt;
}

// Fills in the fixed delay, so a cadence built here can equal a table row in all four fields.
CalibrationCandidate cadence(std::uint32_t commit_ms, std::uint32_t every_n, std::uint32_t feed) {
  return CalibrationCandidate{commit_ms, every_n, feed, kCalibrationDelayMs};
}

bool is_cadence(const CalibrationCandidate& c, std::uint32_t commit_ms, std::uint32_t every_n, std::uint32_t feed) {
  return same_candidate(c, cadence(commit_ms, every_n, feed));
}

// Says that the figures can be trusted for comparison, not that they fit a budget; callers compare
// live_rtf themselves. Checking has_value here is what lets them dereference it.
bool usable(const CalibrationMeasurement& m) {
  return m.quality_ok && !m.timed_out && m.live_rtf.has_value();
}

bool blank(const std::string& text) {
  return parly::common::trim_whitespace(text).empty();
}

// Encoder plus decoder microseconds the engine reports since its last reset, in milliseconds;
// nothing when it reports none.
std::optional<double> engine_ms_of(const std::optional<nlohmann::json>& stats) {
  if (!stats || !stats->is_object()) return std::nullopt;
  const nlohmann::json* realtime = nullptr;
  // A top-level "realtime" wins even when it is not an object; the one under "runtime" is looked
  // up just when the top-level key is missing.
  if (const auto it = stats->find("realtime"); it != stats->end()) {
    realtime = &*it;
  } else if (const auto runtime = stats->find("runtime"); runtime != stats->end() && runtime->is_object()) {
    if (const auto inner = runtime->find("realtime"); inner != runtime->end()) realtime = &*inner;
  }
  if (!realtime || !realtime->is_object()) return std::nullopt;
  const auto micros = [&](const char* key) -> std::uint64_t {
    const auto it = realtime->find(key);
    // A counter that is missing, signed or fractional counts as 0, so one usable counter is
    // enough.
    return (it != realtime->end() && it->is_number_unsigned()) ? it->get<std::uint64_t>() : 0;
  };
  const std::uint64_t total = add(micros("encoderTotalUs"), micros("decoderTotalUs"));
  // A zero total is reported as nothing, which makes measure_candidate fall back to wall time
  // instead of recording a ratio of 0. With 1200000 and 300000 microseconds the answer is 1500 ms.
  if (total == 0) return std::nullopt;
  return static_cast<double>(total) / 1000.0;
}

// The state of one candidate's feed, from the first commit to the final flush.
class CandidateFeed {
 public:
  // Holds references to the backend and the environment, so both must outlive the feed. The
  // deadline does not start here but in run, once the stream is open.
  CandidateFeed(RealtimeBackend& backend, const RunEnvironment& env, std::uint64_t deadline_ms)
      : backend_(backend), env_(env), deadline_(std::chrono::milliseconds(deadline_ms)), deadline_ms_(deadline_ms) {}

  struct Outcome {
    // The last non-blank text a decode returned; empty when there was none.
    std::string transcript;
    std::optional<double> engine_ms;
  };

  // The whole feed; an error's chain is the text the measurement fails with.
  std::expected<Outcome, Error> run(const CalibrationFixture& fixture, const CalibrationCandidate& candidate,
                                    CalibrationMeasurement& stats) {
    PARLY_TRY(opened, backend_.open_stream());
    // Stored before any later step can fail, so the owner can close the stream even when run
    // returns an error. If opening fails it stays empty and there is nothing to close.
    stream_ = *opened;
    left_ = backend_.left_pad_tokens();
    right_ = backend_.right_pad_tokens();
    const bool ingest = backend_.wants_realtime_ingest();
    // A backend that reports no prompt prefix gets 0, and 0 makes the token budgets below 0 as
    // well.
    prefix_ = backend_.prompt_prefix_len().value_or(0);
    StreamingCommitState ingest_buffer;  // A: whole tokens as soon as one is buffered
    StreamingCommitState feed_buffer;    // B: the candidate's minimum feed
    // Taken after open_stream, so opening time does not count against this deadline, though it
    // does count in the measurement's wall_ms.
    deadline_start_ = env_.now();

    // Both buffers receive every piece of audio, but chunks are taken from this one alone.
    StreamingCommitState& used = ingest ? ingest_buffer : feed_buffer;
    const std::uint64_t min_tokens = ingest ? 1 : candidate.min_feed_tokens;
    // At 16 samples per ms a 240 ms commit is 3840 samples, or three tokens of 1280. The floor of
    // 1 keeps the loop moving if commit_ms is 0.
    const std::uint64_t per_commit = std::max<std::uint64_t>(std::uint64_t{candidate.commit_ms} * kSamplesPerMs, 1);
    // The floor of 1 avoids a modulo by zero further down.
    const std::uint64_t every = std::max<std::uint32_t>(candidate.partial_every_n_commits, 1);
    const std::span<const std::int16_t> samples(fixture.samples);

    std::uint64_t fed = 0;
    std::uint64_t commits = 0;
    std::size_t position = 0;
    while (position < samples.size()) {
      // The deadline is polled between steps; a decode already under way is not interrupted, so it
      // can overrun before this is noticed.
      if (past_deadline()) return std::unexpected(timed_out());
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_commit, samples.size() - position));
      const auto piece = samples.subspan(position, n);
      feed_buffer.push_audio(piece);
      ingest_buffer.push_audio(piece);
      position += n;
      fed = add(fed, n);
      commits = add(commits, 1);
      // The first commit always attempts a decode, so text can appear early; after that just
      // multiples of every do. With every at 2, the attempts fall on commits 1, 2, 4, 6.
      if (commits != 1 && commits % every != 0) continue;
      auto chunk = used.take_next_token_aligned_chunk_with_min_tokens(left_, min_tokens);
      // Too little buffered audio means no decode for this commit, not an error.
      if (!chunk || chunk->empty()) continue;
      PARLY_TRY_VOID(partial_decode(*chunk, used, stats));
    }
    if (past_deadline()) return std::unexpected(timed_out());

    auto last = used.take_final_flush_chunk_with_left_pad_if_needed(left_, right_);
    // Counts whole tokens of all audio fed. For 11000 ms, 176000 samples give 137 tokens; with a
    // left pad of 32 and a prefix of 39 the final budget would be 130. The test against prefix_
    // keeps the unsigned subtraction from wrapping.
    const std::uint64_t safe = add(left_, fed / kSamplesPerToken);
    const std::uint64_t final_budget = (prefix_ != 0 && safe >= prefix_) ? safe - prefix_ : 0;
    // Without a final chunk the last partial text stands as the transcript.
    if (last && !last->empty()) {
      PARLY_TRY(text, decode(*last, final_budget, true));
      if (past_deadline()) return std::unexpected(timed_out());
      keep(*text);
    }
    // The counters are read while the stream is still open; the owner closes it after run returns.
    return Outcome{.transcript = transcript_, .engine_ms = engine_ms_of(backend_.debug_stats(*stream_))};
  }

 private:
  std::expected<void, Error> partial_decode(const std::vector<std::int16_t>& chunk, const StreamingCommitState& from,
                                            CalibrationMeasurement& stats) {
    // Based on the samples the buffer has committed, not on all audio fed, so a partial decode is
    // not given budget for audio still waiting in the buffer.
    const std::uint64_t safe = add(left_, from.committed_samples / kSamplesPerToken);
    std::uint64_t budget = 0;
    if (prefix_ != 0 && safe >= prefix_) {
      const std::uint64_t available = safe - prefix_;
      // Asked again on each partial decode. A missing callback and an empty answer both mean no
      // cap.
      const auto cap = env_.partial_decode_max_new_tokens ? env_.partial_decode_max_new_tokens() : std::nullopt;
      if (!cap) {
        budget = available;
      } else {
        // Lets the budget grow by at most the cap per decode. With 10 available, a previous budget
        // of 2 and a cap of 4 it becomes 6; if 13 are available next time, it becomes 10. Clamping
        // the previous budget first keeps it within what is available now.
        budget = available == 0 ? 0 : std::min(available, add(std::min(available, previous_budget_), *cap));
      }
      previous_budget_ = budget;
    }
    // The timing covers both appending the audio and decoding it.
    const Instant started = env_.now();
    PARLY_TRY(text, decode(chunk, budget, false));
    const std::uint64_t took = elapsed_ms(started, env_.now());
    if (stats.partial_decode_count < std::numeric_limits<std::uint32_t>::max()) ++stats.partial_decode_count;
    stats.partial_decode_wall_ms_total = add(stats.partial_decode_wall_ms_total, took);
    stats.partial_decode_wall_ms_max = std::max(stats.partial_decode_wall_ms_max, took);
    // Checked before keep, so text that arrives too late is dropped and the candidate fails as
    // timed out.
    if (past_deadline()) return std::unexpected(timed_out());
    keep(*text);
    return {};
  }

  std::expected<std::optional<std::string>, Error> decode(const std::vector<std::int16_t>& chunk, std::uint64_t budget,
                                                          bool final) {
    // The audio has to reach the stream before the decode that should hear it. This is the one
    // place that appends, so each chunk is sent once.
    PARLY_TRY_VOID(backend_.append_audio(*stream_, chunk));
    const auto tokens = static_cast<std::size_t>(budget);
    // An unset window is passed on as empty, leaving the choice to the backend.
    const auto requested = env_.decoder_window_tokens ? env_.decoder_window_tokens() : std::nullopt;
    const auto window = requested ? std::optional<std::size_t>(static_cast<std::size_t>(*requested)) : std::nullopt;
    TranscribeResult result =
        final ? backend_.decode_final(*stream_, tokens, window) : backend_.decode_partial(*stream_, tokens, window);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result);
  }

  // Replaces the transcript instead of extending it. A blank or absent text leaves the earlier one
  // in place, so a silent final decode cannot erase good partial text.
  void keep(const std::optional<std::string>& text) {
    if (text && !blank(*text)) transcript_ = *text;
  }

  // Strictly greater, so a feed that takes exactly the deadline still passes.
  bool past_deadline() const { return env_.now() - deadline_start_ > deadline_; }
  // The error kind matters as much as the text: measure_candidate reads it to tell a timeout from
  // a backend failure.
  Error timed_out() const {
    return Error(fmt::format("candidate timed out after {}ms", deadline_ms_), parly::common::ErrorKind::timed_out);
  }

  RealtimeBackend& backend_;
  const RunEnvironment& env_;
  std::chrono::steady_clock::duration deadline_;
  // The same limit as deadline_, kept in milliseconds for the error text.
  std::uint64_t deadline_ms_;
  Instant deadline_start_{};
  std::uint64_t left_ = 0;
  std::uint64_t right_ = 0;
  std::uint64_t prefix_ = 0;
  // Budget of the latest partial decode, from which the cap lets the next one grow. Starts at 0
  // for each candidate.
  std::uint64_t previous_budget_ = 0;
  std::string transcript_;
  // The candidate's own stream, opened when its feed starts; the owner drops it.
  std::optional<StreamId> stream_;

 public:
  // Has a value as soon as opening succeeded, even if the feed failed later.
  const std::optional<StreamId>& stream() const { return stream_; }
};

// An exact match is demanded when the fixture carries both the length and the digest. With one or
// neither, any non-empty transcript passes.
bool quality_passes(const CalibrationFixture& fixture, const std::string& transcript, std::uint64_t chars,
                    const std::string& digest) {
  if (fixture.expected_final_chars && fixture.expected_final_sha256) {
    return chars == *fixture.expected_final_chars && digest == *fixture.expected_final_sha256;
  }
  return !transcript.empty();
}

// The result follows the order of which, not of the table. Each entry reads commit, then every-n
// and feed, so {480, {2, 4}} is a 480 ms commit decoded every second time with a feed of 4. An
// entry that matches no row is skipped without notice.
std::vector<CalibrationCandidate> pick(
    const std::vector<CalibrationCandidate>& from,
    const std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>>& which) {
  std::vector<CalibrationCandidate> out;
  for (const auto& [commit, rest] : which) {
    for (const auto& c : from) {
      if (is_cadence(c, commit, rest.first, rest.second)) out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Sets the two settings callbacks to the process-wide functions and leaves the rest of the
// environment at its defaults.
RunEnvironment RunEnvironment::process() {
  RunEnvironment env;
  env.partial_decode_max_new_tokens = &streaming_partial_decode_max_new_tokens;
  env.decoder_window_tokens = &live_decoder_sliding_window_tokens;
  return env;
}

std::uint64_t unicode_scalar_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) {
    // Counts the bytes that are not UTF-8 continuation bytes, so the two bytes of "é" count as 1.
    // Input is not validated.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// With four distinct budgets the passes are fast, steady, fast again, stable, safe. The two fast
// passes split the twelve cadences into halves without overlap, so steady gets its turn before the
// less likely fast cadences use up time.
std::vector<CalibrationPass> calibration_plan(const std::vector<CalibrationBudget>& budgets) {
  std::vector<CalibrationPass> plan;
  const auto paced = pace_order_candidates();
  const auto fast =
      std::find_if(budgets.begin(), budgets.end(), [](const CalibrationBudget& b) { return b.label == kBudgetFast; });
  // Without a fast budget there is nothing to split, so each budget walks the full pace order.
  if (fast == budgets.end()) {
    for (const auto& b : budgets) plan.push_back({b, paced});
    return plan;
  }
  // The slow cadences first: they are the likeliest to fit the tightest budget.
  plan.push_back(
      {*fast, pick(default_candidates(),
                   {{480, {2, 4}}, {400, {1, 3}}, {480, {1, 4}}, {400, {2, 3}}, {360, {2, 3}}, {320, {2, 3}}})});
  if (const auto steady = std::find_if(budgets.begin(), budgets.end(),
                                       [](const CalibrationBudget& b) { return b.label == kBudgetSteady; });
      steady != budgets.end()) {
    plan.push_back({*steady, paced});
  }
  // The six cadences the first fast pass left out, shortest commit first.
  plan.push_back(
      {*fast, pick(default_candidates(),
                   {{160, {1, 2}}, {200, {1, 3}}, {240, {1, 3}}, {240, {2, 3}}, {280, {2, 3}}, {320, {1, 3}}})});
  for (const auto& b : budgets) {
    if (b.label != kBudgetFast && b.label != kBudgetSteady) plan.push_back({b, paced});
  }
  return plan;
}

CalibrationMeasurement measure_candidate(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                         const LiveCalibrationOptions& options, const CalibrationCandidate& candidate,
                                         const CalibrationBudget& budget, Instant run_start,
                                         const RunEnvironment& env) {
  const Instant candidate_start = env.now();
  const std::uint64_t used = elapsed_ms(run_start, candidate_start);
  // Stops at 0 rather than wrapping when the run is already over its limit.
  const std::uint64_t remaining = options.max_duration_ms > used ? options.max_duration_ms - used : 0;
  // A 0.2 budget on 11000 ms of audio allows 2200 ms, stretched by 1.35 to 2970. On 1000 ms of
  // audio a 0.12 budget would give 162 ms, so the 900 ms minimum applies.
  const std::uint64_t by_budget =
      std::max(ceil_ms((budget.live_rtf * static_cast<double>(fixture.duration_ms)) * kDeadlineSlack), kMinDeadlineMs);
  // The time left in the run wins over that minimum: with 500 ms left the deadline is 500. It is
  // at least 1.
  const std::uint64_t deadline = std::min(std::max<std::uint64_t>(remaining, 1), by_budget);

  CalibrationMeasurement m;
  m.candidate = candidate;
  m.budget_label = budget.label;
  m.budget_live_rtf = budget.live_rtf;
  m.audio_ms = fixture.duration_ms;
  m.deadline_ms = deadline;

  CandidateFeed feed(backend, env, deadline);
  auto outcome = feed.run(fixture, candidate, m);
  // Done on success and on failure alike, so no stream stays open when the next candidate starts.
  if (const auto stream = feed.stream()) backend.close_stream(*stream);
  m.wall_ms = elapsed_ms(candidate_start, env.now());

  // A failed feed may have filled in partial timings already, so every result figure is cleared
  // and the record shows just the cadence, the budget, the times and the error.
  if (!outcome) {
    m.engine_ms.reset();
    m.live_rtf.reset();
    m.transcript_chars = 0;
    m.transcript_sha256 = sha256_hex_bytes("");
    m.quality_ok = false;
    m.timed_out = outcome.error().kind() == parly::common::ErrorKind::timed_out;
    m.error = outcome.error().chain();
    m.partial_decode_count = 0;
    m.partial_decode_wall_ms_total = 0;
    m.partial_decode_wall_ms_max = 0;
    return m;
  }

  const std::string& transcript = outcome->transcript;
  m.engine_ms = outcome->engine_ms;
  // Engine time is preferred because it leaves out overhead around the decoding. An engine time of
  // 1650 ms for 11000 ms of audio gives 0.15.
  const double spent = m.engine_ms ? *m.engine_ms : static_cast<double>(m.wall_ms);
  m.live_rtf = spent / static_cast<double>(std::max<std::uint64_t>(m.audio_ms, 1));
  m.transcript_chars = unicode_scalar_count(transcript);
  m.transcript_sha256 = sha256_hex_bytes(transcript);
  if (!options.redact_text) m.transcript_text = transcript;
  // A finished feed can still be late here, because wall_ms also includes opening and closing the
  // stream. Its figures stay in the record, but quality_ok false keeps usable from accepting it.
  if (m.wall_ms <= m.deadline_ms) {
    m.quality_ok = quality_passes(fixture, transcript, m.transcript_chars, m.transcript_sha256);
    m.timed_out = false;
  } else {
    m.quality_ok = false;
    m.timed_out = true;
    m.error = fmt::format("candidate exceeded deadline after backend decode: wall={}ms deadline={}ms", m.wall_ms,
                          m.deadline_ms);
  }
  return m;
}

// Decides whether building a result is worthwhile yet. Without a fast budget it says no, leaving
// the attempt to the end of the pass.
bool should_try_result(const std::vector<CalibrationMeasurement>& measurements,
                       const std::vector<CalibrationBudget>& budgets) {
  if (measurements.empty()) return false;
  const CalibrationMeasurement& latest = measurements.back();
  const auto fast = budget_value(budgets, kBudgetFast);
  if (!fast) return false;
  const auto steady = budget_value(budgets, kBudgetSteady);

  // Under steady, the three quickest every-commit cadences have their say first.
  if (steady && latest.budget_label == kBudgetSteady) {
    const std::vector<CalibrationCandidate> quickest = {cadence(160, 1, 2), cadence(200, 1, 3), cadence(240, 1, 3)};
    bool one_fits = false;
    bool all_measured = true;
    for (const auto& c : quickest) {
      bool measured = false;
      for (const auto& m : measurements) {
        // Measurements of the same cadence under other budgets do not count here. The wait ends
        // when one of the three fits steady or when all three have been measured.
        if (m.budget_label != kBudgetSteady || !same_candidate(m.candidate, c)) continue;
        measured = true;
        if (usable(m) && *m.live_rtf <= *steady + kEpsilon) one_fits = true;
      }
      all_measured = all_measured && measured;
    }
    if (!one_fits && !all_measured) return false;
  }

  if (std::any_of(measurements.begin(), measurements.end(),
                  [&](const CalibrationMeasurement& m) { return fits_budget(m, *fast); })) {
    return true;
  }
  // Budgets below steady are passed over, or below fast when steady is missing. Subtracting
  // kEpsilon keeps the steady budget itself in.
  const double floor = steady.value_or(*fast) - kEpsilon;
  for (const auto& budget : budgets) {
    if (budget.live_rtf < floor) continue;
    std::vector<std::uint32_t> intervals;
    bool every_second = false;
    for (const auto& m : measurements) {
      if (!fits_budget(m, budget.live_rtf)) continue;
      const std::uint32_t interval = partial_interval_ms(m.candidate);
      if (std::find(intervals.begin(), intervals.end(), interval) == intervals.end()) intervals.push_back(interval);
      every_second = every_second || m.candidate.partial_every_n_commits == 2;
    }
    // Asks for enough variety to choose paces from. Cadences 160/1, 200/1 and 240/2 have intervals
    // 160, 200 and 480 and qualify; 240/2 and 480/1 share the interval 480 and count once.
    if (intervals.size() >= 3 && every_second) return true;
  }
  return false;
}

// Can hold back an early result in one case: the latest measurement was under steady and quick
// landed on 400/1/3. That cadence is already tried in the first fast pass, so it could win before
// the quicker 240/1/3 and 320/1/3 have been measured.
bool accept_result(const LiveCalibrationResult& result, const CalibrationMeasurement& latest,
                   const std::vector<CalibrationMeasurement>& measurements,
                   const std::vector<CalibrationBudget>& budgets) {
  if (latest.budget_label != kBudgetSteady || !result.paces) return true;
  const CalibrationPace& quick = result.paces->quick;
  const CalibrationCandidate quick_candidate{quick.commit_ms, quick.partial_every_n_commits, quick.min_feed_tokens,
                                             quick.transcription_delay_ms};
  if (!is_cadence(quick_candidate, 400, 1, 3)) return true;

  // The -1 stands for a missing budget and makes the comparisons below fail for any ordinary
  // ratio.
  const double fast = budget_value(budgets, kBudgetFast).value_or(-1.0);
  const double steady = budget_value(budgets, kBudgetSteady).value_or(-1.0);
  const double blitz_rtf = result.paces->blitz.live_rtf;
  bool seen_240 = false;
  bool seen_320 = false;
  for (const auto& m : measurements) {
    const bool is_240 = is_cadence(m.candidate, 240, 1, 3);
    const bool is_320 = is_cadence(m.candidate, 320, 1, 3);
    if (!is_240 && !is_320) continue;
    seen_240 = seen_240 || is_240;
    seen_320 = seen_320 || is_320;
    if (!usable(m)) continue;
    const double rtf = *m.live_rtf;
    // Both the measured ratio and the budget it was run under must be within fast; a quick run
    // under a looser budget does not count.
    const bool fits_fast = rtf <= fast + kEpsilon && m.budget_live_rtf <= fast + kEpsilon;
    const bool near_blitz =
        rtf <= blitz_rtf + kEpsilon && rtf <= steady + kEpsilon && m.budget_live_rtf <= steady + kEpsilon;
    if (fits_fast || near_blitz) return true;
  }
  // Once both have been measured there is nothing further to wait for, whether they fit or not.
  return seen_240 && seen_320;
}

LiveCalibrationResult run_live_calibration_with_backend(RealtimeBackend& backend, const CalibrationFixture& fixture,
                                                        const LiveCalibrationOptions& options,
                                                        const LiveCalibrationIdentity& identity,
                                                        const RunEnvironment& env) {
  constexpr std::string_view kMode = "real";
  const Instant start = env.now();
  std::vector<CalibrationMeasurement> measurements;
  const std::vector<CalibrationBudget> budgets = options.budgets();

  // A backend set to another delay is refused before any audio is fed. One that reports no delay
  // is let through.
  if (const auto delay = backend.transcription_delay_ms(); delay && *delay != kCalibrationDelayMs) {
    return failed_result(kMode, fixture.summary(), {}, start, budgets, options, identity,
                         fmt::format("live calibration requires transcription_delay_ms={} but backend is using {}",
                                     kCalibrationDelayMs, *delay),
                         env.now());
  }

  bool stopped = false;
  for (const CalibrationPass& pass : calibration_plan(budgets)) {
    bool measured_in_pass = false;
    for (const CalibrationCandidate& candidate : pass.candidates) {
      // The headroom avoids starting a candidate with almost no time left. It ends the whole run,
      // not just this pass.
      if (add(elapsed_ms(start, env.now()), kStartHeadroomMs) >= options.max_duration_ms) {
        stopped = true;
        break;
      }
      // Compared per budget label, because the deadline depends on the budget; the same cadence is
      // measured again under another label.
      const bool already = std::any_of(measurements.begin(), measurements.end(), [&](const CalibrationMeasurement& m) {
        return m.budget_label == pass.budget.label && same_candidate(m.candidate, candidate);
      });
      if (already) continue;
      // A failing candidate does not stop the run; its error is stored in the measurement.
      measurements.push_back(measure_candidate(backend, fixture, options, candidate, pass.budget, start, env));
      measured_in_pass = true;
      if (!should_try_result(measurements, budgets)) continue;
      auto result = build_result(kMode, fixture.summary(), measurements, start, budgets, options, identity, env.now());
      if (result && accept_result(*result, measurements.back(), measurements, budgets)) return std::move(*result);
    }
    if (stopped) break;
    // At the end of a pass neither gate is asked: any result that can be built is returned. A pass
    // that added nothing is not tried again.
    if (measured_in_pass) {
      auto result = build_result(kMode, fixture.summary(), measurements, start, budgets, options, identity, env.now());
      if (result) return std::move(*result);
    }
  }
  // One clock reading serves both the choice of message and the result, so the two agree.
  const Instant end = env.now();
  std::string message = elapsed_ms(start, end) < options.max_duration_ms ? kNoCandidateFit : kExceededMaxDuration;
  // When no measurement could decode at all, the budget is not the cause: the decode's error is.
  const bool all_failed =
      !measurements.empty() && std::all_of(measurements.begin(), measurements.end(),
                                           [](const CalibrationMeasurement& m) { return m.error && !m.timed_out; });
  // The first error stands for all of them. A single timeout among the measurements is enough to
  // keep the general message.
  if (all_failed && message == kNoCandidateFit)
    message = fmt::format("{}: {}", kEveryMeasurementFailed, *measurements.front().error);
  return failed_result(kMode, fixture.summary(), std::move(measurements), start, budgets, options, identity, message,
                       end);
}

CalibrationFixtureSummary mock_fixture_summary() {
  return CalibrationFixtureSummary{.id = std::string(kReferenceFixtureId),
                                   .sample_rate_hz = kFixtureSampleRate,
                                   .channels = 1,
                                   .duration_ms = 11000,
                                   .audio_sha256 = std::string(kReferenceFixtureSha256),
                                   .expected_final_chars = kReferenceTranscriptChars,
                                   .expected_final_sha256 = std::string(kReferenceTranscriptSha256)};
}

// Fixed values except hardware_key(), which is asked at run time.
LiveCalibrationIdentity mock_identity() {
  LiveCalibrationIdentity identity;
  identity.engine = "mock";
  identity.engine_build_id = std::string(kEngineBuildId);
  identity.model_hash = sha256_hex_bytes("mock-model");
  identity.model_tier = "balanced";
  identity.quantization_mode = "affine";
  identity.quantization_bits = 4;
  identity.quantization_group_size = 64;
  identity.hardware_key = hardware_key();
  return identity;
}

// Tries all twelve cadences per budget and builds a result from everything gathered so far, so
// later budgets also see the earlier measurements.
LiveCalibrationResult run_mock_live_calibration(const LiveCalibrationOptions& options) {
  constexpr std::string_view kMode = "mock";
  constexpr std::uint64_t kAudioMs = 11000;
  const CalibrationFixtureSummary fixture = mock_fixture_summary();
  const LiveCalibrationIdentity identity = mock_identity();
  const Instant start = std::chrono::steady_clock::now();
  std::vector<CalibrationMeasurement> measurements;
  const std::vector<CalibrationBudget> budgets = options.budgets();

  for (const CalibrationBudget& budget : budgets) {
    for (const CalibrationCandidate& c : default_candidates()) {
      const double cadence_cost = c.partial_every_n_commits == 1 ? 0.083 : 0.055;
      const double feed_cost = c.min_feed_tokens < 3 ? 0.01 : (c.min_feed_tokens == 3 ? 0.004 : 0.0);
      // Longer commits and decoding every second commit make it cheaper. 240/1/3 gives 0.075 +
      // 0.083 + 0.004 = 0.162, while 480/2/4 gives 0.0375 + 0.055 = 0.0925, which is under the
      // default fast budget of 0.12.
      const double rtf = 18.0 / static_cast<double>(c.commit_ms) + (cadence_cost + feed_cost);
      CalibrationMeasurement m;
      m.candidate = c;
      m.budget_label = budget.label;
      m.budget_live_rtf = budget.live_rtf;
      m.audio_ms = kAudioMs;
      // The plain budget without the slack or the minimum of a real run: 0.12 on 11000 ms gives
      // 1320.
      m.deadline_ms = ceil_ms(budget.live_rtf * static_cast<double>(kAudioMs));
      m.engine_ms = rtf * static_cast<double>(kAudioMs);
      m.live_rtf = rtf;
      m.wall_ms = ceil_ms(rtf * static_cast<double>(kAudioMs));
      // Length and digest are the reference constants, not computed from the placeholder text
      // below.
      m.transcript_chars = kReferenceTranscriptChars;
      m.transcript_sha256 = std::string(kReferenceTranscriptSha256);
      if (!options.redact_text) m.transcript_text = "mock transcript";
      m.quality_ok = true;
      m.timed_out = false;
      measurements.push_back(std::move(m));
    }
    if (auto result = build_result(kMode, fixture, measurements, start, budgets, options, identity)) {
      return std::move(*result);
    }
  }
  return failed_result(kMode, fixture, std::move(measurements), start, budgets, options, identity, kNoMockCandidateFit);
}

}  // namespace serve::calibration
