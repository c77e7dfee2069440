// The 1-D convolution split by output channels as well as positions, with bf16 weights widened a
// channel at a time: a streaming chunk has only a few output positions, and splitting by position
// alone left most threads idle while each busy one read every weight. Each output is the same dot
// product of the receptive field with the channel's weights as the general convolution computes.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/conv_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/conv_rows.h"
#include "kernels/thread_pool.h"

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

namespace {

// Output channels per task: their weight rows stay in L2 while the positions pass over them.
constexpr int64_t kChannelBlock = 16;
// Positions per task.
constexpr int64_t kPositionBlock = 32;

// The reduction every output uses: lanes of fused multiply-adds over whole vectors, the sum of
// the lanes, then the remaining elements one by one.
HWY_INLINE float dot(const float* a, const float* b, int64_t k) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= k; i += L) acc = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), acc);
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; i < k; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

}  // namespace

void conv1d_channels_impl(const float* input, const void* weight, bool weight_bf16, const Conv1dShape& s, float* out) {
  const int64_t lout = s.out_length();
  if (s.n <= 0 || lout <= 0 || s.c_out <= 0) return;
  const int64_t cg = s.c_in / s.groups;
  const int64_t og = s.c_out / s.groups;
  const int64_t patch = s.kernel * cg;
  const int64_t positions = s.n * lout;

  // Every receptive field once, as a contiguous [kernel, cg] patch per position and group.
  std::vector<float> patches(static_cast<size_t>(positions * s.groups * patch));
  parallel_for_range(static_cast<size_t>(positions), 16, [&](size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
      const int64_t ni = static_cast<int64_t>(p) / lout;
      const int64_t t = static_cast<int64_t>(p) % lout;
      for (int64_t g = 0; g < s.groups; ++g) {
        float* field = patches.data() + (static_cast<int64_t>(p) * s.groups + g) * patch;
        for (int64_t kk = 0; kk < s.kernel; ++kk) {
          const int64_t pos = t * s.stride - s.padding + kk * s.dilation;
          float* row = field + kk * cg;
          if (pos < 0 || pos >= s.length) {
            std::fill(row, row + cg, 0.0f);
          } else {
            const float* src = input + (ni * s.length + pos) * s.c_in + g * cg;
            std::copy(src, src + cg, row);
          }
        }
      }
    }
  });

  const int64_t channel_blocks = (s.c_out + kChannelBlock - 1) / kChannelBlock;
  const int64_t position_blocks = (positions + kPositionBlock - 1) / kPositionBlock;
  parallel_for(static_cast<size_t>(channel_blocks * position_blocks), [&](size_t task) {
    const int64_t c0 = static_cast<int64_t>(task) / position_blocks * kChannelBlock;
    const int64_t c1 = std::min(s.c_out, c0 + kChannelBlock);
    const int64_t p0 = static_cast<int64_t>(task) % position_blocks * kPositionBlock;
    const int64_t p1 = std::min(positions, p0 + kPositionBlock);
    static thread_local std::vector<float> widened;
    if (weight_bf16) widened.resize(static_cast<size_t>(patch));
    for (int64_t o = c0; o < c1; ++o) {
      const float* w;
      if (weight_bf16) {
        // bf16 to f32 is exact: the 16 bits become the high half of the float.
        const uint16_t* src = static_cast<const uint16_t*>(weight) + o * patch;
        for (int64_t i = 0; i < patch; ++i) {
          widened[static_cast<size_t>(i)] = std::bit_cast<float>(static_cast<uint32_t>(src[i]) << 16);
        }
        w = widened.data();
      } else {
        w = static_cast<const float*>(weight) + o * patch;
      }
      const int64_t g = o / og;
      for (int64_t p = p0; p < p1; ++p) {
        const float* field = patches.data() + (p * s.groups + g) * patch;
        out[p * s.c_out + o] = dot(field, w, patch);
      }
    }
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::mlxrt::kernels {

HWY_EXPORT(conv1d_channels_impl);

void conv1d_channels(const float* input, const void* weight, bool weight_bf16, const Conv1dShape& s, float* out) {
  HWY_DYNAMIC_DISPATCH(conv1d_channels_impl)(input, weight, weight_bf16, s, out);
}

}  // namespace parly::mlxrt::kernels
#endif
