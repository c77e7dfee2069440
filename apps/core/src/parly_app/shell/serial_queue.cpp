// The worker thread holds the queue's shared state, so it outlives the queue object and finishes
// what was posted before it ends; nothing ever joins it.
#include "parly_app/shell/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace parly::app {

struct SerialQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<std::function<void()>> tasks;
  std::uint64_t posted = 0;
  std::uint64_t finished = 0;
  bool closed = false;
  bool workerRunning = false;
};

namespace {

void runWorker(const std::shared_ptr<SerialQueue::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->closed || !shared->tasks.empty(); });
    if (shared->tasks.empty()) break;  // closed and nothing left
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++shared->finished;
    shared->done.notify_all();
  }
  shared->workerRunning = false;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : shared_(std::make_shared<Shared>()) {
  shared_->workerRunning = true;
  try {
    std::thread worker([shared = shared_] { runWorker(shared); });
    const std::string name = label.substr(0, 15);
    ::pthread_setname_np(worker.native_handle(), name.c_str());
    worker.detach();
  } catch (const std::system_error&) {
    shared_->workerRunning = false;
    // No thread: posted tasks are dropped, as a log line that cannot be written is.
  }
}

SerialQueue::~SerialQueue() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->wake.notify_all();
}

void SerialQueue::post(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->workerRunning) return;
  shared_->tasks.push_back(std::move(task));
  ++shared_->posted;
  shared_->wake.notify_one();
}

void SerialQueue::drain() {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t target = shared_->posted;
  shared_->done.wait(lock, [&] { return shared_->finished >= target || !shared_->workerRunning; });
}

}  // namespace parly::app
