// The real clock, and the scheduler on Qt timers: each task is a single-shot QTimer owned by the
// scheduler, so cancelling is deleting the timer before it fires.
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>

#include "parly_platform/clock.h"

namespace parly::platform {
namespace {

class SystemClock final : public IClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

class QtScheduler final : public IScheduler {
 public:
  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    const TimerId id = ++last_;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this, id, task = std::move(task)] {
      // The timer is released after its task, which may itself schedule or cancel.
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      std::unique_ptr<QTimer> done = std::move(it->second);
      timers_.erase(it);
      done.release()->deleteLater();
      task();
    });
    timer->start(delay < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : delay);
    timers_.emplace(id, std::move(timer));
    return id;
  }

  void cancel(TimerId id) override { timers_.erase(id); }

 private:
  TimerId last_ = 0;
  std::map<TimerId, std::unique_ptr<QTimer>> timers_;
};

}  // namespace

IClock& systemClock() {
  // Never destroyed: the log's worker stamps the lines still queued while the statics go.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

IScheduler& mainScheduler() {
  static QtScheduler* scheduler = new QtScheduler;  // never destroyed: timers may outlive statics
  return *scheduler;
}

}  // namespace parly::platform
