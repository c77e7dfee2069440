// The shared progress of a realtime recording: the capture and transcript notes on injected
// clocks, commit reservation, the pause bookkeeping, the commit interval, the audio barrier and
// pause-flush waits under real threads, and the broken lock.
#include "recording/realtime_progress.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <toml++/toml.h>

#include "realtime_test_support.h"
#include "recording/telemetry_notes.h"

namespace parly::recording {
namespace {

using namespace std::chrono_literals;
using realtime_test::BusCapture;
using realtime_test::ManualClocks;

// Drives the shared progress of a recording through its free functions and reads the result back
// as a debug snapshot. The fixture's clocks move only when a test advances them, so elapsed times
// can be checked to the millisecond without sleeping. The barrier and pause flush tests need real
// threads instead, because those waits block their caller until another thread takes the queued
// reply and answers it. The lock tests throw from inside a locked update and then check that later
// calls give an empty result or an error rather than half-changed data.
class RealtimeProgressState : public ::testing::Test {
 protected:
  // Startup is placed 40 ms before the current steady time, so a startup figure noted before the
  // clock moves reads 40. The config load time is passed in both modes, which lets a test see that
  // it is dropped without live metrics.
  ProgressHandle make(bool live_metrics, std::optional<std::string> hook_mode = std::nullopt) {
    RealtimeProgressStart start;
    start.hook_mode = std::move(hook_mode);
    start.live_metrics = live_metrics;
    start.startup_started_at = clock_->steady - 40ms;
    start.daemon_config_load_ms = 3;
    start.sample_rate_hz = 16000;
    return make_shared_progress(start, realtime_test::clocks_of(clock_));
  }
  // Each call takes a fresh snapshot, so a copy kept from earlier does not follow later notes. A
  // missing snapshot is recorded as a failure and replaced by a default struct, so the caller
  // never dereferences an empty optional.
  records::RealtimeDebugInfo debug_of(SharedProgress& progress) {
    auto snapshot = progress_snapshot(progress);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->debug : records::RealtimeDebugInfo{};
  }

  // Shared with the clock functions handed to each progress, so advancing it also moves time for
  // progress objects made earlier in the test.
  std::shared_ptr<ManualClocks> clock_ = std::make_shared<ManualClocks>();
};

TEST_F(RealtimeProgressState, CreationHoldsTheStartFacts) {
  auto live = make(true, "paste");
  auto d = debug_of(*live);
  EXPECT_EQ(d.input_state, "active");
  EXPECT_EQ(d.audio_sample_rate_hz, 16000u);
  EXPECT_EQ(d.daemon_config_load_ms, 3u);
  EXPECT_EQ(d.audio.silence_threshold, records::kSilenceThreshold);
  // None until a pause has been dealt with; the reset before a pause sample turns it into false,
  // which is a different answer.
  EXPECT_EQ(d.input_pause_flush_seen, std::nullopt);
  EXPECT_EQ(progress_inactivity_stop_mode(*live), "paste");

  auto quiet = make(false);
  EXPECT_EQ(debug_of(*quiet).daemon_config_load_ms, std::nullopt) << "kept only with live metrics";
  EXPECT_EQ(progress_inactivity_stop_mode(*quiet), std::nullopt);
  auto snapshot = progress_snapshot(*quiet);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->latest_text, std::nullopt);
  EXPECT_EQ(snapshot->transcript_updated_at_ms, std::nullopt);
}

TEST_F(RealtimeProgressState, CapturedChunksCountTimeAndBacklog) {
  auto progress = make(true);
  const auto initial = debug_of(*progress);
  progress_note_captured_chunk(*progress, 0);
  // Comparing the whole struct catches a change to a field this test does not name.
  EXPECT_EQ(debug_of(*progress), initial) << "an empty chunk changes nothing";

  progress_note_captured_chunk(*progress, 160);
  auto d = debug_of(*progress);
  EXPECT_EQ(d.chunks_captured, 1u);
  EXPECT_EQ(d.samples_captured, 160u);
  // The clock has not moved since creation. A ratio over zero elapsed milliseconds has no value,
  // so it stays none instead of being reported as 0.
  EXPECT_EQ(d.capture_elapsed_ms, 0u);
  EXPECT_EQ(d.capture_audio_realtime_ratio, std::nullopt) << "no elapsed time yet";
  EXPECT_EQ(d.first_audio_callback_ms, 40u);
  EXPECT_EQ(d.audio_queue_depth, 1u);
  EXPECT_EQ(d.max_audio_queue_depth, 1u);

  const std::vector<std::int16_t> chunk(1600, 0);
  // 1600 samples at 16000 Hz are 100 ms. Sending this chunk also takes the backlog from 1 back to
  // 0, which is why the next capture brings it to 1 and not 2.
  progress_note_chunk(*progress, chunk);  // 100 ms of audio sent
  clock_->advance(200ms + 999us);
  progress_note_captured_chunk(*progress, 160);
  d = debug_of(*progress);
  EXPECT_EQ(d.chunks_captured, 2u);
  EXPECT_EQ(d.capture_elapsed_ms, 200u) << "whole milliseconds, truncated";
  // Audio sent over elapsed time: 100 ms / 200 ms = 0.5. The captured audio would give 20 / 200 =
  // 0.1, and the untruncated 200.999 ms would not give exactly 0.5.
  EXPECT_EQ(d.capture_audio_realtime_ratio, 0.5);
  EXPECT_EQ(d.first_audio_callback_ms, 40u) << "kept from the first chunk";
  EXPECT_EQ(d.audio_queue_depth, 1u);

  auto quiet = make(false);
  progress_note_captured_chunk(*quiet, 160);
  EXPECT_EQ(debug_of(*quiet).first_audio_callback_ms, std::nullopt);
}

TEST_F(RealtimeProgressState, QueueDepthNeverGoesBelowZero) {
  auto progress = make(false);
  const std::vector<std::int16_t> chunk(160, 100);
  // Two chunks are sent before one is captured, an order that would wrap an unsigned depth if it
  // were simply counted down.
  progress_note_chunk(*progress, chunk);
  progress_note_chunk(*progress, chunk);
  progress_note_captured_chunk(*progress, 160);
  auto d = debug_of(*progress);
  EXPECT_EQ(d.chunks_sent, 2u);
  // The depth follows the totals, 1 captured less 2 sent, held at 0. A counter stopped at zero on
  // each send and then raised by the capture would show 1 here, and its maximum would be 1 too.
  EXPECT_EQ(d.audio_queue_depth, 0u);
  EXPECT_EQ(d.max_audio_queue_depth, 0u);
}

TEST_F(RealtimeProgressState, StoredTranscripts) {
  auto progress = make(false);
  EXPECT_EQ(best_raw_progress_transcript(*progress), std::nullopt) << "none before any transcript";

  clock_->advance(10s);
  // One pair has a blank raw text, the other a blank processed text; either one is enough to
  // refuse the update. U+3000 is the ideographic space, so trimming has to know more than ASCII
  // whitespace.
  for (auto [raw, processed] : {std::pair{"  \u3000", "x"}, std::pair{"x", " \n"}}) {
    set_progress_snapshot_with_raw(*progress, raw, processed);
    auto snapshot = progress_snapshot(*progress);
    EXPECT_EQ(snapshot->transcript_updated_at_ms, std::nullopt) << "a blank text changes nothing";
    EXPECT_EQ(snapshot->latest_text, std::nullopt);
  }
  // The refused texts must not count as activity either, so the full 10 s are still running.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 10s);

  // Both forms are given with padding, and both are stored trimmed.
  set_progress_snapshot_with_raw(*progress, " hello world ", " Hello world. ");
  auto snapshot = progress_snapshot(*progress);
  EXPECT_EQ(snapshot->latest_text, "Hello world.");
  const auto first_time = snapshot->transcript_updated_at_ms;
  // The manual wall clock starts at 1'700'000'000'000 ms and has moved 10 s. This stamp comes from
  // the wall clock, while inactivity is measured on the steady one.
  EXPECT_EQ(first_time, 1'700'000'010'000u);
  EXPECT_EQ(best_raw_progress_transcript(*progress), "hello world");
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 0s) << "a new transcript is activity";

  clock_->advance(3s);
  // The raw text lacks the padding of the first call but equals what was stored after trimming, so
  // it counts as the same transcript.
  set_progress_snapshot_with_raw(*progress, "hello world", "Hello world.");
  snapshot = progress_snapshot(*progress);
  EXPECT_EQ(snapshot->transcript_updated_at_ms, 1'700'000'013'000u) << "the time is renewed";
  // The two times part here: the stamp says when a transcript last arrived, the inactivity span
  // says how long ago it last changed.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 3s) << "the same transcript is no activity";
}

TEST_F(RealtimeProgressState, InactivityPausesAndRestartsOnResume) {
  auto progress = make(false);
  clock_->advance(4s);
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 4s);
  // A caller may have read the clock before another thread noted activity, so a negative span is
  // clamped instead of being returned or wrapped.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady - 1h), 0s) << "an earlier reading gives zero";
  progress_note_input_state(*progress, true);
  EXPECT_EQ(debug_of(*progress).input_state, "paused");
  clock_->advance(30s);
  // None, not 30 s: a paused recording has no inactivity to compare with a limit.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), std::nullopt);
  progress_note_input_state(*progress, false);
  EXPECT_EQ(debug_of(*progress).input_state, "active");
  // Resuming counts as activity. Neither the 4 s before the pause nor the 30 s of it are carried
  // over.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 0s);
  clock_->advance(2s);
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), 2s);
}

TEST_F(RealtimeProgressState, CommitIndicesRunFromOne) {
  auto progress = make(false);
  // Reserving returns the new commit's index and raises both the sent and the pending count. Index
  // 0 is never given out here, which leaves it free to mean failure when the lock is broken.
  EXPECT_EQ(progress_reserve_commit(*progress, false), 1u);
  EXPECT_EQ(progress_reserve_commit(*progress, false), 2u);
  // The pause flush reserves before sending, so its index counts even when the send then fails.
  EXPECT_EQ(progress_reserve_commit(*progress, true), 3u);
  auto d = debug_of(*progress);
  EXPECT_EQ(d.commits_sent, 3u);
  EXPECT_EQ(d.pending_commits, 3u);
  EXPECT_EQ(d.max_pending_commits, 3u);
  // Only the reservation made with true is remembered as the pause's commit; the two before it
  // left no such mark.
  EXPECT_EQ(d.input_pause_requested_commit_index, 3u);
  // A finished response settles one pending commit, 3 to 2, while the maximum keeps the highest
  // backlog reached.
  progress_note_event(*progress, realtime_test::parse(R"({"type":"response.done"})"), 1);
  d = debug_of(*progress);
  EXPECT_EQ(d.pending_commits, 2u);
  EXPECT_EQ(d.max_pending_commits, 3u);
}

TEST_F(RealtimeProgressState, PauseNotesAndTheirReset) {
  auto progress = make(false);
  // Fills the server-reported pause fields first, so that the reset below has something to clear.
  // The debug object sits inside the response here; the broken lock test sends it at the top level
  // of the event.
  progress_note_event(*progress, realtime_test::parse(R"({"type":"response.done","response":{"session_debug":{
      "pauseFlush":true,"pauseFlushCommitIndex":4,"pauseBoundaryResetReason":"pause_boundary",
      "pauseHeldTailReleaseDelayMs":9,"decodeQueueDepth":2}}})"),
                      1);
  // The client's own measurements: barrier wait, flush acknowledgement, total time and requested
  // commit index, in that order. The barrier time is left out and must stay none.
  progress_note_input_pause_metrics(*progress, std::nullopt, 12, 30, 4);
  auto d = debug_of(*progress);
  EXPECT_EQ(d.input_pause_audio_barrier_ms, std::nullopt);
  EXPECT_EQ(d.input_pause_flush_ack_ms, 12u);
  EXPECT_EQ(d.input_pause_total_ms, 30u);
  EXPECT_EQ(d.input_pause_requested_commit_index, 4u);
  // The sequence number is the last argument of progress_note_event, not something read from the
  // JSON.
  EXPECT_EQ(d.input_pause_flush_done_seq, 1u);

  // Prepares for a new pause sample, so values from the previous pause cannot be taken for answers
  // to the next one. Flags become false, indices and delays none, counts 0.
  progress_reset_input_pause_sample_metrics(*progress);
  d = debug_of(*progress);
  EXPECT_EQ(d.input_pause_flush_seen, false);
  EXPECT_EQ(d.input_pause_boundary_reset_applied, false);
  // These have no meaningful zero: an index or a delay of 0 could be read as a real one, so they
  // go back to none.
  for (auto field : {d.input_pause_flush_done_seq, d.input_pause_flush_commit_index,
                     d.input_pause_requested_commit_index, d.input_pause_held_tail_release_delay_ms}) {
    EXPECT_EQ(field, std::nullopt);
  }
  EXPECT_EQ(d.input_pause_boundary_reset_reason, std::nullopt);
  for (auto field : {d.input_pause_tail_drained_samples, d.input_pause_mirror_discarded_samples,
                     d.input_pause_right_pad_samples, d.input_pause_boundary_dropped_jobs,
                     d.input_pause_held_tail_pending_count, d.input_pause_held_tail_timed_release_count,
                     d.decode_queue_depth, d.max_decode_queue_depth, d.dropped_decode_jobs}) {
    // The typed optional keeps the comparison strict: an empty field would fail, as would any
    // count left over from the event above, such as its decode queue depth of 2.
    EXPECT_EQ(field, std::optional<std::uint64_t>(0)) << "0, not none";
  }
  EXPECT_EQ(d.input_pause_held_tail_metric_source, "unavailable");
  EXPECT_EQ(d.input_pause_flush_ack_ms, 12u) << "the client's own timings stay";
}

TEST_F(RealtimeProgressState, StartupNotesOnlyWithLiveMetrics) {
  for (bool live : {true, false}) {
    auto progress = make(live);
    progress_note_startup_duration_ms(*progress, StartupStep::WsRequestBuild, 1ms);
    // The part below a millisecond is cut off, so 2.999 ms is stored as 2.
    progress_note_startup_duration_ms(*progress, StartupStep::WsConnect, 2ms + 999us);
    progress_note_startup_duration_ms(*progress, StartupStep::WsSessionUpdate, 3ms);
    progress_note_startup_duration_ms(*progress, StartupStep::RecorderStart, 4ms);
    // Measured from the startup time set in make, 40 ms before this reading.
    progress_note_startup_elapsed_ms(*progress, clock_->steady);
    // The larger time comes first, so the last value (5) and the maximum (7) differ and neither
    // can pass for the other.
    progress_note_websocket_send_ms(*progress, 7ms);
    progress_note_websocket_send_ms(*progress, 5ms);
    auto d = debug_of(*progress);
    using O = std::optional<std::uint64_t>;
    EXPECT_EQ(d.ws_request_build_ms, live ? O(1) : O());
    EXPECT_EQ(d.ws_connect_ms, live ? O(2) : O());
    EXPECT_EQ(d.ws_session_update_ms, live ? O(3) : O());
    EXPECT_EQ(d.recorder_start_ms, live ? O(4) : O());
    EXPECT_EQ(d.realtime_worker_ready_ms, live ? O(40) : O());
    EXPECT_EQ(d.websocket_send_ms, 5u) << "send times are kept either way";
    EXPECT_EQ(d.max_websocket_send_ms, 7u);
  }
}

TEST_F(RealtimeProgressState, FinalCollectStatsNameTheirOrder) {
  const std::pair<FinalEventOrder, std::string_view> orders[] = {
      {FinalEventOrder::ResponseThenTranscription, "response_then_transcription"},
      {FinalEventOrder::TranscriptionOnly, "transcription_only"},
      {FinalEventOrder::TranscriptionThenResponse, "transcription_then_response"},
      {FinalEventOrder::None, "none"},
  };
  // One progress serves all the orders, so each call has to overwrite what the previous one left.
  auto progress = make(false);
  for (auto [order, name] : orders) {
    // The order is stored as given and not worked out from the flags, which stay the same for all
    // four values.
    progress_note_final_collect_stats(*progress, FinalCollectStats{.post_done_idle_ms = 250,
                                                                   .stop_to_final_ms = std::nullopt,
                                                                   .response_done_seen = true,
                                                                   .transcription_done_seen = false,
                                                                   .waited_for_transcription_done = true,
                                                                   .order = order});
    auto d = debug_of(*progress);
    EXPECT_EQ(d.final_event_order, std::string(name));
    EXPECT_EQ(d.post_done_idle_ms, 250u);
    // A missing time stays none and does not turn into 0 ms.
    EXPECT_EQ(d.stop_to_final_ms, std::nullopt);
    EXPECT_TRUE(d.final_response_done_seen);
    EXPECT_FALSE(d.final_transcription_done_seen);
    EXPECT_TRUE(d.final_waited_for_transcription_done);
  }
}

TEST(CommitInterval, FromTheConfiguration) {
  struct Case {
    const char* toml;
    std::optional<std::int64_t> ms;  // none: refused
  };
  // An integer below 1 is refused with an error. A missing key or a value of another type falls
  // back to 200 ms, and that includes the float 250.0, which is not converted.
  const Case cases[] = {
      {"[realtime]\ncommit_ms = 1", 1},
      {"[realtime]\ncommit_ms = 250", 250},
      {"[realtime]\ncommit_ms = 0", {}},
      {"[realtime]\ncommit_ms = -5", {}},
      {"[realtime]\ncommit_ms = \"250\"", 200},
      {"[realtime]\ncommit_ms = 250.0", 200},
      {"[realtime]\ncommit_ms = true", 200},
      {"[realtime]\n", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    const toml::table config = toml::parse(c.toml);
    auto interval = realtime_commit_interval_from_config(config);
    if (c.ms) {
      ASSERT_TRUE(interval.has_value()) << c.toml;
      EXPECT_EQ(*interval, std::chrono::milliseconds(*c.ms)) << c.toml;
    } else {
      ASSERT_FALSE(interval.has_value()) << c.toml;
      // The message names the key by its full path, and it is the same for zero and for a negative
      // value.
      EXPECT_EQ(interval.error().message(), "realtime.commit_ms must be > 0");
    }
  }
}

// --- audio barriers -------------------------------------------------------------------------

// The worker's audio bridge: chunks in order, each marker answering the oldest barrier.
class Bridge {
 public:
  // The loop runs until receive gives nothing, which happens once the last sender is gone and the
  // queue is drained. The thread holds its own barriers handle and the moved receiver, so neither
  // depends on the test's locals.
  explicit Bridge(ChunkReceiver receiver, AudioBarriersHandle barriers)
      : thread_([this, r = std::move(receiver), b = std::move(barriers)]() mutable {
          while (auto chunk = r.receive()) {
            // An empty chunk is a marker and not audio. It answers at most one barrier, and a
            // marker that finds none waiting is ignored.
            if (!chunk->empty()) {
              audio_chunks_ += 1;
              continue;
            }
            if (auto ack = take_realtime_audio_barrier(*b)) ack->set_value();
          }
        }) {}
  // Drop every sender first, or this waits for ever. It must be called before the Bridge is
  // destroyed, because destroying a joinable std::thread terminates the process.
  void join() { thread_.join(); }
  // The counter is a plain int written by the thread, so read it only after join.
  int audio_chunks() const { return audio_chunks_; }

 private:
  // Declared before thread_ because members are initialised in this order: the thread starts in
  // the constructor and may count at once.
  int audio_chunks_ = 0;
  std::thread thread_;
};

// Reads the length under the queue's lock. If the query gives no result, the length counts as 0.
std::size_t queued(AudioBarriers& barriers) {
  return barriers.query([](std::deque<BarrierAck>& q) { return q.size(); }).value_or(0);
}

TEST(AudioBarrier, AnsweredInTheOrderQueued) {
  auto barriers = make_audio_barriers();
  auto [tx, rx] = make_chunk_channel();
  // Both barriers and their markers are queued before the bridge reads anything.
  ASSERT_TRUE(tx.send(AudioChunk(160, 1)));
  // Each wait blocks until its marker is answered, so it runs on its own thread while the test
  // plays the bridge.
  auto first = std::async(std::launch::async, [&] { return wait_for_realtime_audio_barrier(tx, *barriers); });
  while (queued(*barriers) < 1) std::this_thread::yield();
  ASSERT_TRUE(tx.send(AudioChunk(160, 1)));
  auto second = std::async(std::launch::async, [&] { return wait_for_realtime_audio_barrier(tx, *barriers); });
  while (queued(*barriers) < 2) std::this_thread::yield();

  // The bridge answers the first marker only: the first wait ends, the second still waits.
  auto first_audio = rx.receive();
  ASSERT_EQ(rx.receive()->size(), 0u);  // first marker (the audio came before it)
  // Takes the oldest entry, which belongs to the first wait, and answers it by hand.
  take_realtime_audio_barrier(*barriers)->set_value();
  ASSERT_TRUE(first.get().has_value());
  // A zero wait only polls. Timing out shows that the first marker's answer did not release the
  // second wait as well.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  // From here the bridge is the only reader. It finds the second audio chunk and the second marker
  // still in the channel.
  Bridge bridge(std::move(rx), barriers);
  auto result = second.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(queued(*barriers), 0u);
  { auto drop = std::move(tx); }
  // The sender was dropped just before, which is what lets the bridge's loop end.
  bridge.join();
  // The test read the first audio chunk itself, so just the second one reached the bridge.
  EXPECT_EQ(bridge.audio_chunks(), 1);
  EXPECT_EQ(first_audio->size(), 160u);
}

TEST(AudioBarrier, ATimedOutEntryIsLaterAnsweredByItsOwnMarker) {
  auto barriers = make_audio_barriers();
  auto [tx, rx] = make_chunk_channel();
  // Leaves two things behind: the entry in the queue and its unread marker in the channel.
  auto timed_out = wait_for_realtime_audio_barrier(tx, *barriers);  // nobody reads: the 500 ms pass
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "realtime audio barrier timed out before input pause");
  EXPECT_EQ(queued(*barriers), 1u) << "the entry stays for its marker";

  Bridge bridge(std::move(rx), barriers);
  // Now two entries face two markers. The old marker takes the old entry and the new marker the
  // new one. Had the timeout removed its entry, the old marker would have answered this wait
  // before the audio ahead of it was passed on.
  auto next = wait_for_realtime_audio_barrier(tx, *barriers);
  EXPECT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(queued(*barriers), 0u);
  { auto drop = std::move(tx); }
  bridge.join();
}

TEST(AudioBarrier, MarkerWithoutABarrierIsDropped) {
  auto barriers = make_audio_barriers();
  // Gives none without blocking, so the bridge can simply go on to the next chunk.
  EXPECT_EQ(take_realtime_audio_barrier(*barriers), std::nullopt);
}

TEST(AudioBarrier, ClosedChannelWithdrawsTheEntry) {
  auto barriers = make_audio_barriers();
  auto [tx, rx] = make_chunk_channel();
  { auto gone = std::move(rx); }
  // With the receiver gone no marker can be sent, so nothing would ever answer this entry. It is
  // removed again, unlike after a timeout, where the marker is still on its way.
  auto result = wait_for_realtime_audio_barrier(tx, *barriers);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "realtime audio channel is unavailable for input pause");
  EXPECT_EQ(queued(*barriers), 0u);
}

TEST(AudioBarrier, DroppedAcknowledgement) {
  auto barriers = make_audio_barriers();
  auto [tx, rx] = make_chunk_channel();
  // The receiver is captured by reference and the barriers handle by value; the join below keeps
  // the reference valid.
  std::thread dropper([&rx, barriers] {
    if (auto marker = rx.receive()) {
      // The acknowledgement dies at the closing brace. The waiter sees that at once as its own
      // error, distinct from a timeout.
      auto ack = take_realtime_audio_barrier(*barriers);  // taken, then dropped unanswered
    }
  });
  auto result = wait_for_realtime_audio_barrier(tx, *barriers);
  // Joined before the first ASSERT, since a failed one returns from the test and would destroy a
  // joinable thread.
  dropper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "realtime audio barrier was dropped before input pause");
}

TEST(AudioBarrier, BrokenQueueLock) {
  auto barriers = make_audio_barriers();
  auto [tx, rx] = make_chunk_channel();
  // An exception thrown inside update still reaches the caller, but it leaves the lock marked
  // broken for every later user.
  EXPECT_THROW(barriers->update([](std::deque<BarrierAck>&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  auto result = wait_for_realtime_audio_barrier(tx, *barriers);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "realtime audio barrier lock poisoned");
  // A marker without an entry could answer some other barrier, so none may be sent when queueing
  // fails.
  EXPECT_EQ(rx.try_receive(), std::nullopt) << "no marker was sent";
  EXPECT_EQ(take_realtime_audio_barrier(*barriers), std::nullopt);
}

// --- pause flush ----------------------------------------------------------------------------

TEST(PauseFlush, Outcomes) {
  // The writer answers on its own thread, as the worker's writer does.
  auto answering = [](std::function<void(PauseFlushReplySender)> writer) -> PostPauseFlush {
    // Returning true only says that the request was accepted; the answer arrives later through the
    // reply.
    return [writer](PauseFlushReplySender reply) {
      // Detached because the thread owns its reply and the writer function, and the reply is the
      // only thing the test needs from it.
      std::thread(writer, std::move(reply)).detach();
      return true;
    };
  };
  auto ok = wait_for_realtime_input_pause_flush(answering([](PauseFlushReplySender r) { r.set_value(7u); }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7u);

  // The writer's own error comes back unchanged, not wrapped in a message of the wait.
  auto writer_error = wait_for_realtime_input_pause_flush(answering([](PauseFlushReplySender r) {
    r.set_value(std::unexpected(parly::common::Error("failed sending realtime commit")));
  }));
  ASSERT_FALSE(writer_error.has_value());
  EXPECT_EQ(writer_error.error().message(), "failed sending realtime commit");

  // The reply is destroyed when the writer returns, so the wait ends early and does not run into
  // its time limit.
  auto dropped = wait_for_realtime_input_pause_flush(answering([](PauseFlushReplySender) {}));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "realtime writer exited before input pause flush");

  // False means the request was never accepted. That gets its own message, although the reply is
  // destroyed here too.
  auto closed = wait_for_realtime_input_pause_flush([](PauseFlushReplySender) { return false; });
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "realtime writer control channel closed before input pause flush");

  // A writer that keeps the reply and never answers: the 750 ms pass.
  auto kept = std::make_shared<std::optional<PauseFlushReplySender>>();
  // The reply is stored outside the lambda to keep it alive. If it were destroyed on return, the
  // wait would report a writer that exited and not a timeout.
  auto silent = wait_for_realtime_input_pause_flush([kept](PauseFlushReplySender r) {
    kept->emplace(std::move(r));
    return true;
  });
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "timed out waiting for realtime input pause flush");
}

// --- broken progress lock -------------------------------------------------------------------

TEST_F(RealtimeProgressState, BrokenLockTurnsEverythingIntoNothing) {
  BusCapture bus;
  auto progress = make(true, "paste");
  // A good transcript is stored first, so the none further down shows that even data from before
  // the failure is withheld.
  set_progress_snapshot_with_raw(*progress, "kept", "kept");
  // Changes a field and then throws, leaving the kind of half-done state that readers must not be
  // shown.
  EXPECT_THROW(progress->update([](RealtimeProgress& p) {
    p.debug.chunks_captured = 99;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(progress->broken());

  // The note functions have no result to report with, so on a broken lock they have to return
  // quietly without throwing.
  progress_note_captured_chunk(*progress, 160);
  progress_note_chunk(*progress, std::vector<std::int16_t>(160, 1000));
  progress_note_event(*progress,
                      realtime_test::parse(R"({"type":"response.done","session_debug":{"pauseFlush":true}})"), 1);
  progress_note_input_state(*progress, true);
  set_progress_snapshot_with_raw(*progress, "new", "new");
  EXPECT_EQ(progress_snapshot(*progress), std::nullopt);
  // Real indices start at 1, so 0 tells the caller that no commit was reserved.
  EXPECT_EQ(progress_reserve_commit(*progress, true), 0u);
  EXPECT_EQ(best_raw_progress_transcript(*progress), std::nullopt);
  // The same answer as for a paused recording, so a caller needs no extra case for it.
  EXPECT_EQ(progress_inactivity_elapsed(*progress, clock_->steady), std::nullopt);
  EXPECT_EQ(progress_inactivity_stop_mode(*progress), std::nullopt);
  EXPECT_TRUE(bus.take().empty()) << "a broken progress publishes nothing";
}

}  // namespace
}  // namespace parly::recording
