// The thread set: ended threads are joined as new ones come, the rest by join_all, also those a
// body starts while join_all runs.
#include "common/thread_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace parly::common {
namespace {

TEST(ThreadSet, EndedThreadsAreJoinedWhenTheNextComesAndTheRestByJoinAll) {
  ThreadSet threads;
  std::promise<void> first_done;
  std::shared_future<void> first = first_done.get_future().share();
  threads.adopt(std::thread([&] { first_done.set_value(); }),
                [first] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  first.wait();
  std::latch release(1);
  threads.start([&] { release.wait(); });
  EXPECT_EQ(threads.size(), 1u);  // the start joined the ended one
  release.count_down();
  threads.join_all();
  EXPECT_EQ(threads.size(), 0u);
}

TEST(ThreadSet, JoinAllWaitsForThreadsStartedWhileItRuns) {
  ThreadSet threads;
  std::atomic<int> ran = 0;
  std::latch inner_started(1);
  threads.start([&] {
    threads.start([&] {
      inner_started.count_down();
      ++ran;
    });
    inner_started.wait();
    ++ran;
  });
  threads.join_all();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(threads.size(), 0u);
}

TEST(ThreadSet, AnAdoptedThreadIsJoinedOnceItsEndIsTold) {
  ThreadSet threads;
  std::atomic<bool> ended = false;
  std::latch release(1);
  threads.adopt(std::thread([&] {
                  release.wait();
                  ended = true;
                }),
                [&] { return ended.load(); });
  threads.start([] {});
  EXPECT_GE(threads.size(), 1u);  // the adopted thread still runs
  release.count_down();
  // The destructor joins what is left.
}

}  // namespace
}  // namespace parly::common
