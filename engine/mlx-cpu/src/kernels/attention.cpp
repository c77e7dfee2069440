// Attention, one task per (batch, key/value head, block of queries): all query heads that share a
// key/value head walk its keys together, block by block, keeping only a running maximum, sum and
// weighted value per query row. Rows go two at a time where they see the same keys, sharing each
// key and value they load. Each query row's arithmetic depends on that row alone.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/attention.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/attention.h"
#include "kernels/thread_pool.h"
#include "kernels/lane_sums-inl.h"

HWY_BEFORE_NAMESPACE();
namespace parly::mlxrt::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

constexpr int64_t kQueryBlock = 16;
constexpr int64_t kKeyBlock = 32;  // keys and values of a block stay in L1 across query rows
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

HWY_INLINE float dot(const float* a, const float* b, int64_t n) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= n; i += L) acc = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), acc);
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; i < n; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

// dot(a, rows[c], n) for four rows at once: the same operations per row as dot, with the four
// chains side by side.
HWY_INLINE void dot4(const float* a, const float* const (&rows)[4], int64_t n, float* out) {
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc0 = hn::Zero(df), acc1 = hn::Zero(df), acc2 = hn::Zero(df), acc3 = hn::Zero(df);
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    const VF x = hn::LoadU(df, a + i);
    acc0 = hn::MulAdd(x, hn::LoadU(df, rows[0] + i), acc0);
    acc1 = hn::MulAdd(x, hn::LoadU(df, rows[1] + i), acc1);
    acc2 = hn::MulAdd(x, hn::LoadU(df, rows[2] + i), acc2);
    acc3 = hn::MulAdd(x, hn::LoadU(df, rows[3] + i), acc3);
  }
  out[0] = hn::GetLane(hn::SumOfLanes(df, acc0));
  out[1] = hn::GetLane(hn::SumOfLanes(df, acc1));
  out[2] = hn::GetLane(hn::SumOfLanes(df, acc2));
  out[3] = hn::GetLane(hn::SumOfLanes(df, acc3));
  for (; i < n; ++i) {
    for (int c = 0; c < 4; ++c) out[c] = std::fma(a[i], rows[c][i], out[c]);
  }
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// Q query rows against 16 / Q key rows `stride` floats apart, n a whole number of vectors:
// out[q][c] is dot(queries[q], key row c, n) with the same multiply-adds, and the sixteen lane
// sums come from one shared reduction that adds exactly as SumOfLanes does, where sixteen
// separate ones would cost more than the products. Each key row is loaded once for all Q rows.
template <int Q>
HWY_INLINE void dots16(const float* const (&queries)[Q], const float* rows, int64_t stride, int64_t n,
                       float* const (&out)[Q]) {
  constexpr int K = 16 / Q;
  const DF df;
  const int64_t L = static_cast<int64_t>(hn::Lanes(df));
  VF acc[16];
  for (int c = 0; c < 16; ++c) acc[c] = hn::Zero(df);
  for (int64_t i = 0; i < n; i += L) {
    VF x[Q];
    for (int q = 0; q < Q; ++q) x[q] = hn::LoadU(df, queries[q] + i);
    for (int c = 0; c < K; ++c) {
      const VF key = hn::LoadU(df, rows + c * stride + i);
      for (int q = 0; q < Q; ++q) acc[q * K + c] = hn::MulAdd(x[q], key, acc[q * K + c]);
    }
  }
  alignas(64) float sums[16];
  _mm512_store_ps(sums, sum_lanes16(acc));
  for (int q = 0; q < Q; ++q)
    for (int c = 0; c < K; ++c) out[q][c] = sums[kSum16Lane[q * K + c]];
}
#endif

void attention_f32_impl(const AttentionArgs& a) {
  if (a.b <= 0 || a.hq <= 0 || a.lq <= 0 || a.dv <= 0) return;
  const int64_t group = a.hq / a.hkv;
  const int64_t qblocks = (a.lq + kQueryBlock - 1) / kQueryBlock;
  const int64_t blocks = a.b * a.hkv * qblocks;
  // A decode step (one query row, few key/value heads) makes fewer blocks than there are cores:
  // the query heads of a block are then split over several tasks. Each query row's arithmetic
  // is the same whichever task runs it, so the split never changes a result.
  const int64_t width = static_cast<int64_t>(global_pool().width());
  const int64_t want = blocks >= width ? 1 : std::max<int64_t>(1, std::min(group, (width + blocks - 1) / blocks));
  const int64_t heads_per_task = std::max<int64_t>(1, (group + want - 1) / want);
  const int64_t parts = (group + heads_per_task - 1) / heads_per_task;
  const int64_t tasks = blocks * parts;

  parallel_for(static_cast<size_t>(tasks), [&](size_t task) {
    const DF df;
    const int64_t L = static_cast<int64_t>(hn::Lanes(df));
    const int64_t t = static_cast<int64_t>(task) / parts;
    const int64_t g0 = (static_cast<int64_t>(task) % parts) * heads_per_task;  // first head of the group
    const int64_t bi = t / (a.hkv * qblocks);
    const int64_t kvh = (t / qblocks) % a.hkv;
    const int64_t q0 = (t % qblocks) * kQueryBlock;
    const int64_t nq = std::min(kQueryBlock, a.lq - q0);
    const int64_t rows = std::min(heads_per_task, group - g0) * nq;

    const bool k_strided = a.k_strides[0] != 0 || a.k_strides[1] != 0 || a.k_strides[2] != 0;
    const bool v_strided = a.v_strides[0] != 0 || a.v_strides[1] != 0 || a.v_strides[2] != 0;
    const bool out_strided = a.out_strides[0] != 0 || a.out_strides[1] != 0 || a.out_strides[2] != 0;
    const int64_t k_row = k_strided ? a.k_strides[2] : a.d;
    const int64_t v_row = v_strided ? a.v_strides[2] : a.dv;
    const float* kbase =
        k_strided ? a.k + bi * a.k_strides[0] + kvh * a.k_strides[1] : a.k + (bi * a.hkv + kvh) * a.lk * a.d;
    const float* vbase =
        v_strided ? a.v + bi * a.v_strides[0] + kvh * a.v_strides[1] : a.v + (bi * a.hkv + kvh) * a.lk * a.dv;
    const int64_t causal_shift = a.lk - a.lq;  // query i sees keys j <= i + shift

    std::vector<float> m(rows), l(rows), acc(static_cast<size_t>(rows * a.dv), 0.0f);
    const int64_t padded = (kKeyBlock + L - 1) / L * L;
    // Scores and weights of the block, for two rows at a time.
    std::vector<float> s(static_cast<size_t>(2 * padded)), p(static_cast<size_t>(2 * padded));
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t h = kvh * group + g0 + r / nq;
      m[r] = a.sinks ? a.sinks[h] : kNegInf;
      l[r] = a.sinks ? 1.0f : 0.0f;  // the sink's own exp(sink - max) with max = sink
    }

    int64_t key_end = a.lk;
    if (a.mask_kind == MaskKind::Causal) {
      key_end = std::clamp<int64_t>(q0 + nq - 1 + causal_shift + 1, 0, a.lk);
    }

    auto head_of = [&](int64_t r) { return kvh * group + g0 + r / nq; };
    auto query_of = [&](int64_t r) { return q0 + r % nq; };
    auto qrow_of = [&](int64_t r) { return a.q + ((bi * a.hq + head_of(r)) * a.lq + query_of(r)) * a.d; };

    // Dot products of row r's query with keys [kb + from, kb + dots) into sr, four keys at a time.
    auto dots_of = [&](int64_t r, int64_t kb, int64_t from, int64_t dots, float* sr) {
      const float* qrow = qrow_of(r);
      int64_t j4 = from;
      for (; j4 + 4 <= dots; j4 += 4) {
        const float* const krows[4] = {kbase + (kb + j4) * k_row, kbase + (kb + j4 + 1) * k_row,
                                       kbase + (kb + j4 + 2) * k_row, kbase + (kb + j4 + 3) * k_row};
        dot4(qrow, krows, a.d, sr + j4);
      }
      for (; j4 < dots; ++j4) sr[j4] = dot(qrow, kbase + (kb + j4) * k_row, a.d);
    };

    // The block's weights of row r from its dot products in sr (masking, running maximum, exp and
    // the sums), into pr; false when nothing of the row is visible yet. `corr` rescales what the
    // row gathered over the earlier blocks.
    auto weigh = [&](int64_t r, int64_t kb, int64_t nk, float* sr, float* pr, float& corr) {
      const int64_t h = head_of(r);
      const int64_t i = query_of(r);
      const int64_t limit = i + causal_shift;
      const int64_t mask_row = bi * a.mask_strides[0] + h * a.mask_strides[1] + i * a.mask_strides[2];
      float bmax = kNegInf;
      for (int64_t j = 0; j < nk; ++j) {
        const int64_t key = kb + j;
        float score;
        if (a.mask_kind == MaskKind::Causal && key > limit) {
          score = kNegInf;
        } else if (a.mask_kind == MaskKind::Keep &&
                   static_cast<const uint8_t*>(a.mask)[mask_row + key * a.mask_strides[3]] == 0) {
          score = kNegInf;
        } else {
          score = sr[j] * a.scale;
          if (a.mask_kind == MaskKind::Additive) {
            score += static_cast<const float*>(a.mask)[mask_row + key * a.mask_strides[3]];
          }
        }
        sr[j] = score;
        bmax = std::max(bmax, score);
      }
      const float m_new = std::max(m[r], bmax);
      if (m_new == kNegInf) return false;  // nothing visible yet
      for (int64_t j = nk; j < padded; ++j) sr[j] = kNegInf;
      // p = exp(s - m_new), zero for masked keys; clamping keeps Exp in its accurate range.
      const VF vmax = hn::Set(df, m_new);
      const VF floor = hn::Set(df, -88.0f);
      const VF neg_inf = hn::Set(df, kNegInf);
      VF psum = hn::Zero(df);
      for (int64_t j = 0; j < padded; j += L) {
        const VF sv = hn::LoadU(df, sr + j);
        const VF e = hn::Exp(df, hn::Max(hn::Sub(sv, vmax), floor));
        const VF pv = hn::IfThenElseZero(hn::Ne(sv, neg_inf), e);
        hn::StoreU(pv, df, pr + j);
        psum = hn::Add(psum, pv);
      }
      corr = m[r] == kNegInf ? 0.0f : std::exp(m[r] - m_new);
      l[r] = l[r] * corr + hn::GetLane(hn::SumOfLanes(df, psum));
      m[r] = m_new;
      return true;
    };

    // Row r's gathered values rescaled by corr plus the block's weighted values. Four vectors of
    // the row at a time: their chains over the keys are independent, so they overlap instead of
    // each waiting on its own previous multiply-add. Every lane still takes the keys in order.
    auto gather = [&](int64_t r, int64_t kb, int64_t nk, const float* pr, float corr) {
      float* arow = acc.data() + r * a.dv;
      int64_t d = 0;
      const VF cv = hn::Set(df, corr);
      for (; d + 4 * L <= a.dv; d += 4 * L) {
        VF o0 = hn::Mul(hn::LoadU(df, arow + d), cv);
        VF o1 = hn::Mul(hn::LoadU(df, arow + d + L), cv);
        VF o2 = hn::Mul(hn::LoadU(df, arow + d + 2 * L), cv);
        VF o3 = hn::Mul(hn::LoadU(df, arow + d + 3 * L), cv);
        for (int64_t j = 0; j < nk; ++j) {
          if (pr[j] == 0.0f) continue;
          const VF pj = hn::Set(df, pr[j]);
          const float* vrow = vbase + (kb + j) * v_row + d;
          o0 = hn::MulAdd(pj, hn::LoadU(df, vrow), o0);
          o1 = hn::MulAdd(pj, hn::LoadU(df, vrow + L), o1);
          o2 = hn::MulAdd(pj, hn::LoadU(df, vrow + 2 * L), o2);
          o3 = hn::MulAdd(pj, hn::LoadU(df, vrow + 3 * L), o3);
        }
        hn::StoreU(o0, df, arow + d);
        hn::StoreU(o1, df, arow + d + L);
        hn::StoreU(o2, df, arow + d + 2 * L);
        hn::StoreU(o3, df, arow + d + 3 * L);
      }
      for (; d + L <= a.dv; d += L) {
        VF o = hn::Mul(hn::LoadU(df, arow + d), cv);
        for (int64_t j = 0; j < nk; ++j) {
          if (pr[j] != 0.0f) o = hn::MulAdd(hn::Set(df, pr[j]), hn::LoadU(df, vbase + (kb + j) * v_row + d), o);
        }
        hn::StoreU(o, df, arow + d);
      }
      for (; d < a.dv; ++d) {
        float o = arow[d] * corr;
        for (int64_t j = 0; j < nk; ++j) {
          if (pr[j] != 0.0f) o = std::fma(pr[j], vbase[(kb + j) * v_row + d], o);
        }
        arow[d] = o;
      }
    };

    // Two rows' gathering at once where the row is four vectors wide: each value row is loaded
    // once for both, and their eight chains overlap. Each row's operations are gather's.
    auto gather_pair = [&](int64_t r, int64_t kb, int64_t nk, const float* p0, const float* p1, float c0, float c1) {
      float* a0 = acc.data() + r * a.dv;
      float* a1 = a0 + a.dv;
      const VF cv0 = hn::Set(df, c0), cv1 = hn::Set(df, c1);
      VF o[2][4];
      for (int v = 0; v < 4; ++v) {
        o[0][v] = hn::Mul(hn::LoadU(df, a0 + v * L), cv0);
        o[1][v] = hn::Mul(hn::LoadU(df, a1 + v * L), cv1);
      }
      for (int64_t j = 0; j < nk; ++j) {
        const float* vrow = vbase + (kb + j) * v_row;
        VF vals[4];
        for (int v = 0; v < 4; ++v) vals[v] = hn::LoadU(df, vrow + v * L);
        if (p0[j] != 0.0f) {
          const VF pj = hn::Set(df, p0[j]);
          for (int v = 0; v < 4; ++v) o[0][v] = hn::MulAdd(pj, vals[v], o[0][v]);
        }
        if (p1[j] != 0.0f) {
          const VF pj = hn::Set(df, p1[j]);
          for (int v = 0; v < 4; ++v) o[1][v] = hn::MulAdd(pj, vals[v], o[1][v]);
        }
      }
      for (int v = 0; v < 4; ++v) {
        hn::StoreU(o[0][v], df, a0 + v * L);
        hn::StoreU(o[1][v], df, a1 + v * L);
      }
    };

    // True when a mask hides every key of the block from row r. Such a block would leave the
    // row's running values exactly as they are (its weights are all zero, and the rescaling is by
    // exp(0) = 1), so the row skips it: a whole recording's sliding window hides most of its keys
    // from each query. An additive mask hides a key with minus infinity.
    auto hidden_block = [&](int64_t r, int64_t kb, int64_t nk) {
      if (a.mask_kind != MaskKind::Keep && a.mask_kind != MaskKind::Additive) return false;
      const int64_t mask_row =
          bi * a.mask_strides[0] + head_of(r) * a.mask_strides[1] + query_of(r) * a.mask_strides[2];
      for (int64_t j = 0; j < nk; ++j) {
        const int64_t at = mask_row + (kb + j) * a.mask_strides[3];
        const bool hidden = a.mask_kind == MaskKind::Keep ? static_cast<const uint8_t*>(a.mask)[at] == 0
                                                          : static_cast<const float*>(a.mask)[at] == kNegInf;
        if (!hidden) return false;
      }
      return true;
    };

    // Row r over the block on its own.
    auto one_row = [&](int64_t r, int64_t kb, int64_t nk) {
      if (a.mask_kind == MaskKind::Causal && query_of(r) + causal_shift < kb) return;
      // Keys past the causal limit are not scored; one that a mask hides is scored and then
      // dropped.
      const int64_t dots = a.mask_kind == MaskKind::Causal ? std::min(nk, query_of(r) + causal_shift - kb + 1) : nk;
      int64_t from = 0;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
      if (a.d % L == 0) {
        const float* const query[1] = {qrow_of(r)};
        for (; from + 16 <= dots; from += 16) {
          float* const out[1] = {s.data() + from};
          dots16<1>(query, kbase + (kb + from) * k_row, k_row, a.d, out);
        }
      }
#endif
      dots_of(r, kb, from, dots, s.data());
      float corr = 0.0f;
      if (weigh(r, kb, nk, s.data(), p.data(), corr)) gather(r, kb, nk, p.data(), corr);
    };

    // Rows r and r + 1 over the block together, both seeing every key of it.
    auto row_pair = [&](int64_t r, int64_t kb, int64_t nk) {
      float* s0 = s.data();
      float* s1 = s0 + padded;
      float* p0 = p.data();
      float* p1 = p0 + padded;
      int64_t from = 0;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
      if (a.d % L == 0) {
        const float* const queries[2] = {qrow_of(r), qrow_of(r + 1)};
        for (; from + 8 <= nk; from += 8) {
          float* const out[2] = {s0 + from, s1 + from};
          dots16<2>(queries, kbase + (kb + from) * k_row, k_row, a.d, out);
        }
      }
#endif
      dots_of(r, kb, from, nk, s0);
      dots_of(r + 1, kb, from, nk, s1);
      float c0 = 0.0f, c1 = 0.0f;
      const bool live0 = weigh(r, kb, nk, s0, p0, c0);
      const bool live1 = weigh(r + 1, kb, nk, s1, p1, c1);
      if (live0 && live1) {
        gather_pair(r, kb, nk, p0, p1, c0, c1);
      } else if (live0) {
        gather(r, kb, nk, p0, c0);
      } else if (live1) {
        gather(r + 1, kb, nk, p1, c1);
      }
    };

    // Rows are taken two at a time where every key of the block is scored for both (any mask but
    // the causal one, whose rows see different keys).
    const bool pairs = a.mask_kind != MaskKind::Causal && a.dv == 4 * L;
    for (int64_t kb = 0; kb < key_end; kb += kKeyBlock) {
      const int64_t ke = std::min(kb + kKeyBlock, key_end);
      const int64_t nk = ke - kb;
      int64_t r = 0;
      if (pairs) {
        for (; r + 2 <= rows; r += 2) {
          const bool see0 = !hidden_block(r, kb, nk), see1 = !hidden_block(r + 1, kb, nk);
          if (see0 && see1) {
            row_pair(r, kb, nk);
          } else if (see0) {
            one_row(r, kb, nk);
          } else if (see1) {
            one_row(r + 1, kb, nk);
          }
        }
      }
      for (; r < rows; ++r) {
        if (!hidden_block(r, kb, nk)) one_row(r, kb, nk);
      }
    }

    for (int64_t r = 0; r < rows; ++r) {
      const int64_t h = kvh * group + g0 + r / nq;
      const int64_t i = q0 + r % nq;
      float* orow = out_strided ? a.out + bi * a.out_strides[0] + h * a.out_strides[1] + i * a.out_strides[2]
                                : a.out + ((bi * a.hq + h) * a.lq + i) * a.dv;
      const float* arow = acc.data() + r * a.dv;
      if (l[r] > 0.0f) {
        const float inv = 1.0f / l[r];
        for (int64_t d = 0; d < a.dv; ++d) orow[d] = arow[d] * inv;
      } else {
        std::fill(orow, orow + a.dv, 0.0f);
      }
    }
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace parly::mlxrt::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::mlxrt::kernels {

HWY_EXPORT(attention_f32_impl);

void attention_f32(const AttentionArgs& args) {
  HWY_DYNAMIC_DISPATCH(attention_f32_impl)(args);
}

}  // namespace parly::mlxrt::kernels
#endif
