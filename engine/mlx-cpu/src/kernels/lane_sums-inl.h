// The lane sums of sixteen float vectors at once, for the kernels whose results must equal, bit
// for bit, one SumOfLanes per vector. Included by each kernel file after Highway, once per target.

#if defined(PARLY_KERNELS_LANE_SUMS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PARLY_KERNELS_LANE_SUMS_INL_H_
#undef PARLY_KERNELS_LANE_SUMS_INL_H_
#else
#define PARLY_KERNELS_LANE_SUMS_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// Each sum is taken exactly as SumOfLanes takes one (the upper half onto the lower, then the
// upper quarter of that, then lanes 2 and 3 onto 0 and 1, then lane 1 onto lane 0); the sixteen
// reductions share their shuffles. Sum i lands in lane kSum16Lane[i].
constexpr int kSum16Lane[16] = {0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15};

HWY_INLINE __m512 sum_lanes16(const hwy::HWY_NAMESPACE::Vec<hwy::HWY_NAMESPACE::ScalableTag<float>> (&v)[16]) {
  __m512 halves[8], quarters[4], pairs[2];
  for (int j = 0; j < 8; ++j) {
    halves[j] = _mm512_add_ps(_mm512_shuffle_f32x4(v[j].raw, v[j + 8].raw, _MM_SHUFFLE(1, 0, 1, 0)),
                              _mm512_shuffle_f32x4(v[j].raw, v[j + 8].raw, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  for (int j = 0; j < 4; ++j) {
    quarters[j] = _mm512_add_ps(_mm512_shuffle_f32x4(halves[j], halves[j + 4], _MM_SHUFFLE(2, 0, 2, 0)),
                                _mm512_shuffle_f32x4(halves[j], halves[j + 4], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (int j = 0; j < 2; ++j) {
    const __m512d a = _mm512_castps_pd(quarters[j]), b = _mm512_castps_pd(quarters[j + 2]);
    pairs[j] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  return _mm512_add_ps(_mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(3, 1, 3, 1)));
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#endif
