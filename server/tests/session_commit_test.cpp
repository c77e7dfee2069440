// Appends, session updates and commits on a session record, with the backend's answers given as
// values: commit cadence, chunk cutting, pause flushes, boundary resets and the replies owed for
// dropped jobs.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "serve/session/realtime_session.h"
#include "session_support.h"
#include "test_support.h"

namespace {

using namespace serve::session;
using nlohmann::json;
using session_test::append_event;
using session_test::commit_event;
using session_test::ramp;

// The fixture plays each party around the session: append and commit act as the client, pop as the
// decode worker, and sent reads what the client would receive. Tests change session, context and
// facts directly between calls, so a commit's outcome depends on the order in which a test sets
// them.
class CommitTest : public ::testing::Test {
 protected:
  // Table tests call this again at the start of a row. It puts the mode back to live and adds a
  // new round of cleared variables, but leaves session, queue, facts and the shared delta flag as
  // they were, so a row must replace those it depends on.
  void SetUp() override {
    for (const char* name :
         {"PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", "PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE",
          "PARLY_MLX_STREAMING_MIN_FEED_TOKENS", "PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT",
          "PARLY_VOXPARLY_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE",
          "PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", "PARLY_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS"}) {
      env_.emplace_back(name, std::nullopt);
    }
    context.state.mode = serve::ServeMode::live;
  }

  // The setting stays in env_ until the fixture is destroyed, so it covers all later commits of
  // the test and not just the next one.
  void set_env(const char* name, std::optional<std::string> value) { env_.emplace_back(name, std::move(value)); }

  // ASSERT in a void helper returns from the helper alone. After a failed append the calling test
  // is marked failed but runs on, so later failures in the same test may only follow from this
  // one.
  void append(const std::vector<std::int16_t>& samples) {
    auto done = handle_append(session, context, append_event(samples), Clock::now());
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // A commit has two steps: begin_commit yields a start value or an error, which is passed on
  // unchanged, and finish_commit consumes that value together with the backend facts. Because
  // facts is a fixture member, a test can alter it before the call and needs no backend.
  std::expected<void, serve::Error> commit(json flags = json::object()) {
    auto start = begin_commit(session, context, commit_event(std::move(flags)), Clock::now());
    if (!start) return std::unexpected(start.error());
    return finish_commit(session, context, std::move(*start), facts, Clock::now());
  }

  // The worker's side: take the oldest job.
  std::optional<RealtimeDecodeJob> pop() {
    auto job = context.queue->try_pop();
    // Taking a job and lowering the pending count are separate steps. Without this one
    // pending_jobs would keep counting jobs that have left the queue, and checks of it after a pop
    // would be wrong.
    if (job) context.queue->decrement_pending();
    return job;
  }

  // Reading empties the channel, so each call returns just the events since the previous call.
  // Some tests call it and ignore the result to get rid of earlier events.
  std::vector<json> sent() {
    std::vector<json> events;
    while (auto event = context.outbound->try_receive()) events.push_back(json::parse(event->text));
    return events;
  }

  // A deque builds its elements in place and never moves them when growing at the end, so the
  // guards need not be movable.
  std::deque<serve_test::ScopedEnv> env_;
  // Declared before context because the channel and the queue are built from its executor. Members
  // are destroyed in reverse order, so it also outlives the fixture's hold on them. No test runs
  // it: sends, pushes and pops are checked synchronously.
  boost::asio::io_context io;
  IngestContext context{.outbound = std::make_shared<OutboundChannel>(io.get_executor()),
                        .queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor()),
                        .pause_boundaries = std::make_shared<RealtimePauseBoundaryState>(),
                        .live_delta_seen = std::make_shared<std::atomic<bool>>(false),
                        .state = {},
                        .model_id = "model-x"};
  RealtimeSession session;
  // With 1280 samples to a token, the left pad is 2 * 1280 = 2560 samples and the right pad 1280.
  // The chunk sizes expected below are built from these two numbers.
  serve::BackendFacts facts{
      .name = "voxparly", .left_pad_tokens = 2, .right_pad_tokens = 1, .wants_realtime_ingest = false};
};

// With a cadence of N, the first commit is due and then each multiple of N: N = 3 gives 1, 3, 6, 9
// and N = 2 gives 1, 2, 4, 6, 8. Before the first delta, all commits are due unless that switch is
// set to 0.
TEST_F(CommitTest, PlainCommitCadence) {
  struct Case {
    const char* name;
    // An empty optional leaves the variable unset, which is not the same as "0": unset, the
    // first-delta switch behaves as on.
    std::optional<std::string> every_n, after_first_delta, first_delta_every_commit, disabled;
    bool live_delta_seen;
    std::vector<std::uint64_t> due;  // among commits 1..9
  };
  const std::vector<Case> cases = {
      {"every third, before the first delta, switch off", "3", std::nullopt, "0", std::nullopt, false, {1, 3, 6, 9}},
      {"every commit until the first delta",
       "3",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"after the first delta without its own value",
       "3",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {1, 3, 6, 9}},
      {"after the first delta with its own value", "3", "2", std::nullopt, std::nullopt, true, {1, 2, 4, 6, 8}},
      {"partial decoding disabled", "3", std::nullopt, std::nullopt, "1", false, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    // A new session restarts the commit index at 1 and drops buffered audio, both of which would
    // otherwise carry over from the previous row.
    session = RealtimeSession{};
    context.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    set_env("PARLY_MLX_PARTIAL_DECODE_EVERY_N_COMMITS", c.every_n);
    set_env("PARLY_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS", c.after_first_delta);
    set_env("PARLY_LIVE_FIRST_DELTA_EVERY_COMMIT", c.first_delta_every_commit);
    set_env("PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE", c.disabled);
    // The flag lives in context and survives the replaced session, so it is written for both
    // values.
    context.live_delta_seen->store(c.live_delta_seen);
    std::vector<std::uint64_t> due;
    for (std::uint64_t i = 1; i <= 9; ++i) {
      // Two whole tokens per commit are enough for a chunk, so whether a decode is requested
      // depends on the cadence alone and not on too little audio.
      append(ramp(2560));
      ASSERT_TRUE(commit().has_value()) << c.name;
      auto job = pop();
      // A commit that is not due still queues a job; it merely lacks the decode request.
      ASSERT_TRUE(job) << c.name;
      EXPECT_EQ(job->commit_index, i);
      EXPECT_EQ(job->after_first_delta_cadence, c.live_delta_seen) << c.name;
      if (job->decode_requested) due.push_back(i);
    }
    EXPECT_EQ(due, c.due) << c.name;
  }
}

TEST_F(CommitTest, ForcedCommitIsDueEvenWithPartialDecodingDisabled) {
  set_env("PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE", "true");
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  EXPECT_FALSE(pop()->decode_requested);
  ASSERT_TRUE(commit({{"force", true}}).has_value());
  auto forced = pop();
  EXPECT_TRUE(forced->decode_requested);
  // The commit that was not due took no audio out of the buffer. The forced one therefore still
  // finds all 2560 samples and, being the first chunk, puts the 2560 samples of left pad in front:
  // 5120 in all.
  EXPECT_EQ(forced->decode_audio.size(), 2u * 1280 + 2560);
  // The counter moves with requested decodes, not with commits: two commits have been made, yet
  // this is decode number 1.
  EXPECT_EQ(session.partial_decodes, 1u);
  EXPECT_EQ(forced->partial_decode_index, 1u);
}

TEST(CommitFlagsTest, OnlyJsonTrueCounts) {
  struct Case {
    json event;
    CommitFlags flags;
  };
  // The flags depend on each other: pause counts only with force, the right pad and the reset only
  // with pause, and final clears the rest. A string "true" or the number 1 is no flag, and an
  // event that is not an object yields none instead of failing.
  const std::vector<Case> cases = {
      {{{"final", "true"}}, {}},
      {{{"pause", true}}, {}},
      {{{"force", true}}, {.final = false, .force = true}},
      {{{"force", 1}, {"pause", true}}, {}},
      {{{"force", true}, {"pause", true}}, {.final = false, .force = true, .pause = true}},
      {{{"force", true}, {"pause", true}, {"right_pad_flush", true}, {"reset_after_pause", true}},
       {.final = false, .force = true, .pause = true, .right_pad_flush = true, .reset_after_pause = true}},
      {{{"force", true}, {"reset_after_pause", true}}, {.final = false, .force = true}},
      {{{"final", true}, {"force", true}, {"pause", true}, {"reset_after_pause", true}}, {.final = true}},
      {json::array(), {}},
  };
  for (const auto& c : cases) {
    const CommitFlags flags = read_commit_flags(c.event);
    EXPECT_EQ(flags.final, c.flags.final) << c.event.dump();
    EXPECT_EQ(flags.force, c.flags.force) << c.event.dump();
    EXPECT_EQ(flags.pause, c.flags.pause) << c.event.dump();
    EXPECT_EQ(flags.right_pad_flush, c.flags.right_pad_flush) << c.event.dump();
    EXPECT_EQ(flags.reset_after_pause, c.flags.reset_after_pause) << c.event.dump();
  }
}

TEST_F(CommitTest, DueCommitBelowTheMinimumQueuesAnEmptyJob) {
  struct Case {
    bool ingest;
    std::size_t samples;
  };
  // Both values are one sample short of the minimum: two tokens, 2560 samples, without realtime
  // ingest and one token, 1280, with it. The first commit is due by cadence, so only the missing
  // audio can hold the decode back.
  for (const auto& c : {Case{false, 2559}, Case{true, 1279}}) {
    SetUp();
    session = RealtimeSession{};
    facts.wants_realtime_ingest = c.ingest;
    append(ramp(c.samples));
    ASSERT_TRUE(commit().has_value());
    auto job = pop();
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->decode_audio.empty()) << c.ingest;
    EXPECT_FALSE(job->decode_requested) << c.ingest;
    // A due commit without a chunk must not use up a partial decode index.
    EXPECT_EQ(session.partial_decodes, 0u);
  }
}

TEST_F(CommitTest, FirstChunkOfASegmentCarriesTheLeftPad) {
  // 3000 samples hold two whole tokens, 2560 samples, and leave 440 in the buffer.
  append(ramp(3000));
  ASSERT_TRUE(commit().has_value());
  auto first = pop();
  ASSERT_EQ(first->decode_audio.size(), 2u * 1280 + 2560);
  EXPECT_TRUE(
      std::all_of(first->decode_audio.begin(), first->decode_audio.begin() + 2560, [](auto s) { return s == 0; }));
  EXPECT_EQ(first->decode_audio[2560], 1);
  // The count is the left pad's two tokens plus the whole tokens of the audio, 3000 / 1280 = 2;
  // the 440 samples left over are not counted.
  EXPECT_EQ(first->safe_total_tokens, 2u + 2);
  EXPECT_EQ(first->raw_audio_buffered_samples, 3000u - 2560);

  append(ramp(2200));
  ASSERT_TRUE(commit().has_value());
  auto second = pop();
  EXPECT_EQ(second->decode_audio.size(), 2560u);  // 440 left over + 2200, whole tokens only
  // The pad belongs to the segment's first chunk; repeating it here would put silence into the
  // middle of speech.
  EXPECT_NE(second->decode_audio[0], 0);
}

TEST_F(CommitTest, PauseFlushTakesTheRestAndEmptiesTheMirror) {
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  pop();
  // Less than one token. An ordinary commit would leave it waiting, while the flush takes it as it
  // is, without rounding up, since no right pad was asked for.
  append(ramp(500));
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}}).has_value());
  auto job = pop();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->pause);
  EXPECT_EQ(job->decode_audio, ramp(500));
  EXPECT_EQ(job->pause_tail_drained_samples, 500u);
  // The mirror holds the 2560 samples of the first commit and the 500 of the tail. It has to be
  // emptied with the flush, or audio from before the pause would be counted again after it.
  EXPECT_EQ(job->pause_mirror_discarded_samples, 3060u);  // the mirror never gave anything out
  EXPECT_TRUE(session.ingest_commit.pending_samples.empty());
  EXPECT_TRUE(job->decode_requested);
}

// With realtime ingest the commits take from the ingest buffer and the raw one is the mirror: it
// keeps only the samples still waiting, yet its counts are those of everything since the last pause.
TEST_F(CommitTest, TheMirrorKeepsOnlyWaitingAudioAndCountsAll) {
  facts.wants_realtime_ingest = true;
  std::uint64_t appended = 0;
  for (int i = 0; i < 5; ++i) {
    // After the five rounds 440, 880, 40, 480 and 920 samples are left waiting, the total modulo
    // 1280. The third round, for example, has 880 + 3000 = 3880 samples, takes three tokens, 3840,
    // and keeps 40.
    append(ramp(3000));
    appended += 3000;
    ASSERT_TRUE(commit().has_value());
    const auto job = pop();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->raw_audio_buffered_samples, appended) << "commit " << i;
    EXPECT_EQ(session.raw_commit.pending_samples, session.ingest_commit.pending_samples) << "commit " << i;
    EXPECT_LT(session.raw_commit.pending_samples.size(), 1280u) << "commit " << i;
  }
  // Nothing is appended first, so the flush works on the 920 samples left over, while the
  // discarded count still reports all 15000.
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}}).has_value());
  const auto flush = pop();
  ASSERT_TRUE(flush);
  EXPECT_EQ(flush->pause_mirror_discarded_samples, appended);
  EXPECT_TRUE(session.raw_commit.pending_samples.empty());
}

TEST_F(CommitTest, PauseFlushVariants) {
  struct Case {
    const char* name;
    bool started;          // one chunk taken before the pause
    std::size_t buffered;  // samples appended just before the pause
    bool right_pad;
    bool job;  // a job (else the immediate pause-flush reply)
    std::size_t chunk;
    std::uint64_t right_pad_samples;
  };
  // With a right pad the tail is first brought up to a whole token: 500 samples become 1280, plus
  // 1280 of pad makes 2560. On a fresh stream the left pad of 2560 comes on top, 5120. The filling
  // is not part of right_pad_samples.
  const std::vector<Case> cases = {
      {"nothing buffered", false, 0, false, false, 0, 0},
      {"nothing buffered on a started stream", true, 0, false, false, 0, 0},
      {"right pad alone on a started stream", true, 0, true, true, 1280, 1280},
      {"right pad after a tail", true, 500, true, true, 2560, 1280},
      {"right pad on a fresh stream", false, 500, true, true, 2 * 1280 + 1280 + 1280, 1280},
  };
  for (const auto& c : cases) {
    SetUp();
    session = RealtimeSession{};
    context.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    sent();
    if (c.started) {
      append(ramp(2560));
      ASSERT_TRUE(commit().has_value());
      pop();
    }
    if (c.buffered) append(ramp(c.buffered));
    json flags{{"force", true}, {"pause", true}};
    if (c.right_pad) flags["right_pad_flush"] = true;
    ASSERT_TRUE(commit(flags).has_value()) << c.name;
    auto job = pop();
    EXPECT_EQ(job.has_value(), c.job) << c.name;
    const auto events = sent();
    if (c.job) {
      // A queued flush gets no immediate reply; otherwise the client would see two answers to one
      // commit once the worker is done.
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_EQ(job->decode_audio.size(), c.chunk) << c.name;
      EXPECT_EQ(job->pause_right_pad_samples, c.right_pad_samples) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      const auto& response = events[0]["response"];
      EXPECT_EQ(events[0]["type"], "response.done");
      EXPECT_EQ(response["chunk_samples"], 0);
      EXPECT_EQ(response["status"], "completed");
      EXPECT_EQ(response["session_debug"]["pauseFlush"], true);
      EXPECT_EQ(response["session_debug"]["pauseHeldTailMetricSource"], "unavailable");
      // A flush without a job still uses up a commit index.
      EXPECT_EQ(response["commit_index"], c.started ? 2 : 1);
    }
  }
}

TEST_F(CommitTest, BoundaryResetTakesQueuedWorkInFrontOfTheFlush) {
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  append(ramp(2560, 100));
  ASSERT_TRUE(commit().has_value());
  // Both jobs are deliberately left unpopped, since the reset can only take work that is still
  // waiting.
  ASSERT_EQ(context.queue->size(), 2u);
  context.live_delta_seen->store(true);

  append(ramp(300, 5000));
  ASSERT_TRUE(commit({{"force", true}, {"pause", true}, {"reset_after_pause", true}}).has_value());
  EXPECT_TRUE(sent().empty());  // taken-away jobs are never answered
  ASSERT_EQ(context.queue->size(), 1u);
  EXPECT_EQ(context.queue->pending_jobs.load(), 1u);
  // Their audio lives on in the flush job, so the queue does not count them as dropped; the number
  // is reported on that job instead.
  EXPECT_EQ(context.queue->dropped_jobs.load(), 0u);
  auto job = pop();
  EXPECT_EQ(job->commit_index, 3u);
  EXPECT_TRUE(job->reset_after_pause);
  EXPECT_EQ(job->pause_boundary_dropped_jobs, 2u);
  EXPECT_EQ(job->pause_boundary_reset_reason, std::optional<std::string>("pause_boundary"));
  ASSERT_EQ(job->decode_audio.size(), 5120u + 2560 + 300);
  EXPECT_EQ(job->decode_audio[2560], 1);     // first job's audio after its left pad
  EXPECT_EQ(job->decode_audio[5120], 100);   // then the second job's
  EXPECT_EQ(job->decode_audio[7680], 5000);  // then the flush
  // The drained tail includes the audio of both jobs, the first one's left pad too: 5120 + 2560 =
  // 7680, plus the flush's own 300.
  EXPECT_EQ(job->pause_tail_drained_samples, 300u + 7680);

  // The boundary and the taken commits are recorded under the segment's epoch, 0 here, so that
  // late output for commits 1 and 2 can be recognised.
  EXPECT_EQ(context.pause_boundaries->boundary_commit(0), 3u);
  EXPECT_TRUE(context.pause_boundaries->was_dropped(0, 1));
  EXPECT_TRUE(context.pause_boundaries->was_dropped(0, 2));
  EXPECT_EQ(session.samples_total, 0u);
  EXPECT_EQ(session.commits_seen, 3u);
  // Clearing the flag puts the fresh segment back on the cadence used before a first delta.
  EXPECT_FALSE(context.live_delta_seen->load());
  EXPECT_TRUE(session.raw_commit.left_pad_pending);

  // The next chunk of the fresh segment pads again, and commit indexes keep counting.
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  auto next = pop();
  EXPECT_EQ(next->commit_index, 4u);
  EXPECT_EQ(next->decode_audio.size(), 5120u);
}

TEST_F(CommitTest, BoundaryResetWithoutRoomFailsBeforeTakingAnything) {
  for (std::uint64_t epoch = 10; epoch < 18; ++epoch) {
    RealtimeDecodeJob final_job;
    final_job.final = true;
    // Each final needs its own epoch because a second final of a segment is ignored. Starting at
    // 10 also keeps them apart from the session's epoch 0, so the reset finds nothing it could
    // take away to make room.
    final_job.segment_epoch = epoch;
    ASSERT_TRUE(enqueue_decode_job(*context.queue, std::move(final_job)).has_value());
  }
  append(ramp(100));
  auto failed = commit({{"force", true}, {"pause", true}, {"reset_after_pause", true}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kPauseQueueFull);
  EXPECT_EQ(context.queue->size(), 8u);
  // The refused commit has been counted, but the audio is kept and no boundary is recorded.
  EXPECT_EQ(session.commits_seen, 1u);
  EXPECT_EQ(session.samples_total, 100u);
  EXPECT_FALSE(context.pause_boundaries->boundary_commit(0).has_value());
}

TEST_F(CommitTest, FinalChunkByMode) {
  struct Case {
    const char* name;
    serve::ServeMode mode;
    bool recompute;
    std::size_t chunk;
    bool decode_requested;
  };
  // In the plain live row the first commit takes 2560 of 3000 samples. The remaining 440 and the
  // new 100 make 540, which is brought up to 1280 and followed by 1280 of right pad. The other
  // rows send all 3100 samples again, unpadded.
  const std::vector<Case> cases = {
      {"batch carries the whole segment", serve::ServeMode::batch, false, 3100, false},
      {"live carries the rest, padded", serve::ServeMode::live, false, 2560, true},
      {"live recompute carries the whole segment", serve::ServeMode::live, true, 3100, false},
  };
  for (const auto& c : cases) {
    SetUp();
    session = RealtimeSession{};
    // Set after the session is replaced, or the new session would lose it.
    session.live_final_recompute = c.recompute;
    context.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    context.state.mode = c.mode;
    append(ramp(3000));
    ASSERT_TRUE(commit().has_value());
    pop();
    append(ramp(100));
    ASSERT_TRUE(commit({{"final", true}}).has_value());
    auto job = pop();
    ASSERT_TRUE(job && job->final) << c.name;
    EXPECT_EQ(job->decode_audio.size(), c.chunk) << c.name;
    EXPECT_EQ(job->decode_requested, c.decode_requested) << c.name;
    EXPECT_EQ(job->live_final_recompute, c.recompute) << c.name;
    EXPECT_EQ(job->safe_total_tokens, 2u + 3100 / 1280) << c.name;
    EXPECT_EQ(session.final_pending_epoch, std::optional<std::uint64_t>(0)) << c.name;
  }
}

TEST_F(CommitTest, AppendAfterAFinalStartsTheNextUtterance) {
  append(ramp(2000));
  ASSERT_TRUE(commit({{"final", true}}).has_value());
  context.live_delta_seen->store(true);

  // An empty append must not open a new segment while the final is still pending.
  append({});  // no samples: still the old utterance
  EXPECT_EQ(session.segment_epoch, 0u);
  EXPECT_TRUE(session.final_pending_epoch.has_value());

  append(ramp(10));
  EXPECT_EQ(session.segment_epoch, 1u);
  EXPECT_FALSE(session.final_pending_epoch.has_value());
  EXPECT_EQ(session.samples_total, 10u);
  // Here the commit index starts over with the new epoch, unlike a pause reset, which keeps both
  // the epoch and the count.
  EXPECT_EQ(session.commits_seen, 0u);
  EXPECT_FALSE(context.live_delta_seen->load());
}

TEST_F(CommitTest, QueueDropsAreAnsweredByTheSession) {
  set_env("PARLY_MLX_DISABLE_STREAMING_PARTIAL_DECODE", "1");
  // With partial decoding off and no audio, these are eight empty jobs, exactly the queue's
  // capacity. The ninth has nothing to merge and is refused, yet the commit call itself succeeds:
  // a drop is an answer to the client, not an error.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(commit().has_value());
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(commit().has_value());
  auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["response"]["session_debug"]["dropReason"], "queue_full");
  EXPECT_EQ(events[0]["response"]["commit_index"], 9);

  ASSERT_TRUE(commit({{"final", true}}).has_value());
  ASSERT_TRUE(commit({{"final", true}}).has_value());
  events = sent();
  // The final merged all eight waiting jobs (each answered); the second final was ignored.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events.back()["response"]["session_debug"]["dropReason"], "duplicate_final_ignored");
  EXPECT_EQ(events.back()["response"]["final"], false);
}

TEST_F(CommitTest, CommitTimingAndSampleMilliseconds) {
  // At 16 samples per millisecond halves round up: 8 samples are 0.5 and give 1, 7 give 0, and 24
  // are 1.5 and give 2.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{3200, 200}, {1, 0},        {8, 1}, {7, 0},
                                                                      {0, 0},      {16000, 1000}, {24, 2}};
  for (const auto& [samples, ms] : cases) EXPECT_EQ(samples_to_ms_rounded(samples), ms) << samples;

  ASSERT_TRUE(commit().has_value());
  auto empty = pop();
  EXPECT_FALSE(empty->commit_audio_ms.has_value());
  append(ramp(3200));
  ASSERT_TRUE(commit().has_value());
  auto first = pop();
  EXPECT_EQ(first->commit_audio_ms, 200u);
  // The earlier commit carried no audio and so does not serve as the reference for timing; the
  // first one with audio has no predecessor.
  EXPECT_FALSE(first->wall_since_previous_commit_ms.has_value());
  EXPECT_FALSE(first->commit_arrival_jitter_ms.has_value());
  append(ramp(3200));
  ASSERT_TRUE(commit().has_value());
  auto second = pop();
  ASSERT_TRUE(second->wall_since_previous_commit_ms.has_value());
  ASSERT_TRUE(second->commit_arrival_jitter_ms.has_value());
  // Jitter is the time between commits minus the audio's length. The commits here follow each
  // other much faster than 200 ms, so it is usually negative; an unsigned subtraction would wrap
  // around.
  EXPECT_EQ(*second->commit_arrival_jitter_ms, static_cast<std::int64_t>(*second->wall_since_previous_commit_ms) - 200);
}

TEST_F(CommitTest, AppendFailuresChangeNothing) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "input_audio_buffer.append"}}, "input_audio_buffer.append missing string field 'audio'"},
      {{{"type", "input_audio_buffer.append"}, {"audio", 12}},
       "input_audio_buffer.append missing string field 'audio'"},
      {{{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}}, "audio payload must contain whole i16 samples"},
      {{{"type", "input_audio_buffer.append"}, {"audio", "AAA"}}, ""},  // the decoder's own words
  };
  for (const auto& [event, message] : cases) {
    auto result = handle_append(session, context, event, Clock::now());
    ASSERT_FALSE(result.has_value()) << event.dump();
    // An empty message in the table means that only the failure is checked, not its wording.
    if (!message.empty()) {
      EXPECT_EQ(result.error().message(), message);
    }
    EXPECT_EQ(session.samples_total, 0u);
    EXPECT_FALSE(session.segment_started_at.has_value());
  }
  // An empty payload is accepted, but it starts no segment either.
  append({});
  EXPECT_EQ(session.samples_total, 0u);
  EXPECT_FALSE(session.segment_started_at.has_value());
}

TEST_F(CommitTest, SessionUpdateModeTable) {
  struct Case {
    json event;
    std::optional<serve::ServeMode> mode;  // nothing: no change asked
    std::string error;
  };
  // The mode inside session goes first; if it is absent or not a string, the one at the root is
  // used. Case and surrounding blanks are ignored when matching, while the error quotes the text
  // as it was sent, blanks included.
  const std::vector<Case> cases = {
      {{{"mode", "BATCH"}}, serve::ServeMode::batch, ""},
      {{{"session", {{"mode", " Live "}}}}, serve::ServeMode::live, ""},
      {{{"session", {{"mode", 5}}}, {"mode", "batch"}}, serve::ServeMode::batch, ""},
      {{{"session", json::object()}}, std::nullopt, ""},
      {{{"session", json::object()}, {"mode", "live"}}, serve::ServeMode::live, ""},
      {{{"session", {{"mode", "fast"}}}}, std::nullopt, "mode must be 'live' or 'batch', got: fast"},
      {{{"mode", " fast "}}, std::nullopt, "mode must be 'live' or 'batch', got:  fast "},
  };
  for (const auto& c : cases) {
    auto mode = requested_session_mode(session, context.state, c.event);
    if (c.error.empty()) {
      ASSERT_TRUE(mode.has_value()) << c.event.dump();
      EXPECT_EQ(*mode, c.mode) << c.event.dump();
    } else {
      ASSERT_FALSE(mode.has_value()) << c.event.dump();
      EXPECT_EQ(mode.error().message(), c.error);
    }
  }

  // Five samples are enough to lock the mode, without a commit. Asking for the mode already in
  // force stays allowed.
  append(ramp(5));
  auto refused = requested_session_mode(session, context.state, {{"mode", "batch"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session mode can only be changed before audio capture starts");
  EXPECT_TRUE(requested_session_mode(session, context.state, {{"mode", "live"}}).has_value());
}

TEST_F(CommitTest, FirstDeltaTraceNeedsLiveMetrics) {
  session.live_metrics = true;
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  auto job = pop();
  // Trace times are relative to the first append, which is therefore exactly 0 and not merely set.
  EXPECT_EQ(job->first_delta_trace.first_audio_append_ms, 0u);
  EXPECT_TRUE(job->first_delta_trace.first_commit_received_ms.has_value());
  EXPECT_TRUE(job->first_delta_trace.first_decode_queued_ms.has_value());

  // Replacing the session also puts live_metrics back to its default, which leaves the trace
  // empty.
  session = RealtimeSession{};
  append(ramp(2560));
  ASSERT_TRUE(commit().has_value());
  job = pop();
  EXPECT_FALSE(job->first_delta_trace.first_audio_append_ms.has_value());
}

}  // namespace
