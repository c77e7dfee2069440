// Buffers: zeroed allocations, windows on caller memory that are never copied, and the deleter
// that runs exactly once when the last holder (possibly work still in flight) lets go.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/device.h"
#include "device_test_kernels.h"

namespace {

using device::CommandBufferStatus;
using namespace device_test;

TEST(DeviceBuffer, NewBufferIsZeroedAndAligned) {
  // None of the lengths is a multiple of 64, so the alignment checked below can't come from the
  // length itself.
  for (std::size_t length : {std::size_t{1}, std::size_t{63}, std::size_t{4096 + 3}}) {
    auto b = device::system_default_device().new_buffer(length);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->length(), length);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->contents()) % 64, 0u);
    const auto* bytes = static_cast<const unsigned char*>(b->contents());
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST(DeviceBuffer, RefusedBuffers) {
  auto device = device::system_default_device();
  int deleted = 0;
  int word = 0;
  struct Case {
    const char* name;
    std::expected<device::Buffer, device::Error> result;
    std::string error;
  };
  // The requests are made while this table is initialized, so any deleter call would already be
  // counted before the loop starts. SIZE_MAX - 8 is chosen so high that rounding it up to a
  // multiple of 64 would wrap to zero; it must be refused, not turned into a tiny buffer.
  const Case cases[] = {
      {"zero length", device.new_buffer(0), "device buffer length must be positive"},
      {"zero length over memory", device.new_buffer_no_copy(&word, 0, [&](void*, std::size_t) { ++deleted; }),
       "device buffer length must be positive"},
      {"null memory", device.new_buffer_no_copy(nullptr, 4, [&](void*, std::size_t) { ++deleted; }),
       "device buffer over null memory"},
      {"beyond memory", device.new_buffer(SIZE_MAX - 8),
       "device buffer of " + std::to_string(SIZE_MAX - 8) + " bytes could not be allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.error);
  }
  // A refused buffer never took ownership, so its deleter is not called.
  EXPECT_EQ(deleted, 0);
}

TEST(DeviceBuffer, NoCopyBufferSharesTheCallersMemory) {
  std::vector<float> memory = {1, 2, 3, 4};
  auto b = device::system_default_device().new_buffer_no_copy(memory.data(), memory.size() * sizeof(float));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->contents(), memory.data());
  EXPECT_EQ(b->length(), 16u);

  // A kernel writes through the buffer into the caller's vector, and sees the caller's writes.
  memory[3] = 40;
  auto queue = new_queue();
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kAddConstant));
  enc->set_buffer(*b, 0, 0);
  // The same buffer is bound as input and output, so the kernel works in place on the vector.
  enc->set_buffer(*b, 0, 1);
  enc->set_value(0.5f, 2);
  enc->dispatch_threads({4}, {4});
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::completed) << cb.error();
  // The vector is read only after the wait; before it, the kernel could still be writing.
  EXPECT_EQ(memory, (std::vector<float>{1.5f, 2.5f, 3.5f, 40.5f}));
}

TEST(DeviceBuffer, DeleterRunsOnceWhenTheLastHandleGoes) {
  int word = 0;
  int calls = 0;
  void* seen_data = nullptr;
  std::size_t seen_length = 0;
  {
    auto b =
        device::system_default_device().new_buffer_no_copy(&word, sizeof(word), [&](void* data, std::size_t length) {
          ++calls;
          seen_data = data;
          seen_length = length;
        });
    ASSERT_TRUE(b);
    // A copied handle refers to the same buffer and counts as a second holder, which the
    // comparison below confirms.
    device::Buffer copy = *b;
    EXPECT_EQ(copy, *b);
    // Assigning over b drops its handle while the copy still holds the buffer, so the deleter must
    // not have run yet. It runs at the end of the block, when the copy goes.
    b = device::system_default_device().new_buffer(4);  // the first handle lets go
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_data, &word);
  EXPECT_EQ(seen_length, sizeof(word));
}

TEST(DeviceBuffer, WorkInFlightKeepsItsBuffersAlive) {
  auto event = device::system_default_device().new_shared_event();
  auto queue = new_queue();
  std::vector<std::int32_t> memory(16, 0);
  int calls = 0;
  // Declared outside the block so that the command buffer outlives the log handle and can be
  // waited on afterwards.
  device::CommandBuffer cb = queue.command_buffer();
  {
    auto log = device::system_default_device().new_buffer_no_copy(memory.data(), memory.size() * sizeof(std::int32_t),
                                                                  [&](void*, std::size_t) { ++calls; });
    ASSERT_TRUE(log);
    // The wait is encoded before the append, which holds the work back until the event reaches 1.
    // That makes the check for zero deleter calls certain rather than a matter of timing.
    cb.encode_wait(event, 1);
    encode_append(cb, *log, 9);
    cb.commit();
  }
  // No handle of ours is left, but the buffer is waiting to run.
  EXPECT_EQ(calls, 0);
  event.set_signaled_value(1);
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  // An append log keeps its entry count in word 0 and the entries from word 1 on, so one append of
  // 9 leaves 1 and 9.
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[1], 9);
  // Released as the work finished, before the wait returned.
  EXPECT_EQ(calls, 1);
}

TEST(DeviceBuffer, UnsubmittedWorkReleasesItsBuffersWithTheCommandBuffer) {
  int word = 0;
  int calls = 0;
  auto queue = new_queue();
  {
    auto cb = queue.command_buffer();
    auto b =
        device::system_default_device().new_buffer_no_copy(&word, sizeof(word), [&](void*, std::size_t) { ++calls; });
    ASSERT_TRUE(b);
    // The command buffer is never committed. Locals are destroyed in reverse order, so b goes
    // first and the encoded append is the last holder, released with cb.
    encode_append(cb, *b, 1);
  }
  EXPECT_EQ(calls, 1);
  // Still zero because the append was encoded but never ran; a run would have raised the count in
  // this word.
  EXPECT_EQ(word, 0);
}

}  // namespace
