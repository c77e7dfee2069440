// A serial task queue on a worker thread of its own: tasks run one at a time in the order they were
// posted, and posting never waits for them. Tasks already posted still run after the queue object
// is gone; the worker then ends by itself and is joined with the process's other queue workers
// (when the next queue starts, and at the process's end).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace parly::app {

class SerialQueue {
 public:
  // The label names the worker thread (cut to the system's 15 characters).
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues the task; returns at once. A task must not throw.
  void post(std::function<void()> task);
  // Waits until every task posted before this call has run. For tests; never call it from a task.
  void drain();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace parly::app
