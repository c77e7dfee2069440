// Worker threads of the runtime: one job at a time, each thread claiming from its own share of
// the tasks before it helps with the others', workers spinning for a short while after each job
// (decode steps dispatch back to back) and sleeping on the generation counter after that; sleepers
// wake each other in a fan-out, so the dispatching thread pays for one wake-up.
#include "kernels/thread_pool.h"
#include "kernels/cpu_target.h"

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
// Polls before a waiting thread starts to yield its core between polls. On a machine shared with
// other work a thread of ours that was preempted holding a task stalls the whole job; a waiter
// that yields lets such a thread back on, and on an idle machine yielding costs next to nothing.
constexpr unsigned kPureSpins = 1024;
constexpr unsigned kYieldEvery = 64;

void relax(unsigned spins) {
  PARLY_CPU_RELAX();
  if (spins > kPureSpins && spins % kYieldEvery == 0) std::this_thread::yield();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct InsideTask {
  bool saved = t_inside_task;
  InsideTask() { t_inside_task = true; }
  ~InsideTask() { t_inside_task = saved; }
};

}  // namespace

std::size_t pool_width_from(std::optional<std::string_view> env_value, std::size_t hardware) {
  // A quarter of the cores is left to the rest of the desktop. A job waits for its slowest task,
  // and a pool as wide as the machine has a thread on every core that a browser, a compiler or a
  // virtual machine's host takes a slice of; the step's reads saturate memory well before the
  // last cores join.
  const std::size_t fallback = hardware <= 1 ? 1 : hardware - hardware / 4;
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
  shares_ = std::make_unique<Share[]>(extra + 1);
  finished_ = std::make_unique<Finished[]>(extra + 1);
  finished_before_.assign(extra + 1, 0);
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

void ThreadPool::run_tasks(std::size_t slot) {
  InsideTask inside;
  const std::size_t shares = width();
  std::size_t finished = 0;
  for (std::size_t step = 0; step < shares; ++step) {
    std::size_t s = slot + step;
    if (s >= shares) s -= shares;
    std::atomic<uint64_t>& word = shares_[s].word;
    for (;;) {
      // A plain look first: an exhausted share is left clean in every other core's cache.
      const uint64_t seen = word.load(std::memory_order_acquire);
      if ((seen & 0xFFFFFFFFu) >= (seen >> 32)) break;
      // Success makes task i ours and, through the owner's release of the word, makes the job's
      // callable visible.
      const uint64_t claimed = word.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t i = claimed & 0xFFFFFFFFu;
      if (i >= (claimed >> 32)) break;
      const int64_t start = trace_ ? now_ns() : 0;
      try {
        (*job_fn_)(static_cast<std::size_t>(i));
      } catch (...) {
        // Tasks are independent: the rest still run, and the first failure goes to the caller.
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      if (trace_) {
        trace_->by_slot[slot].push_back(
            {static_cast<uint32_t>(trace_->jobs.size() - 1), static_cast<uint32_t>(i), start, now_ns()});
      }
      ++finished;
    }
    // Reported share by share, not once at the end: a thread descheduled while it looks over
    // the other shares must not hold up the owner with work that is already done.
    if (finished != 0) {
      std::atomic<uint64_t>& mine = finished_[slot].tasks;
      mine.store(mine.load(std::memory_order_relaxed) + finished, std::memory_order_release);
      finished = 0;
    }
  }
}

void ThreadPool::worker_loop(std::size_t index) {
  // The state the pool was built with, not a fresh load: a job opened before this thread got
  // going must still be seen as new.
  uint64_t seen = 0;
  for (;;) {
    uint64_t s = state_.load(std::memory_order_acquire);
    if (s == seen) {
      const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
      for (unsigned spins = 1;; ++spins) {
        relax(spins);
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
        // The owner wakes one sleeper; each one woken wakes up to two more. Waking a thread costs
        // the waker a system call and, on a virtual machine, an interrupt to another core:
        // fanned out this way the owner pays for one instead of every sleeper.
        for (int more = 0; more < 2 && sleepers_.load() > 0; ++more) wake_.notify_one();
      }
    }
    seen = s;
    if (stop_.load()) return;
    if ((s & 1u) == 0) continue;  // a closed job
    run_tasks(index + 1);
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

  // A share holds task indices in 32 bits with room for overshoot: a larger job runs as
  // consecutive slices.
  constexpr std::size_t kMaxSlice = std::size_t{1} << 31;
  for (std::size_t first = 0; first < n_tasks; first += kMaxSlice) {
    const std::size_t count = std::min(kMaxSlice, n_tasks - first);
    auto slice = [&](std::size_t i) { fn(first + i); };
    TaskRef slice_ref(slice);
    run_job(first == 0 && count == n_tasks ? fn : slice_ref, count);
  }
}

void ThreadPool::trace_into(PoolTrace* trace) {
  std::lock_guard lock(owner_);
  trace_ = trace;
  if (trace) trace->by_slot.resize(width());
}

void ThreadPool::run_job(TaskRef fn, std::size_t n_tasks) {
  job_fn_ = &fn;
  if (trace_) trace_->jobs.push_back({static_cast<uint32_t>(n_tasks), now_ns(), 0});
  error_ = nullptr;
  ++generation_;
  const uint64_t open = (generation_ << 1) | 1u;
  // Contiguous, near-equal shares; publishing them (release) publishes the callable and the reset
  // counter, and from here workers may claim.
  const std::size_t shares = width();
  for (std::size_t s = 0; s < shares; ++s) {
    const uint64_t begin = n_tasks * s / shares;
    const uint64_t end = n_tasks * (s + 1) / shares;
    shares_[s].word.store((end << 32) | begin, std::memory_order_release);
  }
  state_.store(open);
  if (sleepers_.load() > 0) {
    std::lock_guard sleep(sleep_mutex_);
    wake_.notify_one();
  }

  run_tasks(0);

  for (unsigned spins = 1; !job_finished(n_tasks); ++spins) relax(spins);
  if (trace_) trace_->jobs.back().close_ns = now_ns();
  // Every task is claimed and finished, so no worker will touch this job again.
  state_.store(open & ~uint64_t{1});
  job_fn_ = nullptr;
  if (error_) {
    auto e = std::exchange(error_, nullptr);
    std::rethrow_exception(e);
  }
}

bool ThreadPool::job_finished(uint64_t n_tasks) {
  // The loads are independent, so the lines travel to this core together, not one by one.
  const std::size_t slots = width();
  uint64_t done = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    done += finished_[s].tasks.load(std::memory_order_acquire) - finished_before_[s];
  }
  if (done != n_tasks) return false;
  // No task of this job is left to count and the next one is not open yet: the counts stay put.
  for (std::size_t s = 0; s < slots; ++s) {
    finished_before_[s] = finished_[s].tasks.load(std::memory_order_relaxed);
  }
  return true;
}

ThreadPool& global_pool() {
  // Never destroyed: workers may still be parked when static destructors run at exit.
  static ThreadPool* pool = [] {
    // The instruction-set cap is applied while the program starts; naming it here keeps it linked.
    (void)process_cpu_target();
    const char* env = std::getenv("PARLY_MLX_THREADS");
    const auto width =
        pool_width_from(env ? std::optional<std::string_view>(env) : std::nullopt, std::thread::hardware_concurrency());
    return new ThreadPool(width);
  }();
  return *pool;
}

}  // namespace parly::mlxrt::kernels
