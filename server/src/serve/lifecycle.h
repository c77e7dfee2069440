// What the server holds against careless and hostile clients, and its orderly stop: the time and
// count limits of connections, and the one notice every open connection and session listens to
// when the server stops, with the count of requests still being answered.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace serve {

// The reply to work a stop gave up on: the 503 of a request cancelled or refused after the grace.
inline constexpr const char* kServerShuttingDown = "server shutting down";

struct ConnectionLimits {
  // A request's header must be complete this long after the connection opened or the previous
  // reply went out; an idle keep-alive connection is closed after the same time.
  std::chrono::milliseconds header_timeout{10'000};
  // A request body that stops arriving for this long ends the connection.
  std::chrono::milliseconds body_idle_timeout{15'000};
  // However steadily it arrives, a whole body must be in by this deadline (see body_deadline).
  std::chrono::milliseconds body_deadline_base{15'000};
  std::chrono::milliseconds body_deadline_per_mib{1'000};
  // The request bodies held at once, across all connections, from the first byte read until the
  // request is answered; a request that would pass it gets 503.
  std::size_t max_held_body_bytes = 512u * 1024 * 1024;
  // What one connection may hold of it at a time (an eighth): a body past it is refused like one
  // past its route's limit, so a few connections can never take the whole of it.
  std::size_t max_body_bytes_per_connection = 64u * 1024 * 1024;
  // A WebSocket peer that answers neither messages nor pings for this long is dropped.
  std::chrono::milliseconds websocket_idle_timeout{60'000};
  // Connections served in full.
  std::size_t max_connections = 256;
  // Connections past max_connections kept for health and status, each with a short time to send
  // its header; any other request on them gets 503. Past both, a connection gets 503 at once.
  std::size_t reserve_connections = 16;
  std::chrono::milliseconds reserve_header_timeout{1'000};
  // How long a stop waits for uploads and final decodes in progress; then the work still running
  // is cancelled at its next step and given this much longer to send its 503.
  std::chrono::milliseconds shutdown_grace{5'000};
  std::chrono::milliseconds shutdown_cancel_wait{2'000};
};

// The time a request body of `body_bytes` (its declared length, or for a chunked body the limit
// of its route) may take in all: the base, plus the per-MiB allowance for every MiB begun.
std::chrono::milliseconds body_deadline(const ConnectionLimits& limits, std::uint64_t body_bytes);

// Where a new connection goes, from the count already open.
enum class Admission { served, reserve, refused };
Admission admission(const ConnectionLimits& limits, std::size_t open, bool stopping);

// The 503 messages of the connection and body limits, naming the limit.
std::string too_many_connections_message(const ConnectionLimits& limits);
std::string held_bodies_message(const ConnectionLimits& limits);

// Lives on the I/O thread; nothing here is changed from another thread.
class ServerLifecycle {
 public:
  using Subscription = std::uint64_t;

  explicit ServerLifecycle(ConnectionLimits limits = {}) : limits_(limits) {}

  const ConnectionLimits& limits() const { return limits_; }

  // Runs `on_stop` once when the server stops (at once when it already has).
  Subscription on_stop(std::function<void()> on_stop);
  void forget(Subscription subscription);
  // Starts the stop: every listener runs once.
  void stop();
  bool stopping() const { return stopping_; }

  // Runs `on_give_up` once when the stop's grace has passed with work still running (at once when
  // it already has): the work is to be cancelled.
  Subscription on_give_up(std::function<void()> on_give_up);
  void give_up();
  bool gave_up() const { return gave_up_; }

  // Drops every listener unrun: the server's end, before its I/O context goes, as listeners may
  // hold I/O objects of connections that are destroyed with the context.
  void forget_all() {
    listeners_.clear();
    give_up_listeners_.clear();
    idle_.clear();
  }

  // Open connections, for the connection cap and its reserve. When the served connections are
  // all taken, an idle keep-alive connection is closed first to make room (the oldest idle one).
  Admission admit();
  void release() {
    if (open_ > 0) --open_;
  }
  std::size_t open() const { return open_; }

  // A keep-alive connection waiting for its next request. `close_now` is asked to close it for a
  // newcomer and says whether it did (one whose next request has begun to arrive declines); a
  // connection closed that way has given its place back (its own release() is then not called).
  Subscription on_idle(std::function<bool()> close_now);
  void not_idle(Subscription subscription) { idle_.erase(subscription); }

  // Requests being answered (a stop waits for them).
  void begin_work() { ++busy_; }
  void end_work() {
    if (busy_ > 0) --busy_;
  }
  std::size_t busy() const { return busy_; }

  // Request body bytes held across connections: false (and nothing held) when `bytes` more would
  // pass the limit. Changed on the I/O thread only; the count may be read from any thread.
  bool hold_body(std::size_t bytes);
  void release_body(std::size_t bytes) {
    const std::size_t held = held_body_bytes_.load(std::memory_order_relaxed);
    held_body_bytes_.store(held - std::min(bytes, held), std::memory_order_relaxed);
  }
  std::size_t held_body_bytes() const { return held_body_bytes_.load(std::memory_order_relaxed); }

 private:
  ConnectionLimits limits_;
  std::map<Subscription, std::function<void()>> listeners_;
  std::map<Subscription, std::function<void()>> give_up_listeners_;
  std::map<Subscription, std::function<bool()>> idle_;
  Subscription next_ = 1;
  bool stopping_ = false;
  bool gave_up_ = false;
  std::size_t open_ = 0;
  std::size_t busy_ = 0;
  std::atomic<std::size_t> held_body_bytes_ = 0;
};

}  // namespace serve
