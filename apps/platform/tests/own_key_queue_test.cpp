// The echo queue of the application's own keys: only the front entry matches, in order, and stale
// entries stop hiding the user's keys.
#include "parly_platform/input_monitor/own_key_queue.h"

#include <gtest/gtest.h>

namespace parly::platform {
namespace {

using namespace std::chrono_literals;

TEST(OwnKeyQueueTest, MatchesTheFrontInOrder) {
  OwnKeyQueue q;
  const auto t = std::chrono::steady_clock::time_point{} + 10s;
  q.push(38, true, t);
  q.push(38, false, t);
  EXPECT_FALSE(q.takeEcho(38, false, t));  // not the front
  EXPECT_FALSE(q.takeEcho(39, true, t));   // another key: the user's
  EXPECT_TRUE(q.takeEcho(38, true, t));
  EXPECT_TRUE(q.takeEcho(38, false, t));
  EXPECT_FALSE(q.takeEcho(38, true, t));  // nothing left: the same key again is the user's
}

TEST(OwnKeyQueueTest, DropsEntriesOlderThanTheLimit) {
  OwnKeyQueue q;
  const auto t = std::chrono::steady_clock::time_point{} + 10s;
  q.push(38, true, t);
  q.push(40, true, t + 2s);
  EXPECT_FALSE(q.takeEcho(38, true, t + OwnKeyQueue::kMaxAge + 1ms));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.takeEcho(40, true, t + OwnKeyQueue::kMaxAge + 1ms));
}

}  // namespace
}  // namespace parly::platform
