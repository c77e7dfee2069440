// What every native kernel file shares: the two float element types (float32, and float16 kept
// as its bits), launch-geometry helpers for grid and single-group kernels, and range guards that
// fail a dispatch instead of letting a kernel read or write outside its bindings.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "device/kernel.h"
#include "runtime/dtype.h"

namespace parly::native_kernels::detail {

// Float16 in memory is its 16 bits; kernels widen on load and round to nearest even on store.
using half_bits = std::uint16_t;

template <class F>
inline float load(F v) {
  if constexpr (std::is_same_v<F, half_bits>) {
    return parly::mlxrt::f16_to_f32(v);
  } else {
    return v;
  }
}

template <class F>
inline F store(float v) {
  if constexpr (std::is_same_v<F, half_bits>) {
    return parly::mlxrt::f32_to_f16(v);
  } else {
    return v;
  }
}

inline constexpr float kLowest = -3.402823466e+38f;

// The threads [begin, end) of a one-dimensional grid that a run of threadgroups covers.
struct ThreadRange {
  std::uint64_t begin;
  std::uint64_t end;
};
inline ThreadRange grid_threads(const device::Dispatch& d, device::GroupRange groups) {
  const std::uint64_t per = d.threads_per_threadgroup().x;
  const std::uint64_t total = d.threads_per_grid().x;
  std::uint64_t begin = groups.begin * per;
  std::uint64_t end = groups.end * per;
  if (end > total) end = total;
  if (begin > end) begin = end;
  return {begin, end};
}

// True when [offset, offset + count) lies inside the view; otherwise fails the dispatch with a
// message naming the binding. Kernels check whole rows and regions once this way, so they stay
// inside their bindings whether or not per-access checks are built in.
template <class T>
inline bool fits(const device::Dispatch& d, const device::View<T>& view, std::uint64_t offset, std::uint64_t count,
                 const char* what) {
  if (offset <= view.size() && count <= view.size() - offset) return true;
  d.fail(std::string(what) + " needs elements [" + std::to_string(offset) + ", " + std::to_string(offset + count) +
         ") of a binding of " + std::to_string(view.size()));
  return false;
}

// Threads per threadgroup of a single-group kernel whose reductions are power-of-two trees.
inline bool power_of_two_group(const device::Dispatch& d, std::uint64_t& threads) {
  threads = d.threads_per_threadgroup().volume();
  if (threads == 0 || (threads & (threads - 1)) != 0) {
    d.fail("needs a power-of-two threadgroup, got " + std::to_string(threads) + " threads");
    return false;
  }
  return true;
}

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

}  // namespace parly::native_kernels::detail
