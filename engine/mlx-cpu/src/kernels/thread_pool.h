// The process-wide pool that every hot loop of the runtime splits its work across. A one-token
// decode step dispatches hundreds of small jobs, so workers spin briefly between jobs before they
// sleep, and the calling thread always takes part in its own job.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace parly::mlxrt::kernels {

// A non-owning reference to a callable taking one task index; cheaper than std::function and
// never allocates. The callable must outlive the call it is passed to.
class TaskRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TaskRef>)
      TaskRef(F&& f)  // NOLINT: implicit on purpose, like std::function_ref
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(o))(i); }) {}
  void operator()(std::size_t i) const { call_(object_, i); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

// What one traced stretch of jobs did: when each job opened and closed on the calling thread,
// and every task's thread slot (0 is the caller) and times, nanoseconds of the steady clock.
struct PoolTrace {
  struct Job {
    uint32_t tasks = 0;
    int64_t open_ns = 0, close_ns = 0;
  };
  struct Task {
    uint32_t job = 0, task = 0;
    int64_t start_ns = 0, end_ns = 0;
  };
  std::vector<Job> jobs;
  std::vector<std::vector<Task>> by_slot;  // one list per thread slot, written by that thread
};

class ThreadPool {
 public:
  // threads: total width including the calling thread (at least 1).
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs fn(i) for every i in [0, n_tasks), spread over the workers and the caller, and returns
  // when all are done. Each thread starts on a fixed contiguous share of the tasks, claimed from
  // a counter of its own, and then takes what is left of the others' shares, so a dispatch costs
  // no contended claims while a slow or descheduled core still costs at most one task. A call
  // made from inside a task of any pool, or while another thread owns this pool, runs inline on
  // the calling thread.
  void parallel_for(std::size_t n_tasks, TaskRef fn);

  std::size_t width() const { return workers_.size() + 1; }

  // Records the jobs that follow into `trace` (nullptr stops): for benches that ask which thread
  // held a job up. Call it between jobs, from the thread that dispatches them.
  void trace_into(PoolTrace* trace);

 private:
  // One thread's share of the current job: (end << 32) | next task index. A thread claims task
  // i by moving next from i to i + 1 with i < end; an overshoot past end is harmless, and the
  // owner rewrites every share before it opens a job, so a worker that wakes late, or is
  // descheduled between jobs, either claims a real task of the job in force or finds nothing.
  struct alignas(64) Share {
    std::atomic<uint64_t> word{0};
  };
  // Tasks one thread has finished since the pool began, written by that thread alone. A shared
  // counter that every thread adds to would pass its line from core to core once per thread and
  // job; this way each thread stores to a line of its own, and only the owner reads them all.
  struct alignas(64) Finished {
    std::atomic<uint64_t> tasks{0};
  };

  void worker_loop(std::size_t index);
  // Runs tasks of the open job, own share first (slot 0 is the caller's), then the others'.
  void run_tasks(std::size_t slot);
  // Whether every task of a job of n_tasks is finished; on true, the counts become the next
  // job's baseline.
  bool job_finished(uint64_t n_tasks);
  // One job of at most 2^31 tasks; the caller owns the pool.
  void run_job(TaskRef fn, std::size_t n_tasks);

  std::vector<std::thread> workers_;
  std::unique_ptr<Share[]> shares_;  // width() entries
  std::mutex owner_;                 // one dispatching thread at a time

  // The current job's callable; written by the owner before it opens the job. A worker reads it
  // only after it has claimed a task, and the owner never moves on while a claimed task is open.
  TaskRef* job_fn_ = nullptr;
  PoolTrace* trace_ = nullptr;  // like job_fn_: written between jobs, read by claimers
  uint64_t generation_ = 0;     // owner only
  // (generation << 1) | open: what wakes the workers. Claiming a task never depends on it.
  alignas(64) std::atomic<uint64_t> state_{0};
  // Each thread's finished tasks (slot 0 is the caller's), and what they were when the current
  // job opened: the job is done when the differences add up to its tasks.
  std::unique_ptr<Finished[]> finished_;
  std::vector<uint64_t> finished_before_;  // owner only
  alignas(64) std::atomic<uint32_t> sleepers_{0};
  std::mutex sleep_mutex_;  // guards the sleep of idle workers (a rare, slow path)
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // first failure of the current job, rethrown to the caller
};

// Width of the process-wide pool: PARLY_MLX_THREADS when it holds a positive integer, else three
// quarters of the hardware concurrency, rounded up (at least 1). Pure, so the rule is testable
// without touching the pool.
std::size_t pool_width_from(std::optional<std::string_view> env_value, std::size_t hardware);

// The process-wide pool, created on first use with pool_width_from(PARLY_MLX_THREADS).
ThreadPool& global_pool();

// parallel_for on the process-wide pool.
inline void parallel_for(std::size_t n_tasks, TaskRef fn) {
  global_pool().parallel_for(n_tasks, fn);
}

// Splits [0, count) into contiguous chunks of at least `grain` indices (about four per thread,
// so uneven cores even out) and runs body(begin, end) for each on the process-wide pool.
template <class Body>
void parallel_for_range(std::size_t count, std::size_t grain, Body&& body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  const std::size_t width = global_pool().width();
  std::size_t chunks = std::min((count + grain - 1) / grain, width * 4);
  if (chunks <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  const std::size_t per = (count + chunks - 1) / chunks;
  chunks = (count + per - 1) / per;
  parallel_for(chunks, [&](std::size_t c) {
    const std::size_t begin = c * per;
    body(begin, std::min(count, begin + per));
  });
}

}  // namespace parly::mlxrt::kernels
