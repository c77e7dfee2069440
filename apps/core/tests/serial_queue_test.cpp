// The serial queue: order, tasks that outlive the queue object, and a task that drops the last
// reference to its own queue (the download queue's tasks hold theirs), which a queue end that
// waited for its worker would deadlock on.
#include "parly_app/shell/serial_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

namespace parly::app {
namespace {

TEST(SerialQueueTest, TasksRunInOrderAndStillRunOnceTheQueueIsGone) {
  std::latch hold(1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  {
    SerialQueue queue("parly.test-queue");
    queue.post([&] { hold.wait(); });
    for (int i = 0; i < 3; ++i) {
      queue.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
    queue.post([&] { done.set_value(); });
  }
  hold.count_down();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(SerialQueueTest, ATaskMayDropTheLastReferenceToItsOwnQueue) {
  std::latch hold(1);
  std::promise<void> ran;
  auto queue = std::make_shared<SerialQueue>("parly.test-self");
  queue->post([queue, &hold, &ran]() mutable {
    hold.wait();
    queue.reset();  // the queue ends on its own worker
    ran.set_value();
  });
  queue.reset();
  hold.count_down();
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace parly::app
