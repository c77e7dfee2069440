// Shared events: ordering command buffers across queues, between the host and a command buffer,
// and the signals of a failed command buffer, which must still arrive so nothing hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/device.h"
#include "device_test_kernels.h"

namespace {

using device::CommandBufferStatus;
using namespace device_test;

TEST(DeviceEvent, WaitOnOneQueueForASignalFromAnother) {
  auto device = device::system_default_device();
  auto event = device.new_shared_event();
  auto log = zeroed(64);
  auto first_queue = new_queue();
  auto second_queue = new_queue();

  // Committed first, but held until the other queue's buffer has appended.
  auto waiting = first_queue.command_buffer();
  waiting.encode_wait(event, 1);
  encode_append(waiting, log, 2);
  waiting.commit();

  auto signalling = second_queue.command_buffer();
  encode_append(signalling, log, 1);
  signalling.encode_signal(event, 1);
  signalling.commit();

  waiting.wait_until_completed();
  EXPECT_EQ(waiting.status(), CommandBufferStatus::completed);
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(event.signaled_value(), 1u);
}

TEST(DeviceEvent, ChainOnOneQueueAdvancesTheValue) {
  // The pattern of chained generation: each buffer waits for the previous value and signals the
  // next, all committed before any runs.
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  auto log = zeroed(4 * 32);
  std::vector<device::CommandBuffer> chain;
  for (std::uint64_t v = 0; v < 10; ++v) {
    auto cb = queue.command_buffer();
    cb.encode_wait(event, v);
    encode_append(cb, log, static_cast<std::int32_t>(v));
    cb.encode_signal(event, v + 1);
    cb.commit();
    chain.push_back(cb);
  }
  chain.back().wait_until_completed();
  EXPECT_EQ(event.signaled_value(), 10u);
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(DeviceEvent, HostReleasesACommandBuffer) {
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  cb.encode_wait(event, 5);
  encode_append(cb, log, 1);
  cb.commit();
  // Held at the wait: it cannot have completed whatever the scheduling.
  event.set_signaled_value(4);
  EXPECT_NE(cb.status(), CommandBufferStatus::completed);
  EXPECT_TRUE(log_entries(log).empty());
  event.set_signaled_value(5);
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1}));
}

TEST(DeviceEvent, HostWaitsForACommandBuffersSignal) {
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  encode_append(cb, log, 1);
  cb.encode_signal(event, 7);
  cb.commit();
  event.wait_until_signaled_value(7);
  EXPECT_EQ(event.signaled_value(), 7u);
  // The signal comes after the work encoded before it.
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1}));
  cb.wait_until_completed();
}

TEST(DeviceEvent, HostWaitWithALimit) {
  auto event = device::system_default_device().new_shared_event();
  event.set_signaled_value(3);
  EXPECT_TRUE(event.wait_until_signaled_value(3, std::chrono::milliseconds(0)));
  EXPECT_TRUE(event.wait_until_signaled_value(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(event.wait_until_signaled_value(4, std::chrono::milliseconds(0)));
}

TEST(DeviceEvent, ValuesUseAll64Bits) {
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  const std::uint64_t big = (std::uint64_t{1} << 40) + 3;
  auto cb = queue.command_buffer();
  cb.encode_signal(event, big);
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(event.signaled_value(), big);
  EXPECT_FALSE(event.wait_until_signaled_value(big + 1, std::chrono::milliseconds(0)));
}

TEST(DeviceEvent, FailedCommandBufferStillSignals) {
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  auto log = zeroed(64);
  auto failing = queue.command_buffer();
  auto enc = failing.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kReportsFailure));
  enc->dispatch_threadgroups({1}, {1});
  enc->end_encoding();
  encode_append(failing, log, 1);  // skipped after the failure
  failing.encode_signal(event, 1);
  failing.commit();

  // A buffer on another queue that waits for the failed one's signal still gets to run.
  auto other_queue = new_queue();
  auto after = other_queue.command_buffer();
  after.encode_wait(event, 1);
  encode_append(after, log, 2);
  after.commit();
  after.wait_until_completed();

  failing.wait_until_completed();
  EXPECT_EQ(failing.status(), CommandBufferStatus::error);
  EXPECT_EQ(after.status(), CommandBufferStatus::completed);
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{2}));
}

}  // namespace
