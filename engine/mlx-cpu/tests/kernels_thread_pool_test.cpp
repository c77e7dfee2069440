// The pool: every task runs exactly once whatever the width, a thread held up in its own share
// has the rest of that share taken over, sleeping workers all wake for a job, nested loops run
// inline, a failing task reaches the caller, and PARLY_MLX_THREADS is read by a plain rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kernels/thread_pool.h"

namespace parly::mlxrt::kernels {
namespace {

TEST(ThreadPool, EveryTaskRunsOnceAcrossManyJobs) {
  for (size_t width : {1u, 2u, 5u}) {
    ThreadPool pool(width);
    EXPECT_EQ(pool.width(), width);
    for (size_t n : {0u, 1u, 3u, 64u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      for (int rep = 0; rep < 20; ++rep) pool.parallel_for(n, [&](size_t i) { hits[i]++; });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 20) << "width " << width << " n " << n;
    }
  }
}

// Task 0 opens the caller's own share and does not return until every other task has run, so
// the rest of that share can only finish if other threads take it over. The wait is bounded only
// so that a pool without that behaviour fails instead of hanging the suite.
TEST(ThreadPool, AHeldUpShareIsFinishedByTheOtherThreads) {
  ThreadPool pool(4);
  for (size_t n : {8u, 64u}) {
    std::atomic<size_t> others{0};
    bool all_ran_while_held = false;
    pool.parallel_for(n, [&](size_t i) {
      if (i != 0) {
        others++;
        return;
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (others.load() != n - 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      all_ran_while_held = others.load() == n - 1;
    });
    EXPECT_TRUE(all_ran_while_held) << "n " << n;
    EXPECT_EQ(others.load(), n - 1);
  }
}

// Workers asleep after an idle spell wake each other: a job whose every task holds its thread
// until all threads have joined can only finish when every sleeper is up. Repeated so that jobs
// open while wake-ups of the previous one are still on their way. The wait is bounded only so
// that a lost wake-up fails instead of hanging the suite.
TEST(ThreadPool, EverySleepingWorkerWakesForAJob) {
  constexpr size_t kWidth = 6;
  ThreadPool pool(kWidth);
  for (int round = 0; round < 6; ++round) {
    // Longer than the workers' spin budget, so they are asleep when the job opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 5 : 1));
    std::atomic<size_t> arrived{0};
    std::atomic<size_t> met{0};
    pool.parallel_for(kWidth, [&](size_t) {
      arrived++;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived.load() != kWidth && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      if (arrived.load() == kWidth) met++;
    });
    EXPECT_EQ(met.load(), kWidth) << "round " << round;
  }
}

TEST(ThreadPool, NestedCallsRunInlineOnTheSameThread) {
  ThreadPool pool(4);
  std::atomic<int> mismatched{0}, inner_total{0};
  pool.parallel_for(8, [&](size_t) {
    const auto outer = std::this_thread::get_id();
    pool.parallel_for(5, [&](size_t) {
      if (std::this_thread::get_id() != outer) mismatched++;
      inner_total++;
    });
  });
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(inner_total.load(), 40);
}

TEST(ThreadPool, AFailingTaskIsRethrownAndThePoolStaysUsable) {
  ThreadPool pool(3);
  EXPECT_THROW(pool.parallel_for(100,
                                 [&](size_t i) {
                                   if (i == 37) throw std::runtime_error("task failed");
                                 }),
               std::runtime_error);
  std::atomic<int> count{0};
  pool.parallel_for(50, [&](size_t) { count++; });
  EXPECT_EQ(count.load(), 50);
}

TEST(ThreadPool, TwoCallersAtOnceBothFinish) {
  ThreadPool pool(4);
  std::atomic<long> total{0};
  auto caller = [&] {
    for (int rep = 0; rep < 200; ++rep) pool.parallel_for(16, [&](size_t i) { total += static_cast<long>(i); });
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2L * 200 * (15 * 16 / 2));
}

TEST(ThreadPool, RangeHelperCoversEveryIndexOnce) {
  for (size_t count : {1u, 7u, 1000u, 12345u}) {
    std::vector<std::atomic<int>> hits(count);
    parallel_for_range(count, 10, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hits[i]++;
    });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1);
  }
}

TEST(ThreadPool, WidthFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    size_t hardware, expected;
  };
  const Case cases[] = {
      {nullptr, 16, 12}, {"4", 16, 4},    {"", 16, 12},    {"0", 16, 12},   {"-2", 16, 12},
      {"3x", 16, 12},    {" 3", 16, 12},  {"1", 16, 1},    {nullptr, 0, 1}, {"99999", 8, 1024},
      {"16", 16, 16},    {nullptr, 1, 1}, {nullptr, 2, 2}, {nullptr, 4, 3}, {nullptr, 6, 5},
  };
  for (const auto& c : cases) {
    const auto env = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(pool_width_from(env, c.hardware), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace parly::mlxrt::kernels
