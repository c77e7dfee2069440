// The worker thread holds the queue's shared state, so it outlives the queue object and finishes
// what was posted before it ends. The workers belong to one set for the process: a queue's end
// never waits for its tasks (its last owner may be one of them), and the set joins each worker
// once it has ended, at the latest when the process ends.
#include "parly_app/shell/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/thread_set.h"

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

void close(SerialQueue::Shared& shared) {
  std::lock_guard lock(shared.mutex);
  shared.closed = true;
  shared.wake.notify_all();
}

// Every queue's worker. At the process's end the queues still open (those that live as long as
// the process, the log's) are closed, so that each worker finishes what was posted and is joined.
class QueueWorkers {
 public:
  ~QueueWorkers() {
    std::vector<std::weak_ptr<SerialQueue::Shared>> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
    }
    for (const auto& queue : open) {
      if (const auto shared = queue.lock()) close(*shared);
    }
    threads_.join_all();
  }

  void start(const std::shared_ptr<SerialQueue::Shared>& shared, std::string name) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(open_, [](const auto& queue) { return queue.expired(); });
      open_.push_back(shared);
    }
    threads_.start([shared, name = std::move(name)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      runWorker(shared);
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<SerialQueue::Shared>> open_;
  common::ThreadSet threads_;
};

QueueWorkers& queueWorkers() {
  static QueueWorkers workers;
  return workers;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : shared_(std::make_shared<Shared>()) {
  shared_->workerRunning = true;
  try {
    queueWorkers().start(shared_, label.substr(0, 15));
  } catch (const std::system_error&) {
    shared_->workerRunning = false;
    // No thread: posted tasks are dropped, as a log line that cannot be written is.
  }
}

SerialQueue::~SerialQueue() {
  close(*shared_);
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
