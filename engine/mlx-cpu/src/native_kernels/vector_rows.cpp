// The row loops of vector_rows.h, a vector of lanes at a time where the instruction set has the
// float16 conversions, and as the plain scalar loops on the portable target. Lane l of a vector
// always carries what the scalar loop computes for its element, through the same operations.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
// The path must name this very file: foreach_target.h includes it again for each further
// instruction set, so the code down to HWY_ONCE is compiled several times, each pass in its own
// HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "native_kernels/vector_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "native_kernels/kernel_util.h"
#include "native_kernels/vector_rows.h"

HWY_BEFORE_NAMESPACE();
namespace parly::native_kernels::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// Undefined again at the end of the target namespace, because the next pass over the file sets it
// anew for its own target.
#define PARLY_VECTOR_ROWS 0
#else
#define PARLY_VECTOR_ROWS 1
#endif

#if PARLY_VECTOR_ROWS
using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DH = hn::Rebind<hwy::float16_t, DF>;

HWY_INLINE VF load_lanes(const float* p) {
  return hn::LoadU(DF(), p);
}
// Rebind gives DH as many lanes as DF, so one load reads exactly as many halves as a float vector
// holds. Overloading on the pointer type lets the templates below serve both element types.
HWY_INLINE VF load_lanes(const uint16_t* p) {
  return hn::PromoteTo(DF(), hn::LoadU(DH(), reinterpret_cast<const hwy::float16_t*>(p)));
}
HWY_INLINE void store_lanes(VF v, float* p) {
  hn::StoreU(v, DF(), p);
}
HWY_INLINE void store_lanes(VF v, uint16_t* p) {
  hn::StoreU(hn::DemoteTo(DH(), v), DH(), reinterpret_cast<hwy::float16_t*>(p));
}
#endif

// Lane l of the vector at t0 stands for thread t0 + l. With n = 10, threads = 4 and four lanes,
// the rows at 0 and 4 are added whole, then elements 8 and 9 go to partial[0] and partial[1], so
// partial[0] = x0² + x4² + x8².
template <class F>
void square_partials_t(const F* x, uint64_t n, uint64_t threads, float* partial) {
  uint64_t t0 = 0;
#if PARLY_VECTOR_ROWS
  const DF df;
  const uint64_t L = hn::Lanes(df);
  // threads is a power of two, so at least L of them come in whole vectors of consecutive ones.
  if (threads >= L && threads % L == 0) {
    for (; t0 < threads; t0 += L) {
      VF sum = hn::Zero(df);
      uint64_t i = t0;
      for (; i + L <= n; i += threads) {
        const VF v = load_lanes(x + i);
        // Multiply and add stay two operations, as the scalar loop writes them; a fused one rounds
        // once and could change the last bit.
        sum = hn::Add(sum, hn::Mul(v, v));
      }
      // Stored before the tail, which adds on top of partial. The loop above ended with i + L > n,
      // so the tail has fewer than L elements and stays within this vector's threads.
      store_lanes(sum, partial + t0);
      // A last row that stops inside the vector: its lanes below n take their element, the
      // others have none left.
      for (uint64_t l = 0; i + l < n; ++l) {
        const float v = load(x[i + l]);
        partial[t0 + l] = partial[t0 + l] + v * v;
      }
    }
  }
#endif
  // Does all threads when they are fewer than the lanes, and none after the vector loop. A thread
  // with t >= n gets zero.
  for (uint64_t t = t0; t < threads; ++t) {
    float sum = 0.0f;
    for (uint64_t i = t; i < n; i += threads) {
      const float v = load(x[i]);
      sum = sum + v * v;
    }
    partial[t] = sum;
  }
}

// Works in place: each step writes below stride and reads its partners from stride upward. Eight
// partials give ((p0+p4)+(p2+p6)) + ((p1+p5)+(p3+p7)). With one thread stride starts at 0 and
// partial[0] is already the total.
void halving_tree_t(float* partial, uint64_t threads) {
  uint64_t stride = threads / 2;
#if PARLY_VECTOR_ROWS
  const DF df;
  const uint64_t L = hn::Lanes(df);
  // Stride and lane count are both powers of two, so whole vectors fill the stride exactly;
  // narrower steps are left to the scalar loop.
  for (; stride >= L; stride /= 2) {
    for (uint64_t t = 0; t < stride; t += L) {
      store_lanes(hn::Add(load_lanes(partial + t), load_lanes(partial + t + stride)), partial + t);
    }
  }
#endif
  for (; stride > 0; stride /= 2) {
    for (uint64_t t = 0; t < stride; ++t) partial[t] = partial[t] + partial[t + stride];
  }
}

// The order of the products matters, since float multiplication is not associative. Half inputs
// stay float throughout and are rounded only on the final store.
template <class F>
void scale_rows_t(const F* x, const F* w, const F* m, float inv, uint64_t n, F* out) {
  uint64_t i = 0;
#if PARLY_VECTOR_ROWS
  const DF df;
  const uint64_t L = hn::Lanes(df);
  const VF vinv = hn::Set(df, inv);
  for (; i + L <= n; i += L) {
    VF v = hn::Mul(load_lanes(x + i), load_lanes(w + i));
    if (m) v = hn::Mul(v, load_lanes(m + i));
    store_lanes(hn::Mul(v, vinv), out + i);
  }
#endif
  for (; i < n; ++i) {
    float v = load(x[i]) * load(w[i]);
    if (m) v = v * load(m[i]);
    out[i] = store<F>(v * inv);
  }
}

template <class F>
void rotate_pairs_t(const F* src, const float* cs, const float* sn, int64_t pairs, F* dst, F* copy) {
  int64_t p = 0;
#if PARLY_VECTOR_ROWS
  const DF df;
  const auto L = static_cast<int64_t>(hn::Lanes(df));
  // Sized by the target's largest possible vector, since the lane count may be known only at run
  // time; it holds the 2 * L floats of L pairs.
  HWY_ALIGN float wide[2 * HWY_MAX_BYTES / sizeof(float)];
  for (; p + L <= pairs; p += L) {
    // L pairs widened side by side, then split into their first and second elements.
    store_lanes(load_lanes(src + 2 * p), wide);
    // The offset counts elements, not pairs: with L = 4 and p = 4 the two loads cover elements
    // 8-11 and 12-15.
    store_lanes(load_lanes(src + 2 * p + L), wide + L);
    VF a, b;
    hn::LoadInterleaved2(df, wide, a, b);
    const VF c = hn::LoadU(df, cs + p);
    const VF s = hn::LoadU(df, sn + p);
    // Both results come from the a and b already loaded, so writing to dst when it is src cannot
    // disturb them.
    const VF ra = hn::Sub(hn::Mul(a, c), hn::Mul(b, s));
    const VF rb = hn::Add(hn::Mul(a, s), hn::Mul(b, c));
    hn::StoreInterleaved2(ra, rb, df, wide);
    store_lanes(load_lanes(wide), dst + 2 * p);
    store_lanes(load_lanes(wide + L), dst + 2 * p + L);
    if (copy) {
      // Converted from the same wide values as dst, so both destinations receive equal bits.
      store_lanes(load_lanes(wide), copy + 2 * p);
      store_lanes(load_lanes(wide + L), copy + 2 * p + L);
    }
  }
#endif
  for (; p < pairs; ++p) {
    const float a = load(src[2 * p]);
    const float b = load(src[2 * p + 1]);
    // Both results are computed before either is written, because dst[2 * p] may be the memory a
    // came from.
    const F ra = store<F>(a * cs[p] - b * sn[p]);
    const F rb = store<F>(a * sn[p] + b * cs[p]);
    dst[2 * p] = ra;
    dst[2 * p + 1] = rb;
    if (copy) {
      copy[2 * p] = ra;
      copy[2 * p + 1] = rb;
    }
  }
}

// Plain names for the template's two instances, since HWY_EXPORT takes a function name;
// halving_tree_t is no template and is exported directly.
void square_partials_f32(const float* x, uint64_t n, uint64_t threads, float* partial) {
  square_partials_t(x, n, threads, partial);
}
void square_partials_f16(const uint16_t* x, uint64_t n, uint64_t threads, float* partial) {
  square_partials_t(x, n, threads, partial);
}
void scale_rows_f32(const float* x, const float* w, const float* m, float inv, uint64_t n, float* out) {
  scale_rows_t(x, w, m, inv, n, out);
}
void scale_rows_f16(const uint16_t* x, const uint16_t* w, const uint16_t* m, float inv, uint64_t n, uint16_t* out) {
  scale_rows_t(x, w, m, inv, n, out);
}
void rotate_pairs_f32(const float* src, const float* cs, const float* sn, int64_t pairs, float* dst, float* copy) {
  rotate_pairs_t(src, cs, sn, pairs, dst, copy);
}
void rotate_pairs_f16(const uint16_t* src, const float* cs, const float* sn, int64_t pairs, uint16_t* dst,
                      uint16_t* copy) {
  rotate_pairs_t(src, cs, sn, pairs, dst, copy);
}

#undef PARLY_VECTOR_ROWS

}  // namespace HWY_NAMESPACE
}  // namespace parly::native_kernels::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::native_kernels::detail {

// Each export builds a table of the function's per-target versions, so it stands in the part
// compiled once, after all the targets.
HWY_EXPORT(square_partials_f32);
HWY_EXPORT(square_partials_f16);
HWY_EXPORT(halving_tree_t);
HWY_EXPORT(scale_rows_f32);
HWY_EXPORT(scale_rows_f16);
HWY_EXPORT(rotate_pairs_f32);
HWY_EXPORT(rotate_pairs_f16);

// The public overloads choose the version for the running CPU at each call, and the element type
// picks the table.
void square_partials(const float* x, uint64_t n, uint64_t threads, float* partial) {
  HWY_DYNAMIC_DISPATCH(square_partials_f32)(x, n, threads, partial);
}
void square_partials(const uint16_t* x, uint64_t n, uint64_t threads, float* partial) {
  HWY_DYNAMIC_DISPATCH(square_partials_f16)(x, n, threads, partial);
}
void halving_tree(float* partial, uint64_t threads) {
  HWY_DYNAMIC_DISPATCH(halving_tree_t)(partial, threads);
}
void scale_rows(const float* x, const float* w, const float* m, float inv, uint64_t n, float* out) {
  HWY_DYNAMIC_DISPATCH(scale_rows_f32)(x, w, m, inv, n, out);
}
void scale_rows(const uint16_t* x, const uint16_t* w, const uint16_t* m, float inv, uint64_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(scale_rows_f16)(x, w, m, inv, n, out);
}
void rotate_pairs(const float* src, const float* cs, const float* sn, int64_t pairs, float* dst, float* copy) {
  HWY_DYNAMIC_DISPATCH(rotate_pairs_f32)(src, cs, sn, pairs, dst, copy);
}
void rotate_pairs(const uint16_t* src, const float* cs, const float* sn, int64_t pairs, uint16_t* dst, uint16_t* copy) {
  HWY_DYNAMIC_DISPATCH(rotate_pairs_f16)(src, cs, sn, pairs, dst, copy);
}

}  // namespace parly::native_kernels::detail
#endif
