// Worker threads of the runtime: one job at a time, tasks claimed from a shared counter, workers
// spinning for a short while after each job (decode steps dispatch back to back) and sleeping on
// the generation counter after that.
#include "kernels/thread_pool.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PARLY_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define PARLY_CPU_RELAX() asm volatile("yield")
#else
#define PARLY_CPU_RELAX() ((void)0)
#endif

namespace parly::mlxrt::kernels {
namespace {

// Set while a thread runs a task, so that nested parallel loops run inline instead of waiting on
// a pool that is busy with their parent.
thread_local bool t_inside_task = false;

// How long an idle worker keeps polling before it sleeps. Long enough to bridge the gaps between
// the operations of one decode step, short enough not to burn cores between steps.
constexpr auto kSpinBudget = std::chrono::microseconds(400);

struct InsideTask {
  bool saved = t_inside_task;
  InsideTask() { t_inside_task = true; }
  ~InsideTask() { t_inside_task = saved; }
};

}  // namespace

std::size_t pool_width_from(std::optional<std::string_view> env_value, std::size_t hardware) {
  const std::size_t fallback = hardware == 0 ? 1 : hardware;
  if (!env_value || env_value->empty()) return fallback;
  std::size_t value = 0;
  const char* first = env_value->data();
  const char* last = first + env_value->size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || value == 0) return fallback;
  // More threads than this is a typo, not a machine.
  return std::min<std::size_t>(value, 1024);
}

ThreadPool::ThreadPool(std::size_t threads) {
  const std::size_t extra = threads > 1 ? threads - 1 : 0;
  workers_.reserve(extra);
  for (std::size_t i = 0; i < extra; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  state_.store((generation_ + 1) << 1);
  {
    std::lock_guard sleep(sleep_mutex_);
    wake_.notify_all();
  }
  for (auto& t : workers_) t.join();
}

void ThreadPool::run_tasks() {
  InsideTask inside;
  const std::size_t n = job_n_;
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    try {
      (*job_fn_)(i);
    } catch (...) {
      // Tasks are independent: the rest still run, and the first failure goes to the caller.
      std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
    }
    done_.fetch_add(1, std::memory_order_release);
  }
}

void ThreadPool::worker_loop(std::size_t) {
  // The state the pool was built with, not a fresh load: a job opened before this thread got
  // going must still be seen as new.
  uint64_t seen = 0;
  for (;;) {
    uint64_t s = state_.load(std::memory_order_acquire);
    if (s == seen) {
      const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
      for (unsigned spins = 1;; ++spins) {
        PARLY_CPU_RELAX();
        s = state_.load(std::memory_order_acquire);
        if (s != seen) break;
        if ((spins & 255u) == 0 && std::chrono::steady_clock::now() > deadline) break;
      }
      if (s == seen) {
        // Counted as a sleeper before the last look, so an owner that changes the state after
        // that look is sure to see the sleeper and notify.
        std::unique_lock lock(sleep_mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return state_.load() != seen; });
        sleepers_.fetch_sub(1);
        s = state_.load();
      }
    }
    seen = s;
    if (stop_.load()) return;
    if ((s & 1u) == 0) continue;  // a closed job
    active_.fetch_add(1);
    // Still the same open job? If the owner closed it meanwhile, it may already be writing the
    // next one, so leave without touching the job's fields.
    if (state_.load() == s) run_tasks();
    active_.fetch_sub(1, std::memory_order_release);
  }
}

void ThreadPool::parallel_for(std::size_t n_tasks, TaskRef fn) {
  if (n_tasks == 0) return;
  auto run_inline = [&] {
    InsideTask inside;
    for (std::size_t i = 0; i < n_tasks; ++i) fn(i);
  };
  if (n_tasks == 1 || workers_.empty() || t_inside_task) return run_inline();
  std::unique_lock lock(owner_, std::try_to_lock);
  if (!lock.owns_lock()) return run_inline();

  job_fn_ = &fn;
  job_n_ = n_tasks;
  error_ = nullptr;
  next_.store(0, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  ++generation_;
  const uint64_t open = (generation_ << 1) | 1u;
  state_.store(open);  // publishes the job (sequentially consistent)
  if (sleepers_.load() > 0) {
    std::lock_guard sleep(sleep_mutex_);
    wake_.notify_all();
  }

  run_tasks();

  for (unsigned spins = 1; done_.load(std::memory_order_acquire) != n_tasks; ++spins) {
    PARLY_CPU_RELAX();
    if ((spins & 4095u) == 0) std::this_thread::yield();
  }
  // Close the job, then wait for the workers that joined it to leave; a worker that joins
  // after the close sees it and leaves at once.
  state_.store(open & ~uint64_t{1});
  for (unsigned spins = 1; active_.load(std::memory_order_acquire) != 0; ++spins) {
    PARLY_CPU_RELAX();
    if ((spins & 4095u) == 0) std::this_thread::yield();
  }
  job_fn_ = nullptr;
  if (error_) {
    auto e = std::exchange(error_, nullptr);
    std::rethrow_exception(e);
  }
}

ThreadPool& global_pool() {
  // Never destroyed: workers may still be parked when static destructors run at exit.
  static ThreadPool* pool = [] {
    const char* env = std::getenv("PARLY_MLX_THREADS");
    const auto width = pool_width_from(
        env ? std::optional<std::string_view>(env) : std::nullopt, std::thread::hardware_concurrency());
    return new ThreadPool(width);
  }();
  return *pool;
}

}  // namespace parly::mlxrt::kernels
