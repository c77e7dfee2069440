// The sending side of the realtime worker: the audio bridge that moves captured chunks and
// barrier markers from the audio channel to the writer, and the writer task, the only user of
// the WebSocket's sending side: appends, periodic commits, pause flushes, the final commit, pong
// forwards and the close. The writer tells the reader when the final commit is out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "recording/chunk_channel.h"
#include "recording/realtime_progress.h"
#include "recording/realtime_worker_socket.h"

namespace parly::recording {

// Messages from the bridge to the writer.
struct RealtimeWriterInput {
  struct Audio {
    AudioChunk samples;  // never empty
  };
  struct Barrier {
    BarrierAck ack;
  };
  std::variant<Audio, Barrier> value;
};

// Messages to the writer from the reader (pongs), the input pause and the worker.
struct RealtimeWriterControl {
  struct Forward {
    WsMessage message;
  };
  struct PauseFlush {
    PauseFlushReplySender reply;
  };
  struct Close {};
  std::variant<Forward, PauseFlush, Close> value;
};

// The writer's one queue: inputs and controls in the order posted (a fixed order where both are
// ready), then the end of input. Posting never blocks; once the writer has ended every post is
// refused and what was queued is dropped (barrier and pause-flush waiters see their sender go).
class RealtimeWriterMailbox {
 public:
  struct InputEnd {};
  using Item = std::variant<RealtimeWriterInput, RealtimeWriterControl, InputEnd>;

  bool post(Item item);
  std::optional<Item> take();
  // Called (under the mailbox's lock) after every accepted post: the writer's wake-up.
  void set_wake(std::function<void()> wake);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// A sender of the writer-control channel; copies share the channel.
class RealtimeWriterControlSender {
 public:
  explicit RealtimeWriterControlSender(std::shared_ptr<RealtimeWriterMailbox> mailbox = nullptr)
      : mailbox_(std::move(mailbox)) {}
  // False when the writer has ended (the message is dropped).
  bool send(RealtimeWriterControl control) const;
  // The input pause's way of posting a pause flush.
  PostPauseFlush pause_flush_poster() const;

 private:
  std::shared_ptr<RealtimeWriterMailbox> mailbox_;
};

// The bridge's sender of the writer-input channel; dropping it ends the writer's input.
class RealtimeWriterInputSender {
 public:
  explicit RealtimeWriterInputSender(std::shared_ptr<RealtimeWriterMailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  RealtimeWriterInputSender(RealtimeWriterInputSender&&) noexcept = default;
  RealtimeWriterInputSender& operator=(RealtimeWriterInputSender&&) = delete;
  RealtimeWriterInputSender(const RealtimeWriterInputSender&) = delete;
  ~RealtimeWriterInputSender();
  bool send(RealtimeWriterInput input) const;

 private:
  std::shared_ptr<RealtimeWriterMailbox> mailbox_;
};

// Reads the audio channel until every sender is gone (or the writer is): chunks go on as audio,
// an empty marker chunk takes the oldest pending barrier (and is dropped when there is none).
// Blocks; runs on a thread of its own.
void run_realtime_audio_bridge(ChunkReceiver audio_rx, AudioBarriers& audio_barriers, RealtimeWriterInputSender input);

// The one-use signal from the writer to the reader that the final commit is out.
enum class FinalCommitOutcome { Sent, Failed, Dropped };
struct FinalCommitSignal {
  FinalCommitOutcome outcome = FinalCommitOutcome::Sent;
  std::string error;  // the failed send's message
};
class FinalCommitSender {
 public:
  using Deliver = std::function<void(FinalCommitSignal)>;
  explicit FinalCommitSender(Deliver deliver) : deliver_(std::move(deliver)) {}
  FinalCommitSender(FinalCommitSender&& other) noexcept
      : deliver_(std::exchange(other.deliver_, nullptr)), after_sent_(other.after_sent_) {}
  FinalCommitSender& operator=(FinalCommitSender&&) = delete;
  ~FinalCommitSender() {
    if (!after_sent_) fire({FinalCommitOutcome::Dropped, {}});
  }
  void fire(FinalCommitSignal signal);
  // Signals Sent now, just before the commit is written, so that no answer to it can reach the
  // reader first; the returned sender reports a failure of that write (its drop says nothing).
  FinalCommitSender fire_sent();

 private:
  Deliver deliver_;
  bool after_sent_ = false;
};

// The writer's monotonic clock; tests inject a manual one to script the commit moments.
using WriterClock = std::function<Instant()>;

// Compact JSON as one text message, waited for until flushed.
net::awaitable<std::expected<void, Error>> send_realtime_json(RealtimeSocket& socket,
                                                              const nlohmann::ordered_json& value);

// The append event of one chunk: little-endian bytes in standard padded base64.
nlohmann::ordered_json realtime_append_event(std::span<const std::int16_t> samples);
// The commit event for the three flags ("final", "force", "pause" only when set; the pause-flush
// pair adds "right_pad_flush" and "reset_after_pause").
nlohmann::ordered_json realtime_commit_event(bool final, bool force, bool pause);

net::awaitable<std::expected<void, Error>> send_realtime_audio_chunk(RealtimeSocket& socket, SharedProgress& progress,
                                                                     std::span<const std::int16_t> samples);
// The commit's index (the first of a recording is 1).
net::awaitable<std::expected<std::uint64_t, Error>> send_realtime_commit(RealtimeSocket& socket,
                                                                         SharedProgress& progress, bool final,
                                                                         bool force, bool pause);

enum class WriterStep { Continue, Stop };

net::awaitable<std::expected<WriterStep, Error>> handle_realtime_writer_control(
    RealtimeWriterControl& control, RealtimeSocket& socket, SharedProgress& progress,
    std::chrono::milliseconds commit_interval, bool& audio_since_commit, Instant& next_commit_at,
    const WriterClock& clock);

struct RealtimeWriterTask {
  std::shared_ptr<RealtimeSocket> socket;
  std::chrono::milliseconds commit_interval{200};
  std::shared_ptr<RealtimeWriterMailbox> mailbox;  // the input and control receivers
  ProgressHandle progress;
  FinalCommitSender final_commit_tx;
  WriterClock clock;  // empty: the steady clock
};

// Runs on the worker's strand until Close, a failed send, or the end of the drain.
net::awaitable<std::expected<void, Error>> run_realtime_writer_task(RealtimeWriterTask task);

}  // namespace parly::recording
