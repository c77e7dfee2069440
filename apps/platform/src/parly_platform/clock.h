// Time and delayed work for the application's logic. Every timer and delay of the application goes
// through these two interfaces, so tests run a manual clock and advance it instead of sleeping.
// State lives on the main thread: scheduled tasks run there, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace parly::platform {

class IClock {
 public:
  virtual ~IClock() = default;
  // Wall-clock time, for time stamps and dates shown or stored.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for durations, deadlines and back-off.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

// A handle of one scheduled task; 0 is never handed out, so it can mean "none".
using TimerId = std::uint64_t;

class IScheduler {
 public:
  virtual ~IScheduler() = default;
  // Runs `task` once on the main thread after `delay` (zero: at the next turn of the event loop).
  virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Drops a task that has not run yet; an unknown or finished id is ignored.
  virtual void cancel(TimerId id) = 0;
};

// The process's real clock and a scheduler on Qt single-shot timers, for the program. Both live as
// long as the process: workers still running while the statics are destroyed (the log's) read the
// clock.
IClock& systemClock();
IScheduler& mainScheduler();

}  // namespace parly::platform
