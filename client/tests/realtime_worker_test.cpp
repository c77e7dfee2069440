// The realtime worker against the scripted loopback server: what the writer sends and when, how
// the reader's final wait ends, and the worker's start, join and shutdown.
#include "parly_testing/scratch.h"
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>

#include "fake_realtime_server.h"
#include "recording/realtime_reader.h"
#include "recording/realtime_worker.h"

namespace {

using namespace parly::recording;
using parly_test::FakeRealtimeConnection;
using parly_test::FakeRealtimeScript;
using parly_test::FakeRealtimeServer;
using parly_test::Json;
using parly_test::RealtimeDialect;
using std::chrono::milliseconds;

// Runs the realtime worker against a scripted server on the loopback address and checks both what
// goes over the wire and how a recording ends. A Recording owns the sender, barriers and progress
// that a client would share with the worker; its start connects, send queues samples, and stop
// drops the sender, which ends the input and brings the final commit, and then joins. Commit
// timing runs on a hand-moved clock, whereas the reader's final wait is tested both on made-up
// instants and over a live connection. Tests that depend on an order wait for the server or the
// progress to show one step before they take the next.
toml::table config_for(const std::string& base_url) {
  toml::table server;
  server.insert("baseUrl", base_url);
  server.insert("model", "tiny");
  toml::table root;
  root.insert("server", server);
  return root;
}

// Turns the audio field of an append event back into samples, independently of the client's own
// encoder. Four characters of six bits make three bytes, and two bytes make one sample. For
// example "AQD//w==" gives the bytes 01 00 FF FF and so the samples 1 and -1.
std::vector<std::int16_t> decode_samples(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : base64) {
    // Padding carries no data; the number of characters read so far already tells how many bytes
    // are left over.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    if (++count % 4 == 0) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
    }
  }
  // Two leftover characters hold 12 bits: one byte and four filler bits, which the shift removes.
  if (count % 4 == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
  // Three leftover characters hold 18 bits: two bytes and two filler bits.
  if (count % 4 == 3) {
    bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  std::vector<std::int16_t> samples;
  // The bound i + 1 keeps an odd last byte from being read as half a sample.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first. FF FF becomes 65535, and the cast turns it into -1.
    samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return samples;
}

// Threads of this process named like the worker's.
int realtime_threads() {
  // Goes through the kernel's list of this process's threads, one directory per thread, and
  // compares names. It counts the whole process, so a thread left over from an earlier worker
  // would show up here too.
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this open. The read then fails, the name stays
    // empty and the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRealtimeThreadName) ++count;
  }
  ::closedir(dir);
  return count;
}

using parly_testing::eventually;

// A writer clock the test moves by hand.
struct ManualClock {
  // Atomic because the test moves it while the worker's thread reads it, and shared because the
  // clock function may outlive this struct.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  // Counts the readings, which is how advance knows that the writer has started.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  Instant base = std::chrono::steady_clock::now();
  // The function holds copies of the shared counters and of the base, not a reference to this
  // object. Time stands still between calls to advance.
  WriterClock clock() const {
    return [offset = offset_ns, reads = reads, base = base] {
      ++*reads;
      return base + std::chrono::nanoseconds(offset->load());
    };
  }
  // The writer reads the clock first when it starts (its first commit moment); moving the clock
  // before that would only move the start.
  void advance(std::chrono::nanoseconds by) {
    EXPECT_TRUE(eventually([&] { return reads->load() > 0; }));
    *offset_ns += by.count();
  }
};

// One recording's shared pieces and the worker streaming it.
class Recording {
 public:
  // The test keeps this handle, so the progress can still be read after the worker has been
  // joined.
  ProgressHandle progress = make_shared_progress({});
  AudioBarriersHandle barriers = make_audio_barriers();
  // Optional so that a test can destroy the sender with reset. That, and not a message, is how the
  // worker learns that the input has ended.
  std::optional<ChunkSender> audio;

  // With the default interval of one hour no periodic commit falls into a test that does not ask
  // for one, so the exact event lists hold.
  std::expected<RealtimeWorkerHandle, parly::common::Error> start(const std::string& base_url,
                                                                  milliseconds interval = std::chrono::hours(1),
                                                                  WriterClock clock = {}, DictationRules rules = {}) {
    auto [tx, rx] = make_chunk_channel();
    // Stored before the worker is spawned, so a test can still try the sender after a failed
    // start. A second start replaces the sender of the first.
    audio = std::move(tx);
    return spawn_realtime_worker(RealtimeWorkerStart{
        .backend = parly::server_client::OpenAiRealtimeBackend::from_config(config_for(base_url)).value(),
        .mode = "live",
        .audio_rx = std::move(rx),
        .audio_barriers = barriers,
        .progress = progress,
        .post_processor = std::move(rules),
        .commit_interval = interval,
        .recording_id = 5,
        .writer_clock = std::move(clock)});
  }
  // The ASSERT leaves only this helper when it fails; the calling test is marked as failed but
  // goes on.
  void send(std::vector<std::int16_t> samples) { ASSERT_TRUE(audio->send(std::move(samples))); }
  // The sender must go before the join: the worker does not finish by itself while the input is
  // open. The join error and the transcript's own error come back through the same result.
  RealtimeOutcome stop(RealtimeWorkerHandle handle, milliseconds timeout = std::chrono::seconds(10)) {
    audio.reset();
    auto joined = join_realtime_worker(std::move(handle), *progress, timeout);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // A join that fell back to the live transcript counts as a failure here. The test that wants
    // the fall-back calls join_realtime_worker itself.
    EXPECT_FALSE(joined->final_missed_join);
    return std::move(joined->transcript);
  }
  // Dereferences the snapshot without a check, so the progress lock must not be broken.
  parly::records::RealtimeDebugInfo debug() const { return progress_snapshot(*progress)->debug; }
};

using Types = std::vector<std::string>;
const std::string kAppend = "input_audio_buffer.append";
const std::string kCommit = "input_audio_buffer.commit";
// The suffix is a label in the server's event list and not part of the wire type. Script handlers
// see the bare commit type and have to look at the final field themselves.
const std::string kFinal = "input_audio_buffer.commit:final";
const std::string kPause = "input_audio_buffer.commit:pause";
const std::string kUpdate = "session.update";

// Matches the whole label, so counting kCommit leaves out the final and pause commits.
std::size_t count_of(const FakeRealtimeServer& server, const std::string& type) {
  const Types types = server.event_types();
  return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// --- Writer -------------------------------------------------------------------------------------

TEST(RealtimeWriter, SendsSessionUpdateFirstThenTheCapturedSamplesInOrder) {
  FakeRealtimeServer server;
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  // The smallest and largest 16-bit values and a small negative one would show a mistake in sign,
  // range or byte order.
  const std::vector<std::int16_t> first = {1, -2, 300, -32768, 32767};
  const std::vector<std::int16_t> second = {7, 8, 9};
  recording.send(first);
  recording.send(second);
  // Both chunks are still ahead of the end of input in the channel, so they must go out before the
  // final commit.
  auto transcript = recording.stop(std::move(*handle));
  ASSERT_TRUE(transcript.has_value()) << transcript.error().chain();
  EXPECT_EQ(*transcript, "hello world");

  EXPECT_EQ(server.event_types(), (Types{kUpdate, kAppend, kAppend, kFinal}));
  const auto events = server.events();
  // The comparison is on the serialised text, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(events[0].dump(), R"({"type":"session.update","model":"tiny","session":{"model":"tiny","mode":"live"}})");
  EXPECT_EQ(decode_samples(events[1]["audio"]), first);
  EXPECT_EQ(decode_samples(events[2]["audio"]), second);
  EXPECT_EQ(events[3].dump(), R"({"type":"input_audio_buffer.commit","final":true})");
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/v1/realtime?model=tiny"});
  EXPECT_EQ(recording.debug().chunks_sent, 2u);
  // 5 samples in the first chunk and 3 in the second.
  EXPECT_EQ(recording.debug().samples_sent, 8u);
}

TEST(RealtimeWriter, CommitsOnlyAfterNewAudioAndAtMostOncePerInterval) {
  struct Case {
    std::string name;
    std::vector<bool> advance_before;  // per chunk: move the clock past the interval first
    Types expected;
  };
  const std::vector<Case> cases = {
      {"no interval passes", {false, false, false}, {kUpdate, kAppend, kAppend, kAppend, kFinal}},
      // After a quiet spell the first append is committed at once; the final commit follows the
      // periodic one although no newer audio came.
      {"quiet spell", {true}, {kUpdate, kAppend, kCommit, kFinal}},
      {"one per interval", {true, false, false}, {kUpdate, kAppend, kCommit, kAppend, kAppend, kFinal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    Recording recording;
    ManualClock clock;
    // The interval is 100 ms on the manual clock, so real time spent waiting for the server cannot
    // cause a commit.
    auto handle = recording.start(server.base_url(), milliseconds(100), clock.clock());
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    std::size_t appends = 0;
    for (const bool advance : c.advance_before) {
      // 150 ms passes the commit moment once. In the last case the clock then stands still, so the
      // second and third chunk get no commit of their own and wait for the final one.
      if (advance) clock.advance(milliseconds(150));
      recording.send({1, 2, 3});
      ++appends;
      // One chunk at a time, so each one meets the clock it was sent under.
      ASSERT_TRUE(server.wait_until([&](const FakeRealtimeServer& s) { return count_of(s, kAppend) == appends; }));
    }
    ASSERT_TRUE(recording.stop(std::move(*handle)).has_value());
    EXPECT_EQ(server.event_types(), c.expected);
  }
}

TEST(RealtimeWriter, PendingAudioIsCommittedAtTheCommitMomentWithoutANewChunk) {
  FakeRealtimeServer server;
  Recording recording;
  ManualClock clock;
  auto handle = recording.start(server.base_url(), milliseconds(100), clock.clock());
  ASSERT_TRUE(handle.has_value());
  recording.send({1});
  // The chunk has to be sent while the commit is not yet due; otherwise this would only repeat the
  // quiet spell case above.
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return count_of(s, kAppend) == 1; }));
  // Nothing arrives on the channel after this, so the writer has to notice the due commit by
  // itself. Without that, the last words before a silence would stay uncommitted until the next
  // chunk.
  clock.advance(milliseconds(150));
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return count_of(s, kCommit) == 1; }));
  ASSERT_TRUE(recording.stop(std::move(*handle)).has_value());
  EXPECT_EQ(server.event_types(), (Types{kUpdate, kAppend, kCommit, kFinal}));
}

TEST(RealtimeWriter, BarrierAndPauseFlushesFollowEveryEarlierChunkAndTheFinalCommitStillComes) {
  FakeRealtimeServer server;
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  for (int i = 0; i < 3; ++i) recording.send({static_cast<std::int16_t>(i), 1});
  // Returns once the bridge has reached the marker behind the three chunks. Pause flushes travel
  // on the control channel and not with the audio, so without this wait a flush could overtake
  // samples still in the audio channel.
  ASSERT_TRUE(wait_for_realtime_audio_barrier(*recording.audio, *recording.barriers).has_value());
  const auto post = handle->control_tx.pause_flush_poster();
  auto first = wait_for_realtime_input_pause_flush(post);
  auto second = wait_for_realtime_input_pause_flush(post);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  // Each flush reserves an index of its own, so a second pause cannot be confused with the first
  // one's answer.
  EXPECT_EQ(*second, *first + 1);
  // A pause flush does not replace the final commit: ending the input still sends one.
  ASSERT_TRUE(recording.stop(std::move(*handle)).has_value());

  EXPECT_EQ(server.event_types(), (Types{kUpdate, kAppend, kAppend, kAppend, kPause, kPause, kFinal}));
  // Position 4 is the first pause commit, after the session update and three appends.
  EXPECT_EQ(
      server.events()[4].dump(),
      R"({"type":"input_audio_buffer.commit","force":true,"pause":true,"right_pad_flush":true,"reset_after_pause":true})");
}

TEST(RealtimeWriter, AMarkerWithNoPendingBarrierSendsNothing) {
  FakeRealtimeServer server;
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  // An empty chunk is the marker form, but here nobody has queued a barrier. It must be ignored
  // and must not go out as an append without audio.
  recording.send({});
  recording.send({4, 5});
  ASSERT_TRUE(recording.stop(std::move(*handle)).has_value());
  EXPECT_EQ(server.event_types(), (Types{kUpdate, kAppend, kFinal}));
}

TEST(RealtimeWriter, CloseWhileInputIsOpenSendsNoFinalCommit) {
  FakeRealtimeServer server;
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  recording.send({1});
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return count_of(s, kAppend) == 1; }));
  // Asks the writer to close while the sender still exists, so the input has not ended and no
  // final commit is due.
  ASSERT_TRUE(handle->control_tx.send(RealtimeWriterControl{RealtimeWriterControl::Close{}}));
  // Waits for the close to reach the server before stop drops the sender, so that the end of input
  // cannot get in first and cause a final commit.
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return s.closed_connections() == 1; }));
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_FALSE(outcome.has_value());
  // Reported as an error and not as an empty transcript: without the final commit the server was
  // never asked for the rest.
  EXPECT_EQ(outcome.error().chain(), "realtime writer exited before final commit was sent");
  EXPECT_EQ(server.event_types(), (Types{kUpdate, kAppend}));
}

TEST(RealtimeWriter, EventsHaveTheWireForm) {
  // 1 and -1 are the bytes 01 00 FF FF in little-endian order, which is AQD//w== in base64.
  EXPECT_EQ(realtime_append_event(std::vector<std::int16_t>{1, -1}).dump(),
            R"({"type":"input_audio_buffer.append","audio":"AQD//w=="})");
  // A flag that is false is left out of the event and not written as false.
  EXPECT_EQ(realtime_commit_event(false, false, false).dump(), R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(realtime_commit_event(true, true, true).dump(),
            R"({"type":"input_audio_buffer.commit","final":true,"force":true,"pause":true})");
}

// --- Reader -------------------------------------------------------------------------------------

TEST(FinalWaitRules, EndsAndReportsAsTheClocksSay) {
  using namespace std::chrono_literals;
  // Every instant is passed in, so the rules are checked without sleeping and the starting point
  // does not matter.
  const Instant t0 = std::chrono::steady_clock::now();
  const RealtimeEventOutcome delta{.text_applied = true};
  const RealtimeEventOutcome response_done{.response_done = true};
  const RealtimeEventOutcome done{.text_applied = true, .final_transcript = true};
  // The limits (an instrumented build's are longer by its factor).
  const auto idle = kFinalIdleTimeout;
  const auto after_done = kFinalAfterResponseDone;
  EXPECT_EQ(idle, parly::common::scaled(700ms));
  EXPECT_EQ(after_done, parly::common::scaled(250ms));
  EXPECT_EQ(kFinalOverallTimeout, parly::common::scaled(6s));

  {  // Silence after the final commit: the idle limit ends the wait.
    // The object is created one second before the commit is sent, which shows that the limit runs
    // from the commit and not from the creation.
    FinalWait wait(t0);
    wait.final_commit_sent(t0 + 1s);
    EXPECT_EQ(*wait.next_deadline(), t0 + 1s + idle);
    // The limit itself already counts as reached; a millisecond earlier does not.
    EXPECT_FALSE(wait.deadline_reached(t0 + 1s + idle - 1ms));
    EXPECT_TRUE(wait.deadline_reached(t0 + 1s + idle));
    const auto stats = wait.stats(t0 + 1s + idle);
    EXPECT_EQ(stats.order, FinalEventOrder::None);
    EXPECT_FALSE(stats.post_done_idle_ms.has_value());
    // No final transcription arrived, so there is no time to report, although the wait did end.
    EXPECT_FALSE(stats.stop_to_final_ms.has_value());
  }
  {  // A response end allows 250 ms more.
    FinalWait wait(t0);
    wait.final_commit_sent(t0);
    // The return value says whether the wait is over. A response end does not finish it, because
    // the final transcription may still follow.
    EXPECT_FALSE(wait.on_event(response_done, t0 + 100ms));
    // In a plain build that is 100 + 250 = 350 ms, sooner than the idle limit would allow after
    // this event, 100 + 700 = 800 ms.
    EXPECT_EQ(*wait.next_deadline(), t0 + 100ms + after_done);
    const auto stats = wait.stats(t0 + 100ms + after_done);
    EXPECT_EQ(stats.order, FinalEventOrder::None);
    EXPECT_TRUE(stats.response_done_seen);
    // Counted from the response end up to the instant passed in, so the whole extra allowance was
    // used.
    EXPECT_EQ(stats.post_done_idle_ms, static_cast<std::uint64_t>(after_done.count()));
  }
  {  // The final transcription after a response end.
    FinalWait wait(t0);
    wait.final_commit_sent(t0);
    EXPECT_FALSE(wait.on_event(response_done, t0 + 100ms));
    EXPECT_TRUE(wait.on_event(done, t0 + 180ms));
    const auto stats = wait.stats(t0 + 180ms);
    EXPECT_EQ(stats.order, FinalEventOrder::ResponseThenTranscription);
    EXPECT_TRUE(stats.waited_for_transcription_done);
    // 180 - 100 = 80 ms since the response end, while the next figure counts all 180 ms since the
    // final commit.
    EXPECT_EQ(stats.post_done_idle_ms, 80u);
    EXPECT_EQ(stats.stop_to_final_ms, 180u);
  }
  {  // The final transcription first.
    FinalWait wait(t0);
    wait.final_commit_sent(t0);
    EXPECT_TRUE(wait.on_event(done, t0 + 40ms));
    const auto stats = wait.stats(t0 + 40ms);
    EXPECT_EQ(stats.order, FinalEventOrder::TranscriptionOnly);
    // There was no response end to count from, so this is none and not 0.
    EXPECT_FALSE(stats.post_done_idle_ms.has_value());
    EXPECT_EQ(stats.stop_to_final_ms, 40u);
  }
  {  // Deltas for ever: the overall limit, 6 s after the signal.
    FinalWait wait(t0);
    wait.final_commit_sent(t0);
    Instant now = t0;
    while (!wait.deadline_reached(now)) {
      // Each delta arrives within the 700 ms idle limit of a plain build and renews it. Only the
      // overall limit can stop the loop, after 12 steps of 500 ms.
      now += 500ms;
      wait.on_event(delta, now);
    }
    EXPECT_EQ(now, t0 + kFinalOverallTimeout);
  }
  {  // Before the final commit nothing counts, not even a final transcription.
    FinalWait wait(t0);
    // This transcription may belong to a periodic commit, so it must not finish a wait that has
    // not begun.
    EXPECT_FALSE(wait.on_event(done, t0 + 1ms));
    EXPECT_FALSE(wait.next_deadline().has_value());
    EXPECT_FALSE(wait.deadline_reached(t0 + 1h));
    wait.final_commit_sent(t0 + 2s);
    // The early transcription is not remembered once the wait starts; otherwise the reader would
    // stop without the real final text.
    EXPECT_FALSE(wait.stats(t0 + 2s).transcription_done_seen);
  }
}

TEST(RealtimeReader, FinalWaitOverTheWire) {
  struct Case {
    std::string name;
    std::vector<std::string> after_final;  // event types the server sends after the final commit
    std::string order;
    bool response_done_seen;
    // This field and the next say only whether a time is reported, since its value depends on real
    // timing.
    bool post_done_idle;
    bool stop_to_final;
  };
  const std::vector<Case> cases = {
      {"silence", {}, "none", false, false, false},
      {"response end only", {"response.done"}, "none", true, true, false},
      {"response end, then final",
       {"response.done", "transcription.done"},
       "response_then_transcription",
       true,
       true,
       true},
      {"final only", {"transcription.done"}, "transcription_only", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's own answer to the final commit is switched off, so the events listed in the
    // case are all that follows it.
    FakeRealtimeServer server(FakeRealtimeScript{
        .answer_final = false, .on_event = [&c](FakeRealtimeConnection& connection, const Json& event) {
          // Waits for the final commit, because events sent earlier would not count towards the
          // final wait.
          if (event.value("type", "") != kCommit || !event.value("final", false)) return;
          for (const auto& type : c.after_final) {
            if (type == "response.done")
              connection.send(parly_test::server_response_done(connection.commit_index(), true));
            if (type == "transcription.done") connection.send(Json{{"type", type}, {"transcript", "the end"}});
          }
        }});
    Recording recording;
    auto handle = recording.start(server.base_url());
    ASSERT_TRUE(handle.has_value());
    recording.send({1, 2});
    auto outcome = recording.stop(std::move(*handle));
    // Running into a limit is not an error: the recording succeeds with whatever text there is,
    // here none.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    const auto debug = recording.debug();
    EXPECT_EQ(debug.final_event_order, c.order);
    EXPECT_EQ(debug.final_response_done_seen, c.response_done_seen);
    EXPECT_EQ(debug.post_done_idle_ms.has_value(), c.post_done_idle);
    EXPECT_EQ(debug.stop_to_final_ms.has_value(), c.stop_to_final);
    EXPECT_EQ(*outcome, c.stop_to_final ? "the end" : "");
  }
}

TEST(RealtimeReader, AFinalTranscriptionBeforeTheFinalCommitDoesNotEndTheReader) {
  FakeRealtimeServer server(FakeRealtimeScript{.on_event = [](FakeRealtimeConnection& connection, const Json& event) {
    // Answers the periodic commit with a final transcription, at a moment when the user is still
    // speaking.
    if (event.value("type", "") == kCommit && !event.value("final", false)) {
      connection.send(Json{{"type", "transcription.done"}, {"transcript", "too early"}});
    }
  }});
  Recording recording;
  ManualClock clock;
  auto handle = recording.start(server.base_url(), milliseconds(100), clock.clock());
  ASSERT_TRUE(handle.has_value());
  clock.advance(milliseconds(150));
  recording.send({1});
  // Makes sure that the reader has handled the early event before the input ends. It is kept as
  // the live text but does not stop the reader.
  ASSERT_TRUE(eventually([&] { return best_raw_progress_transcript(*recording.progress) == "too early"; }));
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // The text that answers the final commit replaces the early one.
  EXPECT_EQ(*outcome, "hello world");
  EXPECT_EQ(recording.debug().final_event_order, "transcription_only");
}

TEST(RealtimeReader, ControlAndBinaryMessagesAreHandledWithoutText) {
  FakeRealtimeServer server(FakeRealtimeScript{.on_event = [](FakeRealtimeConnection& connection, const Json& event) {
    if (event.value("type", "") != kUpdate) return;
    connection.ping("are you there");
    // The length is given because the data starts with a zero byte; built from the bare literal,
    // the string would be empty.
    connection.send_binary(std::string("\x00\x01\x02", 3));
  }});
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return !s.pongs().empty(); }));
  // The pong has to carry the payload of the ping back unchanged.
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"are you there"});
  recording.send({1});
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(*outcome, "hello world");
}

TEST(RealtimeReader, UnreadableEventsEndTheReader) {
  // The two nested texts are well-formed JSON, so it is their depth that gets them refused. All
  // the cases end in the same error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "this is not json"},
      {"nested 10000 deep", std::string(10000, '[') + std::string(10000, ']')},
      {"objects nested 10000 deep",
       [] {
         // Builds {"text":{"text": ... 1}} with 10000 levels, the same depth as the arrays but
         // made of objects.
         std::string text;
         for (int i = 0; i < 10000; ++i) text += R"({"text":)";
         text += "1";
         text += std::string(10000, '}');
         return text;
       }()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    FakeRealtimeServer server(
        FakeRealtimeScript{.on_event = [text = text](FakeRealtimeConnection& connection, const Json& event) {
          if (event.value("type", "") == kUpdate) connection.send_text(text);
        }});
    Recording recording;
    auto handle = recording.start(server.base_url());
    ASSERT_TRUE(handle.has_value());
    auto outcome = recording.stop(std::move(*handle));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "failed parsing realtime websocket JSON event");
  }
  // Brackets inside a string are not nesting: the object, the outer array and the inner array make
  // 3.
  EXPECT_EQ(json_nesting_depth(R"({"a":"[[[[","b":[[1]]})", 512), 3u);
  // 512 levels are still accepted, so the check must not refuse a text that just meets this depth.
  EXPECT_TRUE(parse_realtime_event(std::string(512, '[') + std::string(512, ']')).has_value());
}

TEST(RealtimeReader, ReturnsTheRawTranscriptTrimmedAndStoresBothForms) {
  FakeRealtimeServer server(FakeRealtimeScript{.final_text = "  Hello there  "});
  Recording recording;
  // Makes the processed text differ visibly from the raw one, so a mix-up of the two cannot go
  // unnoticed.
  auto upper = [](std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values, and char may be signed, so the character goes
    // through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  auto handle = recording.start(server.base_url(), std::chrono::hours(1), {}, upper);
  ASSERT_TRUE(handle.has_value());
  recording.send({1});
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // The outcome is the raw form; the processed one is found in the progress.
  EXPECT_EQ(*outcome, "Hello there");
  // Both texts are read in one locked query, so they come from the same update.
  const auto texts =
      recording.progress->query([](RealtimeProgress& p) { return std::pair(p.latest_raw_text, p.latest_text); });
  EXPECT_EQ(texts->first, "Hello there");
  EXPECT_EQ(texts->second, "HELLO THERE");
}

TEST(RealtimeReader, FollowsTheOtherDialects) {
  for (const auto dialect : {RealtimeDialect::ResponseStream, RealtimeDialect::Conversation}) {
    FakeRealtimeServer server(FakeRealtimeScript{.dialect = dialect, .deltas = {"hello"}, .final_text = "hello world"});
    Recording recording;
    ManualClock clock;
    auto handle = recording.start(server.base_url(), milliseconds(100), clock.clock());
    ASSERT_TRUE(handle.has_value());
    clock.advance(milliseconds(150));
    recording.send({1});
    // The live text must arrive before the input ends, which shows that the delta events of this
    // dialect are understood as well as its final ones.
    ASSERT_TRUE(eventually([&] { return best_raw_progress_transcript(*recording.progress) == "hello"; }));
    auto outcome = recording.stop(std::move(*handle));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(*outcome, "hello world");
    // The final text gets through in both dialects, but the response stream has no event that
    // counts as a final transcription, so its order stays "none".
    EXPECT_EQ(recording.debug().final_event_order,
              dialect == RealtimeDialect::Conversation ? "transcription_only" : "none");
  }
}

// --- Lifecycle ----------------------------------------------------------------------------------

TEST(RealtimeWorker, ARefusedUpgradeFailsTheStartAndNothingReadsTheAudio) {
  FakeRealtimeServer server(FakeRealtimeScript{.refuse_status = 401});
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(handle.error().chain().starts_with("failed connecting realtime websocket: ")) << handle.error().chain();
  // The status is looked for anywhere in the error chain, so the wording around it may change.
  EXPECT_NE(handle.error().chain().find("401"), std::string::npos) << handle.error().chain();
  // The receiver went away with the failed start, so sending reports failure and samples do not
  // pile up where nobody reads them.
  EXPECT_FALSE(recording.audio->send({1}));
}

TEST(RealtimeWorker, StartFailuresBeforeTheConnection) {
  Recording recording;
  // The configuration accepts this address; the scheme is refused only when the worker starts,
  // before it has a connection.
  auto bad_url = recording.start("ftp://127.0.0.1/v1");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().chain(), "realtime worker exited before websocket was ready");

  // TLS to a plain server fails in the handshake.
  FakeRealtimeServer server;
  // The same Recording is started again after its failed start, which gives it a fresh audio
  // channel.
  auto tls = recording.start("https://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().chain().starts_with("failed connecting realtime websocket: ")) << tls.error().chain();
}

TEST(RealtimeWorker, AServerThatClosesAfterSessionUpdateGivesAnEmptyTranscript) {
  FakeRealtimeServer server(FakeRealtimeScript{.close_after_session_update = true});
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return s.closed_connections() == 1; }));
  // The reader has seen the close (and noted its final statistics) before the stop is asked for;
  // otherwise the final commit's failed write could reach it first.
  ASSERT_TRUE(eventually([&] { return recording.debug().final_event_order.has_value(); }));
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // A close by the server ends the reader like an end of the stream: success with the text so far,
  // which is empty here.
  EXPECT_EQ(*outcome, "");
}

TEST(RealtimeWorker, AWithheldFinalFallsBackToTheLiveTranscriptAndTheWorkerEndsByItself) {
  FakeRealtimeServer server(FakeRealtimeScript{.deltas = {"partial words"}, .withhold_final = true});
  Recording recording;
  ManualClock clock;
  auto handle = recording.start(server.base_url(), milliseconds(100), clock.clock());
  ASSERT_TRUE(handle.has_value());
  clock.advance(milliseconds(150));
  recording.send({1, 2, 3});
  // The live text has to be stored before the stop, because it is what the fall-back will return.
  ASSERT_TRUE(eventually([&] { return best_raw_progress_transcript(*recording.progress) == "partial words"; }));
  // Done by hand because stop would report the missed join, which is expected here, as a failure.
  recording.audio.reset();
  // Once the final commit has arrived, the only thing the join can still be waiting for is the
  // answer being held back.
  ASSERT_TRUE(server.wait_until([](const FakeRealtimeServer& s) { return count_of(s, kFinal) == 1; }));
  auto outcome = join_realtime_worker(std::move(*handle), *recording.progress);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  EXPECT_EQ(outcome->transcript, "partial words");
  EXPECT_TRUE(outcome->final_missed_join);
  // The worker closes its side without the server's help and its threads go; the one the stop
  // did not wait for is joined with the other retired workers.
  EXPECT_TRUE(eventually([] { return realtime_threads() == 0; }));
  // The threads have ended, so joining does not block. It also empties the list, which the
  // shutdown test relies on when it expects exactly one retired worker.
  retired_realtime_workers().join_all();
  EXPECT_EQ(retired_realtime_workers().size(), 0u);
  // The server is let go only after the checks, so its release cannot be what ended the worker.
  server.release();
}

TEST(RealtimeWorker, AShutdownWaitsForTheAudioSendersAndTheThreadsCarryTheName) {
  FakeRealtimeServer server;
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  // Two runtime threads and the bridge (a thread they start, such as the resolver's, inherits the
  // name, so there may be more). They name themselves once they run, which a busy machine may
  // delay past the start's return: waited for, with a bound.
  EXPECT_TRUE(eventually([] { return realtime_threads() >= 3; })) << realtime_threads();
  // The test still holds the audio sender, so the bridge keeps waiting for chunks and the worker
  // cannot finish in time.
  auto shut = shutdown_realtime_worker(std::move(*handle));
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().chain(), "realtime worker did not shut down within timeout");
  EXPECT_GT(realtime_threads(), 0);
  // A worker that misses the limit is put on the retired list with its threads still running, so
  // that it can be joined later.
  EXPECT_EQ(retired_realtime_workers().size(), 1u);
  // With the last sender gone the bridge's receive ends, and the rest of the worker can follow.
  recording.audio.reset();
  EXPECT_TRUE(eventually([] { return realtime_threads() == 0; }));
  retired_realtime_workers().join_all();
  // The input did end just now, but after a shutdown that no longer brings a final commit: the
  // recording was given up.
  EXPECT_EQ(count_of(server, kFinal), 0u);
}

TEST(RealtimeWorker, TwoRecordingsUseTwoConnections) {
  FakeRealtimeServer server;
  for (int i = 0; i < 2; ++i) {
    // Made anew in each round, so no transcript, barrier or commit count carries over from the
    // first recording to the second.
    Recording recording;
    auto handle = recording.start(server.base_url());
    ASSERT_TRUE(handle.has_value());
    recording.send({1});
    auto outcome = recording.stop(std::move(*handle));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(*outcome, "hello world");
  }
  // The connection of the first recording is not kept open and used again for the second.
  EXPECT_EQ(server.connections(), 2u);
}

TEST(RealtimeWorker, APeerThatNeverAnswersTheCloseDoesNotFailTheRecording) {
  FakeRealtimeServer server(FakeRealtimeScript{.never_answer_close = true});
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  recording.send({1});
  // Waited for beyond the close's own bound, so the outcome is the worker's, not the fall-back.
  auto outcome = recording.stop(std::move(*handle), std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  // The transcript was complete before the close began, so trouble in closing must not take it
  // away.
  EXPECT_EQ(*outcome, "hello world");
}

TEST(RealtimeWorker, TheReadersErrorOutlivesACloseThatFailsAfterIt) {
  // The final commit is answered with an unreadable event; the client's close is then answered
  // without the connection being closed.
  FakeRealtimeServer server(FakeRealtimeScript{.answer_final = false,
                                               .answer_close_keep_open = true,
                                               .on_event = [](FakeRealtimeConnection& connection, const Json& event) {
                                                 // Sent only after the final commit, so the reader
                                                 // fails during its final wait and the failing close
                                                 // comes second.
                                                 if (event.value("type", "") == kCommit && event.value("final", false))
                                                   connection.send_text("not json");
                                               }});
  Recording recording;
  auto handle = recording.start(server.base_url());
  ASSERT_TRUE(handle.has_value());
  recording.send({1});
  auto outcome = recording.stop(std::move(*handle));
  ASSERT_FALSE(outcome.has_value());
  // Of the two errors the first is reported, since it says why there is no transcript; the failed
  // close would hide that.
  EXPECT_EQ(outcome.error().message(), "failed parsing realtime websocket JSON event") << outcome.error().chain();
}

}  // namespace
