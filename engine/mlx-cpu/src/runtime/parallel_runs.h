// Strided walks shared out over the runtime's thread pool once an array is large enough that
// the split pays for itself. Element-wise results never depend on the split.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/thread_pool.h"
#include "runtime/strided.h"

namespace parly::mlxrt {

// Below twice this many elements an operation runs on the calling thread alone. Small on purpose:
// an operation's inputs were mostly just written by the other cores, and one core reading tens of
// kilobytes of them waits on every line in turn.
constexpr size_t kParallelGrain = size_t{1} << 12;

// for_each_run spread over the runtime's thread pool for large outputs: a flat layout is cut
// into ranges, otherwise the outermost dimension is shared out. Runs write disjoint outputs.
template <size_t K, class Run>
void parallel_runs(const StridedLayout<K>& layout, size_t total, Run&& run) {
  std::array<int64_t, K> zero{};
  if (total < 2 * kParallelGrain || layout.shape.empty()) {
    for_each_run<K>(layout, zero, run);
    return;
  }
  if (layout.shape.size() == 1) {
    std::array<int64_t, K> inner{};
    for (size_t k = 0; k < K; ++k) inner[k] = layout.strides[k][0];
    kernels::parallel_for_range(total, kParallelGrain, [&](size_t begin, size_t end) {
      std::array<int64_t, K> offs{};
      for (size_t k = 0; k < K; ++k) offs[k] = static_cast<int64_t>(begin) * inner[k];
      run(offs, static_cast<int64_t>(end - begin), inner);
    });
    return;
  }
  StridedLayout<K> rest;
  rest.shape.assign(layout.shape.begin() + 1, layout.shape.end());
  for (size_t k = 0; k < K; ++k) rest.strides[k].assign(layout.strides[k].begin() + 1, layout.strides[k].end());
  const size_t rows = static_cast<size_t>(layout.shape[0]);
  const size_t per_row = total / rows;
  kernels::parallel_for_range(rows, std::max<size_t>(1, kParallelGrain / per_row), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      std::array<int64_t, K> base{};
      for (size_t k = 0; k < K; ++k) base[k] = static_cast<int64_t>(r) * layout.strides[k][0];
      for_each_run<K>(rest, base, run);
    }
  });
}

}  // namespace parly::mlxrt
