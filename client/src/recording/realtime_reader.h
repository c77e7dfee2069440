// The receiving side of the realtime worker: every server event goes through the event
// interpretation, and once the writer has signalled the final commit the reader waits for the
// final transcript under three clocks (6 s overall, 700 ms of quiet, 250 ms after a response
// end). The waiting rules are a pure state machine; the driver feeds it from the socket and one
// strand timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "common/time_scale.h"
#include "recording/realtime_events.h"
#include "recording/realtime_progress.h"
#include "recording/realtime_worker_socket.h"
#include "recording/realtime_writer.h"

namespace parly::recording {

// The final wait's limits (longer in an instrumented build, whose server is slower than the audio).
inline constexpr std::chrono::milliseconds kFinalOverallTimeout = common::scaled(std::chrono::seconds(6));
inline constexpr std::chrono::milliseconds kFinalIdleTimeout = common::scaled(std::chrono::milliseconds(700));
inline constexpr std::chrono::milliseconds kFinalAfterResponseDone = common::scaled(std::chrono::milliseconds(250));

// Deeper events are refused: the event search walks the value recursively and the event may
// come from a remote server.
inline constexpr std::size_t kMaxEventNesting = 512;

// The final wait's clocks and what it saw. Before the final commit no event moves a deadline or
// ends the wait.
class FinalWait {
 public:
  explicit FinalWait(Instant start);

  void final_commit_sent(Instant now);
  bool final_commit_is_sent() const { return final_commit_sent_; }
  // After the event was applied; true when the wait ends with it.
  bool on_event(const RealtimeEventOutcome& outcome, Instant event_time);
  // The earlier of the idle and the overall deadline, once the final commit is out.
  std::optional<Instant> next_deadline() const;
  bool deadline_reached(Instant now) const;
  // The statistics with `end` as the end of the wait.
  FinalCollectStats stats(Instant end) const;

 private:
  bool final_commit_sent_ = false;
  Instant collect_started_at_;
  Instant overall_deadline_;
  Instant idle_deadline_;
  std::optional<Instant> response_done_at_;
  std::optional<Instant> transcription_done_at_;
};

// Depth of the deepest array or object in a JSON text (strings skipped), counting stops once it
// passes `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// One server text message as an event; "failed parsing realtime websocket JSON event" with the
// parser's reason (or the nesting bound) as cause.
std::expected<RealtimeEvent, Error> parse_realtime_event(std::string_view text);

// The reader of one recording. Everything runs on the strand; `done` is called once with the
// trimmed raw transcript or the error, unless the reader was abandoned first.
class RealtimeReader : public std::enable_shared_from_this<RealtimeReader> {
 public:
  using Done = std::function<void(std::expected<std::string, Error>)>;

  RealtimeReader(Strand strand, std::shared_ptr<RealtimeSocket> socket, RealtimeWriterControlSender control,
                 ProgressHandle progress, DictationRules post_processor, std::uint64_t recording_id, Done done);

  // Starts the read loop (call on the strand).
  void start();
  // The writer's final-commit signal (call on the strand).
  void final_commit(FinalCommitSignal signal);
  // The shutdown won: results are no longer handled (call on the strand).
  void abandon();

 private:
  net::awaitable<void> read_loop();
  void handle_read(WsReadResult result);
  void on_deadline();
  void arm_deadline();
  void finish();
  void fail(Error error);

  Strand strand_;
  std::shared_ptr<RealtimeSocket> socket_;
  RealtimeWriterControlSender control_;
  ProgressHandle progress_;
  DictationRules post_processor_;
  std::uint64_t recording_id_;
  Done done_;
  net::steady_timer deadline_;
  FinalWait wait_;
  RealtimeTranscript transcript_;
  bool ended_ = false;
};

// Starts the reader of a recording on the strand; `done` gets its outcome. The returned sender
// is the writer's end of the final-commit signal, delivered to this reader on the strand.
struct RealtimeCollect {
  std::shared_ptr<RealtimeReader> reader;
  FinalCommitSender final_commit_tx;
};
RealtimeCollect collect_realtime_stream_until_final(Strand strand, std::shared_ptr<RealtimeSocket> socket,
                                                    RealtimeWriterControlSender control, ProgressHandle progress,
                                                    DictationRules post_processor, std::uint64_t recording_id,
                                                    RealtimeReader::Done done);

}  // namespace parly::recording
