// Accesses outside a binding, other binding faults, kernel-reported failures and injected faults:
// each must end the command buffer in status error with a text that names the kernel and what went
// wrong, skip the rest of the buffer's work, and leave the queue usable.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device/device.h"
#include "device_test_kernels.h"

namespace {

using device::CommandBufferStatus;
using namespace device_test;

struct Outcome {
  CommandBufferStatus status;
  std::string error;
  std::vector<std::int32_t> log;  // appends that ran after the dispatch under test
};

// Runs one encoded dispatch followed by an append of 1, and reports what happened.
Outcome run(const std::function<void(device::ComputeEncoder&)>& encode) {
  // A new queue and log for each run keep one case's failure from touching the next.
  auto queue = new_queue();
  auto log = zeroed(64);
  auto cb = queue.command_buffer();
  auto enc = cb.compute_encoder();
  // A fatal ASSERT can't be used here, since it needs a function that returns void.
  EXPECT_TRUE(enc);
  encode(*enc);
  enc->end_encoding();
  // The append goes into a second encoder after the one under test. The log thus tells whether the
  // command buffer went on: {1} if it did, empty if the rest was skipped.
  encode_append(cb, log, 1);
  cb.commit();
  cb.wait_until_completed();
  return {cb.status(), cb.error(), log_entries(log)};
}

// read_at of element `index` of an int32 buffer of `size` elements bound at byte `offset`.
std::function<void(device::ComputeEncoder&)> read_at(std::size_t size, std::size_t offset, std::int32_t index) {
  // Captured by value, since the returned function is called after the parameters are gone.
  return [=](device::ComputeEncoder& e) {
    std::vector<std::int32_t> values(size);
    for (std::size_t i = 0; i < size; ++i) values[i] = static_cast<std::int32_t>(i);
    e.set_kernel(kernel(kReadAt));
    // The buffers passed here are temporaries. The encoder's binding keeps them alive until the
    // work has run.
    e.set_buffer(buffer_of(values), offset, 0);
    e.set_buffer(zeroed(4), 0, 1);
    e.set_value(index, 2);
    // One group of one thread makes a single access, so the error text can be predicted exactly.
    e.dispatch_threadgroups({1}, {1});
  };
}

std::function<void(device::ComputeEncoder&)> read_range(std::size_t size, std::int32_t offset, std::int32_t count) {
  // Unlike in read_at, the offset here is a value handed to the kernel and counts elements. The
  // buffer is bound at byte 0.
  return [=](device::ComputeEncoder& e) {
    e.set_kernel(kernel(kReadRange));
    e.set_buffer(buffer_of(std::vector<float>(size, 1.0f)), 0, 0);
    e.set_buffer(zeroed(64 * sizeof(float)), 0, 1);
    e.set_value(offset, 2);
    e.set_value(count, 3);
    e.dispatch_threadgroups({1}, {1});
  };
}

TEST(DeviceChecks, AccessesOutsideTheBindingFailTheCommandBuffer) {
  // Builds without per-access checks would really make these accesses, so the test is skipped
  // there.
  if (!device::kAccessChecks) GTEST_SKIP() << "built without per-access checks";
  struct Case {
    const char* name;
    std::function<void(device::ComputeEncoder&)> encode;
    std::string error;
  };
  // A binding's size is counted from its offset: 8 elements are 32 bytes, and an offset of 12
  // leaves 20, so 5 elements with 4 as the last index. An index of -1 is reported as an unsigned
  // 64-bit number, 2^64 - 1. A range is refused for its start as well as its end, so the empty
  // range [11, 11) fails on 10 elements.
  const Case cases[] = {
      {"one past the end", read_at(8, 0, 8),
       "read_at: out-of-range access to binding 0: element 8 of 8 (4-byte elements)"},
      {"negative index", read_at(8, 0, -1),
       "read_at: out-of-range access to binding 0: element 18446744073709551615 of 8 (4-byte "
       "elements)"},
      {"offset shortens the window", read_at(8, 12, 5),
       "read_at: out-of-range access to binding 0: element 5 of 5 (4-byte elements)"},
      {"range running past the end", read_range(10, 8, 3),
       "read_range: out-of-range access to binding 0: elements [8, 11) of 10 (4-byte elements)"},
      {"range starting past the end", read_range(10, 11, 0),
       "read_range: out-of-range access to binding 0: elements [11, 11) of 10 (4-byte elements)"},
      {"threadgroup memory past its length",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kReadThreadgroup));
         e.set_buffer(zeroed(4), 0, 0);
         e.set_value(std::int32_t{4}, 1);
         // 16 bytes hold four 4-byte elements, so index 4 is the first one outside.
         e.set_threadgroup_memory_length(16, 0);
         e.dispatch_threadgroups({1}, {1});
       },
       "read_threadgroup: out-of-range access to threadgroup memory 0: element 4 of 4 "
       "(4-byte elements)"},
      {"threadgroup memory never given",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kReadThreadgroup));
         // No threadgroup memory length is set in this case, so the memory has no elements and
         // even index 0 is outside.
         e.set_buffer(zeroed(4), 0, 0);
         e.set_value(std::int32_t{0}, 1);
         e.dispatch_threadgroups({1}, {1});
       },
       "read_threadgroup: out-of-range access to threadgroup memory 0: element 0 of 0 "
       "(4-byte elements)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.encode);
    EXPECT_EQ(o.status, CommandBufferStatus::error);
    EXPECT_EQ(o.error, c.error);
    // The append encoded after the failed dispatch must not have run.
    EXPECT_TRUE(o.log.empty()) << "work after the failed dispatch ran";
  }
}

TEST(DeviceChecks, InRangeAccessesSucceed) {
  struct Case {
    const char* name;
    std::function<void(device::ComputeEncoder&)> encode;
  };
  // The nearest accepted neighbours of the refused cases. Behind an offset of 12, index 4 covers
  // bytes 28 to 31, the last of the 32. The range 7 + 3 ends exactly at 10, and an empty range may
  // start at 10, the end itself.
  const Case cases[] = {
      {"last element", read_at(8, 0, 7)},
      {"last element behind an offset", read_at(8, 12, 4)},
      {"range ending at the end", read_range(10, 7, 3)},
      {"empty range at the end", read_range(10, 10, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.encode);
    EXPECT_EQ(o.status, CommandBufferStatus::completed) << o.error;
    // The single entry shows that the later append ran, so a valid access leaves the rest of the
    // command buffer alone.
    EXPECT_EQ(o.log, (std::vector<std::int32_t>{1}));
  }
}

// Faults found when a binding is resolved: checked in every build.
TEST(DeviceChecks, BindingFaultsFailTheCommandBuffer) {
  struct Case {
    const char* name;
    std::function<void(device::ComputeEncoder&)> encode;
    std::string error;
  };
  // Both offset cases fail on the binding and not on the index, which is 0 in each. Two elements
  // are 8 bytes, so offset 12 lies past them. Offset 2 lies inside 16 bytes but is no multiple of
  // the 4-byte element size.
  const Case cases[] = {
      {"unset binding",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kReadAt));
         // Bindings 1 and 2 are set as usual, so the missing binding 0 is the only fault.
         e.set_buffer(zeroed(4), 0, 1);
         e.set_value(std::int32_t{0}, 2);
         e.dispatch_threadgroups({1}, {1});
       },
       "read_at: binding 0 is not set"},
      {"binding cleared with a null buffer",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kReadAt));
         e.set_buffer(zeroed(4), 0, 0);
         // Binding a null buffer takes away the one set just before, so the error is the same as
         // for a binding never set.
         e.set_buffer(device::Buffer(), 0, 0);
         e.set_buffer(zeroed(4), 0, 1);
         e.set_value(std::int32_t{0}, 2);
         e.dispatch_threadgroups({1}, {1});
       },
       "read_at: binding 0 is not set"},
      {"offset past the buffer's end", read_at(2, 12, 0), "read_at: binding 0 has offset 12 past the buffer's 8 bytes"},
      {"misaligned offset", read_at(4, 2, 0), "read_at: binding 0 at byte offset 2 is not aligned for 4-byte elements"},
      {"constant with too few bytes",
       [](device::ComputeEncoder& e) {
         e.set_kernel(kernel(kReadAt));
         e.set_buffer(zeroed(16), 0, 0);
         e.set_buffer(zeroed(4), 0, 1);
         // The kernel reads a 4-byte constant but gets 2 bytes. That holds no whole element, so
         // the binding has size 0 and element 0 is already outside.
         e.set_value(std::int16_t{0}, 2);
         e.dispatch_threadgroups({1}, {1});
       },
       "read_at: out-of-range access to binding 2: element 0 of 0 (4-byte elements)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.encode);
    EXPECT_EQ(o.status, CommandBufferStatus::error);
    EXPECT_EQ(o.error, c.error);
    EXPECT_TRUE(o.log.empty());
  }
}

TEST(DeviceChecks, ReinterpretedViews) {
  struct Case {
    const char* name;
    std::int32_t offset;
    std::uint32_t word;  // expected on success
    std::string error;   // expected on failure
  };
  // The offsets count bytes. Each byte holds its own index, so the word at 4 is made of 04 05 06
  // 07 and reads 0x07060504 on a little-endian host. Offset 8 takes the last four of the 12 bytes.
  // Offset 2 would fit too, but a 4-byte view can't start there.
  const Case cases[] = {
      {"aligned word", 4, 0x07060504u, ""},
      {"last whole word", 8, 0x0b0a0908u, ""},
      {"misaligned start", 2, 0, "reinterpret: binding 0 viewed as 4-byte aligned elements from a start that is not"},
  };
  std::vector<std::uint8_t> bytes(12);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // All cases share one queue, so any case placed after a failing one also checks that the queue
  // still works.
  auto queue = new_queue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = zeroed(4);
    auto cb = queue.command_buffer();
    auto enc = cb.compute_encoder();
    ASSERT_TRUE(enc);
    enc->set_kernel(kernel(kReinterpret));
    enc->set_buffer(buffer_of(bytes), 0, 0);
    enc->set_buffer(out, 0, 1);
    enc->set_value(c.offset, 2);
    enc->dispatch_threadgroups({1}, {1});
    enc->end_encoding();
    cb.commit();
    cb.wait_until_completed();
    EXPECT_EQ(cb.error(), c.error);
    // The output word is compared only where the case expects success.
    if (c.error.empty()) {
      EXPECT_EQ(contents_of<std::uint32_t>(out)[0], c.word);
    }
  }
}

TEST(DeviceChecks, KernelFailuresAndExceptionsFailTheCommandBuffer) {
  struct Case {
    const char* kernel;
    std::string error;
  };
  // A failure the kernel reports keeps its own text after the kernel's name. A thrown exception is
  // caught by the device and replaced by a fixed text, so it never reaches the thread that waits.
  const Case cases[] = {
      {kReportsFailure, "reports_failure: bad input"},
      {kThrows, "throws: kernel threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Outcome o = run([&](device::ComputeEncoder& e) {
      e.set_kernel(kernel(c.kernel));
      // 64 groups may fail side by side, yet the command buffer must give one error text, not a
      // joined or repeated one.
      e.dispatch_threadgroups({64}, {1});
    });
    EXPECT_EQ(o.status, CommandBufferStatus::error);
    EXPECT_EQ(o.error, c.error);
    EXPECT_TRUE(o.log.empty());
  }
}

TEST(DeviceChecks, InjectedFaultFailsTheChosenDispatchOnce) {
  auto queue = new_queue();
  auto log = zeroed(64);
  // The 1 is the number of matching dispatches to let through first, so the second append fails.
  // The injected text becomes the whole error, without the kernel's name in front. The guard has
  // to be in place before the commit.
  device::testing::FaultInjection fault(kAppend, 1, "injected failure");
  auto cb = queue.command_buffer();
  encode_append(cb, log, 1);  // the one skipped
  encode_append(cb, log, 2);  // fails here
  encode_append(cb, log, 3);
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::error);
  EXPECT_EQ(cb.error(), "injected failure");
  // Only the append before the fault is logged: 2 was the failing dispatch itself and 3 was
  // skipped after it.
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1}));
  EXPECT_TRUE(fault.fired());

  // Spent: the next command buffer on the same queue runs normally.
  auto next = queue.command_buffer();
  encode_append(next, log, 4);
  next.commit();
  next.wait_until_completed();
  EXPECT_EQ(next.status(), CommandBufferStatus::completed);
  // The fault does not repeat although its guard is still in scope, so 4 is logged straight after
  // 1.
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1, 4}));
}

TEST(DeviceChecks, InjectedFaultMatchesOnlyItsKernel) {
  auto queue = new_queue();
  auto log = zeroed(64);
  {
    // The count of 0 would hit the first matching dispatch, so only the kernel's name keeps this
    // fault from firing.
    device::testing::FaultInjection fault("some_other_kernel", 0, "not this one");
    auto cb = queue.command_buffer();
    encode_append(cb, log, 1);
    cb.commit();
    cb.wait_until_completed();
    EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
    EXPECT_FALSE(fault.fired());
  }
  {
    // With a count of 0 the first append fails, so 2 never reaches the log. The guard's scope ends
    // with the block.
    device::testing::FaultInjection any("", 0, "any kernel");
    auto cb = queue.command_buffer();
    encode_append(cb, log, 2);
    cb.commit();
    cb.wait_until_completed();
    EXPECT_EQ(cb.error(), "any kernel");
  }
  // Removed with its guard even though it never fired.
  auto cb = queue.command_buffer();
  encode_append(cb, log, 3);
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::completed);
  // The missing 2 belongs to the failed command buffer. The entries 1 and 3 show that the queue
  // worked before and after it.
  EXPECT_EQ(log_entries(log), (std::vector<std::int32_t>{1, 3}));
}

}  // namespace
