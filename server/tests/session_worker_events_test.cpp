// The decode worker with a scripted backend: the transcript events and response.done it sends,
// the decode budgets and backend calls it makes, its failure replies and pause-boundary drops.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "session_worker_support.h"
#include "test_support.h"

namespace {

using namespace worker_test;

// Jobs 1 to 3 are partials and take one scripted decode each. The first has nothing to agree with,
// so its delta is empty; the second shows "hello there world" and holds back "how"; the third
// confirms it and adds " how". The last word "are" is not confirmed by a further decode, and the
// final brings no audio of its own, so the transcript ends at what was shown.
TEST(DecodeWorkerEvents, UtteranceGivesDeltasDoneAndResponses) {
  WorkerHarness h;
  h.shared->script = {"hello there wor", "hello there world how", "hello there world how are"};
  auto j1 = partial_job(1), j2 = partial_job(2), j3 = partial_job(3);
  // Lets the budget grow by 8 a job: 8, then 16, then held at 16, the tokens that can be decoded.
  // Set before run, which gets copies of the jobs.
  for (auto* j : {&j1, &j2, &j3}) j->partial_decode_max_new_tokens = 8;
  auto sent = h.run({j1, j2, j3, final_job(4)});

  const auto deltas = of_type(sent, "transcription.delta");
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0], (json{{"commit_index", 1},
                             {"delta", ""},
                             {"final", false},
                             {"n_decodable_tokens", 16},
                             {"type", "transcription.delta"}}));
  EXPECT_EQ(deltas[1]["delta"], "hello there world");
  EXPECT_EQ(deltas[2]["delta"], " how");

  const auto done = of_type(sent, "transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (json{{"commit_index", 4},
                           {"final", true},
                           {"transcript", "hello there world how"},
                           {"type", "transcription.done"}}));

  const auto responses = of_type(sent, "response.done");
  ASSERT_EQ(responses.size(), 4u);
  std::vector<std::uint64_t> budgets;
  for (const auto& r : responses) budgets.push_back(r["response"]["decode_budget_tokens"]);
  EXPECT_EQ(budgets, (std::vector<std::uint64_t>{8, 16, 16, 16}));
  const json& last = responses[3]["response"];
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["model"], "model-4bit");
  EXPECT_EQ(last["final"], true);
  EXPECT_EQ(last["prefix_len"], 4);
  EXPECT_EQ(last["n_decodable_tokens"], 16);
  EXPECT_EQ(last["partial_decode_budget_tokens"], 0);  // cleared by the final
  EXPECT_EQ(last["session_debug"]["stableSnapshot"], "hello there world how");
  EXPECT_EQ(last["session_debug"]["mode"], "live");
  EXPECT_EQ(responses[1]["response"]["partial_decode_budget_tokens"], 16);
  EXPECT_EQ(responses[1]["response"]["session_debug"]["rawCandidate"], "hello there world how");
  EXPECT_EQ(responses[1]["response"]["partial_decode_max_new_tokens"], 8);
  EXPECT_FALSE(responses[1]["response"]["session_debug"].contains("firstDelta"));

  // The final's reply is the utterance's last event, and it comes last.
  EXPECT_EQ(sent.back().kind, RealtimeOutboundEvent::Kind::final_message);
  EXPECT_EQ(sent.back().value["type"], "response.done");
  // Each partial appends its audio and decodes; the live final without recompute makes no call,
  // and the session's stream is reset after it.
  EXPECT_EQ(h.shared->calls.size(), 6u);
  EXPECT_EQ(h.shared->resets, 1);
  EXPECT_FALSE(h.args.live_delta_seen->load());
  // Events of one job: delta (or done) before its response.done.
  EXPECT_EQ(sent[0].value["type"], "transcription.delta");
  EXPECT_EQ(sent[1].value["type"], "response.done");
}

// The budget is the previous one plus the limit, cut to n_decodable: 96 + 8 = 104 gives 100. No
// limit gives n_decodable at once. In the last row 5 + UINT64_MAX would wrap to 4, so the sum must
// not be formed unchecked.
TEST(DecodeWorkerEvents, PartialBudgetGrowsByTheLimit) {
  struct Case {
    std::uint64_t n_decodable, previous;
    std::optional<std::uint64_t> limit;
    bool nothing;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {100, 0, 8, false, 8},
      {100, 8, 8, false, 16},
      {100, 96, 8, false, 100},
      {100, 500, 8, false, 100},
      {100, 40, std::nullopt, false, 100},
      {0, 40, 8, true, 0},
      {100, 5, UINT64_MAX, false, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partial_decode_budget(c.n_decodable, c.previous, c.limit, c.nothing), c.expected)
        << c.n_decodable << " " << c.previous;
  }
  std::uint64_t budget = 0;
  std::vector<std::uint64_t> seen;
  while (budget < 100) seen.push_back(budget = partial_decode_budget(100, budget, 8, false));
  // Twelve steps of 8 reach 96, and the thirteenth is cut to 100, which ends the loop.
  EXPECT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen.front(), 8u);
  EXPECT_EQ(seen[2], 24u);
}

// Pairs a job's flags with the backend calls it must cause. Audio counts as 1280 samples to a
// token, so the budgets can be worked out by hand: a live partial may use 16, and a flush that
// adds a right pad of 3 gets 16 + 3 = 19.
TEST(DecodeWorkerEvents, BackendCallsFollowTheJobKind) {
  using Verb = BackendCall::Verb;
  struct Case {
    const char* name;
    RealtimeDecodeJob job;
    std::vector<Verb> verbs;
    std::size_t budget;  // of the last call
  };
  // The second argument is the number of new samples. With decode_requested off the job still
  // makes its append call, while the same empty job with it on makes none.
  auto ingest_only = partial_job(1, 0);
  ingest_only.decode_requested = false;
  auto empty_partial = partial_job(1, 0);
  auto batch_partial = partial_job(1);
  batch_partial.batch = true;
  auto recompute = final_job(1);
  recompute.live_final_recompute = true;
  recompute.decode_audio.assign(1280 * 10, 1);
  auto recompute_empty = final_job(1);
  recompute_empty.live_final_recompute = true;
  auto batch_final = final_job(1);
  batch_final.batch = true;
  // Copied after batch is set, so it differs from batch_final in its audio alone. A batch final
  // calls the backend even without audio, with a budget of 0; a live recompute without audio does
  // not.
  auto batch_final_audio = batch_final;
  batch_final_audio.decode_audio.assign(1280 * 10, 1);
  auto live_flush = final_job(1);
  live_flush.decode_audio.assign(1280 * 2, 1);
  live_flush.right_pad_tokens = 3;
  auto pause_flush = partial_job(1);
  pause_flush.pause = true;
  pause_flush.pause_right_pad_samples = 3 * 1280;
  pause_flush.right_pad_tokens = 3;
  const Case cases[] = {
      {"chunk ingest", ingest_only, {Verb::append}, 0},
      {"partial with no audio", empty_partial, {}, 0},
      {"live partial", partial_job(1), {Verb::append, Verb::partial}, 16},
      {"batch partial", batch_partial, {Verb::append, Verb::partial}, 16},
      {"final without audio", final_job(1), {}, 0},
      // The last audio and the right pad go on from the stream: every token up to the pad's end.
      {"final flush", live_flush, {Verb::append, Verb::final}, 19},
      {"pause flush with the right pad", pause_flush, {Verb::append, Verb::partial}, 19},
      // The upload route's budget: left pad 2 + 10 tokens + right pad 1 - prefix 4.
      {"final recompute", recompute, {Verb::recording}, 9},
      {"final recompute, no audio", recompute_empty, {}, 0},
      {"batch final, no audio", batch_final, {Verb::recording}, 0},
      {"batch final", batch_final_audio, {Verb::recording}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    auto sent = h.run({c.job});
    std::vector<Verb> verbs;
    for (const auto& call : h.shared->calls) {
      verbs.push_back(call.verb);
      // A whole recording is decoded as the upload route does, on a stream of its own.
      if (call.verb == Verb::recording) {
        EXPECT_NE(call.stream, h.stream);
      } else {
        EXPECT_EQ(call.stream, h.stream) << "every streaming call is on the session's own stream";
      }
    }
    EXPECT_EQ(verbs, c.verbs);
    // Some rows expect no call at all, and back() on an empty vector is undefined.
    if (!h.shared->calls.empty()) {
      const auto& call = h.shared->calls.back();
      EXPECT_EQ(call.max_new_tokens, c.budget);
      if (c.job.batch || c.job.decodes_whole_recording()) {
        EXPECT_FALSE(call.window.has_value());
      }
    }
    // Every decoded job is answered, partial ones with a (here empty) delta.
    EXPECT_EQ(of_type(sent, "response.done").size(), 1u);
    EXPECT_EQ(of_type(sent, c.job.final ? "transcription.done" : "transcription.delta").size(), 1u);
  }
}

TEST(DecodeWorkerEvents, IngestAudioGoesFirstThenThePartial) {
  using Verb = BackendCall::Verb;
  WorkerHarness h;
  auto job = partial_job(1, 2560);
  // Audio has to reach the stream in the order it was spoken: the 1280 samples of ingest_audio
  // first, then the job's own 2560, and one decode after both. The differing sizes tell the
  // appends apart.
  job.ingest_audio.assign(1280, 3);
  h.shared->script = {"one two three"};
  (void)h.run({job});
  ASSERT_EQ(h.shared->calls.size(), 3u);
  EXPECT_EQ(h.shared->calls[0].verb, Verb::append);
  EXPECT_EQ(h.shared->calls[0].samples, 1280u);
  EXPECT_EQ(h.shared->calls[1].verb, Verb::append);
  EXPECT_EQ(h.shared->calls[1].samples, 2560u);
  EXPECT_EQ(h.shared->calls[2].verb, Verb::partial);
}

TEST(DecodeWorkerEvents, NoPromptPrefixMeansNoBudget) {
  WorkerHarness h;
  // With the harness's usual prefix of 4 a partial reports 20 - 4 = 16 decodable tokens. Without a
  // prefix length nothing is taken off, so it reports 20, yet its budget is 0 and not 20.
  h.shared->prefix_len = std::nullopt;
  auto sent = h.run({partial_job(1), final_job(2)});
  const auto responses = of_type(sent, "response.done");
  ASSERT_EQ(responses.size(), 2u);
  for (const auto& r : responses) {
    EXPECT_EQ(r["response"]["decode_budget_tokens"], 0);
    EXPECT_EQ(r["response"]["prefix_len"], 0);
  }
  EXPECT_EQ(responses[1]["response"]["n_decodable_tokens"], 0);
  EXPECT_EQ(responses[0]["response"]["n_decodable_tokens"], 20);
}

// A failed final still closes the utterance: error first, then the final response.done.
TEST(DecodeWorkerEvents, FailedBackendStillEndsTheUtterance) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string error_message;
  };
  // A script entry that starts with ! makes the fake fail: one returns an error, the other throws.
  // The worker must turn both into the same kind of error event, so an exception must not escape
  // it.
  const Case cases[] = {
      {"decode error", {"!fail"}, "backend transcription error: decode failed: tensor shape"},
      {"exception", {"!throw"}, "backend transcription error: engine call failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    h.shared->script.assign(c.script.begin(), c.script.end());
    auto job = final_job(3);
    // Needed for the failure to happen: a live final without audio makes no backend call, while a
    // batch final does, as BackendCallsFollowTheJobKind shows.
    job.batch = true;
    auto sent = h.run({job});
    // The error takes the place of transcription.done; the final message follows it so that a
    // client waiting for the end of the utterance gets one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value["type"], "error");
    EXPECT_EQ(sent[0].value.dump().find(c.error_message) != std::string::npos, true) << sent[0].value.dump();
    EXPECT_EQ(sent[0].value.dump().find("backend_error") != std::string::npos, true);
    EXPECT_EQ(sent[1].value["type"], "response.done");
    EXPECT_EQ(sent[1].value["response"]["final"], true);
    EXPECT_EQ(sent[1].kind, RealtimeOutboundEvent::Kind::final_message);
    EXPECT_TRUE(of_type(sent, "transcription.done").empty());
  }
}

// Once a backend call has thrown, later jobs are refused without being decoded. Job 1 gives an
// error and a response, job 2 an error alone, job 3 an error and the closing response: three
// errors, two responses.
TEST(DecodeWorkerEvents, PoisonedLockAnswersFinalsOnly) {
  WorkerHarness h;
  h.shared->script = {"!throw"};  // the first call poisons the mutex
  auto sent = h.run({partial_job(1), partial_job(2), final_job(3)});
  const auto errors = of_type(sent, "error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[1].dump().find("backend lock poisoned"), std::string::npos);
  EXPECT_NE(errors[2].dump().find("backend lock poisoned"), std::string::npos);
  const auto responses = of_type(sent, "response.done");
  // The failed first job is answered, the poisoned partial is not, the poisoned final is.
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["response"]["commit_index"], 1);
  EXPECT_EQ(responses[1]["response"]["commit_index"], 3);
  EXPECT_EQ(sent.back().kind, RealtimeOutboundEvent::Kind::final_message);
}

TEST(DecodeWorkerEvents, PreBoundaryJobsAreDroppedBeforeOrAfterTheDecode) {
  {
    WorkerHarness h;
    // The boundary is known before the worker takes the job. Job 2 lies before boundary 5 and is
    // listed as dropped, so it gets one response.done with the reason, no delta and no backend
    // call.
    h.args.pause_boundaries->record_boundary(0, 5);
    h.args.pause_boundaries->record_dropped(0, {2});
    auto sent = h.run({partial_job(2)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value["response"]["session_debug"]["dropReason"], "pause_boundary");
    EXPECT_TRUE(h.shared->calls.empty());
  }
  {
    // The boundary arrives while the job is being decoded: its text is lost, the state kept.
    WorkerHarness h;
    h.shared->script = {"words that never show"};
    auto boundaries = h.args.pause_boundaries;
    // Runs inside a backend call, after the worker has already let job 1 through, so the drop has
    // to be checked again once the decode returns. The lambda holds its own copy of the handle.
    h.shared->during_call = [boundaries] {
      boundaries->record_boundary(0, 4);
      boundaries->record_dropped(0, {1});
    };
    auto sent = h.run({partial_job(1)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value["response"]["session_debug"]["dropReason"], "pause_boundary");
    EXPECT_EQ(h.shared->calls.size(), 2u);  // the append and the decode
  }
}

// The pause job ends one stretch of speech inside the session: it is decoded like a partial,
// answered with the pause members in its debug block, and followed by a reset. Job 3 is there to
// show what the reset cleared.
TEST(DecodeWorkerEvents, PauseFlushReportsPauseMembersAndResets) {
  WorkerHarness h;
  h.shared->script = {"one two three four", "one two three four five six"};
  auto pause = partial_job(2);
  pause.pause = true;
  pause.reset_after_pause = true;
  pause.pause_tail_drained_samples = 320;
  pause.pause_boundary_reset_reason = "input_pause";
  pause.pause_boundary_reset_applied = true;
  h.args.live_delta_seen->store(true);
  auto sent = h.run({partial_job(1), pause, partial_job(3)});
  const auto responses = of_type(sent, "response.done");
  ASSERT_EQ(responses.size(), 3u);
  const json& debug = responses[1]["response"]["session_debug"];
  EXPECT_EQ(debug["pauseFlush"], true);
  EXPECT_EQ(debug["pauseFlushCommitIndex"], 2);
  EXPECT_EQ(debug["pauseTailDrainedSamples"], 320);
  EXPECT_EQ(debug["pauseBoundaryResetReason"], "input_pause");
  EXPECT_EQ(debug["pauseHeldTailMetricSource"], "worker");
  EXPECT_TRUE(debug["pauseHeldTailReleaseDelayMs"].is_null());
  // The budget goes back to 0, so the next partial grows it afresh as at the start of an
  // utterance.
  EXPECT_EQ(responses[1]["response"]["partial_decode_budget_tokens"], 0);
  EXPECT_FALSE(responses[0]["response"]["session_debug"].contains("pauseFlush"));
  EXPECT_EQ(h.shared->resets, 1);
  // After the reset the next job starts from nothing: its text is no continuation.
  EXPECT_EQ(responses[2]["response"]["session_debug"]["previousCandidate"], "");
}

// Job 1 shows nothing, being the first decode. Job 2 agrees with it, so "one two three" goes out
// and "fo" is held back. The pause decode ends in "four", which no earlier decode confirmed, and
// shows it all the same.
TEST(DecodeWorkerEvents, APauseFlushWithTheRightPadShowsEveryWordBeforeThePause) {
  WorkerHarness h;
  h.shared->script = {"one two three", "one two three fo", "one two three four"};
  auto pause = partial_job(3);
  pause.pause = true;
  pause.reset_after_pause = true;
  pause.pause_right_pad_samples = 1280;
  pause.right_pad_tokens = 1;
  h.args.live_delta_seen->store(true);
  auto sent = h.run({partial_job(1), partial_job(2), pause});
  const auto deltas = of_type(sent, "transcription.delta");
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[1]["delta"], "one two three");
  // The last word is shown with the pause: the decode reached past it through the right pad.
  EXPECT_EQ(deltas[2]["delta"], " four");
}

TEST(DecodeWorkerEvents, ALiveFinalShowsTheLastWordsTheFlushAdds) {
  WorkerHarness h;
  h.shared->script = {"we need more wa", "we need more wat", "we need more water today"};
  auto final = final_job(3);
  // These three tokens of audio make the final decode. Without them it would make no backend call
  // and the transcript would stay at "we need more"; with them it adds " water today" to the shown
  // words.
  final.decode_audio.assign(1280 * 3, 1);
  auto sent = h.run({partial_job(1), partial_job(2), final});
  ASSERT_EQ(of_type(sent, "transcription.delta")[1]["delta"], "we need more");
  const auto done = of_type(sent, "transcription.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["transcript"], "we need more water today");
}

TEST(DecodeWorkerEvents, APadAtTheEndOfADecodeShowsItsLastWord) {
  for (const bool pad_rule : {true, false}) {
    SCOPED_TRACE(pad_rule ? "pad ends a word" : "old rule");
    // Set before the harness, so the whole run sees one rule. With it on, the decode that ends on
    // the pad counts "more" as finished and shows "we need more"; with it off "more" waits for
    // another decode. The first delta is empty either way, because a first decode has nothing to
    // agree with.
    serve_test::ScopedEnv rule("PARLY_LIVE_PAD_ENDS_WORD", pad_rule ? "on" : "off");
    WorkerHarness h;
    h.shared->script = {"we need", "we need more"};
    h.shared->ends_between_words = true;
    auto sent = h.run({partial_job(1), partial_job(2)});
    const auto deltas = of_type(sent, "transcription.delta");
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0]["delta"], "");
    EXPECT_EQ(deltas[1]["delta"], pad_rule ? "we need more" : "we need");
  }
}

TEST(DecodeWorkerEvents, SessionDebugAlwaysCarriesCadenceAndBuffers) {
  WorkerHarness h;
  auto job = partial_job(1);
  job.cadence.base_every_n_commits = 2;
  job.cadence.configured_after_first_delta_every_n_commits = 4;
  job.every_n_commits = 2;
  job.raw_audio_buffered_samples = 11;
  job.partial_decode_index = 1;
  auto sent = h.run({job});
  const json debug = of_type(sent, "response.done").at(0)["response"]["session_debug"];
  // The configured value is sent as text, "4", and the effective one, which this test leaves
  // alone, as "none", while the base and current values are numbers. Code that parses this block
  // must expect both forms.
  EXPECT_EQ(debug["realtimeDecodeCadence"], (json{{"partialDecodeEnabled", true},
                                                  {"baseEveryNCommits", 2},
                                                  {"configuredAfterFirstDeltaEveryNCommits", "4"},
                                                  {"effectiveAfterFirstDeltaEveryNCommits", "none"},
                                                  {"currentEveryNCommits", 2},
                                                  {"hasLiveDelta", false}}));
  EXPECT_EQ(debug["rawAudioBufferedSamples"], 11);
  EXPECT_EQ(debug["partialDecodes"], 1);
  EXPECT_EQ(debug["commitsSeen"], 1);
  EXPECT_EQ(debug["lastDecodedCommit"], 1);
  // Sent as null and not left out: [] on a const json needs the key to be there.
  EXPECT_TRUE(debug["engineMs"].is_null());
}

}  // namespace

namespace {

// Makes samples of value 100, low byte first, and encodes them in place. For 1280 samples there
// are 2560 bytes, 853 groups of three and one byte over, so the == ending is the one used here.
json append(std::size_t samples) {
  std::string bytes(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) bytes[2 * i] = 100;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return {{"type", "input_audio_buffer.append"}, {"audio", out}};
}

json commit(json flags = json::object()) {
  flags["type"] = "input_audio_buffer.commit";
  return flags;
}

// Through the session's ingest path: a slow backend lets commits pile up, so the queue merges
// or drops partial work; every answer still comes in commit order and the final closes it all.
class DecodeWorkerSession : public ::testing::Test {
 protected:
  // Held-tail timers would otherwise keep the I/O context running for 700 ms after the work.
  void SetUp() override { setenv("PARLY_HELD_TAIL_RELEASE_MS", "5", 1); }
  // The environment belongs to the whole process: without this the 5 ms would carry over to tests
  // that run later.
  void TearDown() override { unsetenv("PARLY_HELD_TAIL_RELEASE_MS"); }
};

// Sixteen commits can be pushed faster than the backend works them off. How many are merged or
// dropped depends on timing, so the test checks rules that hold whatever the outcome: commit
// order, no errors, one transcription.done, the final message last, and a transcript that begins
// with what was shown.
TEST_F(DecodeWorkerSession, BackloggedCommitsAndPauseFlushEndToEnd) {
  struct Case {
    const char* name;
    std::vector<json> tail;  // events after the first appends and commits
    bool text_expected;      // a reset just before the final may leave nothing to report
  };
  const Case cases[] = {
      {"final only", {commit({{"final", true}})}, true},
      {"pause flush then final",
       {commit({{"force", true}, {"pause", true}, {"reset_after_pause", true}}), append(1280), commit(),
        commit({{"final", true}})},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    h.shared->during_call = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    // Far more entries than there are commits, so the script does not run dry. Neighbouring
    // decodes share "alpha beta gamma", which gives them something to agree on.
    for (int i = 0; i < 200; ++i) h.shared->script.push_back(i % 2 ? "alpha beta gamma delta" : "alpha beta gamma");
    std::vector<json> events;
    for (int i = 0; i < 16; ++i) {
      events.push_back(append(1280));
      events.push_back(commit());
    }
    events.insert(events.end(), c.tail.begin(), c.tail.end());
    auto sent = h.run_session(events);

    // Commit indexes may repeat but not go down, hence GE and not GT below.
    std::int64_t last_commit = 0;
    for (const auto& s : sent) {
      EXPECT_NE(s.value["type"], "error") << s.value.dump();
      // The session itself answers jobs a push or a boundary took away; the worker's own answers
      // come in commit order.
      if (s.value["type"] != "response.done" || s.value["response"]["session_debug"].contains("commitDropped"))
        continue;
      const std::int64_t commit_index = s.value["response"]["commit_index"];
      EXPECT_GE(commit_index, last_commit);
      last_commit = commit_index;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().kind, RealtimeOutboundEvent::Kind::final_message);
    EXPECT_EQ(sent.back().value["response"]["final"], true);
    const auto done = of_type(sent, "transcription.done");
    ASSERT_EQ(done.size(), 1u);
    // Rebuilds what a client has on screen: live deltas add to the text and do not rewrite it, so
    // joining them is enough.
    std::string built;
    for (const auto& s : sent) {
      if (s.value["type"] == "transcription.delta") built += s.value["delta"].get<std::string>();
      if (s.value["type"] == "response.done" &&
          s.value["response"]["session_debug"].value("pauseBoundaryResetApplied", false)) {
        // A job's delta comes before its response.done, so the pause's own words are added first
        // and then cleared with the rest.
        built.clear();
      }
    }
    const std::string transcript = done[0]["transcript"];
    if (c.text_expected) {
      EXPECT_FALSE(transcript.empty());
    }
    // The final decode adds to what was shown since the last reset, and takes none of it back.
    EXPECT_TRUE(transcript.starts_with(built)) << built << " | " << transcript;
  }
}

}  // namespace
