// Products of activations with quantised weight rows (out = x * W^T), compiled for each
// instruction set and chosen at run time. One token (m = 1) streams the packed rows once across
// all cores; several rows go to quant_rows.cpp, which computes every output with the same
// sequence of vector operations, so results never depend on m.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quant_matmul.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "kernels/quant.h"
#include "kernels/matrix_tasks.h"
#include "kernels/quant_internal.h"
#include "kernels/quant_rows.h"
#include "kernels/silu.h"
#include "kernels/thread_pool.h"

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Layout of one output's reduction, shared by every path below:
//   for each group g: p = sum over the group's "pairs" j of (lo_j * xa_j + hi_j * xb_j), as one
//   chain of fused multiply-adds started by a multiply; acc = fma(scale_g, p, acc);
//   result = sum of acc's lanes (+ the bias term for 4-bit weights).
// A pair covers 2L elements (L = lanes): for 4-bit weights the even elements of the span, then
// the odd ones (that is how a byte's two nibbles come apart); for MXFP8 the first and the second
// L elements. Activations are rearranged once per call to match.

HWY_INLINE float sum_lanes(VF v) {
  const DF df;
  return hn::GetLane(hn::SumOfLanes(df, v));
}

// Scales of one row (count values from index first) as a vector; lanes past count are 0.
HWY_INLINE VF load_scales(const void* base, ScaleType type, int64_t first, int64_t count) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  if (count >= L) {
    switch (type) {
      case ScaleType::Float32:
        return hn::LoadU(df, static_cast<const float*>(base) + first);
      case ScaleType::BFloat16: {
        const hn::Rebind<hwy::bfloat16_t, DF> dbf;
        return hn::PromoteTo(df, hn::LoadU(dbf, static_cast<const hwy::bfloat16_t*>(base) + first));
      }
      case ScaleType::Float16:
      default:
        break;
    }
  }
  HWY_ALIGN float tmp[hn::MaxLanes(df)] = {};
  for (int64_t i = 0; i < std::min(count, L); ++i) tmp[i] = detail::scale_at(base, type, first + i);
  return hn::Load(df, tmp);
}

// Sum over groups of bias_g * xsum_g; xsum is padded with zeros to whole vectors.
HWY_INLINE float bias_dot(const void* biases, ScaleType type, int64_t row_first, int64_t groups, const float* xsum) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  for (int64_t g = 0; g < groups; g += L) {
    acc = hn::MulAdd(load_scales(biases, type, row_first + g, groups - g), hn::LoadU(df, xsum + g), acc);
  }
  return sum_lanes(acc);
}

// ------------------------------------------------------------------------------------------
// Activation preparation.

struct Prepared {
  detail::LineAlignedVector<float> x;  // rearranged (and for MXFP8 pre-scaled) rows, k floats each
  std::vector<float> xsum;             // 4-bit only: per-group sums, padded per row
  int64_t k = 0;
  int64_t groups_padded = 0;
};

#if HWY_TARGET != HWY_SCALAR
// 4-bit: each span of 2L elements becomes its even elements followed by its odd ones. Each group's
// sum is taken in element order; the groups of a row are independent chains, so they advance side
// by side instead of one after another. The input was just written by the other cores, and one
// core reading all of it waits on every line in turn: the groups are shared out over the pool
// (each group's sum is still one chain, so the values do not depend on the split).
// With `up`, x is a feed-forward's gate and the input is silu(x) * up: each piece computes its
// activations first and reads them in place of x, so the activation costs no pass over the pool
// and no array of its own.
void prepare_q4(const float* x, const float* up, int64_t m, int64_t k, int64_t group, Prepared& p) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t groups = k / group;
  p.k = k;
  p.groups_padded = (groups + L - 1) / L * L;
  // Grown, never shrunk: products of alternating widths would otherwise zero the difference on
  // every call, only for it to be overwritten.
  if (p.x.size() < static_cast<size_t>(m * k)) p.x.resize(static_cast<size_t>(m * k));
  p.xsum.assign(static_cast<size_t>(m * p.groups_padded), 0.0f);
  constexpr int64_t kElementsPerTask = 512;
  const int64_t grain = std::max<int64_t>(1, kElementsPerTask / std::max<int64_t>(group, 1));
  auto rearrange = [&](const float* from, float* dst, int64_t n) {
    for (int64_t s = 0; s < n; s += 2 * L) {
      VF even, odd;
      hn::LoadInterleaved2(df, from + s, even, odd);
      hn::StoreU(even, df, dst + s);
      hn::StoreU(odd, df, dst + s + L);
    }
  };
  for (int64_t i = 0; i < m; ++i) {
    float* dst = p.x.data() + i * k;
    float* sums = p.xsum.data() + i * p.groups_padded;
    // Elements [begin, end) of the row as the preparation reads them, from element begin: x
    // itself, or the activations computed into the task's own scratch.
    auto input = [&](int64_t begin, int64_t end) -> const float* {
      if (!up) return x + i * k + begin;
      thread_local std::vector<float> act;
      if (act.size() < static_cast<size_t>(end - begin)) act.resize(static_cast<size_t>(end - begin));
      silu_multiply_f32(x + i * k + begin, up + i * k + begin, end - begin, act.data());
      return act.data();
    };
    parallel_for_range(static_cast<size_t>(groups), static_cast<size_t>(grain), [&](size_t g0, size_t g1) {
      const int64_t begin = static_cast<int64_t>(g0) * group, end = static_cast<int64_t>(g1) * group;
      const float* src = input(begin, end);
      rearrange(src, dst + begin, end - begin);
      for (int64_t j = 0; j < group; ++j) {
        for (size_t g = g0; g < g1; ++g) sums[g] += src[static_cast<int64_t>(g - g0) * group + j];
      }
    });
    // Elements past the last whole group (none in the layouts written today) are rearranged too.
    if (groups * group < k) rearrange(input(groups * group, k), dst + groups * group, k - groups * group);
  }
}

// The preparation of the calling thread's last product, kept so that its buffers are reused.
Prepared& call_prepared() {
  thread_local Prepared p;
  return p;
}

// The input a pool thread prepared for itself, and the call it belongs to.
struct OwnPrepared {
  Prepared p;
  uint64_t call = 0;
};
OwnPrepared& own_prepared() {
  thread_local OwnPrepared p;
  return p;
}

// The one-row input as each task reads it: a short one without the activation prepared by the
// task's thread for itself on its first task of the call (`call` non-zero), else `shared`.
const Prepared& task_input(const float* x, int64_t k, int64_t group, uint64_t call, const Prepared& shared) {
  if (call == 0) return shared;
  OwnPrepared& mine = own_prepared();
  if (mine.call != call) {
    prepare_q4(x, nullptr, 1, k, group, mine.p);
    mine.call = call;
  }
  return mine.p;
}
#endif

struct Scratch {
  std::vector<float> weights;
  std::vector<float> scales;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Rows of w per matrix-vector task: a few tasks per thread so that uneven cores even out.
int64_t rows_per_task(int64_t rows, int64_t multiple) {
  const int64_t width = static_cast<int64_t>(global_pool().width());
  int64_t per = (rows + width * 6 - 1) / (width * 6);
  per = std::max<int64_t>(per, 8);
  return (per + multiple - 1) / multiple * multiple;
}

// ------------------------------------------------------------------------------------------
// Generic path: dequantise a row, then a plain dot product. Used where the fast layouts do not
// fit (4-bit groups that are not a multiple of 2L elements) and on the portable scalar target.

HWY_INLINE float plain_dot(const float* a, const float* b, int64_t k) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= k; i += L) acc = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), acc);
  if (i < k) {
    HWY_ALIGN float ta[hn::MaxLanes(df)] = {};
    HWY_ALIGN float tb[hn::MaxLanes(df)] = {};
    for (int64_t t = 0; i + t < k; ++t) {
      ta[t] = a[i + t];
      tb[t] = b[i + t];
    }
    acc = hn::MulAdd(hn::Load(df, ta), hn::Load(df, tb), acc);
  }
  return sum_lanes(acc);
}

template <class Dequantize>
void generic_matmul(const float* x, int64_t m, int64_t rows, int64_t k, const float* addend, float* out,
                    Dequantize&& dequantize) {
  const int64_t per = rows_per_task(rows, 1);
  const int64_t tasks = (rows + per - 1) / per;
  parallel_for(static_cast<size_t>(tasks), [&](size_t t) {
    auto& buf = scratch().weights;
    buf.resize(static_cast<size_t>(k));
    const int64_t r0 = static_cast<int64_t>(t) * per;
    const int64_t r1 = std::min(rows, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
      dequantize(r, buf.data());
      for (int64_t i = 0; i < m; ++i) out[i * rows + r] = plain_dot(buf.data(), x + i * k, k);
    }
    detail::add_to_rows(addend, m, rows, r0, r1, out);
  });
}

// ------------------------------------------------------------------------------------------
// 4-bit affine.

#if HWY_TARGET != HWY_SCALAR
// The nibbles of 2L packed bytes as floats: the low nibbles (even elements) and the high ones (odd
// elements). Every 4-bit path decodes through here, so all of them see the same exact values.
HWY_INLINE void q4_decode(const uint8_t* src, VF& lo, VF& hi) {
  const DF df;
  const hn::Rebind<int32_t, DF> di;
  const hn::Rebind<uint8_t, DF> du8;
  const auto v = hn::PromoteTo(di, hn::LoadU(du8, src));
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  // With 16 lanes, a lane permutation that reads only the low four index bits turns a nibble
  // into its float in one step (the table holds 0..15), where a mask and a conversion take two.
  const __m512 table =
      _mm512_setr_ps(0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f, 13.f, 14.f, 15.f);
  lo = VF{_mm512_permutexvar_ps(v.raw, table)};
  hi = VF{_mm512_permutexvar_ps(hn::ShiftRight<4>(v).raw, table)};
#else
  lo = hn::ConvertTo(df, hn::And(v, hn::Set(di, 15)));
  hi = hn::ConvertTo(df, hn::ShiftRight<4>(v));
#endif
}

// The matrix-vector step: one activation row by R weight rows, in the layout above. The rows'
// scales are widened to f32 once up front (exact for every scale type), so each group's scale
// is a broadcast operand of its multiply-add instead of a scalar conversion inside the loop.
// `scales` holds R * groups floats plus one vector of slack.
template <int R, int P>
HWY_INLINE void q4_rows_matvec(const Q4Matrix& w, int64_t n0, const float* xp, const float* xsum, float* out,
                               float* scales) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t group = P > 0 ? P * 2 * L : w.group_size;
  const int64_t groups = w.k / group;
  const int64_t pairs = P > 0 ? P : group / (2 * L);
  const uint8_t* rows[R];
  for (int r = 0; r < R; ++r) {
    rows[r] = reinterpret_cast<const uint8_t*>(w.packed + (n0 + r) * (w.k / 8));
    for (int64_t g = 0; g < groups; g += L) {
      hn::StoreU(load_scales(w.scales, w.scale_type, (n0 + r) * groups + g, groups - g), df, scales + r * groups + g);
    }
  }
  VF acc[R];
  for (int r = 0; r < R; ++r) acc[r] = hn::Zero(df);
  // The next block of R rows follows these in memory: ask for it while this one computes, which
  // keeps more lines in flight than the hardware prefetcher does on its own.
  const int64_t row_bytes = w.k / 2;
  for (int64_t g = 0; g < groups; ++g) {
    if ((g * group / 2) % 64 == 0) {
      for (int r = 0; r < R; ++r) hwy::Prefetch(rows[r] + g * group / 2 + R * row_bytes);
    }
    VF p[R];
    for (int64_t j = 0; j < pairs; ++j) {
      const int64_t off = g * group + j * 2 * L;
      VF lo[R], hi[R];
      for (int r = 0; r < R; ++r) q4_decode(rows[r] + off / 2, lo[r], hi[r]);
      const VF xa = hn::LoadU(df, xp + off);
      const VF xb = hn::LoadU(df, xp + off + L);
      for (int r = 0; r < R; ++r) {
        p[r] = j == 0 ? hn::Mul(lo[r], xa) : hn::MulAdd(lo[r], xa, p[r]);
        p[r] = hn::MulAdd(hi[r], xb, p[r]);
      }
    }
    for (int r = 0; r < R; ++r) acc[r] = hn::MulAdd(hn::Set(df, scales[r * groups + g]), p[r], acc[r]);
  }
  for (int r = 0; r < R; ++r) {
    out[r] = sum_lanes(acc[r]) + bias_dot(w.biases, w.scale_type, (n0 + r) * groups, groups, xsum);
  }
}

#endif

void q4_generic(const float* x, int64_t m, const Q4Matrix& w, const float* addend, float* out) {
  generic_matmul(x, m, w.rows, w.k, addend, out, [&](int64_t r, float* dst) { q4_dequantize_rows(w, r, r + 1, dst); });
}

#if HWY_TARGET != HWY_SCALAR
// Weight rows [r0, r1) of w against the one prepared activation row, plus their addend if any:
// the matrix-vector step's task, the same whether the call holds one matrix or several.
void q4_matvec_task(const Q4Matrix& w, int64_t r0, int64_t r1, const Prepared& prep, const float* addend, float* out) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  const int64_t groups = w.k / w.group_size;
  int64_t r = r0;
  auto& buf = scratch().scales;
  buf.resize(static_cast<size_t>(4 * groups + L));
  auto run = [&]<int P>() {
    const float* xp = prep.x.data();
    const float* xs = prep.xsum.data();
    for (; r + 4 <= r1; r += 4) q4_rows_matvec<4, P>(w, r, xp, xs, out + r, buf.data());
    for (; r < r1; ++r) q4_rows_matvec<1, P>(w, r, xp, xs, out + r, buf.data());
  };
  switch (w.group_size / (2 * L)) {
    case 1:
      run.template operator()<1>();
      break;
    case 2:
      run.template operator()<2>();
      break;
    case 4:
      run.template operator()<4>();
      break;
    default:
      run.template operator()<0>();
      break;
  }
  detail::add_to_rows(addend, 1, w.rows, r0, r1, out);
}
#endif

// With `up`, the input is silu(x) * up (x the gate), applied where the input is prepared.
void q4_matmul_t_impl(const float* x, const float* up, int64_t m, const Q4Matrix& w, const float* addend, float* out) {
  if (m <= 0 || w.rows <= 0) return;
  std::vector<float> activated;
#if HWY_TARGET == HWY_SCALAR
  q4_generic(detail::activated_input(x, up, m * w.k, activated), m, w, addend, out);
#else
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  if (w.group_size % (2 * L) != 0) {
    return q4_generic(detail::activated_input(x, up, m * w.k, activated), m, w, addend, out);
  }
  if (m > 1) return q4_matmul_rows(x, up, m, w, addend, out);
  const bool own = up == nullptr && w.k <= detail::kOwnPrepareElems;
  const uint64_t call = own ? detail::next_call() : 0;
  Prepared& prep = call_prepared();
  if (!own) prepare_q4(x, up, m, w.k, w.group_size, prep);
  const int64_t N = w.rows;
  const int64_t per = rows_per_task(N, 4);
  const int64_t tasks = (N + per - 1) / per;
  parallel_for(static_cast<size_t>(tasks), [&](size_t t) {
    const int64_t r0 = static_cast<int64_t>(t) * per;
    q4_matvec_task(w, r0, std::min(N, r0 + per), task_input(x, w.k, w.group_size, call, prep), addend, out);
  });
#endif
}

// True when every matrix can join one dispatch: the same k and group size (the layouts and the
// activation preparation then coincide).
bool q4_compatible(std::span<const Q4Matrix> ws) {
  for (const Q4Matrix& w : ws) {
    if (w.k != ws[0].k || w.group_size != ws[0].group_size) return false;
  }
  return true;
}

void q4_matmul_t_many_impl(const float* x, int64_t m, std::span<const Q4Matrix> ws,
                           std::span<const float* const> addends, std::span<float* const> outs) {
  if (m <= 0 || ws.empty() || outs.size() < ws.size()) return;
  auto separately = [&] {
    for (size_t i = 0; i < ws.size(); ++i) {
      q4_matmul_t_add(x, m, ws[i], detail::addend_at(addends, i), outs[i]);
    }
  };
#if HWY_TARGET == HWY_SCALAR
  separately();
#else
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  // The general path (and any disagreement between the matrices) keeps the separate calls, so
  // each matrix takes the path its own call would.
  if (!q4_compatible(ws) || ws[0].group_size % (2 * L) != 0) return separately();
  if (m > 1) return q4_matmul_rows_many(x, m, ws, addends, outs);
  const int64_t k = ws[0].k, group = ws[0].group_size;
  const bool own = k <= detail::kOwnPrepareElems;
  const uint64_t call = own ? detail::next_call() : 0;
  Prepared& prep = call_prepared();
  if (!own) prepare_q4(x, nullptr, m, k, group, prep);
  std::vector<int64_t> rows;
  int64_t total = 0;
  for (const Q4Matrix& w : ws) {
    rows.push_back(std::max<int64_t>(w.rows, 0));
    total += rows.back();
  }
  if (total == 0) return;
  const std::vector<MatrixTask>& tasks = kept_matrix_tasks(rows, rows_per_task(total, 4));
  parallel_for(tasks.size(), [&](size_t t) {
    const MatrixTask& task = tasks[t];
    q4_matvec_task(ws[task.matrix], task.r0, task.r1, task_input(x, k, group, call, prep),
                   detail::addend_at(addends, task.matrix), outs[task.matrix]);
  });
#endif
}

// ------------------------------------------------------------------------------------------
// MXFP8.

void fp8_matmul_t_impl(const float* x, const float* up, int64_t m, const Fp8Matrix& w, const float* addend,
                       float* out) {
  if (m <= 0 || w.rows <= 0) return;
#if HWY_TARGET == HWY_SCALAR
  std::vector<float> activated;
  generic_matmul(detail::activated_input(x, up, m * w.k, activated), m, w.rows, w.k, addend, out,
                 [&](int64_t r, float* dst) { fp8_dequantize_rows(w, r, r + 1, dst); });
#else
  // One row or many: the rows kernel reduces every output the same way.
  fp8_matmul_rows(x, up, m, w, addend, out);
#endif
}

void fp8_matmul_t_many_impl(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                            std::span<const float* const> addends, std::span<float* const> outs) {
  if (m <= 0 || ws.empty() || outs.size() < ws.size()) return;
  bool same_k = true;
  for (const Fp8Matrix& w : ws) same_k = same_k && w.k == ws[0].k;
#if HWY_TARGET != HWY_SCALAR
  if (same_k) return fp8_matmul_rows_many(x, m, ws, addends, outs);
#endif
  for (size_t i = 0; i < ws.size(); ++i) {
    fp8_matmul_t_add(x, m, ws[i], detail::addend_at(addends, i), outs[i]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::mlxrt::kernels {

HWY_EXPORT(q4_matmul_t_impl);
HWY_EXPORT(fp8_matmul_t_impl);
HWY_EXPORT(q4_matmul_t_many_impl);
HWY_EXPORT(fp8_matmul_t_many_impl);

void q4_matmul_t(const float* x, int64_t m, const Q4Matrix& w, float* out) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_t_impl)(x, nullptr, m, w, nullptr, out);
}

void fp8_matmul_t(const float* x, int64_t m, const Fp8Matrix& w, float* out) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_t_impl)(x, nullptr, m, w, nullptr, out);
}

void q4_matmul_t_many(const float* x, int64_t m, std::span<const Q4Matrix> ws, std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_t_many_impl)(x, m, ws, {}, outs);
}

void fp8_matmul_t_many(const float* x, int64_t m, std::span<const Fp8Matrix> ws, std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_t_many_impl)(x, m, ws, {}, outs);
}

void q4_matmul_t_add(const float* x, int64_t m, const Q4Matrix& w, const float* addend, float* out) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_t_impl)(x, nullptr, m, w, addend, out);
}

void fp8_matmul_t_add(const float* x, int64_t m, const Fp8Matrix& w, const float* addend, float* out) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_t_impl)(x, nullptr, m, w, addend, out);
}

void q4_matmul_t_many_add(const float* x, int64_t m, std::span<const Q4Matrix> ws,
                          std::span<const float* const> addends, std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_t_many_impl)(x, m, ws, addends, outs);
}

void fp8_matmul_t_many_add(const float* x, int64_t m, std::span<const Fp8Matrix> ws,
                           std::span<const float* const> addends, std::span<float* const> outs) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_t_many_impl)(x, m, ws, addends, outs);
}

void q4_matmul_t_silu(const float* gate, const float* up, int64_t m, const Q4Matrix& w, const float* addend,
                      float* out) {
  HWY_DYNAMIC_DISPATCH(q4_matmul_t_impl)(gate, up, m, w, addend, out);
}

void fp8_matmul_t_silu(const float* gate, const float* up, int64_t m, const Fp8Matrix& w, const float* addend,
                       float* out) {
  HWY_DYNAMIC_DISPATCH(fp8_matmul_t_impl)(gate, up, m, w, addend, out);
}

}  // namespace parly::mlxrt::kernels
#endif
