// The keys the application typed itself and whose echoes have not come back yet. An XTEST key
// event that matches the front of the queue is the application's own; every other event counts as
// the user's (remote desktops and on-screen keyboards also type through XTEST). Entries older than
// a few seconds are dropped, so a lost echo cannot hide the user's keys for long.
#pragma once

#include <chrono>
#include <deque>

namespace parly::platform {

class OwnKeyQueue {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{3000};

  void push(unsigned keycode, bool pressed, std::chrono::steady_clock::time_point at);
  // Whether this event of an XTEST device is the echo at the front of the queue (then taken off).
  // Echoes arrive in the order sent, so a mismatch leaves the queue as it is.
  bool takeEcho(unsigned keycode, bool pressed, std::chrono::steady_clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    unsigned keycode;
    bool pressed;
    std::chrono::steady_clock::time_point at;
  };
  void dropStale(std::chrono::steady_clock::time_point now);
  std::deque<Entry> entries_;
};

}  // namespace parly::platform
