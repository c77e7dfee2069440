// What the server holds against careless and hostile clients, and its orderly stop: the time and
// count limits of connections, and the one notice every open connection and session listens to
// when the server stops, with the count of requests still being answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace serve {

struct ConnectionLimits {
  // A request's header must be complete this long after the connection opened or the previous
  // reply went out; an idle keep-alive connection is closed after the same time.
  std::chrono::milliseconds header_timeout{10'000};
  // A request body that stops arriving for this long ends the connection.
  std::chrono::milliseconds body_idle_timeout{15'000};
  // A WebSocket peer that answers neither messages nor pings for this long is dropped.
  std::chrono::milliseconds websocket_idle_timeout{60'000};
  // Connections beyond this are closed at once, so descriptors remain for the rest.
  std::size_t max_connections = 256;
  // How long a stop waits for uploads and final decodes in progress.
  std::chrono::milliseconds shutdown_grace{5'000};
};

// Lives on the I/O thread; nothing here is touched from another thread.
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

  // Open connections, for the connection cap.
  bool admit();
  void release() {
    if (open_ > 0) --open_;
  }
  std::size_t open() const { return open_; }

  // Requests being answered (a stop waits for them).
  void begin_work() { ++busy_; }
  void end_work() {
    if (busy_ > 0) --busy_;
  }
  std::size_t busy() const { return busy_; }

 private:
  ConnectionLimits limits_;
  std::map<Subscription, std::function<void()>> listeners_;
  Subscription next_ = 1;
  bool stopping_ = false;
  std::size_t open_ = 0;
  std::size_t busy_ = 0;
};

}  // namespace serve
