// The engine thread's queue and loop.
#include "serve/engine_thread.h"

namespace serve {

EngineThread::EngineThread(std::shared_ptr<BackendMutex> backend)
    : backend_(std::move(backend)), thread_([this] { loop(); }) {}

EngineThread::~EngineThread() {
  stop();
}

void EngineThread::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The dropped calls' handlers (and their hold on the I/O context) go here, on this thread.
}

void EngineThread::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the call is dropped with its handler
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void EngineThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace serve
