#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "parly_platform/clock.h"
#include "parly_platform/fake/manual_clock.h"

namespace parly::platform {
namespace {

using std::chrono::milliseconds;

TEST(ManualClockTest, RunsDueTasksInOrderWithTheClockAtTheirDueTime) {
  ManualClock clock;
  const auto start = clock.monotonicNow();
  std::vector<std::string> ran;
  clock.schedule(milliseconds(300),
                 [&] { ran.push_back("c@" + std::to_string((clock.monotonicNow() - start) / milliseconds(1))); });
  clock.schedule(milliseconds(100), [&] {
    ran.push_back("a");
    // A task scheduled by a task still runs within the same step when it falls due there.
    clock.schedule(milliseconds(100), [&] { ran.push_back("b"); });
  });
  const TimerId dropped = clock.schedule(milliseconds(150), [&] { ran.push_back("dropped"); });
  clock.cancel(dropped);
  clock.cancel(9999);

  clock.advance(milliseconds(99));
  EXPECT_TRUE(ran.empty());
  clock.advance(milliseconds(201));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c@300"}));
  EXPECT_EQ(clock.pendingCount(), 0u);
  EXPECT_EQ(clock.monotonicNow() - start, milliseconds(300));
}

TEST(ManualClockTest, TasksDueTogetherRunInSchedulingOrder) {
  ManualClock clock;
  std::vector<int> ran;
  for (int i = 0; i < 4; ++i) clock.schedule(milliseconds(0), [&ran, i] { ran.push_back(i); });
  clock.runDue();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// The clock read after every static made before it is gone, as the log's worker reads it at the
// program's end: the handler is registered before the clock exists, so it runs after the clock's
// own end would have come (a sanitizer build reports a call on a destroyed clock).
TEST(SystemClockTest, IsReadableWhileTheStaticsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(systemClock().now().time_since_epoch().count() > 0 ? 0 : 1); });
        (void)systemClock().now();
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QtSchedulerTest, RunsOnTheEventLoopAndCancelsBeforeFiring) {
  IScheduler& scheduler = mainScheduler();
  int fired = 0;
  bool cancelledRan = false;
  const TimerId cancelled = scheduler.schedule(milliseconds(0), [&] { cancelledRan = true; });
  scheduler.schedule(milliseconds(0), [&] {
    ++fired;
    scheduler.schedule(milliseconds(1), [&] { ++fired; });
  });
  scheduler.cancel(cancelled);
  QElapsedTimer bound;
  bound.start();
  while (fired < 2 && bound.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace parly::platform
