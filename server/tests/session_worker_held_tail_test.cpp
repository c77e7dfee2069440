// Held tails: when a word is held, updated, cancelled or released, the release delay setting, and
// a release sent by the worker after a short release time.
#include <cstdlib>

#include <gtest/gtest.h>

#include "serve/session/stabilise.h"
#include "session_worker_support.h"

namespace {

using namespace worker_test;

TEST(HeldTail, TokensSplitAtNonAlphanumericsAndLowerCase) {
  EXPECT_EQ(held_tail_tokens("Well-known Fact"), (std::vector<std::string>{"well", "known", "fact"}));
  // Lower-casing reaches past ASCII, as É becomes é, and the spaces and the closing mark leave no
  // empty tokens behind.
  EXPECT_EQ(held_tail_tokens("  ÉCOLE 42!"), (std::vector<std::string>{"école", "42"}));
  EXPECT_TRUE(held_tail_tokens(" -- ").empty());
}

TEST(HeldTail, ReleaseDelaySetting) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t expected;
  };
  // A usable setting is a positive whole number that fits 64 bits, with spaces around it or a
  // leading plus allowed. Everything else falls back to 700: unset, empty, zero, negative, text,
  // and the twenty-digit value, which is above the 64-bit maximum of about 1.8e19.
  const Case cases[] = {{std::nullopt, 700}, {"0", 700},  {"-5", 700}, {"abc", 700},
                        {" 250 ", 250},      {"+40", 40}, {"", 700},   {"99999999999999999999", 700}};
  // An unset case has no text to print, so the failure message names it "unset".
  for (const auto& c : cases) EXPECT_EQ(parse_held_tail_release_ms(c.text), c.expected) << c.text.value_or("unset");
}

// One partial step as the worker runs it, then the held-tail step.
struct Step {
  // The candidate is the newest decode, the snapshot the stable text so far, and previous the
  // candidate of the decode before.
  std::string candidate;
  std::string snapshot;
  std::string previous;
};

// partial_step has to run first, because its proposal and delta are inputs of held_tail_step. The
// commit index, token count and time are fixed, so tests that build a release event by hand repeat
// the 7 and 9 and measure delays from 1000 ms.
HeldTailDecision step(HeldTailState& state, const Step& s, std::string* delta_out = nullptr) {
  const auto result = partial_step(
      PartialStepInput{.candidate = s.candidate, .stable_snapshot = s.snapshot, .previous_candidate = s.previous});
  if (delta_out) *delta_out = result.delta;
  return held_tail_step(state, HeldTailStepInput{.proposal = result.proposal,
                                                 .candidate = s.candidate,
                                                 .delta = result.delta,
                                                 .commit_index = 7,
                                                 .n_decodable_tokens = 9,
                                                 .now = Instant(std::chrono::seconds(1))});
}

TEST(HeldTail, HoldUpdateCancelDecisions) {
  HeldTailState state;
  std::string delta;
  // "tomorrow" is only in the candidate, not in the previous decode or the snapshot, so the delta
  // stays empty and the word is held; true asks the caller to start a release timer.
  EXPECT_TRUE(step(state, {"see you tomorrow", "see you", "see you"}, &delta).schedule);
  EXPECT_EQ(delta, "");
  ASSERT_TRUE(state.pending_held_tail);
  EXPECT_EQ(state.pending_held_tail->base, "see you");
  // The tail keeps its leading space, so base plus tail gives the full text without any joining
  // rule.
  EXPECT_EQ(state.pending_held_tail->tail, " tomorrow");
  const auto generation = state.held_tail_generation;

  // A new spelling of the same word replaces the text; no new timer.
  EXPECT_FALSE(step(state, {"see you tomorow", "see you", "see you tomorrow"}).schedule);
  EXPECT_EQ(state.pending_held_tail->tail, " tomorow");
  EXPECT_EQ(state.held_tail_updated_count, 1u);
  // An unchanged generation means that the timer already running still matches the hold after its
  // text was replaced.
  EXPECT_EQ(state.held_tail_generation, generation);

  // A normal delta cancels it.
  EXPECT_FALSE(step(state, {"see you tomorrow at", "see you", "see you tomorrow"}, &delta).schedule);
  EXPECT_EQ(delta, " tomorrow");
  EXPECT_FALSE(state.pending_held_tail);
  EXPECT_EQ(state.held_tail_canceled_normal_delta_count, 1u);
  // The cancel is counted under its own cause alone, so the two counters can be told apart.
  EXPECT_EQ(state.held_tail_canceled_raw_changed_count, 0u);
}

TEST(HeldTail, WordsThatAreNeverHeld) {
  const Step cases[] = {
      {"yes yes", "yes", "yes"},                               // a repeat
      {"see you internationalization", "see you", "see you"},  // longer than 16 characters
      {"see you to morrow", "see you", "see you"},             // two tokens
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps one candidate from influencing the next.
    HeldTailState state;
    EXPECT_FALSE(step(state, c).schedule) << c.candidate;
    EXPECT_FALSE(state.pending_held_tail);
  }
}

TEST(HeldTail, ReleaseChecksGenerationBaseAndSnapshot) {
  HeldTailState state;
  ASSERT_TRUE(step(state, {"see you tomorrow", "see you", "see you"}).schedule);
  // This event matches the hold in all its parts; the checks below spoil one part at a time.
  const HeldTailReleaseEvent good{
      .base = "see you", .generation = state.held_tail_generation, .commit_index = 7, .n_decodable_tokens = 9};
  auto stale = good;
  stale.generation += 5;
  // A late timer from another generation is ignored and must leave the current hold in place, or
  // it would drop a word that its own timer still has to release.
  EXPECT_FALSE(held_tail_release_candidate(state, stale, "see you"));
  EXPECT_TRUE(state.pending_held_tail);
  auto release = held_tail_release_candidate(state, good, "see you");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->tail, " tomorrow");
  // The commit returns base plus tail, the text that becomes the new snapshot.
  EXPECT_EQ(commit_held_tail_release(state, Instant(std::chrono::milliseconds(1700))), "see you tomorrow");
  // This delay is measured, not read from the setting: held at 1000 ms and released at 1700 ms
  // gives 700.
  EXPECT_EQ(state.held_tail_release_delay_ms, 700u);
  EXPECT_EQ(state.released_tail_base, "see you");

  // Snapshot moved on: cancelled as a changed base.
  HeldTailState moved;
  ASSERT_TRUE(step(moved, {"see you tomorrow", "see you", "see you"}).schedule);
  auto event = good;
  // The event takes the current generation, so that only the moved snapshot can be the reason for
  // refusing it.
  event.generation = moved.held_tail_generation;
  EXPECT_FALSE(held_tail_release_candidate(moved, event, "see you there"));
  EXPECT_EQ(moved.held_tail_canceled_base_changed_count, 1u);
}

TEST(HeldTail, ClearAfterSegmentResetsCountersAndMovesTheGeneration) {
  HeldTailState state;
  ASSERT_TRUE(step(state, {"see you tomorrow", "see you", "see you"}).schedule);
  const auto generation = state.held_tail_generation;
  state.clear_after_segment();
  EXPECT_FALSE(state.pending_held_tail);
  EXPECT_EQ(state.held_tail_pending_count, 0u);
  // Moving the generation on keeps a timer started in the old segment from matching a hold in the
  // next one.
  EXPECT_GT(state.held_tail_generation, generation);
  HeldTailState wrapped;
  // At the 64-bit maximum the next generation is 1, so the wrap skips 0.
  wrapped.held_tail_generation = UINT64_MAX;
  wrapped.advance_generation();
  EXPECT_EQ(wrapped.held_tail_generation, 1u);
}

class ReleaseTime : public ::testing::Test {
 protected:
  // The spaces are part of the check: the setting still has to be read as 15 ms. It is in place
  // before the test body builds its worker.
  void SetUp() override { setenv("PARLY_HELD_TAIL_RELEASE_MS", " 15 ", 1); }
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  void TearDown() override { unsetenv("PARLY_HELD_TAIL_RELEASE_MS"); }
};

TEST_F(ReleaseTime, WorkerSendsTheHeldWordAndFinalKeepsIt) {
  WorkerHarness h;
  h.shared->script = {"see you later", "see you later today", "see you later today"};
  auto metrics = partial_job(3);
  // Only the third job asks for live metrics, since session_debug carries the held-tail counters
  // only then.
  metrics.live_metrics = true;
  // The extra 80 ms keep the queue open well past the 15 ms delay; the harness closes it only
  // afterwards, so the release can be sent first.
  auto sent = h.run({partial_job(1), partial_job(2), metrics}, std::chrono::milliseconds(80));
  const auto deltas = of_type(sent, "transcription.delta");
  // Three jobs give one delta each, blank ones included, and the timed release adds the fourth.
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[1]["delta"], "see you later");
  EXPECT_EQ(deltas[2]["delta"], "");
  // The release repeats the index of the commit that held the word, as no new commit caused it.
  EXPECT_EQ(deltas[3], (json{{"commit_index", 3},
                             {"delta", " today"},
                             {"final", false},
                             {"n_decodable_tokens", 16},
                             {"type", "transcription.delta"}}));
  // The release has no response.done of its own.
  const auto responses = of_type(sent, "response.done");
  ASSERT_EQ(responses.size(), 3u);
  // The third response is built while " today" is still held, hence one pending.
  EXPECT_EQ(responses[2]["response"]["session_debug"]["heldTailPendingCount"], 1);
  EXPECT_EQ(h.args.worker_state->stable_snapshot, "see you later today");
  EXPECT_EQ(h.args.worker_state->held.held_tail_timed_release_count, 1u);

  // The final keeps the released word, and the state is cleared after it.
  auto final_sent = h.run({final_job(4)});
  const auto done = of_type(final_sent, "transcription.done");
  ASSERT_EQ(done.size(), 1u);
  // The script's three entries are used up, so the final gets no new text from the backend; the
  // word can only come from the state kept between the two runs.
  EXPECT_EQ(done[0]["transcript"], "see you later today");
  EXPECT_EQ(h.args.worker_state->held.held_tail_timed_release_count, 0u);
  EXPECT_FALSE(h.args.worker_state->held.released_tail_base);
}

TEST(HeldTailRelease, ToAGoneWriterChangesNothing) {
  WorkerHarness h;
  auto& state = *h.args.worker_state;
  state.stable_snapshot = "see you";
  // The hold is set up directly, without partial_step or a running worker, so that only the
  // release hook is tested.
  ASSERT_TRUE(held_tail_step(state.held, HeldTailStepInput{.proposal = "see you",
                                                           .candidate = "see you tomorrow",
                                                           .delta = "",
                                                           .commit_index = 3,
                                                           .n_decodable_tokens = 5,
                                                           .now = h.now()})
                  .schedule);
  // With the outbound channel closed, the release below cannot be delivered.
  h.args.outbound->close(true);
  const HeldTailReleaseEvent event{
      .base = "see you", .generation = state.held.held_tail_generation, .commit_index = 3, .n_decodable_tokens = 5};
  auto hooks = decode_worker_hooks();
  asio::co_spawn(h.io, hooks.on_held_tail(h.args, event), asio::detached);
  // Runs the hook to its end while the hooks, arguments and event are still in scope.
  h.io.run();
  // Had the snapshot moved, it would contain a word that was never sent; the hold, the release
  // counter and the delta flag stay as they were for the same reason.
  EXPECT_EQ(state.stable_snapshot, "see you");
  EXPECT_TRUE(state.held.pending_held_tail);
  EXPECT_EQ(state.held.held_tail_timed_release_count, 0u);
  EXPECT_FALSE(h.args.live_delta_seen->load());
}

}  // namespace
