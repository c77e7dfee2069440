// The daemon's UI event bus: numbered JSON envelopes written as lines to every reader of `ui.sock`.
// Publishing is fire-and-forget from any thread; one bus thread owns the listener and the readers,
// so a reader that stops reading costs the others at most one short send time-out per line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file_descriptor.h"

namespace ui_ipc {

using parly::common::Error;

struct UiEventEnvelope {
  std::uint8_t v = 1;
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string type;
  nlohmann::ordered_json payload;
};

// The wire form of one envelope: compact JSON with the keys v, seq, at_ms, type, payload, and a
// line feed. Nothing when the envelope cannot be serialised (text that is not UTF-8).
std::optional<std::string> envelope_line(const UiEventEnvelope& envelope);

// Milliseconds since the Unix epoch of a wall-clock reading; 0 before the epoch.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point now);

// One queue item: an envelope, or the stop signal (no envelope).
struct UiBusMessage {
  std::optional<UiEventEnvelope> envelope;
};

// The unbounded queue between publishers and the bus thread. Pushing wakes the bus through an
// eventfd, so the bus waits on the listener and the queue in one poll.
class UiEventQueue {
 public:
  static std::expected<std::shared_ptr<UiEventQueue>, Error> create();

  // False (the item dropped) once the bus thread has let go of its end.
  bool push(UiBusMessage message);
  std::optional<UiBusMessage> try_pop();
  int wake_fd() const { return wake_.get(); }
  // Clears the wake-up count after a poll reported it.
  void drain_wake();
  void close_receiver();

  void add_sender();
  void drop_sender();
  bool senders_gone() const;

 private:
  explicit UiEventQueue(parly::common::FileDescriptor wake) : wake_(std::move(wake)) {}
  void wake();

  mutable std::mutex mutex_;
  std::deque<UiBusMessage> items_;
  bool receiver_open_ = true;
  std::size_t senders_ = 0;
  parly::common::FileDescriptor wake_;
};

// A sending end of one queue: copies share it and the sequence counter, and the queue counts the
// end as gone only when the last copy is dropped.
class UiEventPublisher {
 public:
  UiEventPublisher(std::shared_ptr<UiEventQueue> queue, std::shared_ptr<std::atomic<std::uint64_t>> counter);

  // Numbers, time-stamps and queues one event; never blocks and never fails.
  void publish(std::string_view type, nlohmann::ordered_json payload) const;

 private:
  friend class UiEventRuntime;
  bool send_stop() const;

  struct SendingEnd {
    explicit SendingEnd(std::shared_ptr<UiEventQueue> q) : queue(std::move(q)) { queue->add_sender(); }
    ~SendingEnd() { queue->drop_sender(); }
    SendingEnd(const SendingEnd&) = delete;
    SendingEnd& operator=(const SendingEnd&) = delete;
    std::shared_ptr<UiEventQueue> queue;
  };
  std::shared_ptr<SendingEnd> end_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Owns the listening socket's bus thread. Destruction shuts the bus down.
class UiEventRuntime {
 public:
  // Replaces whatever file is at `socket_path` with a listening socket only this user can open,
  // and starts the bus thread.
  static std::expected<UiEventRuntime, Error> start(std::filesystem::path socket_path);

  UiEventRuntime(UiEventRuntime&& other) noexcept;
  UiEventRuntime& operator=(UiEventRuntime&&) noexcept;
  UiEventRuntime(const UiEventRuntime&) = delete;
  UiEventRuntime& operator=(const UiEventRuntime&) = delete;
  ~UiEventRuntime();

  UiEventPublisher publisher() const;
  // Writes what is queued ahead of the stop signal, closes every reader, removes the socket file
  // and joins the thread. A second call does nothing.
  void shutdown();

 private:
  UiEventRuntime(UiEventPublisher publisher, UiEventPublisher stop_sender, std::unique_ptr<std::thread> thread);

  std::optional<UiEventPublisher> publisher_;
  // A sending end of its own, used only for the stop signal.
  std::optional<UiEventPublisher> stop_sender_;
  std::unique_ptr<std::thread> thread_;
};

void install_global_publisher(UiEventPublisher publisher);
void clear_global_publisher();
// Publishes through the installed publisher; without one the payload is dropped.
void emit_event(std::string_view type, nlohmann::ordered_json payload);

// The bus thread's body: accepts readers of this user, writes each envelope to all of them, and
// on the stop signal (or when every sender is gone) removes the socket file and closes everything.
void run_event_bus(parly::common::FileDescriptor listener, std::shared_ptr<UiEventQueue> receiver,
                   std::filesystem::path socket_path);

}  // namespace ui_ipc
