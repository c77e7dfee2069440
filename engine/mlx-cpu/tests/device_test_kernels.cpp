// The test library's kernels. Registered explicitly (once) rather than at static
// initialisation, the way the shim registers the decoder's kernels.
#include "device_test_kernels.h"

#include <mutex>
#include <stdexcept>

#include "device/kernel.h"

namespace device_test {
namespace {

using device::Dispatch;
using device::GroupRange;
using device::Size3;

// The start uses the nominal group size and the loop the threads that exist, so a short last group
// stays inside the grid. With 10 threads in groups of 4, group 2 starts at 8, has n = 2 and writes
// elements 8 and 9.
void add_constant(const Dispatch& d, Size3 group) {
  auto in = d.buffer<const float>(0);
  auto out = d.buffer<float>(1);
  const float c = d.constant<float>(2);
  const std::uint64_t first = group.x * d.threads_per_threadgroup().x;
  const std::uint64_t n = d.threads_in_threadgroup(group).x;
  for (std::uint64_t t = 0; t < n; ++t) out[first + t] = in[first + t] + c;
}

// A log holding {1, 5} becomes {2, 5, 7} after appending 7. The count is read and written back
// without synchronisation, so threadgroups sharing a log must not overlap; encode_append
// dispatches a single one.
void append(const Dispatch& d, Size3) {
  auto log = d.buffer<std::int32_t>(0);
  const std::int32_t value = d.constant<std::int32_t>(1);
  const std::int32_t n = log[0];
  log[1 + static_cast<std::uint64_t>(n)] = value;
  log[0] = n + 1;
}

// Needs a power-of-two group size, because each halving must pair up all remaining values: {1, 2,
// 3, 4} becomes 4, 6 at stride 2 and 10 at stride 1. With 6 threads the strides are 3 and 1, and
// partial[2] would never reach the sum. One thread skips the loop and copies its input.
void group_sum(const Dispatch& d, Size3 group) {
  auto in = d.buffer<const float>(0);
  auto out = d.buffer<float>(1);
  auto partial = d.threadgroup_memory<float>(0);
  const std::uint64_t threads = d.threads_per_threadgroup().x;
  // Reads a full nominal group, so the input must cover whole groups.
  for (std::uint64_t t = 0; t < threads; ++t) partial[t] = in[group.x * threads + t];
  for (std::uint64_t stride = threads / 2; stride > 0; stride /= 2) {
    for (std::uint64_t t = 0; t < stride; ++t) partial[t] += partial[t + stride];
  }
  out[group.x] = partial[0];
}

void read_at(const Dispatch& d, Size3) {
  auto in = d.buffer<const std::int32_t>(0);
  auto out = d.buffer<std::int32_t>(1);
  const std::int32_t index = d.constant<std::int32_t>(2);
  // A negative index wraps to a huge one, which the checks refuse as well.
  out[0] = in[static_cast<std::uint64_t>(static_cast<std::int64_t>(index))];
}

void read_range(const Dispatch& d, Size3) {
  auto in = d.buffer<const float>(0);
  auto out = d.buffer<float>(1);
  const auto offset = static_cast<std::uint64_t>(d.constant<std::int32_t>(2));
  const auto count = static_cast<std::uint64_t>(d.constant<std::int32_t>(3));
  // Both spans are requested before anything is copied, because the loop then indexes raw pointers
  // and no view sees the individual accesses. A negative offset or count arrives here as a huge
  // unsigned value.
  const float* src = in.range(offset, count);
  float* dst = out.range(0, count);
  for (std::uint64_t i = 0; i < count; ++i) dst[i] = src[i];
}

void geometry(const Dispatch& d, Size3 group) {
  auto out = d.buffer<std::uint64_t>(0);
  const Size3 grid = d.threadgroups();
  // x varies fastest, then y, then z: in a 2 x 3 x 2 grid, group (1, 2, 1) gets 1 + 2 * (2 + 3 *
  // 1) = 11, the last of 12.
  const std::uint64_t linear = group.x + grid.x * (group.y + grid.y * group.z);
  out[linear] = d.threads_in_threadgroup(group).volume();
  // The run counts follow the thread counts, so the buffer needs twice grid.volume() elements, and
  // this half must start at zero.
  out[grid.volume() + linear] += 1;
}

// The range is half-open, so begin == end touches nothing. Incrementing rather than storing 1 lets
// a zeroed buffer show a skipped group as 0 and a repeated one as 2.
void count_groups(const Dispatch& d, GroupRange groups) {
  auto out = d.buffer<std::uint32_t>(0);
  for (std::uint64_t g = groups.begin; g < groups.end; ++g) out[g] += 1;
}

void read_threadgroup(const Dispatch& d, Size3) {
  auto out = d.buffer<float>(0);
  auto memory = d.threadgroup_memory<float>(0);
  const auto index = static_cast<std::uint64_t>(d.constant<std::int32_t>(1));
  // The element is written first, so an index inside the threadgroup memory yields 1 in out[0]
  // whatever the memory held before.
  memory[index] = 1.0f;
  out[0] = memory[index];
}

void reinterpret(const Dispatch& d, Size3) {
  auto in = d.buffer<const std::uint8_t>(0);
  auto out = d.buffer<std::uint32_t>(1);
  const auto offset = static_cast<std::uint64_t>(d.constant<std::int32_t>(2));
  // The offset counts bytes, not words, as it is applied before the view changes type: offset 4
  // reads bytes 4 to 7.
  out[0] = in.subview(offset).as<const std::uint32_t>()[0];
}

void throws(const Dispatch&, Size3) {
  throw std::runtime_error("kernel threw");
}

// Unlike throws, this returns normally and reports its failure through the dispatch; the command
// buffer then ends in the error status.
void reports_failure(const Dispatch& d, Size3) {
  d.fail("bad input");
}

void nothing(const Dispatch&, Size3) {}

}  // namespace

void register_test_kernels() {
  static std::once_flag once;
  // Concurrent callers wait here until registration has finished. If the lambda throws, the flag
  // stays unset and a later call runs it again from the first kernel.
  std::call_once(once, [] {
    auto add = [](const char* name, device::ThreadgroupFunction fn, device::KernelOptions o = {}) {
      if (!device::register_kernel(kLibrary, name, std::move(fn), o)) {
        throw std::logic_error(std::string("test kernel registration failed: ") + name);
      }
    };
    add(kAddConstant, add_constant);
    add(kAppend, append);
    add(kGroupSum, group_sum);
    add(kReadAt, read_at);
    add(kReadRange, read_range);
    add(kGeometry, geometry);
    add(kReadThreadgroup, read_threadgroup);
    add(kReinterpret, reinterpret);
    add(kThrows, throws);
    add(kReportsFailure, reports_failure);
    add(kSmallMax, nothing, device::KernelOptions{.max_threads_per_threadgroup = 64});
    // Registered apart from the others because its function takes a GroupRange, while add accepts
    // only a ThreadgroupFunction.
    if (!device::register_range_kernel(kLibrary, kCountGroups, count_groups)) {
      throw std::logic_error("test kernel registration failed: count_groups");
    }
  });
}

}  // namespace device_test
