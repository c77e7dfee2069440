// The live calibration run against a scripted backend on a hand-moved clock: the plan and its
// passes, how the fixture is fed (cadence, buffers, decode budgets), engine time, timeouts, the
// cap, the attempts at a result; and the mock run's worked numbers.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/calibration/identity.h"
#include "serve/calibration/run.h"

namespace {

using namespace serve::calibration;
using namespace std::chrono_literals;

// Joins commit, cadence and feed into a form like 480/2/4. The transcription delay is left out, so
// two candidates that differ only in delay read the same here.
std::string text(const CalibrationCandidate& c) {
  return std::to_string(c.commit_ms) + "/" + std::to_string(c.partial_every_n_commits) + "/" +
         std::to_string(c.min_feed_tokens);
}

// Time stands still unless a test or the backend calls advance, so wall times, deadlines and caps
// in these tests come out as exact numbers.
struct FakeClock {
  Instant t{};
  void advance(std::chrono::milliseconds d) { t += d; }
};

// A backend whose shape (pads, prefix, ingest, delay), texts, engine time and cost in clock time
// are set per test; every call is recorded.
class ScriptedBackend final : public serve::RealtimeBackend {
 public:
  // One decode with the samples appended before it.
  struct Call {
    // Counts pad samples as well as audio, since both arrive through append_audio. One token is
    // 1280 samples.
    std::size_t samples = 0;
    bool decode = false;
    std::size_t budget = 0;
    bool final_decode = false;
    std::optional<std::size_t> window;
  };

  explicit ScriptedBackend(FakeClock& clock) : clock_(clock) {}

  std::optional<std::uint32_t> delay = 480;
  std::size_t left = 32;
  std::size_t right = 17;
  std::optional<std::size_t> prefix = 39;
  bool ingest = true;
  std::string text = "hello world";
  std::chrono::milliseconds call_cost{0};
  std::chrono::milliseconds reset_cost{0};
  // Engine microseconds reported after a candidate, from the calls since the last reset.
  std::function<std::optional<std::uint64_t>(const std::vector<Call>&)> engine_us = [](const std::vector<Call>& calls) {
    // Ten milliseconds of engine time for each decode, partial or final, so a candidate with 12
    // calls reports 120 ms.
    return std::optional<std::uint64_t>(calls.size() * 10000);
  };
  // Fails the n-th call after a reset (1-based), when set.
  std::optional<std::size_t> fail_call;

  // Filled by decode and emptied by reset. Engine time and the position of a scripted failure are
  // both worked out from its length.
  std::vector<Call> since_reset;
  std::vector<std::vector<Call>> candidates;  // the calls of each finished candidate
  int resets = 0;

  std::string_view name() const override { return "scripted"; }
  std::size_t left_pad_tokens() const override { return left; }
  std::size_t right_pad_tokens() const override { return right; }
  std::optional<std::size_t> prompt_prefix_len() const override { return prefix; }
  bool wants_realtime_ingest() const override { return ingest; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return delay; }
  // Reads the calls of the stream that is still open; once the stream is closed the list is empty
  // and the default engine time would be zero. The total is split so that the halves add up again
  // for odd values too: 7 becomes 3 and 4. With no engine time the object is empty, which makes
  // the measurement fall back to wall time.
  std::optional<nlohmann::json> debug_stats(serve::StreamId) const override {
    const auto us = engine_us(since_reset);
    if (!us) return nlohmann::json::object();
    return nlohmann::json{
        {"runtime", {{"realtime", {{"encoderTotalUs", *us / 2}, {"decoderTotalUs", *us - *us / 2}}}}}};
  }
  // Each candidate opens a stream and drops it: both count as a reset, a fresh engine state.
  std::expected<serve::StreamId, serve::Error> open_stream() override {
    reset();
    return 1;
  }
  // Closing is what files the calls under candidates, so a test can read candidates.back() as soon
  // as a measurement returns.
  void close_stream(serve::StreamId) override { reset(); }
  std::expected<void, serve::Error> append_audio(serve::StreamId, std::span<const std::int16_t> pcm) override {
    appended += pcm.size();
    return {};
  }
  // Partial and final decodes share one path and one call list, so fail_call counts them together.
  serve::TranscribeResult decode_partial(serve::StreamId, std::size_t budget,
                                         std::optional<std::size_t> window) override {
    return decode(budget, false, window);
  }
  serve::TranscribeResult decode_final(serve::StreamId, std::size_t budget,
                                       std::optional<std::size_t> window) override {
    return decode(budget, true, window);
  }

 private:
  // Runs on open and on close, so a finished candidate adds two to the count and pays reset_cost
  // twice. An empty call list is not filed; otherwise the open that follows a close would add an
  // empty candidate and back() would no longer be the one just measured.
  void reset() {
    ++resets;
    if (!since_reset.empty()) candidates.push_back(since_reset);
    since_reset.clear();
    appended = 0;
    clock_.advance(reset_cost);
  }
  serve::TranscribeResult decode(std::size_t budget, bool final, std::optional<std::size_t> window) {
    // The pending sample count goes into the call and is then zeroed, so each sample is credited
    // to exactly one decode.
    since_reset.push_back({appended, true, budget, final, window});
    appended = 0;
    // The clock moves before the failure check, so a failing decode takes as long as one that
    // succeeds.
    clock_.advance(call_cost);
    // The call is already in the list at this point, which makes the position 1-based: with
    // fail_call 2 the first decode succeeds and the second fails.
    if (fail_call && since_reset.size() == *fail_call) return std::unexpected(serve::Error("engine broke", "cause"));
    return std::optional<std::string>(text);
  }

  std::size_t appended = 0;
  FakeClock& clock_;
};

// The duration follows from the sample count at 16 kHz, so 16000 samples are 1000 ms. No expected
// transcript is set, so any text that is not blank passes the quality check unless a test adds a
// reference.
CalibrationFixture fixture_of(std::size_t samples) {
  CalibrationFixture f;
  f.id = "override";
  f.samples.assign(samples, 100);
  f.duration_ms = fixture_duration_ms(samples);
  f.audio_sha256 = std::string(64, 'f');
  return f;
}

LiveCalibrationOptions options_with(std::optional<double> fast = {}, std::optional<std::uint64_t> max = {},
                                    std::optional<bool> redact = {}) {
  return *LiveCalibrationOptions::from_values(fast, {}, {}, {}, max, redact);
}

LiveCalibrationIdentity identity() {
  LiveCalibrationIdentity id;
  id.engine = "scripted";
  return id;
}

// GoogleTest builds a new object for each test, so nothing carries over between tests. Within one
// test the clock, the backend and its scripted settings persist from case to case, and a loop has
// to set again whatever it depends on.
class CalibrationRun : public ::testing::Test {
 protected:
  // Must stay declared before the backend, which is constructed with a reference to it and keeps
  // that reference.
  FakeClock clock;
  ScriptedBackend backend{clock};
  std::optional<std::uint64_t> cap;
  std::optional<std::uint64_t> window = 340;

  // The callbacks read the members when they are called, not when the environment is built, so a
  // test can change cap or window between measurements. They capture this and must not outlive the
  // fixture.
  RunEnvironment env() {
    RunEnvironment e;
    e.now = [this] { return clock.t; };
    e.partial_decode_max_new_tokens = [this] { return cap; };
    e.decoder_window_tokens = [this] { return window; };
    return e;
  }

  // Passes a fresh clock reading on every call, so the time used by earlier cases in a loop is not
  // counted against the next one.
  CalibrationMeasurement measure(const CalibrationCandidate& c, const CalibrationFixture& f,
                                 const LiveCalibrationOptions& o = options_with(),
                                 CalibrationBudget b = {"fast", 0.12}) {
    return measure_candidate(backend, f, o, c, b, clock.t, env());
  }
};

// Each pass becomes one line of label and candidates, so the comparison covers the order of passes
// as well as the order inside them. The fast budget is split in two: six candidates run before the
// steady pass and the other six of the table after it.
TEST(CalibrationPlan, PassesAndTheirCandidates) {
  std::vector<std::string> passes;
  for (const auto& pass : calibration_plan(options_with().budgets())) {
    std::string line = pass.budget.label + ":";
    for (const auto& c : pass.candidates) line += " " + text(c);
    passes.push_back(line);
  }
  EXPECT_EQ(
      passes,
      (std::vector<std::string>{
          "fast: 480/2/4 400/1/3 480/1/4 400/2/3 360/2/3 320/2/3",
          "steady: 160/1/2 200/1/3 240/1/3 320/1/3 400/1/3 480/1/4 240/2/3 280/2/3 320/2/3 360/2/3 400/2/3 480/2/4",
          "fast: 160/1/2 200/1/3 240/1/3 240/2/3 280/2/3 320/1/3",
          "stable: 160/1/2 200/1/3 240/1/3 320/1/3 400/1/3 480/1/4 240/2/3 280/2/3 320/2/3 360/2/3 400/2/3 480/2/4",
          "safe: 160/1/2 200/1/3 240/1/3 320/1/3 400/1/3 480/1/4 240/2/3 280/2/3 320/2/3 360/2/3 400/2/3 480/2/4",
      }));
  // Without a steady budget the second fast half follows the first at once.
  const auto collapsed = calibration_plan(LiveCalibrationOptions::from_values(0.2, 0.2, {}, {}, {}, {})->budgets());
  // Steady equals fast here and drops out, which leaves three budgets; the split fast pass makes
  // that four passes. The size is asserted first because the next lines index into the list.
  ASSERT_EQ(collapsed.size(), 4u);
  EXPECT_EQ(collapsed[0].budget.label, "fast");
  EXPECT_EQ(collapsed[1].budget.label, "fast");
  EXPECT_EQ(collapsed[2].budget.label, "stable");
  // Without a fast budget every budget gets the whole table in pace order.
  const auto no_fast = calibration_plan({{"steady", 0.2}, {"safe", 0.4}});
  ASSERT_EQ(no_fast.size(), 2u);
  // Index 3 tells the two orders apart: pace order has 320/1/3 there, while table order would have
  // 240/2/3.
  EXPECT_EQ(text(no_fast[0].candidates[3]), "320/1/3");
}

TEST_F(CalibrationRun, PartialDecodesFollowTheCadence) {
  // 240 ms commits are 3 tokens each; 8 commits of audio.
  const auto f = fixture_of(8 * 3840);
  struct Case {
    std::uint32_t every;
    std::vector<std::size_t> chunk_tokens;  // tokens of audio (pads excluded) per partial decode
  };
  // With a cadence of 2 the first commit still gets a decode of its own, so text shows early, and
  // after that every second commit does. Both rows add up to the 24 tokens of the fixture, so no
  // audio is lost or fed twice.
  const std::vector<Case> cases = {
      {1, {3, 3, 3, 3, 3, 3, 3, 3}}, {2, {3, 3, 6, 6, 6}},  // after commits 1, 2, 4, 6, 8
  };
  backend.left = 2;
  backend.prefix = 5;
  for (const auto& tc : cases) {
    const auto m = measure(CalibrationCandidate{240, tc.every, 3, 480}, f);
    ASSERT_FALSE(m.error.has_value()) << *m.error;
    // The reference points into the candidates vector and is good only until the next measurement
    // appends to it.
    const auto& calls = backend.candidates.back();
    // Asserted rather than expected, because the loop below indexes calls by the expected length.
    ASSERT_EQ(calls.size(), tc.chunk_tokens.size() + 1) << tc.every;  // plus the final flush
    for (std::size_t i = 0; i < tc.chunk_tokens.size(); ++i) {
      const std::size_t pad = i == 0 ? 2 * 1280 : 0;  // the left pad goes with the first chunk
      EXPECT_EQ(calls[i].samples, pad + tc.chunk_tokens[i] * 1280) << tc.every << " decode " << i;
      EXPECT_TRUE(calls[i].decode);
      EXPECT_FALSE(calls[i].final_decode);
      EXPECT_EQ(calls[i].window, 340u);
    }
    EXPECT_TRUE(calls.back().final_decode);
    EXPECT_EQ(calls.back().window, 340u) << "the final decodes with the candidate's window too";
    EXPECT_EQ(calls.back().samples, 17u * 1280) << "nothing left but the right pad";
    // The final flush is a decode call but is not counted as a partial decode.
    EXPECT_EQ(m.partial_decode_count, tc.chunk_tokens.size());
  }
}

TEST_F(CalibrationRun, NonIngestingBackendFeedsTheMinimumTokens) {
  // A backend that does not ingest in real time is not called for every commit; audio is held back
  // until min_feed_tokens have gathered.
  backend.ingest = false;
  backend.left = 1;
  backend.prefix = 3;
  // 80 ms commits (one token) with a minimum feed of 3: a chunk every third commit.
  const auto m = measure(CalibrationCandidate{80, 1, 3, 480}, fixture_of(7 * 1280));
  ASSERT_FALSE(m.error.has_value());
  const auto& calls = backend.candidates.back();
  std::vector<std::size_t> sizes;
  // The division is exact because everything is fed in whole tokens. The seventh commit never
  // reaches the minimum of 3, so its single token leaves only with the final flush.
  for (const auto& call : calls) sizes.push_back(call.samples / 1280);
  // 1+3 after commit 3, 3 after commit 6, then the final flush: 1 token and 17 of right pad.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 3, 18}));
}

// A budget is the safe tokens minus the prefix, and not below 0. With prefix 6 the safe tokens 4,
// 6, 8, 10, 12, 14 give 0, 0, 2, 4, 6, 8. A cap limits the growth over the previous budget, not
// the budget itself: with cap 1 and prefix 4 the available 0, 2, 4 become 0, 1, 2. The final
// decode ignores the cap, so it jumps from 5 to 10, and the right pad adds nothing to it.
TEST_F(CalibrationRun, DecodeBudgetsFromSafeTokensPrefixAndCap) {
  const auto f = fixture_of(6 * 2560);  // 160 ms commits: two tokens each
  struct Case {
    const char* what;
    std::optional<std::size_t> prefix;
    std::optional<std::uint64_t> cap;
    std::vector<std::size_t> budgets;  // partial decodes, then the final
  };
  // left pad 2; safe tokens after commit k: 2 + 2k; final: 2 + 12.
  const std::vector<Case> cases = {
      {"no prefix length: always 0", std::nullopt, std::nullopt, {0, 0, 0, 0, 0, 0, 0}},
      {"prefix 6: 0 until the safe tokens reach it", 6, std::nullopt, {0, 0, 2, 4, 6, 8, 8}},
      {"cap 1 grows one at a time", 4, 1, {0, 1, 2, 3, 4, 5, 10}},
      {"cap 3 reaches what is available", 4, 3, {0, 2, 4, 6, 8, 10, 10}},
  };
  backend.left = 2;
  for (const auto& tc : cases) {
    backend.prefix = tc.prefix;
    cap = tc.cap;
    // The measurement is discarded; the budgets are read from the calls that the backend recorded.
    measure(CalibrationCandidate{160, 1, 2, 480}, f);
    std::vector<std::size_t> budgets;
    for (const auto& call : backend.candidates.back()) budgets.push_back(call.budget);
    EXPECT_EQ(budgets, tc.budgets) << tc.what;
  }
}

TEST_F(CalibrationRun, EngineTimeOrWallTimeMakesTheRate) {
  const auto f = fixture_of(10 * 16000);  // 10 s
  // Matches the default engine time of 10 ms per call, so both ways of timing must arrive at the
  // same rate: 120 / 10000 = 0.012.
  backend.call_cost = 10ms;
  {
    const auto m = measure(CalibrationCandidate{480, 2, 4, 480}, f);
    // 21 commits of 480 ms: decodes after 1, 2, 4, ..., 20 (11), plus the final: 12 calls.
    EXPECT_EQ(m.engine_ms, 120.0);
    EXPECT_EQ(m.live_rtf, 0.012);
    EXPECT_EQ(m.wall_ms, 120u);
    EXPECT_EQ(m.audio_ms, 10000u);
  }
  // Takes the engine figures out of the stats while the calls still cost clock time.
  backend.engine_us = [](const std::vector<ScriptedBackend::Call>&) { return std::nullopt; };
  {
    const auto m = measure(CalibrationCandidate{480, 2, 4, 480}, f);
    EXPECT_FALSE(m.engine_ms.has_value());
    EXPECT_EQ(m.live_rtf, 0.012);  // 120 ms of wall time over 10 s
  }
}

TEST_F(CalibrationRun, TranscriptQualityAndRedaction) {
  const auto c = CalibrationCandidate{480, 2, 4, 480};
  struct Case {
    const char* what;
    std::string text;
    bool redact;
    std::optional<std::string> expected_sha;
    bool quality;
  };
  // This text is 5 characters but 6 bytes in UTF-8, so a count of bytes would fail the check on
  // transcript_chars.
  const std::string hello_sha = sha256_hex_bytes("héllo");
  const std::vector<Case> cases = {
      {"any text passes an override fixture", "héllo", true, std::nullopt, true},
      {"blank text is no transcript", "  \n", false, std::nullopt, false},
      {"matching reference transcript", "héllo", false, hello_sha, true},
      {"other text against a reference", "hallo", false, hello_sha, false},
  };
  for (const auto& tc : cases) {
    backend.text = tc.text;
    auto f = fixture_of(16000);
    // Count and hash are set together. The wrong text "hallo" also has 5 characters, so only the
    // hash can tell it from the reference.
    if (tc.expected_sha) {
      f.expected_final_chars = 5;
      f.expected_final_sha256 = tc.expected_sha;
    }
    const auto m = measure(c, f, options_with({}, {}, tc.redact));
    EXPECT_EQ(m.quality_ok, tc.quality) << tc.what;
    // Blank text is trimmed to nothing, so the count and the hash are expected to be those of an
    // empty transcript.
    const std::string kept = tc.text == "  \n" ? "" : tc.text;
    EXPECT_EQ(m.transcript_chars, kept == "héllo" ? 5u : kept.size()) << tc.what;
    EXPECT_EQ(m.transcript_sha256, sha256_hex_bytes(kept)) << tc.what;
    // Redaction removes only the text; the count and hash checked above are there either way.
    EXPECT_EQ(m.transcript_text.has_value(), !tc.redact) << tc.what;
  }
}

TEST_F(CalibrationRun, FailuresAreRecordedInTheMeasurement) {
  const auto f = fixture_of(2 * 16000);  // 2 s: the fast deadline is max(0.12 x 2000 x 1.35, 900) = 900 ms
  const auto c = CalibrationCandidate{480, 1, 4, 480};
  struct Case {
    const char* what;
    std::chrono::milliseconds call_cost, reset_cost;
    std::optional<std::size_t> fail_call;
    std::string error;
    bool timed_out;
    bool rate_kept;
  };
  // In the last case the feed costs no clock time, and the reported 2000 ms are the two resets of
  // 1000 ms around it. The decodes had finished by then, so the rate is kept although the
  // candidate counts as timed out.
  const std::vector<Case> cases = {
      {"backend error", 0ms, 0ms, 2, "engine broke: cause", false, false},
      {"a slow decode passes the deadline", 1000ms, 0ms, std::nullopt, "candidate timed out after 900ms", true, false},
      {"exactly the deadline is not past it", 450ms, 0ms, std::nullopt, "", false, true},
      {"a slow reset after the feed exceeds it", 0ms, 1000ms, std::nullopt,
       "candidate exceeded deadline after backend decode: wall=2000ms deadline=900ms", true, true},
  };
  for (const auto& tc : cases) {
    backend.call_cost = tc.call_cost;
    backend.reset_cost = tc.reset_cost;
    backend.fail_call = tc.fail_call;
    // The backend is shared by all cases, so the resets are compared as a difference.
    const int resets_before = backend.resets;
    // 450 ms per call would time out on the 2 s fixture, so that case gets one commit of audio:
    // one partial decode and the final flush, 900 ms in all.
    const auto m = tc.call_cost == 450ms ? measure(c, fixture_of(7680)) : measure(c, f);
    EXPECT_EQ(backend.resets - resets_before, 2) << tc.what << ": reset before and after";
    // The shorter fixture has the same deadline: 0.12 x 480 x 1.35 is about 78 ms, and the floor
    // of 900 ms applies there too.
    EXPECT_EQ(m.deadline_ms, 900u) << tc.what;
    EXPECT_EQ(m.error.value_or(""), tc.error) << tc.what;
    EXPECT_EQ(m.timed_out, tc.timed_out) << tc.what;
    EXPECT_EQ(m.live_rtf.has_value(), tc.rate_kept) << tc.what;
    // A feed that broke off leaves no partial results behind: no characters, the hash of empty
    // text and no engine time, even if an earlier decode had returned text.
    if (!tc.rate_kept) {
      EXPECT_EQ(m.transcript_chars, 0u) << tc.what;
      EXPECT_EQ(m.transcript_sha256, sha256_hex_bytes("")) << tc.what;
      EXPECT_FALSE(m.engine_ms.has_value()) << tc.what;
    }
    EXPECT_EQ(m.quality_ok, tc.error.empty()) << tc.what;
  }
}

TEST_F(CalibrationRun, DelayOtherThan480FailsAtOnce) {
  backend.delay = 960;
  const auto r = run_live_calibration_with_backend(backend, fixture_of(16000), options_with(), identity(), env());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.mode, "real");
  EXPECT_EQ(r.error, "live calibration requires transcription_delay_ms=480 but backend is using 960");
  EXPECT_TRUE(r.measurements.empty());
  // The delay is checked before any stream is opened, so a refused run never touches the engine
  // state. The budgets are still listed in the result.
  EXPECT_EQ(backend.resets, 0);
  EXPECT_EQ(r.budgets.size(), 4u);
  // A backend that reports no delay is accepted.
  backend.delay.reset();
  EXPECT_FALSE(run_live_calibration_with_backend(backend, fixture_of(16000), options_with(), identity(), env())
                   .measurements.empty());
}

TEST_F(CalibrationRun, NothingIsChosenBeforeASteadyMeasurementAndSteadyWaitsForTheQuickCadences) {
  // Engine time per call is small: everything fits fast. Each candidate costs 10 ms per call.
  backend.engine_us = [](const std::vector<ScriptedBackend::Call>& calls) {
    // One millisecond per call: 480/2/4 makes 12 calls over 10 s, a rate of 0.0012 against the
    // fast budget of 0.12.
    return std::optional<std::uint64_t>(calls.size() * 1000);
  };
  const auto r = run_live_calibration_with_backend(backend, fixture_of(10 * 16000), options_with(), identity(), env());
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // Seven is the six candidates of the first fast pass plus the first steady one. All six already
  // fit, yet the run has to go on, because a result needs a measurement under steady.
  ASSERT_GE(r.measurements.size(), 7u);
  std::vector<std::string> order;
  for (const auto& m : r.measurements) order.push_back(m.budget_label + " " + text(m.candidate));
  const std::vector<std::string> first_pass = {"fast 480/2/4", "fast 400/1/3", "fast 480/1/4",
                                               "fast 400/2/3", "fast 360/2/3", "fast 320/2/3"};
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), first_pass);
  EXPECT_EQ(order[6], "steady 160/1/2");
  EXPECT_EQ(backend.resets, static_cast<int>(2 * r.measurements.size()));
  EXPECT_EQ(r.fixture.id, "override");
  EXPECT_EQ(r.metadata.engine, "scripted");
}

// Every candidate failing to decode (weights the engine cannot run) reports the decode's error, not
// the budget; candidates that only run out of time keep the budget's message.
TEST_F(CalibrationRun, EveryCandidateFailingReportsTheDecodeError) {
  backend.fail_call = 1;
  const auto r = run_live_calibration_with_backend(backend, fixture_of(16000), options_with(), identity(), env());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "every live calibration measurement failed: engine broke: cause");
  // 6 + 12 + 6 + 12 + 12 passes, nothing skipped: each (budget, candidate) once.
  EXPECT_EQ(r.measurements.size(), 48u);
  EXPECT_FALSE(r.paces.has_value());

  backend.fail_call.reset();
  // A single decode now takes longer than the 900 ms fast deadline, so candidates end by timing
  // out instead of with a backend error.
  backend.call_cost = std::chrono::milliseconds(1000);
  const auto slow = run_live_calibration_with_backend(backend, fixture_of(16000), options_with(), identity(), env());
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.error, "no live calibration candidate fit safe live_rtf budget");
}

TEST_F(CalibrationRun, TheCapStopsNewCandidates) {
  struct Case {
    const char* what;
    std::chrono::milliseconds reset_cost;
    std::size_t measured;
    std::string error;
  };
  // Each candidate costs two resets. With a 1000 ms cap no candidate starts once 750 ms are used.
  const std::vector<Case> cases = {
      {"stopped by the headroom rule before the cap", 200ms, 2,
       "every live calibration measurement failed: engine broke: cause"},
      {"the cap itself has passed", 600ms, 1, "live calibration exceeded max duration before selecting paces"},
  };
  for (const auto& tc : cases) {
    // At 200 ms a candidate takes 400 ms: the second starts at 400, and at 800 the headroom rule
    // stops the run while the cap of 1000 has not passed. At 600 ms the first candidate alone ends
    // at 1200, beyond the cap.
    backend.reset_cost = tc.reset_cost;
    backend.fail_call = 1;  // nothing ever fits
    const auto r =
        run_live_calibration_with_backend(backend, fixture_of(16000), options_with({}, 1000), identity(), env());
    EXPECT_EQ(r.measurements.size(), tc.measured) << tc.what;
    // The decodes fail in both cases, but once the cap has passed its message takes precedence
    // over the decode error.
    EXPECT_EQ(r.error, tc.error) << tc.what;
  }
}

TEST(MockRun, DefaultBudgetsGiveTheWorkedPaces) {
  const auto r = run_mock_live_calibration(options_with());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mode, "mock");
  // Twelve candidates under fast and twelve under steady; the steady pass brings a result, so
  // stable and safe are not run.
  EXPECT_EQ(r.measurements.size(), 24u);
  ASSERT_TRUE(r.paces.has_value());
  struct Expect {
    const CalibrationPace& pace;
    std::string cadence;
    double rtf;
    std::string label;
    double budget;
  };
  // 160/1/2 comes to 0.2055 and just misses the steady budget, so blitz gets 200/1/3. The rate of
  // 240/1/3, 0.162, is over fast and lands in steady, while 480/2/4 at 0.0925 fits fast.
  for (const auto& e : {Expect{r.paces->blitz, "200/1/3", 0.177, "steady", 0.2},
                        Expect{r.paces->quick, "240/1/3", 0.162, "steady", 0.2},
                        Expect{r.paces->moderate, "480/2/4", 0.0925, "fast", 0.12}}) {
    EXPECT_EQ(text(CalibrationCandidate{e.pace.commit_ms, e.pace.partial_every_n_commits, e.pace.min_feed_tokens, 480}),
              e.cadence);
    EXPECT_NEAR(e.pace.live_rtf, e.rtf, 1e-12) << e.cadence;
    EXPECT_EQ(e.pace.transcription_delay_ms, 480u);
    EXPECT_EQ(e.pace.budget_label, e.label) << e.cadence;
    EXPECT_EQ(e.pace.budget_live_rtf, e.budget) << e.cadence;
  }
  // Moderate landed under fast, but the result as a whole carries the loosest budget among its
  // three paces.
  EXPECT_EQ(r.selected_budget->label, "steady");
  EXPECT_EQ(r.selected_budget->live_rtf, 0.2);
  EXPECT_EQ(r.metadata.result_tier, "steady");
  EXPECT_EQ(r.metadata.engine, "mock");
  EXPECT_EQ(r.metadata.model_hash, sha256_hex_bytes("mock-model"));
  EXPECT_EQ(r.metadata.quantization_bits, 4u);
  EXPECT_EQ(r.metadata.quantization_group_size, 64u);
  EXPECT_EQ(r.fixture.id, "zolt-mono-16k-v1");
  EXPECT_EQ(r.fixture.duration_ms, 11000u);
  EXPECT_EQ(r.fixture.expected_final_chars, 100u);

  const auto& first = r.measurements.front();  // 160/1/2 under fast
  EXPECT_EQ(text(first.candidate), "160/1/2");
  // The mock deadline is 0.12 x 11000 with no margin and no floor, unlike the live one. The wall
  // time below is well past it.
  EXPECT_EQ(first.deadline_ms, 1320u);
  EXPECT_NEAR(*first.live_rtf, 18.0 / 160 + 0.093, 1e-15);
  EXPECT_EQ(first.wall_ms, 2261u);  // ceil(0.2055 x 11000)
  EXPECT_EQ(first.transcript_chars, 100u);
  EXPECT_FALSE(first.transcript_text.has_value());
  EXPECT_EQ(first.transcript_sha256, *r.fixture.expected_final_sha256);
}

TEST(MockRun, CollapsedAndImpossibleBudgets) {
  // With steady collapsed into fast, the single fast pass is enough for a result. Redaction is
  // turned off so that the text can be checked.
  const auto collapsed = run_mock_live_calibration(*LiveCalibrationOptions::from_values(0.2, 0.2, {}, {}, {}, false));
  EXPECT_TRUE(collapsed.ok);
  EXPECT_EQ(collapsed.measurements.size(), 12u);
  EXPECT_EQ(collapsed.measurements.front().transcript_text, "mock transcript");

  // Even 480/2/4 with its 0.0925 is over the loosest budget of 0.08, so all four budgets go
  // through their 12 candidates and the run still fails.
  const auto none = run_mock_live_calibration(*LiveCalibrationOptions::from_values(0.05, 0.06, 0.07, 0.08, {}, {}));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.measurements.size(), 48u);
  EXPECT_EQ(none.error, "no mock calibration candidate fit safe live_rtf budget");
}

TEST(TranscriptCharacters, CountsScalarValues) {
  EXPECT_EQ(unicode_scalar_count(""), 0u);
  EXPECT_EQ(unicode_scalar_count("abc"), 3u);
  // The two bytes of the accented letter and the four of the emoji count as one each, so 11 bytes
  // give 7.
  EXPECT_EQ(unicode_scalar_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
}

}  // namespace
