// Walking strided views: the dimensions of several operands that share one iteration shape are
// merged where every operand's layout allows it, and the callback gets one innermost run at a
// time (start offsets and strides per operand), so loops over contiguous data stay flat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace parly::mlxrt {

template <size_t K>
struct StridedLayout {
  std::vector<int64_t> shape;                   // merged dimensions, outermost first
  std::array<std::vector<int64_t>, K> strides;  // per operand, per merged dimension
};

// Merges the dimensions of shape (strides given per operand, in elements). Dimensions of size 1
// are dropped; an empty result shape means a single element.
template <size_t K>
StridedLayout<K> collapse_layout(std::span<const int> shape, const std::array<std::span<const int64_t>, K>& strides) {
  StridedLayout<K> out;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    bool merge = !out.shape.empty();
    for (size_t k = 0; k < K && merge; ++k) {
      merge = out.strides[k].back() == strides[k][d] * shape[d];
    }
    if (merge) {
      out.shape.back() *= shape[d];
      for (size_t k = 0; k < K; ++k) out.strides[k].back() = strides[k][d];
    } else {
      out.shape.push_back(shape[d]);
      for (size_t k = 0; k < K; ++k) out.strides[k].push_back(strides[k][d]);
    }
  }
  return out;
}

// Calls f(offsets, n, inner_strides) for every innermost run of the layout, where offsets[k] is
// operand k's element offset (added to base[k]) of the run's first element. Nothing is called
// when an extent is 0.
template <size_t K, class F>
void for_each_run(const StridedLayout<K>& layout, const std::array<int64_t, K>& base, F&& f) {
  const size_t nd = layout.shape.size();
  std::array<int64_t, K> inner{};
  if (nd == 0) {
    f(base, int64_t{1}, inner);
    return;
  }
  for (int64_t e : layout.shape) {
    if (e <= 0) return;
  }
  for (size_t k = 0; k < K; ++k) inner[k] = layout.strides[k][nd - 1];
  const int64_t n = layout.shape[nd - 1];
  std::vector<int64_t> index(nd - 1, 0);
  std::array<int64_t, K> offs = base;
  while (true) {
    f(offs, n, inner);
    // Odometer step over the outer dimensions.
    size_t d = nd - 1;
    while (d > 0) {
      --d;
      if (++index[d] < layout.shape[d]) {
        for (size_t k = 0; k < K; ++k) offs[k] += layout.strides[k][d];
        break;
      }
      for (size_t k = 0; k < K; ++k) offs[k] -= layout.strides[k][d] * (layout.shape[d] - 1);
      index[d] = 0;
      if (d == 0) return;
    }
    if (nd == 1) return;
  }
}

}  // namespace parly::mlxrt
