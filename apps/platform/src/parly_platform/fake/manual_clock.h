// A clock and scheduler whose time moves only when a test advances it. Tasks due by the new time
// run in order of their due time (then of scheduling), each with the clock set to its due time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "parly_platform/clock.h"

namespace parly::platform {

class ManualClock final : public IClock, public IScheduler {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point{
                               std::chrono::seconds(1'772'356'502)})  // 2026-03-01T09:15:02Z
      : wall_(start) {}

  std::chrono::system_clock::time_point now() const override { return wall_ + elapsed_; }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }

  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    const TimerId id = ++last_;
    if (delay < std::chrono::milliseconds(0)) delay = std::chrono::milliseconds(0);
    tasks_.emplace(std::make_pair(elapsed_ + delay, id), std::move(task));
    return id;
  }

  void cancel(TimerId id) override {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first.second == id) {
        tasks_.erase(it);
        return;
      }
    }
  }

  // Moves time forward by `step`, running every task that falls due on the way (tasks scheduled by
  // those tasks included, when they fall due within the step).
  void advance(std::chrono::milliseconds step) {
    const auto until = elapsed_ + step;
    while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
      auto node = tasks_.extract(tasks_.begin());
      elapsed_ = node.key().first;
      node.mapped()();
    }
    elapsed_ = until;
  }

  // Runs the tasks due now (delay zero) without moving time.
  void runDue() { advance(std::chrono::milliseconds(0)); }

  std::size_t pendingCount() const { return tasks_.size(); }
  void setWallTime(std::chrono::system_clock::time_point wall) { wall_ = wall - elapsed_; }

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::milliseconds elapsed_{0};
  TimerId last_ = 0;
  std::map<std::pair<std::chrono::milliseconds, TimerId>, std::function<void()>> tasks_;
};

}  // namespace parly::platform
