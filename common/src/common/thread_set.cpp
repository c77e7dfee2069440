// The thread set: joins outside its lock, so a body may start another thread in the same set.
#include "common/thread_set.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace parly::common {

ThreadSet::~ThreadSet() {
  join_all();
}

void ThreadSet::start(std::function<void()> body) {
  // The flag is shared by the thread and the `ended` callback, so it lives until both have let go
  // of it, whichever is last.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), ended] {
    // Destroyed after body() returns, so a true flag means a join waits only for the thread's last
    // steps.
    struct MarkEnded {
      std::atomic<bool>& ended;
      ~MarkEnded() { ended.store(true, std::memory_order_release); }
    } mark{*ended};
    body();
  });
  adopt(std::move(thread), [ended] { return ended->load(std::memory_order_acquire); });
}

void ThreadSet::adopt(std::thread thread, std::function<bool()> ended) {
  // Called before the lock is taken: join_ended locks the same non-recursive mutex.
  join_ended();
  std::lock_guard lock(mutex_);
  threads_.push_back(Owned{std::move(thread), std::move(ended)});
}

void ThreadSet::join_ended() {
  std::vector<Owned> done;
  {
    std::lock_guard lock(mutex_);
    // A thread without an `ended` callback counts as running and stays until join_all. The
    // callbacks run under the lock, so they must not call back into this set.
    const auto keep = std::stable_partition(threads_.begin(), threads_.end(),
                                            [](const Owned& owned) { return !owned.ended || !owned.ended(); });
    done.assign(std::make_move_iterator(keep), std::make_move_iterator(threads_.end()));
    threads_.erase(keep, threads_.end());
  }
  for (Owned& owned : done) owned.thread.join();
}

void ThreadSet::join_all() {
  // A body being joined may start another thread, which lands in the emptied threads_; the loop
  // repeats until a pass finds none.
  for (;;) {
    std::vector<Owned> all;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    for (Owned& owned : all) owned.thread.join();
  }
}

std::size_t ThreadSet::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace parly::common
