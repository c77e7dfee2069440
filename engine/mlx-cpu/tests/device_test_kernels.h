// Small kernels registered for the device layer's own tests, under one test library, each
// exercising one thing a real kernel relies on (bindings, constants, geometry, threadgroup memory).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device.h"

namespace device_test {

inline constexpr const char* kLibrary = "parly_device_test";

// 0 in (float), 1 out (float), 2 constant float c; out[i] = in[i] + c for every thread i of a
// one-dimensional grid.
inline constexpr const char* kAddConstant = "add_constant";
// 0 log (int32): log[0] counts entries, entry n at log[1 + n]; 1 constant int32 value appended.
inline constexpr const char* kAppend = "append";
// 0 in (float), 1 out (float); threadgroup memory 0 holds T floats. Threadgroup g sums
// in[g*T .. g*T+T) by a tree reduction in threadgroup memory and writes out[g].
inline constexpr const char* kGroupSum = "group_sum";
// 0 in (int32), 1 out (int32), 2 constant int32 index: out[0] = in[index] (unchecked index, so
// the views' checks are what stands between it and memory outside the binding).
inline constexpr const char* kReadAt = "read_at";
// 0 in (float), 1 out (float), 2 constant int32 offset, 3 constant int32 count: copies
// in.range(offset, count) to out[0 .. count).
inline constexpr const char* kReadRange = "read_range";
// 0 out (uint64): per threadgroup g (linear), out[g] = threads of g that exist (x*y*z), and
// out[groups + g] = the call's count of threadgroups it ran for g (always 1 when correct).
inline constexpr const char* kGeometry = "geometry";
// Range kernel: 0 out (uint32): out[g] += 1 for every threadgroup g of the call's run.
inline constexpr const char* kCountGroups = "count_groups";
// 0 out (float); threadgroup memory 0: reads element `index` (constant 1) of threadgroup memory 0.
inline constexpr const char* kReadThreadgroup = "read_threadgroup";
// 0 in (bytes), 1 out (uint32), 2 constant int32 offset: out[0] = word 0 of in's bytes from
// `offset` on, read as uint32 (in.subview(offset).as<uint32>()).
inline constexpr const char* kReinterpret = "reinterpret";
// Throws from inside the kernel.
inline constexpr const char* kThrows = "throws";
// Calls Dispatch::fail with "bad input".
inline constexpr const char* kReportsFailure = "reports_failure";
// Registered with at most 64 threads per threadgroup; does nothing.
inline constexpr const char* kSmallMax = "small_max";

// Registers the kernels above (once per process; later calls do nothing).
void register_test_kernels();

// Helpers shared by the device tests.
inline device::Kernel kernel(const char* name) {
  register_test_kernels();
  auto library = device::system_default_device().library(kLibrary);
  EXPECT_TRUE(library.has_value());
  auto k = library->kernel(name);
  EXPECT_TRUE(k.has_value()) << name;
  return *k;
}

template <class T>
device::Buffer buffer_of(const std::vector<T>& values) {
  auto b = device::system_default_device().new_buffer(values.size() * sizeof(T));
  EXPECT_TRUE(b.has_value());
  std::memcpy(b->contents(), values.data(), values.size() * sizeof(T));
  return *b;
}

inline device::Buffer zeroed(std::size_t bytes) {
  auto b = device::system_default_device().new_buffer(bytes);
  EXPECT_TRUE(b.has_value());
  return *b;
}

template <class T>
std::vector<T> contents_of(const device::Buffer& b) {
  std::vector<T> values(b.length() / sizeof(T));
  std::memcpy(values.data(), b.contents(), values.size() * sizeof(T));
  return values;
}

inline device::CommandQueue new_queue() {
  auto q = device::system_default_device().new_command_queue();
  EXPECT_TRUE(q.has_value());
  return *q;
}

// The log written by the append kernel, without its count.
inline std::vector<std::int32_t> log_entries(const device::Buffer& log) {
  auto raw = contents_of<std::int32_t>(log);
  return std::vector<std::int32_t>(raw.begin() + 1, raw.begin() + 1 + raw[0]);
}

// Encodes one append of `value` to `log` in its own encoder.
inline void encode_append(device::CommandBuffer& cb, const device::Buffer& log, std::int32_t value) {
  auto enc = cb.compute_encoder();
  ASSERT_TRUE(enc.has_value()) << enc.error().message;
  enc->set_kernel(kernel(kAppend));
  enc->set_buffer(log, 0, 0);
  enc->set_value(value, 1);
  enc->dispatch_threadgroups({1}, {1});
  enc->end_encoding();
}

}  // namespace device_test
