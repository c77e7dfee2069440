// Waiting primitives for the tasks of one realtime session, which all run on the server's single
// I/O thread: a wake-up signal that remembers a notice given while nobody waits, and an unbounded
// mailbox over it (optionally bounded). Sending never waits, so no task can stall another.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace serve::session {

// One waiter at a time. Both sides must run on the executor's thread.
class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  // Wakes the waiter, or keeps the notice for the next wait when nobody waits.
  void notify() {
    if (waiting_) {
      timer_.cancel();
    } else {
      pending_ = true;
    }
  }

  boost::asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    waiting_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = false;
    pending_ = false;
  }

  const boost::asio::any_io_executor& executor() { return timer_.get_executor(); }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
  bool waiting_ = false;
};

// Unbounded, one receiver. After close() sends fail and the receiver gets nothing more.
template <typename T>
class Mailbox {
 public:
  explicit Mailbox(boost::asio::any_io_executor executor) : signal_(std::move(executor)) {}

  // At most `max_items` wait; the send that finds the mailbox full fails, and `on_full` runs
  // once, so the owner can end what feeds it.
  void limit(std::size_t max_items, std::function<void()> on_full) {
    max_items_ = max_items;
    on_full_ = std::move(on_full);
  }

  // False when the mailbox is closed or full (the value is dropped).
  bool send(T value) {
    if (closed_) return false;
    if (max_items_ != 0 && items_.size() >= max_items_) {
      if (auto on_full = std::exchange(on_full_, nullptr)) on_full();
      return false;
    }
    items_.push_back(std::move(value));
    signal_.notify();
    return true;
  }

  std::optional<T> try_receive() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // The next item; nothing once the mailbox is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed_) co_return std::nullopt;
      co_await signal_.wait();
    }
  }

  // Ends the mailbox: queued items stay receivable unless `drop_queued`.
  void close(bool drop_queued = false) {
    closed_ = true;
    if (drop_queued) items_.clear();
    signal_.notify();
  }

  bool closed() const { return closed_; }
  bool empty() const { return items_.empty(); }
  WakeSignal& signal() { return signal_; }

 private:
  WakeSignal signal_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t max_items_ = 0;
  std::function<void()> on_full_;
};

}  // namespace serve::session
