// The float16 inner loops of single-token attention in vector code: the query-key dot product
// (eight running sums in element order, then the halving tree) and the weighted sum of value
// rows. Each gives the bits of the scalar loops in attention_kernels.cpp; only the widening of
// float16 and the lanes change.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "native_kernels/attention_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>

#include "native_kernels/attention_rows.h"
#include "native_kernels/q4_rows.h"
#include "runtime/dtype.h"

HWY_BEFORE_NAMESPACE();
namespace parly::native_kernels::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void dot_rows_target(const float* q, const uint16_t* const* rows, int64_t count, int64_t n, float scale,
                     float* scores) {
#if HWY_TARGET <= HWY_AVX2
  const hn::FixedTag<float, 8> d8;
  const hn::Rebind<hwy::float16_t, decltype(d8)> dh;
  const int64_t whole = n / 8 * 8;
  for (int64_t p = 0; p < count; ++p) {
    const auto* k = reinterpret_cast<const hwy::float16_t*>(rows[p]);
    auto acc = hn::Zero(d8);
    for (int64_t d = 0; d < whole; d += 8) {
      acc = hn::Add(acc, hn::Mul(hn::LoadU(d8, q + d), hn::PromoteTo(d8, hn::LoadU(dh, k + d))));
    }
    HWY_ALIGN float part[8];
    hn::Store(acc, d8, part);
    for (int j = 0; whole + j < n; ++j) {
      part[j] = part[j] + q[whole + j] * parly::mlxrt::f16_to_f32(rows[p][whole + j]);
    }
    scores[p] = tree_sum(part, 8) * scale;
  }
#else
  for (int64_t p = 0; p < count; ++p) {
    float part[8] = {};
    int64_t d = 0;
    for (; d + 8 <= n; d += 8) {
      for (int j = 0; j < 8; ++j) {
        part[j] = part[j] + q[d + j] * parly::mlxrt::f16_to_f32(rows[p][d + j]);
      }
    }
    for (int j = 0; d + j < n; ++j) {
      part[j] = part[j] + q[d + j] * parly::mlxrt::f16_to_f32(rows[p][d + j]);
    }
    scores[p] = tree_sum(part, 8) * scale;
  }
#endif
}

void weighted_rows_target(float* acc, const uint16_t* const* rows, const float* weights, int64_t count, int64_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  const int64_t whole = n / lanes * lanes;
  // Blocks of the output stay in registers across all positions; positions run in order.
  constexpr int64_t kBlock = 8;
  int64_t i = 0;
  for (; i + kBlock * lanes <= whole; i += kBlock * lanes) {
    hn::Vec<decltype(df)> a[kBlock];
    for (int64_t b = 0; b < kBlock; ++b) a[b] = hn::LoadU(df, acc + i + b * lanes);
    for (int64_t p = 0; p < count; ++p) {
      const auto w = hn::Set(df, weights[p]);
      const auto* v = reinterpret_cast<const hwy::float16_t*>(rows[p]) + i;
      for (int64_t b = 0; b < kBlock; ++b) {
        a[b] = hn::Add(a[b], hn::Mul(w, hn::PromoteTo(df, hn::LoadU(dh, v + b * lanes))));
      }
    }
    for (int64_t b = 0; b < kBlock; ++b) hn::StoreU(a[b], df, acc + i + b * lanes);
  }
  for (; i < whole; i += lanes) {
    auto a = hn::LoadU(df, acc + i);
    for (int64_t p = 0; p < count; ++p) {
      const auto* v = reinterpret_cast<const hwy::float16_t*>(rows[p]) + i;
      a = hn::Add(a, hn::Mul(hn::Set(df, weights[p]), hn::PromoteTo(df, hn::LoadU(dh, v))));
    }
    hn::StoreU(a, df, acc + i);
  }
  for (; i < n; ++i) {
    for (int64_t p = 0; p < count; ++p) {
      acc[i] = acc[i] + weights[p] * parly::mlxrt::f16_to_f32(rows[p][i]);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::native_kernels::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::native_kernels::detail {

HWY_EXPORT(dot_rows_target);
HWY_EXPORT(weighted_rows_target);

void dot_rows_f16(const float* q, const uint16_t* const* rows, int64_t count, int64_t n, float scale, float* scores) {
  HWY_DYNAMIC_DISPATCH(dot_rows_target)(q, rows, count, n, scale, scores);
}

void weighted_rows_f16(float* acc, const uint16_t* const* rows, const float* weights, int64_t count, int64_t n) {
  HWY_DYNAMIC_DISPATCH(weighted_rows_target)(acc, rows, weights, count, n);
}

}  // namespace parly::native_kernels::detail
#endif  // HWY_ONCE
