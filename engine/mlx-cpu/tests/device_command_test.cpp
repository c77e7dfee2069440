// Command buffers and encoders: order of work, persistence of bindings, copies made by set_bytes,
// threadgroup memory and launch geometry, enqueue order, handlers, and encoding mistakes that must
// fail the command buffer rather than run something else.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>

#include "device/device.h"
#include "device_test_kernels.h"

namespace {

using device::CommandBufferStatus;
using device::Size3;
using namespace device_test;

// The numbers are pinned at compile time, so reordering the enumerators or adding one in between
// breaks the build instead of silently changing values used as integers.
static_assert(static_cast<int>(CommandBufferStatus::not_enqueued) == 0);
static_assert(static_cast<int>(CommandBufferStatus::enqueued) == 1);
static_assert(static_cast<int>(CommandBufferStatus::committed) == 2);
static_assert(static_cast<int>(CommandBufferStatus::scheduled) == 3);
static_assert(static_cast<int>(CommandBufferStatus::completed) == 4);
static_assert(static_cast<int>(CommandBufferStatus::error) == 5);

TEST(DeviceCommand, DispatchesAndCommandBuffersRunInOrder) {
  auto queue = new_queue();
  // 256 bytes hold 64 words: the entry count and room for more than the 24 values appended below.
  auto log = zeroed(4 * 64);
  std::vector<device::CommandBuffer> buffers;
  int value = 0;
  // Several buffers, each with several encoders, committed back to back without waiting.
  for (int b = 0; b < 8; ++b) {
    auto cb = queue.command_buffer();
    EXPECT_EQ(cb.status(), CommandBufferStatus::not_enqueued);
    for (int e = 0; e < 3; ++e) encode_append(cb, log, value++);
    cb.commit();
    buffers.push_back(cb);
  }
  // Waiting for the last buffer is enough, because the queue runs its buffers in order and the
  // earlier ones must have completed by then.
  buffers.back().wait_until_completed();
  for (auto& cb : buffers) EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  // The values were handed out in encoding order, so the log must read 0 to 23. A swap between
  // dispatches, encoders or buffers would show up as a break in the sequence.
  std::vector<std::int32_t> expected(value);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(log_entries(log), expected);
}

TEST(DeviceCommand, BindingsPersistAcrossDispatches) {
  auto queue = new_queue();
  auto in = buffer_of<float>({1, 2, 3, 4});
  // Room for three results of four floats, one for each dispatch, so that none overwrites another.
  auto out = zeroed(3 * 4 * sizeof(float));
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kAddConstant));
  enc->set_buffer(in, 0, 0);
  enc->set_buffer(out, 0, 1);
  enc->set_value(10.0f, 2);
  // The three dispatches use group sizes 2, 3 and 4 for the same four threads. The results may not
  // depend on the split, even with size 3, where the last group has a single thread.
  enc->dispatch_threads({4}, {2});
  // Only the output offset changes; kernel, input and constant carry over.
  enc->set_buffer(out, 4 * sizeof(float), 1);
  enc->dispatch_threads({4}, {3});
  // Only the constant changes.
  enc->set_buffer(out, 8 * sizeof(float), 1);
  // The new constant applies to later dispatches only. The two already encoded keep 10, which is
  // why the expected values hold 11 to 14 twice before 101 to 104.
  enc->set_value(100.0f, 2);
  enc->dispatch_threads({4}, {4});
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::completed) << cb.error();
  EXPECT_EQ(contents_of<float>(out), (std::vector<float>{11, 12, 13, 14, 11, 12, 13, 14, 101, 102, 103, 104}));
}

TEST(DeviceCommand, SetBytesCopiesTheValueWhenCalled) {
  auto queue = new_queue();
  // With zeros as input the output is the constant itself, so it shows directly which value the
  // dispatch received.
  auto in = buffer_of<float>({0, 0});
  auto out = zeroed(2 * sizeof(float));
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  float c = 5.0f;
  enc->set_kernel(kernel(kAddConstant));
  enc->set_buffer(in, 0, 0);
  enc->set_buffer(out, 0, 1);
  enc->set_bytes(&c, sizeof(c), 2);
  enc->dispatch_threads({2}, {2});
  enc->end_encoding();
  // The variable changes after encoding but before the commit. A binding that kept the pointer
  // would read -1 when the work runs.
  c = -1.0f;  // too late to reach the dispatch
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(contents_of<float>(out), (std::vector<float>{5, 5}));
}

TEST(DeviceCommand, EachThreadgroupHasItsOwnThreadgroupMemory) {
  // Many groups spread over all cores; a shared scratch area would mix their partial sums.
  constexpr std::uint64_t kGroups = 4096;
  constexpr std::uint64_t kThreads = 64;
  std::vector<float> in(kGroups * kThreads);
  // Each of the 64 inputs of group g holds the value g, so its sum must be 64 * g. The largest is
  // 4095 * 64 = 262080, which a float holds exactly, so the sums can be compared for equality.
  for (std::uint64_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i / kThreads);
  auto queue = new_queue();
  auto input = buffer_of(in);
  auto out = zeroed(kGroups * sizeof(float));
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kGroupSum));
  enc->set_buffer(input, 0, 0);
  enc->set_buffer(out, 0, 1);
  // The length is per threadgroup: 64 floats, one for each of its threads, not a total for the
  // whole grid.
  enc->set_threadgroup_memory_length(kThreads * sizeof(float), 0);
  enc->dispatch_threadgroups({kGroups}, {kThreads});
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::completed) << cb.error();
  auto sums = contents_of<float>(out);
  for (std::uint64_t g = 0; g < kGroups; ++g) {
    ASSERT_EQ(sums[g], static_cast<float>(g * kThreads)) << "group " << g;
  }
}

TEST(DeviceCommand, EveryThreadgroupRunsOnceWithItsThreadCount) {
  struct Case {
    const char* name;
    bool by_threads;  // dispatch_threads rather than dispatch_threadgroups
    Size3 size;       // threads or threadgroups
    Size3 per_group;
    Size3 groups;  // the grid that results
  };
  // Dimensions left out count as 1. Given threads, the number of groups is rounded up in each
  // dimension: 10 by 4 gives groups of 4, 4 and 2, and 5x3 by 2x2 gives 3x2 groups. Given
  // threadgroups, the grid is taken as it is and every group is full.
  const Case cases[] = {
      {"whole groups", false, {3, 2, 2}, {4, 2, 1}, {3, 2, 2}},
      {"partial last group", true, {10}, {4}, {3}},
      {"partial in two dimensions", true, {5, 3, 1}, {2, 2, 1}, {3, 2, 1}},
      {"threads fewer than a group", true, {3}, {256}, {1}},
      {"many groups", false, {5000}, {1}, {5000}},
  };
  auto queue = new_queue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t groups = c.groups.volume();
    // The output has two halves: the thread count of each group first, then how often each group
    // ran.
    auto out = zeroed(2 * groups * sizeof(std::uint64_t));
    auto cb = queue.command_buffer();
    auto enc = cb.compute_encoder();
    ASSERT_TRUE(enc);
    enc->set_kernel(kernel(kGeometry));
    enc->set_buffer(out, 0, 0);
    if (c.by_threads) {
      enc->dispatch_threads(c.size, c.per_group);
    } else {
      enc->dispatch_threadgroups(c.size, c.per_group);
    }
    enc->end_encoding();
    cb.commit();
    cb.wait_until_completed();
    ASSERT_EQ(cb.status(), CommandBufferStatus::completed) << cb.error();
    auto values = contents_of<std::uint64_t>(out);
    // Threads that exist per group, summed, give the whole grid; each group ran exactly once.
    const Size3 total =
        c.by_threads ? c.size : Size3{c.size.x * c.per_group.x, c.size.y * c.per_group.y, c.size.z * c.per_group.z};
    // Summing the counts catches partial groups that are reported as full. For 10 threads in
    // groups of 4 the sum must be 10, not 12.
    std::uint64_t threads = 0;
    for (std::uint64_t g = 0; g < groups; ++g) {
      threads += values[g];
      // A group run twice would still write a plausible thread count, so the number of runs is
      // checked on its own.
      EXPECT_EQ(values[groups + g], 1u) << "group " << g;
    }
    EXPECT_EQ(threads, total.volume());
  }
}

TEST(DeviceCommand, RangeKernelCoversEveryThreadgroupOnce) {
  // Must equal the volume of the grid dispatched below, 100 * 50 * 20, since the output has one
  // counter per group.
  constexpr std::uint64_t kGroups = 100000;
  auto queue = new_queue();
  auto out = zeroed(kGroups * sizeof(std::uint32_t));
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kCountGroups));
  enc->set_buffer(out, 0, 0);
  enc->dispatch_threadgroups({100, 50, 20}, {32});
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::completed) << cb.error();
  auto counts = contents_of<std::uint32_t>(out);
  // A missed group leaves 0 and a repeated one counts higher, so all counters being 1 means that
  // the ranges handed to the kernel neither overlap nor leave gaps.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1u), static_cast<long>(kGroups));
}

TEST(DeviceCommand, EmptyGridRunsNothingAndSucceeds) {
  auto queue = new_queue();
  auto log = zeroed(16);
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kAppend));
  enc->set_buffer(log, 0, 0);
  enc->set_value(std::int32_t{7}, 1);
  // A grid of zero is valid through both launch calls and simply has no work. A zero threadgroup
  // size, by contrast, is an error.
  enc->dispatch_threadgroups({0}, {1});
  enc->dispatch_threads({0}, {32});
  enc->end_encoding();
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  EXPECT_TRUE(log_entries(log).empty());
}

TEST(DeviceCommand, EnqueueFixesTheOrderBeforeCommit) {
  auto queue = new_queue();
  auto log = zeroed(64);
  auto first = queue.command_buffer();
  auto second = queue.command_buffer();
  // Enqueuing reserves the place in the queue. Work may still be encoded afterwards, as the
  // appends below do.
  first.enqueue();
  second.enqueue();
  EXPECT_EQ(first.status(), CommandBufferStatus::enqueued);
  encode_append(first, log, 1);
  encode_append(second, log, 2);
  // Committed in the opposite order, run in the order enqueued.
  second.commit();
  first.commit();
  // Waiting for the second also covers the first, which has to finish before it.
  second.wait_until_completed();
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1, 2}));
}

TEST(DeviceCommand, EnqueuedBufferDroppedWithoutCommitGivesUpItsPlace) {
  auto queue = new_queue();
  auto log = zeroed(64);
  {
    auto abandoned = queue.command_buffer();
    // Takes the head of the queue. The block then ends without a commit, so the reserved place has
    // to be released when the handle is destroyed.
    abandoned.enqueue();
    encode_append(abandoned, log, 99);
  }
  auto cb = queue.command_buffer();
  encode_append(cb, log, 1);
  cb.commit();
  cb.wait_until_completed();  // would hang if the dropped buffer still held the queue's head
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1}));
}

TEST(DeviceCommand, CompletedHandlersRunBeforeWaitReturns) {
  auto queue = new_queue();
  auto log = zeroed(64);
  auto ok = queue.command_buffer();
  encode_append(ok, log, 1);
  std::vector<std::pair<CommandBufferStatus, std::string>> seen;
  // The handler writes to a local by reference, so the test must wait before that local goes.
  // Reading it without a lock after the wait is right only because handlers finish before the wait
  // returns.
  ok.add_completed_handler([&](CommandBufferStatus s, const std::string& e) { seen.emplace_back(s, e); });
  ok.commit();
  ok.wait_until_completed();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, CommandBufferStatus::completed);
  EXPECT_EQ(seen[0].second, "");

  auto bad = queue.command_buffer();
  auto enc = bad.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kReportsFailure));
  enc->dispatch_threadgroups({1}, {1});
  enc->end_encoding();
  bad.add_completed_handler([&](CommandBufferStatus s, const std::string& e) { seen.emplace_back(s, e); });
  bad.commit();
  bad.wait_until_completed();
  // One new entry: the failed buffer calls its handler once, and the handler of the earlier buffer
  // is not called again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, CommandBufferStatus::error);
  // The handler gets the same kind of text that error() gives, with the kernel's name in front.
  EXPECT_EQ(seen[1].second, "reports_failure: bad input");
}

TEST(DeviceCommand, WaitOnABufferNeverCommittedReturns) {
  auto queue = new_queue();
  auto cb = queue.command_buffer();
  // Nothing would ever complete this buffer, so the wait has to return at once instead of
  // blocking, and it leaves the status as it was.
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::not_enqueued);
  EXPECT_EQ(cb.error(), "");
}

TEST(DeviceCommand, SecondCommitChangesNothing) {
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  encode_append(cb, log, 3);
  cb.commit();
  // Has to be ignored: queued a second time, the buffer would log its append twice.
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{3}));
}

TEST(DeviceCommand, EncoderRequestsRefusedWhileOpenOrAfterCommit) {
  auto queue = new_queue();
  auto cb = queue.command_buffer();
  auto first = cb.compute_encoder();
  ASSERT_TRUE(first);
  // A command buffer has at most one open encoder. The request is refused with an error value, and
  // the first encoder stays usable until it is ended.
  auto second = cb.compute_encoder();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another encoder of the command buffer is still open");
  first->end_encoding();
  auto third = cb.compute_encoder();
  ASSERT_TRUE(third);
  third->end_encoding();
  cb.commit();
  auto late = cb.compute_encoder();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "command buffer already committed");
  cb.wait_until_completed();
  // Refused requests do not count as encoding mistakes: the caller already got the error, and the
  // command buffer still completes.
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
}

// Mistakes made while encoding fail the command buffer where they were made: the work encoded
// before still runs, nothing after it does.
TEST(DeviceCommand, EncodingMistakesFailTheCommandBuffer) {
  struct Case {
    const char* name;
    std::function<void(device::ComputeEncoder&)> encode;
    std::string error;
  };
  // Each text is compared in full. 8 * 9 * 1 = 72 threads is over the maximum of 64. Binding
  // tables have 31 slots, 0 to 30, so 31 is the first index outside. The index cases never
  // dispatch: the wrong call alone is enough to fail the command buffer.
  const Case cases[] = {
      {"dispatch without a kernel", [](device::ComputeEncoder& e) { e.dispatch_threadgroups({1}, {1}); },
       "dispatch without a kernel set"},
      {"threads above the kernel's maximum",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kSmallMax));
         e.dispatch_threadgroups({1}, {8, 9, 1});
       },
       "small_max: 72 threads per threadgroup exceed the kernel's maximum of 64"},
      {"zero-sized threadgroup",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kSmallMax));
         e.dispatch_threads({4}, {0});
       },
       "small_max: invalid threadgroup size 0x1x1"},
      {"buffer index past the table", [](device::ComputeEncoder& e) { e.set_buffer(zeroed(4), 0, 31); },
       "buffer index 31 is outside 0-30"},
      {"bytes index past the table", [](device::ComputeEncoder& e) { e.set_value(1, 40); },
       "bytes index 40 is outside 0-30"},
      {"threadgroup memory index past the table",
       [](device::ComputeEncoder& e) { e.set_threadgroup_memory_length(16, 31); },
       "threadgroup memory index 31 is outside 0-30"},
      {"threadgroup memory beyond the device's",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kSmallMax));
         // One byte above the device's limit. The expected text contains that limit as a number,
         // 67108864 (64 MiB), so it has to change along with the limit.
         e.set_threadgroup_memory_length(device::system_default_device().max_threadgroup_memory_length() + 1, 0);
         e.dispatch_threadgroups({1}, {1});
       },
       "small_max: threadgroup memory of more than 67108864 bytes requested"},
      {"use after end_encoding",
       [](device::ComputeEncoder& e) {
         // The loop below calls end_encoding once more after this case, so ending an encoder twice
         // must be tolerated.
         e.end_encoding();
         e.set_kernel(kernel(kSmallMax));
       },
       "compute encoder used after end_encoding"},
  };
  auto queue = new_queue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = zeroed(64);
    auto cb = queue.command_buffer();
    // A mistake must not undo earlier work: this append still runs, so the expected log is {1}.
    encode_append(cb, log, 1);
    auto enc = cb.compute_encoder();
    ASSERT_TRUE(enc);
    c.encode(*enc);
    enc->end_encoding();
    encode_append(cb, log, 2);
    cb.commit();
    cb.wait_until_completed();
    EXPECT_EQ(cb.status(), CommandBufferStatus::error);
    EXPECT_EQ(cb.error(), c.error);
    EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1}));
  }
}

TEST(DeviceCommand, CommitWithAnOpenEncoderFails) {
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc);
  enc->set_kernel(kernel(kAppend));
  enc->set_buffer(log, 0, 0);
  enc->set_value(std::int32_t{1}, 1);
  enc->dispatch_threadgroups({1}, {1});
  // The encoder still has its dispatch but was never ended, so the commit itself turns the buffer
  // into a failed one, and waiting on it must still return. The log is not read here, so whether
  // that dispatch runs is not pinned down.
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::error);
  EXPECT_EQ(cb.error(), "command buffer committed with an open encoder");
}

TEST(DeviceCommand, QueueOutlivesItsHandleWhileWorkIsPending) {
  auto event = device::system_default_device().new_shared_event();
  auto log = zeroed(64);
  // Declared outside the block, because it has to outlive the queue handle and be waited on
  // afterwards.
  device::CommandBuffer cb;
  {
    auto queue = new_queue();
    cb = queue.command_buffer();
    // Keeps the work from starting before the queue handle is gone. Without it the append might
    // finish inside the block and the test would show nothing.
    cb.encode_wait(event, 1);
    encode_append(cb, log, 5);
    cb.commit();
  }  // the queue handle goes while its buffer waits
  event.set_signaled_value(1);
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  // The append ran after the handle was destroyed, so the pending buffer was enough to keep the
  // queue working.
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{5}));
}

}  // namespace
