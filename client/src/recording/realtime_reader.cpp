// The realtime reader: one perpetual read loop posting each message into the final-wait state
// machine, and one strand timer for its deadlines. A pending read is never cancelled to wait for
// something else (Beast leaves a stream unusable after that); an abandoned or finished reader
// simply stops handling what the loop brings.
#include "recording/realtime_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include "common/utf8.h"

namespace parly::recording {

// --- Final wait ---------------------------------------------------------------------------------

FinalWait::FinalWait(Instant start)
    : collect_started_at_(start),
      overall_deadline_(start + kFinalOverallTimeout),
      idle_deadline_(start + kFinalIdleTimeout) {}

// Restarts every clock, so time spent recording counts neither against the limits nor towards
// stop_to_final_ms. A second call would push the overall deadline out again, which is why the
// reader checks final_commit_is_sent() first.
void FinalWait::final_commit_sent(Instant now) {
  final_commit_sent_ = true;
  collect_started_at_ = now;
  overall_deadline_ = now + kFinalOverallTimeout;
  idle_deadline_ = now + kFinalIdleTimeout;
}

bool FinalWait::on_event(const RealtimeEventOutcome& outcome, Instant event_time) {
  // A transcript completed before the final commit covers earlier audio, so it must not end the
  // wait.
  if (!final_commit_sent_) return false;
  // Any event moves the idle deadline, even one with no result, but never the overall one. With
  // unscaled limits, a commit at 0 ms and events at 600 and 1200 ms give an idle deadline of 1900
  // ms, while the overall one stays at 6000 ms.
  idle_deadline_ = event_time + kFinalIdleTimeout;
  if (outcome.final_transcript) {
    transcription_done_at_ = event_time;
    return true;
  }
  if (outcome.response_done) {
    // The first response end is kept for the statistics, while each one shortens the quiet period.
    // A response end at 1000 ms sets the deadline to 1250 ms; an ordinary event at 1100 ms then
    // sets it to 1800 ms.
    if (!response_done_at_) response_done_at_ = event_time;
    idle_deadline_ = event_time + kFinalAfterResponseDone;
  }
  return false;
}

std::optional<Instant> FinalWait::next_deadline() const {
  if (!final_commit_sent_) return std::nullopt;
  return std::min(idle_deadline_, overall_deadline_);
}

bool FinalWait::deadline_reached(Instant now) const {
  return final_commit_sent_ && (now >= idle_deadline_ || now >= overall_deadline_);
}

FinalCollectStats FinalWait::stats(Instant end) const {
  FinalCollectStats stats;
  stats.response_done_seen = response_done_at_.has_value();
  stats.transcription_done_seen = transcription_done_at_.has_value();
  if (response_done_at_) {
    // The figure runs from the response end to the transcript, or to the end of the wait if none
    // followed. A response end at 1000 ms gives 180 with a transcript at 1180 ms, and 250 if the
    // wait ends at 1250 ms without one.
    const bool bounded = transcription_done_at_ && *transcription_done_at_ >= *response_done_at_;
    stats.post_done_idle_ms = elapsed_ms(bounded ? *transcription_done_at_ : end, *response_done_at_);
  }
  // Without a transcript the order stays None, even if a response end was seen.
  if (transcription_done_at_) {
    stats.stop_to_final_ms = elapsed_ms(*transcription_done_at_, collect_started_at_);
    if (!response_done_at_) {
      stats.order = FinalEventOrder::TranscriptionOnly;
    } else if (*response_done_at_ <= *transcription_done_at_) {
      stats.order = FinalEventOrder::ResponseThenTranscription;
    } else {
      stats.order = FinalEventOrder::TranscriptionThenResponse;
    }
  }
  stats.waited_for_transcription_done = stats.order == FinalEventOrder::ResponseThenTranscription;
  return stats;
}

// --- Events -------------------------------------------------------------------------------------

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not close the string
      // and brackets behind it are still not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Leaves at the first level past the limit, so a limit of 512 returns 513 at most, however
      // deep the text goes.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth check in the condition keeps a stray closing bracket from wrapping the unsigned
      // counter; malformed text is left for the parser to reject.
      --depth;
    }
  }
  return deepest;
}

std::expected<RealtimeEvent, Error> parse_realtime_event(std::string_view text) {
  constexpr const char* kMessage = "failed parsing realtime websocket JSON event";
  if (json_nesting_depth(text, kMaxEventNesting) > kMaxEventNesting) {
    return std::unexpected(Error(kMessage, "event nested deeper than 512 levels"));
  }
  try {
    return RealtimeEvent::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(kMessage, e.what()));
  }
}

// --- Reader -------------------------------------------------------------------------------------

RealtimeReader::RealtimeReader(Strand strand, std::shared_ptr<RealtimeSocket> socket,
                               RealtimeWriterControlSender control, ProgressHandle progress,
                               DictationRules post_processor, std::uint64_t recording_id, Done done)
    : strand_(strand),
      socket_(std::move(socket)),
      control_(std::move(control)),
      progress_(std::move(progress)),
      post_processor_(std::move(post_processor)),
      recording_id_(recording_id),
      done_(std::move(done)),
      deadline_(strand),
      wait_(std::chrono::steady_clock::now()) {}

void RealtimeReader::start() {
  net::co_spawn(
      strand_, [self = shared_from_this()] { return self->read_loop(); }, net::detached);
}

net::awaitable<void> RealtimeReader::read_loop() {
  // Keeps the reader alive while a read is pending, even when every other owner has let go.
  auto self = shared_from_this();
  while (!ended_) {
    WsReadResult result = co_await socket_->read();
    // The deadline, a failure or abandon() may have ended the reader during the suspended read, so
    // its result is dropped.
    if (ended_) break;
    handle_read(std::move(result));
  }
}

void RealtimeReader::handle_read(WsReadResult result) {
  if (result.error) {
    // A stream end finishes normally with the text collected so far, even before the final commit;
    // other read errors fail the recording.
    if (is_end_of_stream(result.error)) {
      finish();
    } else {
      fail(Error(result.error.message()));
    }
    return;
  }
  // Binary messages carry nothing for us; pings were answered by the stream itself.
  if (!result.text) return;
  auto event = parse_realtime_event(result.payload);
  if (!event) {
    fail(std::move(event.error()));
    return;
  }
  const Instant event_time = std::chrono::steady_clock::now();
  // The event is applied before the wait judges it, because finish() reads the transcript this
  // call updates.
  const RealtimeEventOutcome outcome =
      apply_realtime_event(*event, transcript_, *progress_, post_processor_, recording_id_);
  if (wait_.on_event(outcome, event_time)) {
    finish();
    return;
  }
  arm_deadline();
}

void RealtimeReader::final_commit(FinalCommitSignal signal) {
  if (ended_) return;
  switch (signal.outcome) {
    case FinalCommitOutcome::Sent:
      if (wait_.final_commit_is_sent()) return;
      wait_.final_commit_sent(std::chrono::steady_clock::now());
      arm_deadline();
      return;
    case FinalCommitOutcome::Failed:
      fail(Error(std::move(signal.error)));
      return;
    case FinalCommitOutcome::Dropped:
      // A drop after a successful send is harmless; before it, no final transcript could be
      // expected, so the reader fails.
      if (wait_.final_commit_is_sent()) return;
      fail(Error("realtime writer exited before final commit was sent"));
      return;
  }
}

void RealtimeReader::arm_deadline() {
  const std::optional<Instant> next = wait_.next_deadline();
  if (!next) return;
  // Setting a new expiry cancels the previous wait, whose handler then sees an error and does
  // nothing.
  deadline_.expires_at(*next);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_deadline();
  });
}

void RealtimeReader::on_deadline() {
  if (ended_) return;
  // A handler already queued when the deadline moved still runs without an error, so the clock is
  // checked again and the timer re-armed if it is early.
  if (wait_.deadline_reached(std::chrono::steady_clock::now())) {
    finish();
  } else {
    arm_deadline();
  }
}

// Leaves done_ uncalled and the pending read untouched; the loop exits once that read returns.
void RealtimeReader::abandon() {
  ended_ = true;
  deadline_.cancel();
}

void RealtimeReader::finish() {
  if (ended_) return;
  ended_ = true;
  deadline_.cancel();
  // Statistics and texts are stored before done_ runs, so its receiver already finds them in the
  // progress. An expired deadline also ends here, as a success whose text may be empty.
  progress_note_final_collect_stats(*progress_, wait_.stats(std::chrono::steady_clock::now()));
  const std::string& raw = transcript_.raw;
  const std::string processed = post_processor_ ? post_processor_(raw) : raw;
  set_progress_snapshot_with_raw(*progress_, raw, processed);
  // Emptying done_ before the call makes it one-shot. It receives the raw text; the processed one
  // goes only to the progress.
  if (done_) std::exchange(done_, nullptr)(std::string(common::trim_whitespace(raw)));
}

void RealtimeReader::fail(Error error) {
  if (ended_) return;
  ended_ = true;
  deadline_.cancel();
  if (done_) std::exchange(done_, nullptr)(std::unexpected(std::move(error)));
}

RealtimeCollect collect_realtime_stream_until_final(Strand strand, std::shared_ptr<RealtimeSocket> socket,
                                                    RealtimeWriterControlSender control, ProgressHandle progress,
                                                    DictationRules post_processor, std::uint64_t recording_id,
                                                    RealtimeReader::Done done) {
  auto reader = std::make_shared<RealtimeReader>(strand, std::move(socket), std::move(control), std::move(progress),
                                                 std::move(post_processor), recording_id, std::move(done));
  net::dispatch(strand, [reader] { reader->start(); });
  // The sender holds the reader weakly, so keeping it does not prolong the reader's life, and a
  // signal arriving later is ignored.
  std::weak_ptr<RealtimeReader> weak = reader;
  FinalCommitSender sender([weak, strand](FinalCommitSignal signal) {
    // The reader's state has no lock of its own, so the signal must reach it on the strand.
    net::dispatch(strand, [weak, signal = std::move(signal)]() mutable {
      if (auto reader = weak.lock()) reader->final_commit(std::move(signal));
    });
  });
  return RealtimeCollect{std::move(reader), std::move(sender)};
}

}  // namespace parly::recording
