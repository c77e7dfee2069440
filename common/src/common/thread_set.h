// Threads that no caller waits for where they start (a fired timer's stop request, a child's
// waiter, a worker that outlived its stop's bound, a connection's request): the set owns each one,
// joins those that have ended whenever another one comes, and joins the rest in join_all. A body
// ends on its own once what it waits for ends, or once its owner wakes it (a cancel, a closed
// socket, an event descriptor); the owner calls join_all after that wake-up.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parly::common {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Joins what is left.
  ~ThreadSet();

  // Runs the body on a thread of its own; std::system_error when the system has none to give.
  void start(std::function<void()> body);
  // Takes over a running thread; `ended` tells, without blocking, whether its body has returned.
  void adopt(std::thread thread, std::function<bool()> ended);
  // Joins every thread, waiting for those still running (also ones started meanwhile).
  void join_all();
  // Threads owned and not yet joined.
  std::size_t size() const;

 private:
  struct Owned {
    std::thread thread;
    std::function<bool()> ended;
  };
  void join_ended();

  mutable std::mutex mutex_;
  std::vector<Owned> threads_;
};

}  // namespace parly::common
