// Quantised products for several activation rows at once (an encoder chunk, a whole recording, a
// prefill): each block of weight rows is decoded once per block of activation rows and feeds them
// all. Every output is reduced exactly as the one-row step reduces it, whatever the row count.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quant_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kernels/quant.h"
#include "kernels/matrix_tasks.h"
#include "kernels/quant_internal.h"
#include "kernels/quant_rows.h"
#include "kernels/thread_pool.h"
#include "kernels/lane_sums-inl.h"

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

namespace {

// The reduction of one output, the same as the one-row step's:
//   for each group g: p = sum over the group's pairs j of (lo_j * xa_j + hi_j * xb_j), one chain
//   of fused multiply-adds started by a multiply; acc = fma(scale_g, p, acc);
//   result = sum of acc's lanes, plus for 4-bit weights the sum of lanes of
//   fma-chain over vectors of groups of (bias_g * xsum_g), zero-padded to whole vectors.
// A pair covers 2L elements: for 4-bit weights the even elements of the span, then the odd ones;
// for MXFP8 the first and the second L elements. Activations are rearranged once per call.

// Activation rows per block: their rearranged values stay in L1 while a task's weight rows (in L2)
// pass over them.
constexpr int64_t kRowBlock = 8;

HWY_INLINE float sum_lanes(VF v) {
  const DF df;
  return hn::GetLane(hn::SumOfLanes(df, v));
}

#if HWY_TARGET != HWY_SCALAR

// Rows of w per task: a few tasks per thread so that uneven cores even out.
int64_t rows_per_task(int64_t rows, int64_t multiple) {
  const int64_t width = static_cast<int64_t>(global_pool().width());
  int64_t per = (rows + width * 6 - 1) / (width * 6);
  per = std::max<int64_t>(per, 8);
  return (per + multiple - 1) / multiple * multiple;
}

struct RowScratch {
  detail::LineAlignedVector<float> x;  // rearranged activations
  std::vector<float> xsum;             // 4-bit: per-group sums of each row, zero-padded to whole vectors
  uint64_t call = 0;                   // the call whose input a pool thread prepared here for itself
};
RowScratch& call_scratch() {
  static thread_local RowScratch s;
  return s;
}
std::vector<float>& task_scratch() {
  static thread_local std::vector<float> s;
  return s;
}

// ------------------------------------------------------------------------------------------
// 4-bit affine.

// The nibbles of 2L packed bytes as floats: the low nibbles (even elements), the high ones (odd).
// Exact, so any decode that gives these values gives the one-row step's products.
HWY_INLINE void q4_decode(const uint8_t* src, VF& lo, VF& hi) {
  const DF df;
  const hn::Rebind<int32_t, DF> di;
  const hn::Rebind<uint8_t, DF> du8;
  const auto v = hn::PromoteTo(di, hn::LoadU(du8, src));
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  const __m512 table =
      _mm512_setr_ps(0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f, 15.f);
  lo = VF{_mm512_permutexvar_ps(v.raw, table)};
  hi = VF{_mm512_permutexvar_ps(hn::ShiftRight<4>(v).raw, table)};
#else
  lo = hn::ConvertTo(df, hn::And(v, hn::Set(di, 15)));
  hi = hn::ConvertTo(df, hn::ShiftRight<4>(v));
#endif
}

// Groups [g0, g1) of row i of the input rearranged into s, from `src`, the piece's first element
// (the input's row stride does not matter here): each span of 2L elements becomes its even elements
// followed by its odd ones. Each group's sum is taken in element order, as the one-row step takes
// it; sixteen groups of the row advance together so that their independent chains of additions
// overlap (neighbouring groups, unlike neighbouring rows of a wide x, never share a cache set).
// With `up`, the input is silu(x) * up: the piece's activations are computed into the task's
// scratch first and read in place of x (no pass over the pool or array of their own).
void prepare_q4_piece(const float* src, const float* up, int64_t i, int64_t g0, int64_t g1, int64_t k, int64_t group,
                      int64_t groups_padded, RowScratch& s) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  float* dst = s.x.data() + i * k + g0 * group;
  // With `up`, the piece's activations computed into the task's own scratch are read instead.
  if (up) {
    std::vector<float>& act = task_scratch();
    const int64_t n = (g1 - g0) * group;
    if (act.size() < static_cast<size_t>(n)) act.resize(static_cast<size_t>(n));
    silu_multiply_f32(src, up, n, act.data());
    src = act.data();
  }
  for (int64_t at = 0; at < (g1 - g0) * group; at += 2 * L) {
    VF even, odd;
    hn::LoadInterleaved2(df, src + at, even, odd);
    hn::StoreU(even, df, dst + at);
    hn::StoreU(odd, df, dst + at + L);
  }
  constexpr int64_t kChains = 16;
  float* sums = s.xsum.data() + i * groups_padded;
  for (int64_t b = g0; b < g1; b += kChains) {
    const int64_t n = std::min(kChains, g1 - b);
    const float* first = src + (b - g0) * group;
    float total[kChains] = {};
    if (n == kChains) {
      for (int64_t j = 0; j < group; ++j) {
        for (int64_t c = 0; c < kChains; ++c) total[c] += first[c * group + j];
      }
    } else {
      for (int64_t j = 0; j < group; ++j) {
        for (int64_t c = 0; c < n; ++c) total[c] += first[c * group + j];
      }
    }
    for (int64_t c = 0; c < n; ++c) sums[b + c] = total[c];
  }
}

// Elements per piece of the rearrangement: small enough that a few rows of a wide x still spread
// over every core.
constexpr int64_t kPrepareElems = 1024;

void prepare_q4(const float* x, const float* up, int64_t m, int64_t k, int64_t group, int64_t groups_padded,
                RowScratch& s) {
  // Grown, never shrunk: products of alternating widths would otherwise zero the difference on
  // every call, only for it to be overwritten.
  if (s.x.size() < static_cast<size_t>(m * k)) s.x.resize(static_cast<size_t>(m * k));
  s.xsum.assign(static_cast<size_t>(m * groups_padded), 0.0f);
  const int64_t groups = k / group;
  if (groups <= 0) return;
  const int64_t span = std::clamp<int64_t>(kPrepareElems / group, 1, groups);
  const int64_t spans = (groups + span - 1) / span;
  // Pieces are independent: a long input (a whole recording) is rearranged on every core. With
  // the activation (an exp per element) each piece is a task of its own.
  parallel_for_range(static_cast<size_t>(m * spans), up ? 1 : 4, [&](size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
      const int64_t i = static_cast<int64_t>(p) / spans;
      const int64_t g0 = static_cast<int64_t>(p) % spans * span;
      const int64_t first = i * k + g0 * group;
      prepare_q4_piece(x + first, up ? up + first : nullptr, i, g0, std::min(groups, g0 + span), k, group,
                       groups_padded, s);
    }
  });
}

// `count` stored scales (or biases) from index `first` as floats at dst. Widening is exact, so any
// way of doing it gives the values the one-row step reads: bfloat16 and float32 go a vector at a
// time, float16 (rare here) through the scalar rule.
HWY_INLINE void widen_params(const void* base, ScaleType type, int64_t first, int64_t count, float* dst) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  int64_t g = 0;
  if (type == ScaleType::BFloat16) {
    const hn::RebindToUnsigned<DF> du32;
    const hn::Rebind<uint16_t, DF> du16;
    const uint16_t* src = static_cast<const uint16_t*>(base) + first;
    for (; g + L <= count; g += L) {
      const auto wide = hn::PromoteTo(du32, hn::LoadU(du16, src + g));
      hn::StoreU(hn::BitCast(df, hn::ShiftLeft<16>(wide)), df, dst + g);
    }
  } else if (type == ScaleType::Float32) {
    const float* src = static_cast<const float*>(base) + first;
    for (; g + L <= count; g += L) hn::StoreU(hn::LoadU(df, src + g), df, dst + g);
  }
  for (; g < count; ++g) dst[g] = detail::scale_at(base, type, first + g);
}

// Widens the scales and biases of weight rows [n0, n0 + rows) to floats: row r's scales at
// params + 2 r gp, its biases gp later, each zero-padded to gp (whole vectors).
HWY_INLINE void q4_row_params(const Q4Matrix& w, int64_t n0, int64_t rows, int64_t groups, int64_t gp, float* params) {
  for (int64_t r = 0; r < rows; ++r) {
    float* scales = params + 2 * r * gp;
    float* biases = scales + gp;
    const int64_t first = (n0 + r) * groups;
    widen_params(w.scales, w.scale_type, first, groups, scales);
    widen_params(w.biases, w.scale_type, first, groups, biases);
    for (int64_t g = groups; g < gp; ++g) scales[g] = biases[g] = 0.0f;
  }
}

// An activation vector that feeds several weight rows is loaded once: left to itself the compiler
// folds the load into every multiply-add that reads it, and the repeated loads, not the
// arithmetic, then set the pace.
HWY_INLINE void keep_in_register(VF& v) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2
  asm("" : "+v"(v.raw));
#else
  (void)v;
#endif
}

// Groups [g0, g1) of X activation rows by R weight rows straight from the packed words, added
// into acc: each group's product starts afresh and joins acc scaled, in group order.
template <int X, int R, int P>
HWY_INLINE void q4_groups(const Q4Matrix& w, int64_t n0, int64_t g0, int64_t g1, const float* xp, int64_t gp,
                          const float* params, VF (&acc)[X][R]) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t group = P > 0 ? P * 2 * L : w.group_size;
  const int64_t pairs = P > 0 ? P : group / (2 * L);
  const uint8_t* rows[R];
  for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const uint8_t*>(w.packed + (n0 + r) * (w.k / 8));
  // The next R rows follow these in memory: ask for them while this block computes.
  const int64_t row_bytes = w.k / 2;
  for (int64_t g = g0; g < g1; ++g) {
    if ((g * group / 2) % 64 == 0) {
      for (int r = 0; r < R; ++r) hwy::Prefetch(rows[r] + g * group / 2 + R * row_bytes);
    }
    VF p[X][R];
    for (int64_t j = 0; j < pairs; ++j) {
      const int64_t off = g * group + j * 2 * L;
      VF lo[R], hi[R];
      for (int r = 0; r < R; ++r) q4_decode(rows[r] + off / 2, lo[r], hi[r]);
      for (int a = 0; a < X; ++a) {
        VF xa = hn::LoadU(df, xp + a * w.k + off);
        VF xb = hn::LoadU(df, xp + a * w.k + off + L);
        if constexpr (R > 1) {
          keep_in_register(xa);
          keep_in_register(xb);
        }
        for (int r = 0; r < R; ++r) {
          p[a][r] = j == 0 ? hn::Mul(lo[r], xa) : hn::MulAdd(lo[r], xa, p[a][r]);
          p[a][r] = hn::MulAdd(hi[r], xb, p[a][r]);
        }
      }
    }
    for (int r = 0; r < R; ++r) {
      const VF s = hn::Set(df, params[2 * r * gp + g]);
      for (int a = 0; a < X; ++a) acc[a][r] = hn::MulAdd(s, p[a][r], acc[a][r]);
    }
  }
}

// The outputs from finished accumulators: their lane sums plus the bias terms.
template <int X, int R>
HWY_INLINE void q4_finish(const VF (&acc)[X][R], const float* xsum, int64_t gp, const float* params, float* out,
                          int64_t out_stride) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  // Each bias term is its own chain of multiply-adds over the groups; the X R chains advance
  // together, so that their latencies overlap instead of adding up.
  VF bias[X][R];
  for (int a = 0; a < X; ++a)
    for (int r = 0; r < R; ++r) bias[a][r] = hn::Zero(df);
  for (int64_t g = 0; g < gp; g += L) {
    for (int r = 0; r < R; ++r) {
      const VF biases = hn::LoadU(df, params + (2 * r + 1) * gp + g);
      for (int a = 0; a < X; ++a) bias[a][r] = hn::MulAdd(biases, hn::LoadU(df, xsum + a * gp + g), bias[a][r]);
    }
  }
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (X * R == 8) {
    // The accumulators and the bias terms are sixteen vectors: one transposed reduction.
    VF v[16];
    for (int a = 0; a < X; ++a) {
      for (int r = 0; r < R; ++r) {
        v[a * R + r] = acc[a][r];
        v[8 + a * R + r] = bias[a][r];
      }
    }
    alignas(64) float sums[16];
    _mm512_store_ps(sums, sum_lanes16(v));
    for (int a = 0; a < X; ++a) {
      for (int r = 0; r < R; ++r) {
        out[a * out_stride + r] = sums[kSum16Lane[a * R + r]] + sums[kSum16Lane[8 + a * R + r]];
      }
    }
    return;
  }
#endif
  for (int r = 0; r < R; ++r) {
    for (int a = 0; a < X; ++a) out[a * out_stride + r] = sum_lanes(acc[a][r]) + sum_lanes(bias[a][r]);
  }
}

// X activation rows by R weight rows over the whole width.
template <int X, int R, int P>
HWY_INLINE void q4_block(const Q4Matrix& w, int64_t n0, const float* xp, const float* xsum, int64_t gp,
                         const float* params, float* out, int64_t out_stride) {
  const DF df;
  VF acc[X][R];
  for (int a = 0; a < X; ++a)
    for (int r = 0; r < R; ++r) acc[a][r] = hn::Zero(df);
  q4_groups<X, R, P>(w, n0, 0, w.k / w.group_size, xp, gp, params, acc);
  q4_finish<X, R>(acc, xsum, gp, params, out, out_stride);
}

// Activation rows [a0, a1) against weight rows [n0, n0 + R), in blocks of up to kX rows.
template <int R, int P>
HWY_INLINE void q4_rows(const Q4Matrix& w, int64_t n0, int64_t a0, int64_t a1, const float* xp, const float* xs,
                        int64_t gp, const float* params, float* out) {
  const int64_t N = w.rows;
  for (int64_t a = a0; a < a1;) {
    const float* xa = xp + a * w.k;
    const float* sa = xs + a * gp;
    float* o = out + a * N + n0;
    switch (std::min<int64_t>(a1 - a, 4)) {
      case 4:
        q4_block<4, R, P>(w, n0, xa, sa, gp, params, o, N);
        a += 4;
        break;
      case 3:
        q4_block<3, R, P>(w, n0, xa, sa, gp, params, o, N);
        a += 3;
        break;
      case 2:
        q4_block<2, R, P>(w, n0, xa, sa, gp, params, o, N);
        a += 2;
        break;
      default:
        q4_block<1, R, P>(w, n0, xa, sa, gp, params, o, N);
        a += 1;
        break;
    }
  }
}

// A wide reduction is cut into chunks of whole groups so that a block's activations over one chunk
// stay in L1 while every weight row of the task passes over them; between chunks each accumulator
// waits in the task's scratch. Storing and reloading a vector is exact, so every output still gets
// the one-row step's sequence of operations. A streaming chunk's block of four or eight frames is
// already too wide for L1 at the wider reductions (four rows of the 5120-wide down projection are
// 80 KB): without the chunks every pair of weight rows streams them from L2 again, and the
// simulated L1 misses of such a product fall by nine tenths with them. The accumulators' stores
// and reloads are a few vectors per chunk of sixteen groups.
constexpr int64_t kChunkBytes = 16 * 1024;  // a block's activations over one chunk
constexpr int64_t kChunkFrom = 24 * 1024;   // four rows' activations past this take the chunks
constexpr int64_t kChunkRowsFrom = 4;       // ... when there are at least this many rows

bool q4_chunked(int64_t m, int64_t k) {
  return m >= kChunkRowsFrom && 4 * k * static_cast<int64_t>(sizeof(float)) > kChunkFrom;
}

// Groups [g0, g1) of X activation rows by R weight rows, resuming the accumulators kept at
// `kept` (row r's X vectors at kept + r X L) unless this is the first chunk.
template <int X, int R, int P>
HWY_INLINE void q4_chunk(const Q4Matrix& w, int64_t n0, int64_t g0, int64_t g1, const float* xp, int64_t gp,
                         const float* params, float* kept) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc[X][R];
  for (int r = 0; r < R; ++r)
    for (int a = 0; a < X; ++a) acc[a][r] = g0 == 0 ? hn::Zero(df) : hn::LoadU(df, kept + (r * X + a) * L);
  q4_groups<X, R, P>(w, n0, g0, g1, xp, gp, params, acc);
  for (int r = 0; r < R; ++r)
    for (int a = 0; a < X; ++a) hn::StoreU(acc[a][r], df, kept + (r * X + a) * L);
}

// X activation rows against weight rows [r0, r1) chunk by chunk. `params` holds the widened scales
// and biases of all those rows (row i's at params + 2 i gp), `kept` room for X L floats per row.
template <int X, int P>
void q4_chunked_block(const Q4Matrix& w, int64_t r0, int64_t r1, const float* xp, const float* xsum, int64_t gp,
                      const float* params, float* kept, float* out, int64_t out_stride) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t groups = w.k / w.group_size;
  const int64_t per_chunk =
      std::max<int64_t>(1, kChunkBytes / (X * static_cast<int64_t>(sizeof(float)) * w.group_size));
  for (int64_t g0 = 0; g0 < groups; g0 += per_chunk) {
    const int64_t g1 = std::min(groups, g0 + per_chunk);
    int64_t r = r0;
    for (; r + 2 <= r1; r += 2)
      q4_chunk<X, 2, P>(w, r, g0, g1, xp, gp, params + 2 * (r - r0) * gp, kept + (r - r0) * X * L);
    for (; r < r1; ++r) q4_chunk<X, 1, P>(w, r, g0, g1, xp, gp, params + 2 * (r - r0) * gp, kept + (r - r0) * X * L);
  }
  int64_t r = r0;
  for (; r + 2 <= r1; r += 2) {
    VF acc[X][2];
    const float* mine = kept + (r - r0) * X * L;
    for (int i = 0; i < 2; ++i)
      for (int a = 0; a < X; ++a) acc[a][i] = hn::LoadU(df, mine + (i * X + a) * L);
    q4_finish<X, 2>(acc, xsum, gp, params + 2 * (r - r0) * gp, out + (r - r0), out_stride);
  }
  for (; r < r1; ++r) {
    VF acc[X][1];
    const float* mine = kept + (r - r0) * X * L;
    for (int a = 0; a < X; ++a) acc[a][0] = hn::LoadU(df, mine + a * L);
    q4_finish<X, 1>(acc, xsum, gp, params + 2 * (r - r0) * gp, out + (r - r0), out_stride);
  }
}

template <int P>
void q4_chunked_task(const Q4Matrix& w, int64_t m, int64_t r0, int64_t r1, const float* xp, const float* xs, int64_t gp,
                     float* out) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t groups = w.k / w.group_size;
  const int64_t rows = r1 - r0;
  auto& scratch = task_scratch();
  scratch.resize(static_cast<size_t>(rows * (2 * gp + 4 * L)));
  float* params = scratch.data();
  float* kept = params + rows * 2 * gp;
  q4_row_params(w, r0, rows, groups, gp, params);
  const int64_t N = w.rows;
  for (int64_t a = 0; a < m;) {
    const float* xa = xp + a * w.k;
    const float* sa = xs + a * gp;
    float* o = out + a * N + r0;
    switch (std::min<int64_t>(m - a, 4)) {
      case 4:
        q4_chunked_block<4, P>(w, r0, r1, xa, sa, gp, params, kept, o, N);
        a += 4;
        break;
      case 3:
        q4_chunked_block<3, P>(w, r0, r1, xa, sa, gp, params, kept, o, N);
        a += 3;
        break;
      case 2:
        q4_chunked_block<2, P>(w, r0, r1, xa, sa, gp, params, kept, o, N);
        a += 2;
        break;
      default:
        q4_chunked_block<1, P>(w, r0, r1, xa, sa, gp, params, kept, o, N);
        a += 1;
        break;
    }
  }
}

// Weight rows [r0, r1) against all m activation rows, then the rows' addend (when there is one)
// on the finished outputs.
template <int P>
void q4_rows_task(const Q4Matrix& w, int64_t m, int64_t r0, int64_t r1, const float* xp, const float* xs, int64_t gp,
                  const float* addend, float* out) {
  if (q4_chunked(m, w.k)) {
    q4_chunked_task<P>(w, m, r0, r1, xp, xs, gp, out);
    detail::add_to_rows(addend, m, w.rows, r0, r1, out);
    return;
  }
  // Every weight row's scales and biases are widened once, not once per block of activations.
  auto& scratch = task_scratch();
  scratch.resize(static_cast<size_t>((r1 - r0) * 2 * gp));
  float* params = scratch.data();
  q4_row_params(w, r0, r1 - r0, w.k / w.group_size, gp, params);
  for (int64_t a0 = 0; a0 < m; a0 += kRowBlock) {
    const int64_t a1 = std::min(m, a0 + kRowBlock);
    int64_t r = r0;
    for (; r + 2 <= r1; r += 2) q4_rows<2, P>(w, r, a0, a1, xp, xs, gp, params + 2 * (r - r0) * gp, out);
    for (; r < r1; ++r) q4_rows<1, P>(w, r, a0, a1, xp, xs, gp, params + 2 * (r - r0) * gp, out);
  }
  detail::add_to_rows(addend, m, w.rows, r0, r1, out);
}

// ------------------------------------------------------------------------------------------
// MXFP8.

// 2L E4M3 bytes as half-precision bit patterns read as floats (the element times 2^-8);
// `maxmag` collects the largest 7-bit magnitude code so the NaN code 0x7F can be told apart.
template <class DI16>
HWY_INLINE void fp8_decode(DI16 di16, const uint8_t* src, hn::Vec<DI16>& maxmag, VF& a, VF& b) {
  const DF df;
  const hn::Rebind<int8_t, DI16> di8;
  const hn::Half<DI16> dh;
  const hn::Rebind<hwy::float16_t, DF> df16;
  const auto v = hn::PromoteTo(di16, hn::LoadU(di8, reinterpret_cast<const int8_t*>(src)));
  maxmag = hn::Max(maxmag, hn::And(v, hn::Set(di16, int16_t{0x7F})));
  const auto bits = hn::And(hn::ShiftLeft<7>(v), hn::Set(di16, static_cast<int16_t>(0xBFFF)));
  a = hn::PromoteTo(df, hn::BitCast(df16, hn::LowerHalf(dh, bits)));
  b = hn::PromoteTo(df, hn::BitCast(df16, hn::UpperHalf(dh, bits)));
}

template <int X, int R>
HWY_INLINE void fp8_block(const Fp8Matrix& w, int64_t n0, const float* x8, float* out, int64_t out_stride) {
  const DF df;
  const hn::Repartition<int16_t, DF> di16;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t groups = w.k / kFp8GroupSize;
  const int64_t pairs = kFp8GroupSize / (2 * L);
  const uint8_t* rows[R];
  const uint8_t* scales[R];
  VF acc[X][R];
  hn::Vec<decltype(di16)> maxmag[R];
  for (int r = 0; r < R; ++r) {
    rows[r] = w.elements + (n0 + r) * w.k;
    scales[r] = w.scales + (n0 + r) * groups;
    maxmag[r] = hn::Zero(di16);
    for (int a = 0; a < X; ++a) acc[a][r] = hn::Zero(df);
  }
  for (int64_t g = 0; g < groups; ++g) {
    if (g % 2 == 0) {
      for (int r = 0; r < R; ++r) hwy::Prefetch(rows[r] + g * kFp8GroupSize + R * w.k);
    }
    VF p[X][R];
    for (int64_t j = 0; j < pairs; ++j) {
      const int64_t off = g * kFp8GroupSize + j * 2 * L;
      VF lo[R], hi[R];
      for (int r = 0; r < R; ++r) fp8_decode(di16, rows[r] + off, maxmag[r], lo[r], hi[r]);
      for (int a = 0; a < X; ++a) {
        VF xa = hn::LoadU(df, x8 + a * w.k + off);
        VF xb = hn::LoadU(df, x8 + a * w.k + off + L);
        if constexpr (R > 1) {
          keep_in_register(xa);
          keep_in_register(xb);
        }
        for (int r = 0; r < R; ++r) {
          p[a][r] = j == 0 ? hn::Mul(lo[r], xa) : hn::MulAdd(lo[r], xa, p[a][r]);
          p[a][r] = hn::MulAdd(hi[r], xb, p[a][r]);
        }
      }
    }
    for (int r = 0; r < R; ++r) {
      const VF s = hn::Set(df, detail::kE8m0.value[scales[r][g]]);
      for (int a = 0; a < X; ++a) acc[a][r] = hn::MulAdd(s, p[a][r], acc[a][r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    const bool has_nan = hn::GetLane(hn::MaxOfLanes(di16, maxmag[r])) == 0x7F;
    for (int a = 0; a < X; ++a) {
      out[a * out_stride + r] = has_nan ? std::numeric_limits<float>::quiet_NaN() : sum_lanes(acc[a][r]);
    }
  }
}

template <int R>
HWY_INLINE void fp8_rows(const Fp8Matrix& w, int64_t n0, int64_t a0, int64_t a1, const float* x8, float* out) {
  const int64_t N = w.rows;
  for (int64_t a = a0; a < a1;) {
    const float* xa = x8 + a * w.k;
    float* o = out + a * N + n0;
    switch (std::min<int64_t>(a1 - a, 4)) {
      case 4:
        fp8_block<4, R>(w, n0, xa, o, N);
        a += 4;
        break;
      case 3:
        fp8_block<3, R>(w, n0, xa, o, N);
        a += 3;
        break;
      case 2:
        fp8_block<2, R>(w, n0, xa, o, N);
        a += 2;
        break;
      default:
        fp8_block<1, R>(w, n0, xa, o, N);
        a += 1;
        break;
    }
  }
}

// Elements decode as E4M3 through half precision (the true value times 2^-8); the activations
// carry the 2^8 instead (exact: a power of two). Returns the scaled rows in the call's scratch.
// With `up`, the rows are silu(x) * up, computed here on the way.
const float* fp8_prepare(const float* x, const float* up, int64_t m, int64_t k) {
  RowScratch& s = call_scratch();
  s.x.resize(static_cast<size_t>(m * k));
  if (up) {
    // An exp per element: shared out in pieces as small as the element-wise operation's.
    parallel_for_range(static_cast<size_t>(m * k), detail::kActivationGrain, [&](size_t begin, size_t end) {
      silu_multiply_f32(x + begin, up + begin, static_cast<int64_t>(end - begin), s.x.data() + begin);
      for (size_t i = begin; i < end; ++i) s.x[i] = s.x[i] * 256.0f;
    });
    return s.x.data();
  }
  // Shared out by elements, not rows: a streaming chunk's few rows were just written by the other
  // cores, and one core scaling them all would wait on every line in turn.
  constexpr size_t kScaleGrain = 4096;
  parallel_for_range(static_cast<size_t>(m * k), kScaleGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) s.x[i] = x[i] * 256.0f;
  });
  return s.x.data();
}

// A single activation row keeps four weight rows in flight, several rows two (their decoded
// values are reused across the activation rows instead).
int64_t fp8_unroll(int64_t m) {
  return m == 1 ? 4 : 2;
}

// Weight rows [r0, r1) of w against all m scaled activation rows, plus their addend if any.
void fp8_rows_task(const Fp8Matrix& w, int64_t m, int64_t r0, int64_t r1, const float* x8, const float* addend,
                   float* out) {
  const bool four = fp8_unroll(m) == 4;
  for (int64_t a0 = 0; a0 < m; a0 += kRowBlock) {
    const int64_t a1 = std::min(m, a0 + kRowBlock);
    int64_t r = r0;
    if (four) {
      for (; r + 4 <= r1; r += 4) fp8_rows<4>(w, r, a0, a1, x8, out);
    }
    for (; r + 2 <= r1; r += 2) fp8_rows<2>(w, r, a0, a1, x8, out);
    for (; r < r1; ++r) fp8_rows<1>(w, r, a0, a1, x8, out);
  }
  detail::add_to_rows(addend, m, w.rows, r0, r1, out);
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace

// A task: weight rows [r0, r1) of one matrix against activation rows [a0, a1).
struct RowsTask {
  MatrixTask rows;
  int64_t a0, a1;
};

#if HWY_TARGET != HWY_SCALAR
// A long input (a whole recording, a long prefill) is cut by activation rows as well as by weight
// rows, into tiles whose two blocks both stay in the core's own cache. A task that took every
// activation row would stream the whole input through its core once more, and with a hundred
// tasks the input's traffic, not the arithmetic, would set the pace; a task with too many weight
// rows would fetch them again for every few activation rows. Tasks run in order of activation
// block, so a core's consecutive tasks mostly share theirs.
constexpr int64_t kTileBytes = 256 * 1024;        // a tile's activations
constexpr int64_t kTileWeightBytes = 128 * 1024;  // a tile's weight rows, scales included
constexpr int64_t kTileFrom = 64;                 // activation rows from which the input is cut

// `row_bytes`: what one weight row of these matrices occupies.
std::vector<RowsTask> plan_tasks(std::span<const int64_t> rows, int64_t m, int64_t k, int64_t row_bytes,
                                 int64_t multiple) {
  int64_t total = 0;
  for (const int64_t r : rows) total += r;
  std::vector<RowsTask> tasks;
  if (total <= 0 || m <= 0) return tasks;
  int64_t block = m;
  if (m >= kTileFrom) {
    const int64_t fit = kTileBytes / (std::max<int64_t>(k, 1) * static_cast<int64_t>(sizeof(float)));
    block = std::clamp<int64_t>(fit / kRowBlock * kRowBlock, kRowBlock, m);
  }
  const int64_t blocks = (m + block - 1) / block;
  int64_t per = rows_per_task(total, multiple);
  if (blocks > 1) {
    const int64_t width = static_cast<int64_t>(global_pool().width());
    const int64_t cuts = std::max<int64_t>(1, (width * 6 + blocks - 1) / blocks);
    per = std::max<int64_t>((total + cuts - 1) / cuts, 8);
    per = std::min(per, std::max<int64_t>(8, kTileWeightBytes / std::max<int64_t>(row_bytes, 1)));
    per = (per + multiple - 1) / multiple * multiple;
  }
  std::vector<MatrixTask> runs;
  matrix_tasks(rows, per, runs);
  tasks.reserve(runs.size() * static_cast<size_t>(blocks));
  for (int64_t a0 = 0; a0 < m; a0 += block) {
    for (const MatrixTask& run : runs) tasks.push_back({run, a0, std::min(m, a0 + block)});
  }
  return tasks;
}

// The task list of a product of this shape, kept per calling thread (see KeptByKey).
template <class Matrix>
const std::vector<RowsTask>& tasks_over(std::span<const Matrix> ws, int64_t m, int64_t k, int64_t row_bytes,
                                        int64_t multiple) {
  static thread_local KeptByKey<std::vector<int64_t>, std::vector<RowsTask>> plans;
  // m, k, row_bytes, multiple, pool width, then each matrix's rows.
  std::vector<int64_t> key = {m, k, row_bytes, multiple, static_cast<int64_t>(global_pool().width())};
  for (const Matrix& w : ws) key.push_back(std::max<int64_t>(w.rows, 0));
  return plans.get(std::move(key), [&](const std::vector<int64_t>& made_for) {
    return plan_tasks(std::span<const int64_t>(made_for).subspan(5), m, k, row_bytes, multiple);
  });
}

// Weight rows [r0, r1) of w against m prepared activation rows (see q4_rows_task), for any
// group size of the fast layout.
void q4_rows_any(const Q4Matrix& w, int64_t m, int64_t r0, int64_t r1, const float* xp, const float* xs, int64_t gp,
                 const float* addend, float* out) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  switch (w.group_size / (2 * L)) {
    case 1:
      return q4_rows_task<1>(w, m, r0, r1, xp, xs, gp, addend, out);
    case 2:
      return q4_rows_task<2>(w, m, r0, r1, xp, xs, gp, addend, out);
    case 4:
      return q4_rows_task<4>(w, m, r0, r1, xp, xs, gp, addend, out);
    default:
      return q4_rows_task<0>(w, m, r0, r1, xp, xs, gp, addend, out);
  }
}

// Whole vectors of per-group sums for a reduction of k elements in groups of `group`.
int64_t padded_groups(int64_t k, int64_t group) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  return (k / group + L - 1) / L * L;
}

// The prepared input of a product: rearranged once for the pool, or, when short and without the
// activation, by every pool thread for itself on its first task of the call.
class Q4Input {
 public:
  Q4Input(const float* x, const float* up, int64_t m, int64_t k, int64_t group)
      : x_(x),
        m_(m),
        k_(k),
        group_(group),
        gp_(padded_groups(k, group)),
        own_(up == nullptr && m * k <= detail::kOwnPrepareElems),
        call_(own_ ? detail::next_call() : 0) {
    if (own_) return;
    RowScratch& s = call_scratch();
    prepare_q4(x, up, m, k, group, gp_, s);
    s.call = 0;  // shared input now, no thread's own
    xp_ = s.x.data();
    xs_ = s.xsum.data();
  }

  int64_t groups_padded() const { return gp_; }

  // The rearranged rows and their group sums as the calling task reads them.
  std::pair<const float*, const float*> for_task() const {
    if (!own_) return {xp_, xs_};
    RowScratch& mine = call_scratch();
    if (mine.call != call_) {
      prepare_q4(x_, nullptr, m_, k_, group_, gp_, mine);
      mine.call = call_;
    }
    return {mine.x.data(), mine.xsum.data()};
  }

 private:
  const float* x_;
  int64_t m_, k_, group_, gp_;
  bool own_;
  uint64_t call_;
  const float* xp_ = nullptr;
  const float* xs_ = nullptr;
};

// Packed elements, and a scale and a bias per group: what one weight row of w occupies.
int64_t q4_row_bytes(const Q4Matrix& w) {
  return w.k / 2 + 2 * (w.k / w.group_size) * detail::scale_bytes(w.scale_type);
}

// The products of x (m rows; silu(x) * up with `up`) with every matrix of ws, which share k and
// the group size.
void q4_run(std::span<const Q4Matrix> ws, const float* x, const float* up, int64_t m,
            std::span<const float* const> addends, std::span<float* const> outs) {
  const int64_t k = ws[0].k;
  const Q4Input input(x, up, m, k, ws[0].group_size);
  const int64_t gp = input.groups_padded();
  // The first matrix's scale type stands for all.
  const std::vector<RowsTask>& tasks = tasks_over(ws, m, k, q4_row_bytes(ws[0]), 2);
  parallel_for(tasks.size(), [&](size_t t) {
    const auto [xp, xs] = input.for_task();
    const RowsTask& task = tasks[t];
    const Q4Matrix& w = ws[task.rows.matrix];
    q4_rows_any(w, task.a1 - task.a0, task.rows.r0, task.rows.r1, xp + task.a0 * k, xs + task.a0 * gp, gp,
                detail::addend_at(addends, task.rows.matrix), outs[task.rows.matrix] + task.a0 * w.rows);
  });
}

// Weight rows [r0, r1) of w as a matrix of their own.
Q4Matrix q4_rows_view(const Q4Matrix& w, int64_t r0, int64_t r1) {
  const int64_t params = r0 * (w.k / w.group_size) * detail::scale_bytes(w.scale_type);
  Q4Matrix view = w;
  view.packed = w.packed + r0 * (w.k / 8);
  view.scales = static_cast<const char*>(w.scales) + params;
  view.biases = static_cast<const char*>(w.biases) + params;
  view.rows = r1 - r0;
  return view;
}

// The down projection's input, prepared by the tasks that compute its pieces.
RowScratch& activation_scratch() {
  static thread_local RowScratch s;
  return s;
}
// A task's gate and up outputs, on their way to the activation.
std::vector<float>& gate_up_scratch() {
  static thread_local std::vector<float> s;
  return s;
}

// The gated feed-forward in two jobs (see q4_feed_forward). Each task of the first computes the
// same rows of the gate and up projections, which are whole groups of the down projection's
// input, then their activations straight into that input's rearranged layout with the groups'
// sums: the activation and the preparation cost no job of their own, and the gate and up outputs
// never leave the task's cache. The second job is the down projection over that input.
void q4_feed_forward_slice(const float* x, int64_t m, const Q4Matrix& w1, const Q4Matrix& w3, const Q4Matrix& w2,
                           const float* addend, float* out) {
  const int64_t k = w1.k, hidden = w1.rows, group2 = w2.group_size;
  const Q4Input input(x, nullptr, m, k, w1.group_size);
  const int64_t gp = input.groups_padded();
  const int64_t gp2 = padded_groups(hidden, group2);
  RowScratch& act = activation_scratch();
  if (act.x.size() < static_cast<size_t>(m * hidden)) act.x.resize(static_cast<size_t>(m * hidden));
  act.xsum.assign(static_cast<size_t>(m * gp2), 0.0f);
  {
    const std::vector<RowsTask>& tasks =
        tasks_over(std::span<const Q4Matrix>(&w1, 1), m, k, q4_row_bytes(w1) + q4_row_bytes(w3), group2);
    parallel_for(tasks.size(), [&](size_t t) {
      const auto [xp, xs] = input.for_task();
      const RowsTask& task = tasks[t];
      const int64_t r0 = task.rows.r0, rows = task.rows.r1 - r0, a0 = task.a0, ma = task.a1 - a0;
      std::vector<float>& tile = gate_up_scratch();
      if (tile.size() < static_cast<size_t>(2 * ma * rows)) tile.resize(static_cast<size_t>(2 * ma * rows));
      float* gate = tile.data();
      float* up = gate + ma * rows;
      q4_rows_any(q4_rows_view(w1, r0, r0 + rows), ma, 0, rows, xp + a0 * k, xs + a0 * gp, gp, nullptr, gate);
      q4_rows_any(q4_rows_view(w3, r0, r0 + rows), ma, 0, rows, xp + a0 * k, xs + a0 * gp, gp, nullptr, up);
      for (int64_t i = 0; i < ma; ++i) {
        prepare_q4_piece(gate + i * rows, up + i * rows, a0 + i, r0 / group2, (r0 + rows) / group2, hidden, group2, gp2,
                         act);
      }
    });
  }
  const std::vector<RowsTask>& tasks = tasks_over(std::span<const Q4Matrix>(&w2, 1), m, hidden, q4_row_bytes(w2), 2);
  parallel_for(tasks.size(), [&](size_t t) {
    const RowsTask& task = tasks[t];
    q4_rows_any(w2, task.a1 - task.a0, task.rows.r0, task.rows.r1, act.x.data() + task.a0 * hidden,
                act.xsum.data() + task.a0 * gp2, gp2, addend, out + task.a0 * w2.rows);
  });
}

// Floats of the down projection's input kept per calling thread: a long input (a whole recording)
// runs in slices of rows whose input fits, so the scratch stays a few megabytes instead of growing
// to the input's full width (the weights are read once per slice, a small share of the work).
constexpr int64_t kFeedForwardScratch = 1 << 20;

void q4_feed_forward_run(const float* x, int64_t m, const Q4Matrix& w1, const Q4Matrix& w3, const Q4Matrix& w2,
                         const float* addend, float* out) {
  const int64_t slice =
      std::max<int64_t>(kRowBlock, kFeedForwardScratch / std::max<int64_t>(w1.rows, 1) / kRowBlock * kRowBlock);
  for (int64_t a0 = 0; a0 < m; a0 += slice) {
    const int64_t rows = std::min(slice, m - a0);
    q4_feed_forward_slice(x + a0 * w1.k, rows, w1, w3, w2, addend, out + a0 * w2.rows);
  }
}

void fp8_run_tasks(std::span<const Fp8Matrix> ws, int64_t m, const float* x8, std::span<const float* const> addends,
                   std::span<float* const> outs) {
  const int64_t k = ws[0].k;
  const std::vector<RowsTask>& tasks = tasks_over(ws, m, k, k + k / kFp8GroupSize, fp8_unroll(m));
  parallel_for(tasks.size(), [&](size_t t) {
    const RowsTask& task = tasks[t];
    const Fp8Matrix& w = ws[task.rows.matrix];
    fp8_rows_task(w, task.a1 - task.a0, task.rows.r0, task.rows.r1, x8 + task.a0 * w.k,
                  detail::addend_at(addends, task.rows.matrix), outs[task.rows.matrix] + task.a0 * w.rows);
  });
}
#endif

// ------------------------------------------------------------------------------------------
// Entry points (m >= 2; the one-row step is the matrix-vector kernel's).

void q4_matmul_rows_impl(const float* x, const float* up, int64_t m, const Q4Matrix& w, const float* addend,
                         float* out) {
#if HWY_TARGET == HWY_SCALAR
  // The portable target's one-row step is its own general path: follow it row by row.
  std::vector<float> activated;
  x = detail::activated_input(x, up, m * w.k, activated);
  for (int64_t i = 0; i < m; ++i) q4_matmul_t_add(x + i * w.k, 1, w, addend, out + i * w.rows);
#else
  float* const outs[] = {out};
  const float* const addends[] = {addend};
  q4_run(std::span<const Q4Matrix>(&w, 1), x, up, m, addends, outs);
#endif
}

void q4_matmul_rows_many_impl(const float* x, int64_t m, std::span<const Q4Matrix> ws,
                              std::span<const float* const> addends, std::span<float* const> outs) {
  if (m <= 0 || ws.empty()) return;
#if HWY_TARGET == HWY_SCALAR
  for (size_t i = 0; i < ws.size(); ++i) {
    q4_matmul_rows(x, nullptr, m, ws[i], detail::addend_at(addends, i), outs[i]);
  }
#else
  q4_run(ws, x, nullptr, m, addends, outs);
#endif
}

// False, having done nothing, where the fast layouts do not fit.
bool q4_feed_forward_rows_impl(const float* x, int64_t m, const Q4Matrix& w1, const Q4Matrix& w3, const Q4Matrix& w2,
                               const float* addend, float* out) {
#if HWY_TARGET == HWY_SCALAR
  (void)x, (void)m, (void)w1, (void)w3, (void)w2, (void)addend, (void)out;
  return false;
#else
  const DF df;
  const int64_t span = 2 * static_cast<int64_t>(hn::Lanes(df));
  const bool fits = m >= 2 && w1.group_size > 0 && w2.group_size > 0 && w1.group_size % span == 0 &&
                    w2.group_size % span == 0 && w3.group_size == w1.group_size && w3.k == w1.k && w3.rows == w1.rows &&
                    w2.k == w1.rows && w1.rows % w2.group_size == 0;
  if (!fits) return false;
  q4_feed_forward_run(x, m, w1, w3, w2, addend, out);
  return true;
#endif
}

void fp8_matmul_rows_impl(const float* x, const float* up, int64_t m, const Fp8Matrix& w, const float* addend,
                          float* out) {
#if HWY_TARGET == HWY_SCALAR
  std::vector<float> activated;
  x = detail::activated_input(x, up, m * w.k, activated);
  for (int64_t i = 0; i < m; ++i) fp8_matmul_t_add(x + i * w.k, 1, w, addend, out + i * w.rows);
#else
  const float* x8 = fp8_prepare(x, up, m, w.k);
  float* const outs[] = {out};
  const float* const addends[] = {addend};
  fp8_run_tasks(std::span<const Fp8Matrix>(&w, 1), m, x8, addends, outs);
#endif
}

void fp8_matmul_rows_many_impl(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                               std::span<const float* const> addends, std::span<float* const> outs) {
  if (m <= 0 || ws.empty()) return;
#if HWY_TARGET == HWY_SCALAR
  for (size_t i = 0; i < ws.size(); ++i) {
    fp8_matmul_rows(x, nullptr, m, ws[i], detail::addend_at(addends, i), outs[i]);
  }
#else
  const float* x8 = fp8_prepare(x, nullptr, m, ws[0].k);
  fp8_run_tasks(ws, m, x8, addends, outs);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::mlxrt::kernels {

HWY_EXPORT(q4_matmul_rows_impl);
HWY_EXPORT(fp8_matmul_rows_impl);
HWY_EXPORT(q4_matmul_rows_many_impl);
HWY_EXPORT(fp8_matmul_rows_many_impl);
HWY_EXPORT(q4_feed_forward_rows_impl);

void q4_feed_forward(const float* x, int64_t m, const Q4Matrix& w1, const Q4Matrix& w3, const Q4Matrix& w2,
                     const float* addend, float* out) {
  if (m <= 0 || w2.rows <= 0) return;
  if (HWY_DYNAMIC_DISPATCH(q4_feed_forward_rows_impl)(x, m, w1, w3, w2, addend, out)) return;
  std::vector<float> gate(static_cast<size_t>(m * w1.rows)), up(static_cast<size_t>(m * w3.rows));
  const Q4Matrix ws[] = {w1, w3};
  float* const outs[] = {gate.data(), up.data()};
  q4_matmul_t_many(x, m, ws, outs);
  q4_matmul_t_silu(gate.data(), up.data(), m, w2, addend, out);
}

void q4_matmul_rows(const float* x, const float* up, int64_t m, const Q4Matrix& w, const float* addend, float* out) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_rows_impl)(x, up, m, w, addend, out);
}

void fp8_matmul_rows(const float* x, const float* up, int64_t m, const Fp8Matrix& w, const float* addend, float* out) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_rows_impl)(x, up, m, w, addend, out);
}

void q4_matmul_rows_many(const float* x, int64_t m, std::span<const Q4Matrix> ws, std::span<const float* const> addends,
                         std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_rows_many_impl)(x, m, ws, addends, outs);
}

void fp8_matmul_rows_many(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                          std::span<const float* const> addends, std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_rows_many_impl)(x, m, ws, addends, outs);
}

}  // namespace parly::mlxrt::kernels
#endif
