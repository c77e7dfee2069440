// The echo queue of the application's own keys.
#include "parly_platform/input_monitor/own_key_queue.h"

namespace parly::platform {

// Old entries are dropped here too, so the queue does not keep growing while no echoes arrive.
void OwnKeyQueue::push(unsigned keycode, bool pressed, std::chrono::steady_clock::time_point at) {
  dropStale(at);
  entries_.push_back(Entry{keycode, pressed, at});
}

bool OwnKeyQueue::takeEcho(unsigned keycode, bool pressed, std::chrono::steady_clock::time_point now) {
  dropStale(now);
  if (entries_.empty()) return false;
  const Entry& front = entries_.front();
  if (front.keycode != keycode || front.pressed != pressed) return false;
  entries_.pop_front();
  return true;
}

// Entries are pushed in time order, so the first one young enough ends the loop. An entry aged
// exactly 3000 ms is kept.
void OwnKeyQueue::dropStale(std::chrono::steady_clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > kMaxAge) entries_.pop_front();
}

}  // namespace parly::platform
