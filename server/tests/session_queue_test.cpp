// The decode queue's push paths, merge rule and drop replies, from a small queue fixture.
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "serve/session/decode_queue.h"
#include "serve/session/events.h"
#include "serve/session/pause_boundary.h"

namespace {

using namespace serve::session;

// The defaults let a test name just the fields it is about. Designated initializers must follow
// the order of declaration, so moving a field here breaks the tests that name it.
struct JobSpec {
  std::uint64_t epoch = 0;
  std::uint64_t commit = 0;
  bool final = false;
  bool pause = false;
  std::vector<std::int16_t> decode{};
  std::vector<std::int16_t> ingest{};
  bool decode_requested = false;
};

RealtimeDecodeJob make_job(const JobSpec& spec) {
  RealtimeDecodeJob job;
  job.segment_epoch = spec.epoch;
  job.commit_index = spec.commit;
  job.final = spec.final;
  job.pause = spec.pause;
  job.decode_audio = spec.decode;
  job.ingest_audio = spec.ingest;
  job.decode_requested = spec.decode_requested;
  job.partial_decode_index = spec.commit;
  // Commit c is stamped 100 * c ms, so a higher commit index is also a later job and a test can
  // tell from the time alone whose stamp a merged job kept.
  job.enqueued_at = Instant{} + std::chrono::milliseconds(100 * spec.commit);
  return job;
}

class DecodeQueueTest : public ::testing::Test {
 protected:
  RealtimeDecodeQueuePushResult push(const JobSpec& spec) {
    auto result = enqueue_decode_job(queue, make_job(spec));
    EXPECT_TRUE(result.has_value());
    // EXPECT does not stop the helper, so a failed push returns an empty result instead of
    // dereferencing an error.
    return result ? std::move(*result) : RealtimeDecodeQueuePushResult{};
  }

  std::vector<std::uint64_t> queued_commits() {
    std::vector<std::uint64_t> commits;
    // Looks at the jobs in place, front to back, without popping, so the queue and its counters
    // stay unchanged.
    for (const auto& job : queue.jobs) commits.push_back(job.commit_index);
    return commits;
  }

  static std::vector<std::uint64_t> commits_of(const std::vector<RealtimeDecodeJob>& jobs) {
    std::vector<std::uint64_t> commits;
    for (const auto& job : jobs) commits.push_back(job.commit_index);
    return commits;
  }

  boost::asio::io_context io;
  // Needs io for its executor and therefore has to stay declared after it.
  RealtimeDecodeQueue queue{io.get_executor()};
};

TEST_F(DecodeQueueTest, FullQueueMergesOldestPartialOfTheSegment) {
  for (std::uint64_t c = 1; c <= 7; ++c) push({.commit = c, .decode = {static_cast<std::int16_t>(c)}});
  auto eighth = push({.commit = 8, .decode = {8}});
  EXPECT_TRUE(eighth.enqueued);
  EXPECT_TRUE(eighth.dropped.empty());
  EXPECT_EQ(queue.jobs.size(), 8u);

  auto ninth = push({.commit = 9, .decode = {9}});
  EXPECT_TRUE(ninth.enqueued);
  // The job reported as dropped is the one whose audio was merged away, not the one just pushed.
  // It still has to be answered, although none of its audio is lost.
  ASSERT_EQ(commits_of(ninth.dropped), std::vector<std::uint64_t>{1});
  EXPECT_EQ(dropped_job_reason(ninth.dropped[0]), "coalesced");
  EXPECT_EQ(queued_commits(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  // The oldest audio moves into the next job of the segment, so the audio keeps its order: merged
  // into the newest job it would be decoded after the audio of commits 2 to 8.
  EXPECT_EQ(queue.jobs.front().decode_audio, (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(queue.jobs.back().decode_audio, (std::vector<std::int16_t>{9}));
  // The merged job waits as long as the oldest audio in it.
  EXPECT_EQ(queue.jobs.front().enqueued_at, Instant{} + std::chrono::milliseconds(100));
  EXPECT_EQ(queue.pending_jobs.load(), 8u);
  EXPECT_EQ(queue.dropped_jobs.load(), 1u);
  // The depth is taken after the merge and includes the job itself: one of eight left, one came
  // in.
  EXPECT_EQ(queue.jobs.back().queue_depth_at_enqueue, 8u);
  EXPECT_EQ(queue.jobs.back().max_queue_depth, 8u);
  EXPECT_EQ(queue.jobs.back().dropped_jobs_at_enqueue, 1u);
}

TEST_F(DecodeQueueTest, OrdinaryPushIntoFullQueueWithoutRoomIsRefused) {
  struct Case {
    const char* name;
    JobSpec filler;  // eight of these fill the queue
    JobSpec pushed;
    std::string reason;
  };
  // Nothing can be merged in these rows: the pushed job has no audio, the queue holds only finals,
  // or the waiting partials belong to another segment. The reason depends on the pushed job: with
  // audio it reads coalesced, without audio queue_full.
  const std::vector<Case> cases = {
      {"no audio", {.epoch = 0, .decode = {1}}, {.epoch = 0, .commit = 20}, "queue_full"},
      {"queue of finals", {.epoch = 0, .final = true}, {.epoch = 0, .commit = 20, .decode = {1}}, "coalesced"},
      {"older epoch", {.epoch = 0, .decode = {1}}, {.epoch = 1, .commit = 20, .ingest = {1}}, "coalesced"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context local_io;
    RealtimeDecodeQueue local(local_io.get_executor());
    for (std::uint64_t i = 0; i < 8; ++i) {
      JobSpec filler = c.filler;
      filler.commit = i + 1;
      // Finals sharing an epoch would be ignored as duplicates and the queue would never fill up.
      if (filler.final) filler.epoch = i;  // one final per segment
      ASSERT_TRUE(enqueue_decode_job(local, make_job(filler)).has_value());
    }
    auto result = enqueue_decode_job(local, make_job(c.pushed));
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_FALSE(result->enqueued) << c.name;
    ASSERT_EQ(result->dropped.size(), 1u) << c.name;
    // The pushed job itself comes back as the dropped one, and the eight waiting jobs stay.
    EXPECT_EQ(result->dropped[0].commit_index, 20u) << c.name;
    EXPECT_EQ(dropped_job_reason(result->dropped[0]), c.reason) << c.name;
    EXPECT_EQ(local.jobs.size(), 8u) << c.name;
    EXPECT_EQ(local.dropped_jobs.load(), 1u) << c.name;
  }
}

TEST_F(DecodeQueueTest, FinalMergesItsSegmentAndGoesAheadOfPartialWork) {
  push({.epoch = 0, .commit = 1, .final = true});
  push({.epoch = 1, .commit = 1, .decode = {1}});
  push({.epoch = 2, .commit = 1, .ingest = {50}});  // another segment's work stays
  push({.epoch = 1, .commit = 2, .ingest = {2}});
  push({.epoch = 1, .commit = 3, .decode = {3}});
  // The final takes over decode and ingest audio alike, in commit order and with its own last. It
  // lands behind the final already waiting and ahead of the partial job of epoch 2, hence index 1.
  auto result = push({.epoch = 1, .commit = 4, .final = true, .decode = {4}});

  EXPECT_TRUE(result.enqueued);
  EXPECT_EQ(commits_of(result.dropped), (std::vector<std::uint64_t>{1, 2, 3}));
  for (const auto& dropped : result.dropped) EXPECT_EQ(dropped_job_reason(dropped), "coalesced");
  ASSERT_EQ(queue.jobs.size(), 3u);
  EXPECT_TRUE(queue.jobs[1].final);
  EXPECT_EQ(queue.jobs[1].segment_epoch, 1u);
  EXPECT_EQ(queue.jobs[1].decode_audio, (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(queue.jobs[2].segment_epoch, 2u);
}

TEST_F(DecodeQueueTest, AWholeRecordingFinalTakesNoAudioFromTheJobsItReplaces) {
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch final" : "live final with recompute");
    RealtimeDecodeQueue fresh{io.get_executor()};
    (void)enqueue_decode_job(fresh, make_job({.epoch = 1, .commit = 1, .decode = {1}}));
    (void)enqueue_decode_job(fresh, make_job({.epoch = 1, .commit = 2, .ingest = {2}}));
    auto final = make_job({.epoch = 1, .commit = 3, .final = true, .decode = {1, 2, 3}});
    // Either flag marks a final that carries the entire recording, so each is tried without the
    // other.
    final.batch = batch;
    final.live_final_recompute = !batch;
    auto result = enqueue_decode_job(fresh, std::move(final));
    ASSERT_TRUE(result.has_value());
    // The replaced jobs are still reported, since their commits are owed a reply even though their
    // audio is not used.
    EXPECT_EQ(commits_of(result->dropped), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(fresh.jobs.size(), 1u);
    // Its audio is already the whole utterance: the replaced jobs' audio is not put in front again.
    EXPECT_EQ(fresh.jobs[0].decode_audio, (std::vector<std::int16_t>{1, 2, 3}));
  }
}

TEST_F(DecodeQueueTest, SecondFinalOfASegmentIsIgnored) {
  push({.epoch = 3, .commit = 5, .final = true});
  auto result = push({.epoch = 3, .commit = 6, .final = true});
  EXPECT_FALSE(result.enqueued);
  // Duplicates come back in a list of their own and do not raise the dropped counter; a caller has
  // to look at both lists to answer everything.
  ASSERT_EQ(result.ignored_duplicate_finals.size(), 1u);
  EXPECT_TRUE(result.dropped.empty());
  EXPECT_EQ(queue.dropped_jobs.load(), 0u);

  const auto reply = dropped_decode_response("m", result.ignored_duplicate_finals[0], "duplicate_final_ignored", false);
  EXPECT_EQ(reply["response"]["status"], "completed");
  EXPECT_EQ(reply["response"]["final"], false);
}

TEST_F(DecodeQueueTest, FinalIntoQueueOfFinalsIsCancelled) {
  // One final per epoch fills the queue with jobs that may not be pushed out, not even by another
  // final.
  for (std::uint64_t e = 0; e < 8; ++e) push({.epoch = e, .commit = 1, .final = true});
  auto result = push({.epoch = 8, .commit = 1, .final = true});
  EXPECT_FALSE(result.enqueued);
  ASSERT_EQ(result.dropped.size(), 1u);
  EXPECT_EQ(dropped_job_reason(result.dropped[0]), "final_queue_full");
  EXPECT_EQ(queue.dropped_jobs.load(), 0u);  // a refused final is not counted

  // The last argument decides the form of the reply: true gives a cancelled final, false a
  // completed partial as in the duplicate case above.
  const auto reply = dropped_decode_response("model-4bit", result.dropped[0], "final_queue_full", true);
  EXPECT_EQ(reply["response"]["status"], "cancelled");
  EXPECT_EQ(reply["response"]["final"], true);
}

TEST_F(DecodeQueueTest, FinalIntoFullQueueDropsTheFirstPartialJob) {
  for (std::uint64_t i = 0; i < 8; ++i) push({.epoch = 0, .commit = i + 1, .decode = {1}});
  // A final of a later segment finds nothing to merge and takes the front partial job out.
  auto result = push({.epoch = 1, .commit = 1, .final = true});
  EXPECT_TRUE(result.enqueued);
  ASSERT_EQ(commits_of(result.dropped), std::vector<std::uint64_t>{1});
  // The final does not take the freed place in order but goes to the front, since no other final
  // is waiting.
  EXPECT_TRUE(queue.jobs.front().final);
}

TEST_F(DecodeQueueTest, PausePushNeedsAJobToMerge) {
  for (std::uint64_t e = 0; e < 8; ++e) push({.epoch = e, .commit = 1, .final = true});
  auto refused = enqueue_decode_job(queue, make_job({.epoch = 9, .commit = 2, .pause = true, .decode = {1}}));
  // A pause job that finds no room is an error to the caller, unlike an ordinary job, which is
  // handed back as dropped.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kPauseQueueFull);

  boost::asio::io_context local_io;
  RealtimeDecodeQueue local(local_io.get_executor());
  for (std::uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(enqueue_decode_job(local, make_job({.epoch = 0, .commit = i + 1, .ingest = {7}})).has_value());
  }
  // The room comes from merging commit 1 into commit 2, giving 7, 7 at the front. The pause job at
  // the back receives none of that audio.
  auto merged = enqueue_decode_job(local, make_job({.epoch = 0, .commit = 9, .pause = true}));
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->enqueued);
  EXPECT_EQ(merged->dropped.size(), 1u);
  EXPECT_EQ(local.jobs.front().ingest_audio, (std::vector<std::int16_t>{7, 7}));
  EXPECT_TRUE(local.jobs.back().ingest_audio.empty());
}

TEST_F(DecodeQueueTest, ClosedQueueRefusesEveryPush) {
  push({.commit = 1, .decode = {1}});
  queue.close();
  // Closing discards the waiting jobs at once instead of letting them be worked off.
  EXPECT_TRUE(queue.jobs.empty());
  EXPECT_TRUE(queue.closed_and_empty());
  // Ordinary, final and pause jobs take different push paths, so each is tried. All get an error,
  // not a result with enqueued set to false.
  for (const JobSpec& spec :
       {JobSpec{.commit = 2}, JobSpec{.commit = 3, .final = true}, JobSpec{.commit = 4, .pause = true}}) {
    auto result = enqueue_decode_job(queue, make_job(spec));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kDecodeWorkerClosed);
  }
}

TEST(DecodeJobMerge, CoalesceTable) {
  struct Case {
    const char* name;
    JobSpec older, newer;
    std::vector<std::int16_t> decode, ingest;
    bool decode_requested;
  };
  // If neither job has decode audio or a decode request, the audio stays ingest. Otherwise all of
  // it becomes decode audio, the older job's first and within each job ingest before decode: 0, 1
  // and then 2. An older job without audio passes on nothing, not even its request.
  const std::vector<Case> cases = {
      {"older without audio changes nothing",
       {.commit = 1, .decode_requested = true},
       {.commit = 2, .ingest = {5}},
       {},
       {5},
       false},
      {"ingest stays ingest", {.commit = 1, .ingest = {1}}, {.commit = 2, .ingest = {2}}, {}, {1, 2}, false},
      {"decode anywhere makes a decode", {.commit = 1, .ingest = {1}}, {.commit = 2, .ingest = {2}}, {}, {1, 2}, false},
      {"older decode", {.commit = 1, .decode = {1}, .ingest = {0}}, {.commit = 2, .ingest = {2}}, {0, 1, 2}, {}, true},
      {"requested older",
       {.commit = 1, .ingest = {1}, .decode_requested = true},
       {.commit = 2, .ingest = {2}},
       {1, 2},
       {},
       true},
      {"newer decode", {.commit = 1, .ingest = {1}}, {.commit = 2, .decode = {3}, .ingest = {2}}, {1, 2, 3}, {}, true},
  };
  for (const auto& c : cases) {
    RealtimeDecodeJob newer = make_job(c.newer);
    const RealtimeDecodeJob older = make_job(c.older);
    // The newer job is changed in place and survives; the older one is only read, so the caller
    // can still report it as dropped.
    newer.coalesce_audio_from_older(older);
    EXPECT_EQ(newer.decode_audio, c.decode) << c.name;
    EXPECT_EQ(newer.ingest_audio, c.ingest) << c.name;
    EXPECT_EQ(newer.decode_requested, c.decode_requested) << c.name;
  }
}

TEST(DecodeJobMerge, KeepsEarliestTimesAndLargestPartialIndex) {
  RealtimeDecodeJob older = make_job({.commit = 3, .decode = {1}, .decode_requested = true});
  // For each time the earlier one wins and an unset one gives way to a set one: 0 against unset
  // gives 0, 40 against 30 gives 30, and unset against 90 gives 90. A time of 0 must therefore not
  // be treated as missing.
  older.first_delta_trace = {.first_audio_append_ms = 0, .first_commit_received_ms = 40, .first_decode_queued_ms = {}};
  older.partial_decode_index = 7;
  RealtimeDecodeJob newer = make_job({.commit = 5, .decode = {2}});
  newer.first_delta_trace = {.first_audio_append_ms = {}, .first_commit_received_ms = 30, .first_decode_queued_ms = 90};
  newer.partial_decode_index = 4;
  newer.coalesce_audio_from_older(older);
  // The larger index wins regardless of which job is newer, so the numbering cannot step back
  // after a merge.
  EXPECT_EQ(newer.partial_decode_index, 7u);
  EXPECT_EQ(newer.enqueued_at, older.enqueued_at);
  EXPECT_EQ(newer.first_delta_trace.first_audio_append_ms, 0u);
  EXPECT_EQ(newer.first_delta_trace.first_commit_received_ms, 30u);
  EXPECT_EQ(newer.first_delta_trace.first_decode_queued_ms, 90u);
}

TEST(DecodeDropReply, WireForm) {
  RealtimeDecodeJob job = make_job({.commit = 4, .decode = {1}});
  job.audio_samples_total = 32000;
  // The whole text is compared, so an added or renamed field fails here. Keys come out sorted
  // because nlohmann::json stores objects in a sorted map. chunk_samples is 0 although the job
  // holds a sample, as nothing was decoded.
  EXPECT_EQ(event_text(dropped_decode_response("model-4bit", job, "coalesced", false)),
            R"({"response":{"audio_samples_total":32000,"chunk_samples":0,"commit_index":4,"final":false,)"
            R"("model":"model-4bit","session_debug":{"commitDropped":true,"commit_index":4,"decodeQueueCapacity":8,)"
            R"("dropReason":"coalesced","mode":"live"},"status":"completed"},"type":"response.done"})");
}

TEST(PauseBoundary, PreBoundaryOutputTable) {
  RealtimePauseBoundaryState state;
  state.record_dropped(2, {3, 4});
  state.record_boundary(2, 5);
  state.record_boundary(2, 4);  // a lower boundary never replaces a higher one
  EXPECT_EQ(state.boundary_commit(2), 5u);
  struct Case {
    JobSpec job;
    bool drop;
  };
  // Output is held back only if the job's commit was recorded as dropped in the same segment and
  // lies before the boundary. Finals and pause jobs pass even with a dropped index, so commit 3 is
  // suppressed as a plain job but not as either of those.
  const std::vector<Case> cases = {
      {{.epoch = 2, .commit = 3}, true},
      {{.epoch = 2, .commit = 4}, true},
      {{.epoch = 2, .commit = 2}, false},  // before the boundary but never taken away
      {{.epoch = 2, .commit = 6}, false},  // after the boundary
      {{.epoch = 2, .commit = 3, .final = true}, false},
      {{.epoch = 2, .commit = 3, .pause = true}, false},
      {{.epoch = 1, .commit = 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state.should_drop_pre_boundary_output(make_job(c.job)), c.drop) << c.job.epoch << "/" << c.job.commit;
  }
}

}  // namespace
