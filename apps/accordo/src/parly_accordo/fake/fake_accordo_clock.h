// A clock whose time moves only when a test advances it; repeating timers fire on the way, each
// with the clock set to its due time, in order of due time (then of starting).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "parly_accordo/accordo_platform.h"

namespace parly::accordo {

class FakeAccordoClock final : public AccordoClock {
 public:
  double mediaTime() const override { return static_cast<double>(now_.count()) / 1000.0; }

  TimerId startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
    const TimerId id = ++last_;
    timers_.emplace(id, Timer{interval, now_ + interval, std::move(tick)});
    return id;
  }

  void stop(TimerId id) override { timers_.erase(id); }

  void advance(std::chrono::milliseconds step) {
    const auto until = now_ + step;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.next <= until && (due == timers_.end() || it->second.next < due->second.next)) due = it;
      }
      if (due == timers_.end()) break;
      now_ = due->second.next;
      due->second.next += due->second.interval;
      const std::function<void()> tick = due->second.tick;
      tick();
    }
    now_ = until;
  }

  std::size_t runningTimers() const { return timers_.size(); }
  bool isRunning(TimerId id) const { return timers_.count(id) != 0; }

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds next;
    std::function<void()> tick;
  };
  std::chrono::milliseconds now_{0};
  TimerId last_ = 0;
  std::map<TimerId, Timer> timers_;
};

}  // namespace parly::accordo
