// The 4-bit matrix-vector kernels of the native decoder: one output row per threadgroup, read by
// 32 lanes (q4_rows.h has the arithmetic), run as many rows per task. The group-64 rows keep one
// chunk per lane so a chunk's halving tree is plain vector adds; the other shapes keep a register
// per chunk and fold sixteen chunks at once. All of them give the scalar form's bits.
#include "kernels/hwy_targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "native_kernels/q4_matvec.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "native_kernels/kernel_util.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/q4_rows.h"
#include "native_kernels/registration.h"

#ifndef PARLY_NATIVE_Q4_SHARED
#define PARLY_NATIVE_Q4_SHARED
namespace parly::native_kernels::detail {
namespace {

// Per-thread working memory of the row engine, reused from call to call.
struct RowScratch {
  std::vector<float> x;       // the input widened to float
  std::vector<float> xe;      // even elements of every 32-element unit
  std::vector<float> xo;      // odd elements
  std::vector<float> xsum;    // chunk sums of x, in the order the vector folds leave lanes
  std::vector<int32_t> gidx;  // group of every lane of every block, in that order too
  std::vector<float> scales;  // one row's scales and biases widened to float
  std::vector<float> biases;
  // What xe, xo and xsum hold for the group-64 rows: the request key and input they were laid
  // out for (key 0: nothing reusable), and the aligned starts of the three tables.
  uint64_t prepared_key = 0;
  const void* prepared_x = nullptr;
  int64_t prepared_dim = 0;
  int prepared_layout = 0;  // which group-64 kernel laid the tables out (kFloatLayout, kHalfLayout)
  float* xe_table = nullptr;
  float* xo_table = nullptr;
  float* xsum_table = nullptr;

  bool holds(const Q4RowsRequest& rq, int layout) const {
    return rq.input_key != 0 && prepared_key == rq.input_key && prepared_x == rq.x && prepared_dim == rq.in_dim &&
           prepared_layout == layout;
  }
  void record(const Q4RowsRequest& rq, int layout) {
    prepared_key = rq.input_key;
    prepared_x = rq.x;
    prepared_dim = rq.in_dim;
    prepared_layout = layout;
  }
};
RowScratch& row_scratch() {
  thread_local RowScratch s;
  return s;
}
constexpr int kFloatLayout = 1;
constexpr int kHalfLayout = 2;

float widen(const void* base, bool half, int64_t i) {
  if (half) return parly::mlxrt::f16_to_f32(static_cast<const half_bits*>(base)[i]);
  return static_cast<const float*>(base)[i];
}

void widen_x(const Q4RowsRequest& rq, RowScratch& s) {
  s.x.resize(static_cast<size_t>(rq.in_dim));
  for (int64_t i = 0; i < rq.in_dim; ++i) s.x[static_cast<size_t>(i)] = widen(rq.x, rq.half, i);
}

void widen_params(const Q4RowsRequest& rq, const Q4Operand& m, int64_t row, RowScratch& s) {
  const int64_t groups = (rq.in_dim + rq.group_size - 1) / rq.group_size;
  s.scales.resize(static_cast<size_t>(groups));
  s.biases.resize(static_cast<size_t>(groups));
  for (int64_t g = 0; g < groups; ++g) {
    s.scales[static_cast<size_t>(g)] = widen(m.scales, rq.half, row * groups + g);
    s.biases[static_cast<size_t>(g)] = widen(m.biases, rq.half, row * groups + g);
  }
}

}  // namespace

void q4_rows_scalar(const Q4RowsRequest& rq) {
  RowScratch& s = row_scratch();
  widen_x(rq, s);
  const int64_t row_bytes = (rq.in_dim + 1) / 2;
  for (int i = 0; i < rq.matrices; ++i) {
    for (int64_t r = rq.row_begin; r < rq.row_end; ++r) {
      widen_params(rq, rq.m[i], r, s);
      rq.totals[i][r - rq.row_begin] = q4_row_reference(s.x.data(), rq.m[i].bytes + r * row_bytes, s.scales.data(),
                                                        s.biases.data(), rq.in_dim, rq.group_size, rq.chunk);
    }
  }
}

}  // namespace parly::native_kernels::detail
#endif  // PARLY_NATIVE_Q4_SHARED

HWY_BEFORE_NAMESPACE();
namespace parly::native_kernels::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define PARLY_NATIVE_WIDE 1
#else
#define PARLY_NATIVE_WIDE 0
#endif

#if PARLY_NATIVE_WIDE
using DF = hn::FixedTag<float, 16>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;

// Folds eight registers, each holding the pair values of two 8-pair chunks (lanes 0-7 and 8-15),
// into one register of sixteen chunk totals; every chunk is summed by the halving tree
// (v[j] + v[j + 4], then + 2, then + 1). The lanes come out in a fixed shuffled order.
HWY_INLINE VF fold8(const VF* w) {
  const DF df;
  const hn::Repartition<uint64_t, DF> d64;
  VF z[4];
#pragma GCC unroll 4
  for (int m = 0; m < 4; ++m) {
    const VF a = w[2 * m];
    const VF b = w[2 * m + 1];
    const VF u = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(b), a);
    const VF v = hn::OddEvenBlocks(b, hn::SwapAdjacentBlocks(a));
    z[m] = hn::Add(u, v);
  }
  VF t[2];
#pragma GCC unroll 2
  for (int n = 0; n < 2; ++n) {
    const auto x = hn::BitCast(d64, z[2 * n]);
    const auto y = hn::BitCast(d64, z[2 * n + 1]);
    const VF lo = hn::BitCast(df, hn::InterleaveLower(d64, x, y));
    const VF hi = hn::BitCast(df, hn::InterleaveUpper(d64, x, y));
    t[n] = hn::Add(lo, hi);
  }
  const VF x = hn::Add(t[0], hn::Shuffle2301(t[0]));
  const VF y = hn::Add(t[1], hn::Shuffle2301(t[1]));
  return hn::OddEven(y, x);
}

// Sixteen registers of 16-pair chunks: the first halving step (v[j] + v[j + 8]) pairs them up
// into the layout fold8 takes.
HWY_INLINE VF fold16(const VF* p) {
  const DF df;
  VF w[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    w[k] = hn::Add(hn::ConcatLowerLower(df, p[2 * k + 1], p[2 * k]), hn::ConcatUpperUpper(df, p[2 * k + 1], p[2 * k]));
  }
  return fold8(w);
}

// Which of the sixteen chunks each lane of fold8's result holds.
struct FoldOrder {
  int32_t chunk[16];
  FoldOrder() {
    const DF df;
    VF w[8];
    HWY_ALIGN float tag[16];
    for (int k = 0; k < 8; ++k) {
      for (int j = 0; j < 16; ++j) tag[j] = static_cast<float>(j < 8 ? 2 * k + 1 : 2 * k + 2);
      w[k] = hn::Load(df, tag);
    }
    HWY_ALIGN float out[16];
    hn::Store(fold8(w), df, out);
    for (int r = 0; r < 16; ++r) chunk[r] = static_cast<int32_t>(out[r] / 8.0f) - 1;
  }
};
const FoldOrder& fold_order() {
  static const FoldOrder order;
  return order;
}

HWY_INLINE VF load_params(const void* base, bool half, int64_t first) {
  const DF df;
  if (half) {
    const hn::Rebind<hwy::float16_t, DF> dh;
    return hn::PromoteTo(df, hn::LoadU(dh, static_cast<const hwy::float16_t*>(base) + first));
  }
  return hn::LoadU(df, static_cast<const float*>(base) + first);
}

// Pair values of one 16-byte unit (32 elements) against the unit's even and odd inputs.
HWY_INLINE VF unit_pairs(const uint8_t* bytes, const float* xe, const float* xo) {
  const DF df;
  const DI di;
  const hn::Rebind<uint8_t, DF> du8;
  const auto v = hn::PromoteTo(di, hn::LoadU(du8, bytes));
  const VF lo = hn::ConvertTo(df, hn::And(v, hn::Set(di, 15)));
  const VF hi = hn::ConvertTo(df, hn::ShiftRight<4>(v));
  return hn::Add(hn::Mul(lo, hn::LoadU(df, xe)), hn::Mul(hi, hn::LoadU(df, xo)));
}

// Lanes of the two half-block accumulators back in lane order, then the row total; `tail`
// finishes a ragged row end with the scalar arithmetic first.
template <class Tail>
HWY_INLINE float finish_row(const VF* acc, const FoldOrder& order, Tail&& tail) {
  const DF df;
  HWY_ALIGN float folded[32];
  hn::Store(acc[0], df, folded);
  hn::Store(acc[1], df, folded + 16);
  float lanes[kLanes];
  for (int h = 0; h < 2; ++h) {
    for (int r = 0; r < 16; ++r) lanes[h * 16 + order.chunk[r]] = folded[h * 16 + r];
  }
  tail(lanes);
  return tree_sum(lanes, kLanes);
}

void rows_wide(const Q4RowsRequest& rq, RowScratch& s) {
  s.prepared_key = 0;  // xe, xo and xsum take this layout now
  const DF df;
  const DI di;
  const FoldOrder& order = fold_order();
  const int c = rq.chunk;
  const int64_t block = static_cast<int64_t>(kLanes) * c;
  const int64_t blocks = rq.in_dim / block;  // whole blocks; the rest is a ragged tail
  const int64_t units = blocks * block / 32;
  const int64_t row_bytes = (rq.in_dim + 1) / 2;
  const int64_t groups = (rq.in_dim + rq.group_size - 1) / rq.group_size;

  // One pass over x: widen, split each 32-element unit into its even and odd elements, and fold
  // the pair sums of each half block into its chunk sums, in the folded lane order.
  if (blocks * block < rq.in_dim) widen_x(rq, s);  // the scalar tail reads x widened
  s.xe.resize(static_cast<size_t>(units * 16));
  s.xo.resize(static_cast<size_t>(units * 16));
  s.xsum.resize(static_cast<size_t>(blocks * 32));
  const int units_per_half = c == 32 ? 16 : 8;
  VF pair_sums[16];
  for (int64_t u = 0; u < units; ++u) {
    const VF lo = load_params(rq.x, rq.half, u * 32);
    const VF hi = load_params(rq.x, rq.half, u * 32 + 16);
    const VF xe = hn::ConcatEven(df, hi, lo);
    const VF xo = hn::ConcatOdd(df, hi, lo);
    hn::StoreU(xe, df, s.xe.data() + u * 16);
    hn::StoreU(xo, df, s.xo.data() + u * 16);
    const int k = static_cast<int>(u % units_per_half);
    pair_sums[k] = hn::Add(xe, xo);
    if (k == units_per_half - 1) {
      const int64_t half_block = u / units_per_half;  // = block * 2 + half
      const VF folded = c == 32 ? fold16(pair_sums) : fold8(pair_sums);
      hn::StoreU(folded, df, s.xsum.data() + half_block * 16);
    }
  }
  s.gidx.resize(static_cast<size_t>(blocks * 32));
  for (int64_t b = 0; b < blocks; ++b) {
    for (int h = 0; h < 2; ++h) {
      for (int r = 0; r < 16; ++r) {
        const int64_t e = b * block + static_cast<int64_t>(h * 16 + order.chunk[r]) * c;
        s.gidx[static_cast<size_t>(b * 32 + h * 16 + r)] = static_cast<int32_t>(e / rq.group_size);
      }
    }
  }
  // The group-64 kernels see sixteen groups per block: a table lookup within one register
  // replaces the gather.
  const bool group64 = c == 32 && rq.group_size == 64;
  HWY_ALIGN int32_t local_idx[2][16];
  for (int h = 0; h < 2; ++h) {
    for (int r = 0; r < 16; ++r) local_idx[h][r] = h * 8 + order.chunk[r] / 2;
  }
  const auto idx0 = hn::SetTableIndices(df, local_idx[0]);
  const auto idx1 = hn::SetTableIndices(df, local_idx[1]);

  const float* const xe_base = s.xe.data();
  const float* const xo_base = s.xo.data();
  const float* const xsum_base = s.xsum.data();
  const int32_t* const gidx_base = s.gidx.data();
  for (int i = 0; i < rq.matrices; ++i) {
    const Q4Operand& m = rq.m[i];
    for (int64_t r = rq.row_begin; r < rq.row_end; ++r) {
      const uint8_t* row = m.bytes + r * row_bytes;
      const float* sc = nullptr;
      const float* bi = nullptr;
      if (!group64) {
        if (rq.half) {
          s.scales.resize(static_cast<size_t>(groups));
          s.biases.resize(static_cast<size_t>(groups));
          int64_t g = 0;
          for (; g + 16 <= groups; g += 16) {
            hn::StoreU(load_params(m.scales, true, r * groups + g), df, s.scales.data() + g);
            hn::StoreU(load_params(m.biases, true, r * groups + g), df, s.biases.data() + g);
          }
          for (; g < groups; ++g) {
            s.scales[static_cast<size_t>(g)] = widen(m.scales, true, r * groups + g);
            s.biases[static_cast<size_t>(g)] = widen(m.biases, true, r * groups + g);
          }
          sc = s.scales.data();
          bi = s.biases.data();
        } else {
          sc = static_cast<const float*>(m.scales) + r * groups;
          bi = static_cast<const float*>(m.biases) + r * groups;
        }
      }
      // The next row follows this one in memory; ask for it early.
      hwy::Prefetch(row + row_bytes);
      VF acc[2] = {hn::Zero(df), hn::Zero(df)};
      for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* blk = row + b * block / 2;
        hwy::Prefetch(blk + 2 * block);
        if (c == 32) {
          VF sv = hn::Zero(df);
          VF bv = hn::Zero(df);
          if (group64) {
            sv = load_params(m.scales, rq.half, r * groups + b * 16);
            bv = load_params(m.biases, rq.half, r * groups + b * 16);
          }
#pragma GCC unroll 2
          for (int h = 0; h < 2; ++h) {
            // Sixteen chunks, paired up as they come so that few registers stay live.
            VF w[8];
            const float* xe = xe_base + (b * 32 + h * 16) * 16;
            const float* xo = xo_base + (b * 32 + h * 16) * 16;
            const uint8_t* bytes = blk + h * 256;
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
              const VF a = unit_pairs(bytes + 32 * k, xe + 32 * k, xo + 32 * k);
              const VF z = unit_pairs(bytes + 32 * k + 16, xe + 32 * k + 16, xo + 32 * k + 16);
              w[k] = hn::Add(hn::ConcatLowerLower(df, z, a), hn::ConcatUpperUpper(df, z, a));
            }
            const VF q = fold8(w);
            VF scale;
            VF bias;
            if (group64) {
              scale = hn::TableLookupLanes(sv, h == 0 ? idx0 : idx1);
              bias = hn::TableLookupLanes(bv, h == 0 ? idx0 : idx1);
            } else {
              const auto g = hn::LoadU(di, gidx_base + b * 32 + h * 16);
              scale = hn::GatherIndex(df, sc, g);
              bias = hn::GatherIndex(df, bi, g);
            }
            const VF xs = hn::LoadU(df, xsum_base + b * 32 + h * 16);
            acc[h] = hn::Add(acc[h], hn::Add(hn::Mul(q, scale), hn::Mul(xs, bias)));
          }
        } else {
#pragma GCC unroll 2
          for (int h = 0; h < 2; ++h) {
            VF w[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
              const int64_t unit = b * 16 + h * 8 + k;
              w[k] = unit_pairs(blk + (h * 8 + k) * 16, xe_base + unit * 16, xo_base + unit * 16);
            }
            const VF q = fold8(w);
            const auto g = hn::LoadU(di, gidx_base + b * 32 + h * 16);
            const VF scale = hn::GatherIndex(df, sc, g);
            const VF bias = hn::GatherIndex(df, bi, g);
            const VF xs = hn::LoadU(df, xsum_base + b * 32 + h * 16);
            acc[h] = hn::Add(acc[h], hn::Add(hn::Mul(q, scale), hn::Mul(xs, bias)));
          }
        }
      }
      rq.totals[i][r - rq.row_begin] = finish_row(acc, order, [&](float* lanes) {
        if (blocks * block >= rq.in_dim) return;
        if (group64) {
          // Not reached: the group-64 kernels take whole blocks only.
          widen_params(rq, m, r, s);
          sc = s.scales.data();
          bi = s.biases.data();
        }
        add_block(lanes, s.x.data(), row, sc, bi, blocks * block, c, rq.in_dim, rq.group_size);
      });
    }
  }
}

HWY_INLINE VF nibbles(const VF table, hn::Vec<DI> words) {
  // vpermps reads the low four bits of each index only: one step from a nibble to its float.
  return VF{_mm512_permutexvar_ps(words.raw, table.raw)};
}

// tree_sum over 32 lanes held as two registers (lanes 0-15, 16-31): each level adds the upper
// half of what is left onto the lower half, as the scalar tree does.
// The tree's levels below sixteen lanes.
HWY_INLINE float halving_sum16(VF v16) {
  const hn::Half<DF> d8;
  const auto v8 = hn::Add(hn::LowerHalf(d8, v16), hn::UpperHalf(d8, v16));
  const hn::Half<decltype(d8)> d4;
  const auto v4 = hn::Add(hn::LowerHalf(d4, v8), hn::UpperHalf(d4, v8));
  HWY_ALIGN float last[4];
  hn::Store(v4, d4, last);
  const float a = last[0] + last[2];
  const float b = last[1] + last[3];
  return a + b;
}

HWY_INLINE float halving_sum(VF low, VF high) {
  return halving_sum16(hn::Add(low, high));
}

// A table of n floats inside v starting on a 64-byte boundary, so every row of sixteen is one
// aligned load.
float* aligned_table(std::vector<float>& v, int64_t n) {
  v.resize(static_cast<size_t>(n) + 16);
  const auto address = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - address % 64) % 64) / sizeof(float);
}

// The group-64 rows of a float32 input over whole blocks, chunk-major: lane l of every register
// belongs to chunk l of a half block, so the halving tree over a chunk's sixteen pairs is fifteen
// plain vector adds and no fold is needed. The packed words of sixteen chunks are transposed in
// registers (word t of chunk l to lane l), and the input is laid out once per call in the same
// order (pair j of chunk l at lane l of row j). Float16 inputs take rows_group64_half.
void rows_group64(const Q4RowsRequest& rq, RowScratch& s) {
  const DF df;
  const DI di;
  const int64_t blocks = rq.in_dim / 1024;
  const int64_t halves = blocks * 2;
  const int64_t row_bytes = rq.in_dim / 2;
  const int64_t groups = rq.in_dim / 64;

  // xe/xo: per half block, sixteen rows of sixteen lanes; xsum: one row per half block.
  const bool prepared = s.holds(rq, kFloatLayout);
  if (!prepared) {
    s.prepared_key = 0;
    s.xe_table = aligned_table(s.xe, halves * 256);
    s.xo_table = aligned_table(s.xo, halves * 256);
    s.xsum_table = aligned_table(s.xsum, halves * 16);
  }
  float* const xe_table = s.xe_table;
  float* const xo_table = s.xo_table;
  float* const xsum_table = s.xsum_table;
  HWY_ALIGN int32_t lane_at[16];
  for (int l = 0; l < 16; ++l) lane_at[l] = l * 16;  // float16 pairs (words) per chunk: 16
  const auto chunk_words = hn::LoadU(di, lane_at);
  for (int64_t hb = prepared ? halves : 0; hb < halves; ++hb) {
    float* xe = xe_table + hb * 256;
    float* xo = xo_table + hb * 256;
    VF sums[16];
    for (int j = 0; j < 16; ++j) {
      const float* x = static_cast<const float*>(rq.x) + hb * 512 + 2 * j;
      const auto at = hn::Add(chunk_words, chunk_words);  // 32 floats per chunk
      const VF e = hn::GatherIndex(df, x, at);
      const VF o = hn::GatherIndex(df, x + 1, at);
      hn::Store(e, df, xe + j * 16);
      hn::Store(o, df, xo + j * 16);
      sums[j] = hn::Add(e, o);
    }
    for (int h = 8; h >= 1; h /= 2) {
      for (int j = 0; j < h; ++j) sums[j] = hn::Add(sums[j], sums[j + h]);
    }
    hn::Store(sums[0], df, xsum_table + hb * 16);
  }
  s.record(rq, kFloatLayout);

  // Word t of chunk l sits at word 4 l + t of the half block's 64 words (four registers of
  // sixteen). Two-table lookups take lanes 0-7 from the first two registers and lanes 8-15 from
  // the last two.
  HWY_ALIGN int32_t pick[4][16];
  for (int t = 0; t < 4; ++t) {
    for (int l = 0; l < 16; ++l) {
      const int k = l % 8;
      pick[t][l] = (k < 4 ? 0 : 16) + 4 * (k % 4) + t;
    }
  }
  __m512i picks[4];
  for (int t = 0; t < 4; ++t) picks[t] = _mm512_loadu_si512(pick[t]);
  // Chunk l of half h uses group h * 8 + l / 2 of the block's sixteen.
  HWY_ALIGN int32_t group_of[2][16];
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 16; ++l) group_of[h][l] = h * 8 + l / 2;
  }
  const auto group0 = hn::SetTableIndices(df, group_of[0]);
  const auto group1 = hn::SetTableIndices(df, group_of[1]);
  HWY_ALIGN float nibble_values[16];
  for (int q = 0; q < 16; ++q) nibble_values[q] = static_cast<float>(q);
  const VF table = hn::LoadU(df, nibble_values);

  const float* const xe_base = xe_table;
  const float* const xo_base = xo_table;
  const float* const xsum_base = xsum_table;
  for (int i = 0; i < rq.matrices; ++i) {
    const Q4Operand& m = rq.m[i];
    for (int64_t r = rq.row_begin; r < rq.row_end; ++r) {
      const uint8_t* row = m.bytes + r * row_bytes;
      VF acc[2] = {hn::Zero(df), hn::Zero(df)};
      for (int64_t b = 0; b < blocks; ++b) {
        const VF sv = load_params(m.scales, false, r * groups + b * 16);
        const VF bv = load_params(m.biases, false, r * groups + b * 16);
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const int64_t hb = b * 2 + h;
          const uint8_t* bytes = row + hb * 256;
          hwy::Prefetch(bytes + 1024);
          hwy::Prefetch(bytes + 1024 + 64);
          hwy::Prefetch(bytes + 1024 + 128);
          hwy::Prefetch(bytes + 1024 + 192);
          const auto z0 = hn::LoadU(di, reinterpret_cast<const int32_t*>(bytes));
          const auto z1 = hn::LoadU(di, reinterpret_cast<const int32_t*>(bytes + 64));
          const auto z2 = hn::LoadU(di, reinterpret_cast<const int32_t*>(bytes + 128));
          const auto z3 = hn::LoadU(di, reinterpret_cast<const int32_t*>(bytes + 192));
          const float* xe = xe_base + hb * 256;
          const float* xo = xo_base + hb * 256;
          // Pairs 8-15 are added to pairs 0-7 as they come (the tree's first level), so only
          // eight partial registers stay live.
          VF p[8];
#pragma GCC unroll 4
          for (int t = 0; t < 4; ++t) {
            const hn::Vec<DI> front{_mm512_permutex2var_epi32(z0.raw, picks[t], z1.raw)};
            const hn::Vec<DI> back{_mm512_permutex2var_epi32(z2.raw, picks[t], z3.raw)};
            const auto d = hn::ConcatUpperLower(di, back, front);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
              const int j = 4 * t + k;
              const VF lo = nibbles(table, k == 0 ? d : hn::ShiftRightSame(d, 8 * k));
              const VF hi = nibbles(table, hn::ShiftRightSame(d, 8 * k + 4));
              // A float32 input's products round, so the pair keeps separate steps.
              const VF a = hn::Mul(lo, hn::Load(df, xe + j * 16));
              const VF v = hn::Add(a, hn::Mul(hi, hn::Load(df, xo + j * 16)));
              p[j % 8] = j < 8 ? v : hn::Add(p[j - 8], v);
            }
          }
#pragma GCC unroll 4
          for (int j = 0; j < 4; ++j) p[j] = hn::Add(p[j], p[j + 4]);
          p[0] = hn::Add(p[0], p[2]);
          p[1] = hn::Add(p[1], p[3]);
          const VF q = hn::Add(p[0], p[1]);
          const VF scale = hn::TableLookupLanes(sv, h == 0 ? group0 : group1);
          const VF bias = hn::TableLookupLanes(bv, h == 0 ? group0 : group1);
          const VF xs = hn::Load(df, xsum_base + hb * 16);
          acc[h] = hn::Add(acc[h], hn::Add(hn::Mul(q, scale), hn::Mul(xs, bias)));
        }
      }
      rq.totals[i][r - rq.row_begin] = halving_sum(acc[0], acc[1]);
    }
  }
}

// The group-64 rows of a float16 input. Two changes against rows_group64 cut the work per byte
// on cores where shuffles are the scarce unit, with the same bits:
// - the packed words of a half block are transposed by a 4 x 4 word transpose inside each 128-bit
//   block (eight unpacks instead of twelve two-table permutes), which hands lane 4 b + i the
//   chunk 4 i + b; the input tables follow that lane order, and the row total puts the lanes
//   back in chunk order before its halving tree;
// - a nibble at bit s of a word is masked in place and the word converted, which gives n 2^s
//   exactly without a shift; the input tables hold x 2^-s, so each product is still exactly
//   n x (a float16 significand times four bits fits a float's), rounded nowhere.
// The sums keep the lane arithmetic's order, so the totals are the scalar form's bits. Only
// AVX-512F is used: every core that runs the wide kernels runs this one.
constexpr int chunk_of_lane(int lane) {
  return 4 * (lane % 4) + lane / 4;
}

// Bit of a word where the low nibble of pair j's byte starts.
constexpr int pair_shift(int j) {
  return 8 * (j % 4);
}

// n 2^shift for the nibble n at bit `shift` of every word. At bit 0 no mask is needed: vpermps
// reads an index's low four bits only. The top nibble may set the sign bit, so it converts as
// unsigned.
HWY_INLINE __m512 nibble_at(__m512i words, int shift, __m512 nibble_values) {
  if (shift == 0) return _mm512_permutexvar_ps(words, nibble_values);
  const __m512i bits = _mm512_and_si512(words, _mm512_set1_epi32(static_cast<int32_t>(15u << shift)));
  return shift == 28 ? _mm512_cvtepu32_ps(bits) : _mm512_cvtepi32_ps(bits);
}

// halving_sum for accumulators whose lanes are in the transposed order.
HWY_INLINE float halving_sum_transposed(VF low, VF high, __m512i chunk_order) {
  const VF v16 = hn::Add(low, high);  // both halves share the lane order
  return halving_sum16(VF{_mm512_permutexvar_ps(chunk_order, v16.raw)});
}

// The 4 x 4 word transpose inside each 128-bit block: word t of block b of z[i] goes to lane
// 4 b + i of d[t]. The packed weights and the input tables both take it, so their lanes agree.
HWY_INLINE void transpose_words(const __m512i* z, __m512i* d) {
  const __m512i t0 = _mm512_unpacklo_epi32(z[0], z[1]);
  const __m512i t1 = _mm512_unpackhi_epi32(z[0], z[1]);
  const __m512i t2 = _mm512_unpacklo_epi32(z[2], z[3]);
  const __m512i t3 = _mm512_unpackhi_epi32(z[2], z[3]);
  d[0] = _mm512_unpacklo_epi64(t0, t2);
  d[1] = _mm512_unpackhi_epi64(t0, t2);
  d[2] = _mm512_unpacklo_epi64(t1, t3);
  d[3] = _mm512_unpackhi_epi64(t1, t3);
}

// One half block of the float16 input (256 words, chunk c at words 16 c .. 16 c + 15) into its
// tables: row j of xe and xo holds the even and odd element of pair j of every chunk, in the
// transposed lane order and scaled by 2^-s for the nibble at bit s; xsum holds the halving-tree
// sums of the chunks' unscaled pairs. Every pool thread lays the whole input out for itself once
// per call, so contiguous loads and shuffles take the place of a sixteen-lane gather per row,
// which cost several times more. 128-bit block g of chunk 4 i + b (its words 4 g .. 4 g + 3)
// moves to block b of z[g][i]; the word transpose then hands lane 4 b + i word 4 g + t of that
// chunk, as the rows expect.
HWY_INLINE void lay_out_half_block(const int32_t* words, float* xe, float* xo, float* xsum) {
  const DF df;
  __m512i z[4][4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const int32_t* chunks = words + 64 * i;
    const __m512i a0 = _mm512_loadu_si512(chunks);
    const __m512i a1 = _mm512_loadu_si512(chunks + 16);
    const __m512i a2 = _mm512_loadu_si512(chunks + 32);
    const __m512i a3 = _mm512_loadu_si512(chunks + 48);
    const __m512i u0 = _mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i u1 = _mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i u2 = _mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i u3 = _mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(3, 2, 3, 2));
    z[0][i] = _mm512_shuffle_i32x4(u0, u2, _MM_SHUFFLE(2, 0, 2, 0));
    z[1][i] = _mm512_shuffle_i32x4(u0, u2, _MM_SHUFFLE(3, 1, 3, 1));
    z[2][i] = _mm512_shuffle_i32x4(u1, u3, _MM_SHUFFLE(2, 0, 2, 0));
    z[3][i] = _mm512_shuffle_i32x4(u1, u3, _MM_SHUFFLE(3, 1, 3, 1));
  }
  // 2^-s and 2^-s-4 for the two nibbles of byte t of a word, as constants (std::ldexp with an
  // exponent known only at run time is a library call). A power of two scales a float16 value
  // exactly: even the smallest float16 times 2^-28 stays a normal float, and infinities and NaNs
  // stay what they are.
  constexpr float kLowScale[4] = {1.0f, 0x1p-8f, 0x1p-16f, 0x1p-24f};
  constexpr float kHighScale[4] = {0x1p-4f, 0x1p-12f, 0x1p-20f, 0x1p-28f};
  VF sums[16];
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    __m512i d[4];
    transpose_words(z[g], d);
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
      const int j = 4 * g + t;  // pair_shift(j) == 8 t
      const VF e{_mm512_cvtph_ps(_mm512_cvtepi32_epi16(d[t]))};
      const VF o{_mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(d[t], 16)))};
      hn::Store(hn::Mul(e, hn::Set(df, kLowScale[t])), df, xe + j * 16);
      hn::Store(hn::Mul(o, hn::Set(df, kHighScale[t])), df, xo + j * 16);
      sums[j] = hn::Add(e, o);
    }
  }
#pragma GCC unroll 4
  for (int h = 8; h >= 1; h /= 2) {
#pragma GCC unroll 8
    for (int j = 0; j < h; ++j) sums[j] = hn::Add(sums[j], sums[j + h]);
  }
  hn::Store(sums[0], df, xsum);
}

// How far ahead of a half block its row's bytes are asked for. A thread streams some 20 GB/s at
// most while a read from memory takes a few hundred nanoseconds, so a few kilobytes must be on
// their way. At 1 KB one thread read the 9216-wide rows, whose 36 KB of input tables leave the
// first-level cache little room, at about 9 GB/s against 16-20 for the 3072- and 4096-wide ones;
// 3 KB brings them to about 14 and leaves the narrow ones where they were.
constexpr int64_t kHalfPrefetchAhead = 3072;

void rows_group64_half(const Q4RowsRequest& rq, RowScratch& s) {
  const DF df;
  const int64_t blocks = rq.in_dim / 1024;
  const int64_t halves = blocks * 2;
  const int64_t row_bytes = rq.in_dim / 2;
  const int64_t groups = rq.in_dim / 64;

  // xe/xo: per half block, sixteen rows (pairs) of sixteen lanes; xsum: one row per half block.
  const bool prepared = s.holds(rq, kHalfLayout);
  if (!prepared) {
    s.prepared_key = 0;
    s.xe_table = aligned_table(s.xe, halves * 256);
    s.xo_table = aligned_table(s.xo, halves * 256);
    s.xsum_table = aligned_table(s.xsum, halves * 16);
  }
  float* const xe_table = s.xe_table;
  float* const xo_table = s.xo_table;
  float* const xsum_table = s.xsum_table;
  const auto* words = static_cast<const int32_t*>(rq.x);  // float16 pairs
  for (int64_t hb = prepared ? halves : 0; hb < halves; ++hb) {
    lay_out_half_block(words + hb * 256, xe_table + hb * 256, xo_table + hb * 256, xsum_table + hb * 16);
  }
  s.record(rq, kHalfLayout);

  // The lane of chunk c is chunk_of_lane(c): the transpose is its own inverse. Chunk c of half h
  // uses group h * 8 + c / 2 of the block's sixteen.
  HWY_ALIGN int32_t group_of[2][16];
  HWY_ALIGN int32_t lane_of_chunk[16];
  for (int l = 0; l < 16; ++l) {
    group_of[0][l] = chunk_of_lane(l) / 2;
    group_of[1][l] = 8 + chunk_of_lane(l) / 2;
    lane_of_chunk[l] = chunk_of_lane(l);
  }
  const auto group0 = hn::SetTableIndices(df, group_of[0]);
  const auto group1 = hn::SetTableIndices(df, group_of[1]);
  const __m512i chunk_order = _mm512_load_si512(lane_of_chunk);
  HWY_ALIGN float nibble_values[16];
  for (int q = 0; q < 16; ++q) nibble_values[q] = static_cast<float>(q);
  const __m512 values = _mm512_load_ps(nibble_values);

  for (int i = 0; i < rq.matrices; ++i) {
    const Q4Operand& m = rq.m[i];
    for (int64_t r = rq.row_begin; r < rq.row_end; ++r) {
      const uint8_t* row = m.bytes + r * row_bytes;
      VF acc[2] = {hn::Zero(df), hn::Zero(df)};
      for (int64_t b = 0; b < blocks; ++b) {
        const VF sv = load_params(m.scales, true, r * groups + b * 16);
        const VF bv = load_params(m.biases, true, r * groups + b * 16);
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const int64_t hb = b * 2 + h;
          const uint8_t* bytes = row + hb * 256;
          hwy::Prefetch(bytes + kHalfPrefetchAhead);
          hwy::Prefetch(bytes + kHalfPrefetchAhead + 64);
          hwy::Prefetch(bytes + kHalfPrefetchAhead + 128);
          hwy::Prefetch(bytes + kHalfPrefetchAhead + 192);
          // z_i holds chunks 4 i .. 4 i + 3, one per 128-bit block; after the transpose d[t]
          // holds word t of every chunk.
          const __m512i z[4] = {_mm512_loadu_si512(bytes), _mm512_loadu_si512(bytes + 64),
                                _mm512_loadu_si512(bytes + 128), _mm512_loadu_si512(bytes + 192)};
          __m512i d[4];
          transpose_words(z, d);
          const float* xe = xe_table + hb * 256;
          const float* xo = xo_table + hb * 256;
          // Pairs 8-15 are added to pairs 0-7 as they come (the tree's first level), so only
          // eight partial registers stay live. Both products are exact, so one fused
          // multiply-add rounds the pair as the separate multiplies and add do.
          VF p[8];
#pragma GCC unroll 16
          for (int j = 0; j < 16; ++j) {
            const int shift = pair_shift(j);
            const VF lo{nibble_at(d[j / 4], shift, values)};
            const VF hi{nibble_at(d[j / 4], shift + 4, values)};
            const VF a = hn::Mul(lo, hn::Load(df, xe + j * 16));
            const VF v = hn::MulAdd(hi, hn::Load(df, xo + j * 16), a);
            p[j % 8] = j < 8 ? v : hn::Add(p[j - 8], v);
          }
#pragma GCC unroll 4
          for (int j = 0; j < 4; ++j) p[j] = hn::Add(p[j], p[j + 4]);
          p[0] = hn::Add(p[0], p[2]);
          p[1] = hn::Add(p[1], p[3]);
          const VF q = hn::Add(p[0], p[1]);
          const VF scale = hn::TableLookupLanes(sv, h == 0 ? group0 : group1);
          const VF bias = hn::TableLookupLanes(bv, h == 0 ? group0 : group1);
          const VF xs = hn::Load(df, xsum_table + hb * 16);
          acc[h] = hn::Add(acc[h], hn::Add(hn::Mul(q, scale), hn::Mul(xs, bias)));
        }
      }
      rq.totals[i][r - rq.row_begin] = halving_sum_transposed(acc[0], acc[1], chunk_order);
    }
  }
}
#endif  // PARLY_NATIVE_WIDE

#if HWY_TARGET == HWY_AVX2
// The group-64 rows with eight lanes. Without AVX-512's sixteen-lane folds each lane's chunk (32
// elements, 16 bytes) is reduced on its own: its sixteen pair values sit in two registers, and
// the halving tree is an add of the two, of their 128-bit halves, then of pairs of lanes, which
// are exactly the tree's steps; the lane updates and the row's tree over 32 lanes are the scalar
// form's. The even and odd inputs and each chunk's input sum depend on x alone, so they are laid
// out once per input.
constexpr int kAvx2Layout = 3;

void rows_group64_avx2(const Q4RowsRequest& rq, RowScratch& s) {
  const int64_t n = rq.in_dim;  // a multiple of 1024
  const int64_t chunks = n / 32;
  if (!s.holds(rq, kAvx2Layout)) {
    widen_x(rq, s);
    s.xe.resize(static_cast<size_t>(n / 2));
    s.xo.resize(static_cast<size_t>(n / 2));
    s.xsum.resize(static_cast<size_t>(chunks));
    for (int64_t c = 0; c < chunks; ++c) {
      const float* x = s.x.data() + c * 32;
      float* xe = s.xe.data() + c * 16;
      float* xo = s.xo.data() + c * 16;
      float sums[16];
      for (int j = 0; j < 16; ++j) {
        xe[j] = x[2 * j];
        xo[j] = x[2 * j + 1];
        sums[j] = xe[j] + xo[j];
      }
      s.xsum[static_cast<size_t>(c)] = tree_sum(sums, 16);
    }
    s.record(rq, kAvx2Layout);
  }
  const __m256i low = _mm256_set1_epi32(15);
  const int64_t row_bytes = n / 2;
  for (int i = 0; i < rq.matrices; ++i) {
    for (int64_t r = rq.row_begin; r < rq.row_end; ++r) {
      if (rq.half) {
        // The core's float16 conversion gives the scalar widening's values (n / 64 is a multiple
        // of 16 here).
        const int64_t groups = n / 64;
        s.scales.resize(static_cast<size_t>(groups));
        s.biases.resize(static_cast<size_t>(groups));
        const auto* sc = static_cast<const uint16_t*>(rq.m[i].scales) + r * groups;
        const auto* bi = static_cast<const uint16_t*>(rq.m[i].biases) + r * groups;
        for (int64_t g = 0; g < groups; g += 8) {
          _mm256_storeu_ps(s.scales.data() + g,
                           _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc + g))));
          _mm256_storeu_ps(s.biases.data() + g,
                           _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bi + g))));
        }
      } else {
        widen_params(rq, rq.m[i], r, s);
      }
      const uint8_t* row = rq.m[i].bytes + r * row_bytes;
      float lanes[kLanes] = {};
      for (int64_t c0 = 0; c0 < chunks; c0 += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
          const int64_t c = c0 + l;  // the chunk of lane l in this block
          const uint8_t* bytes = row + c * 16;
          const __m256i v0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
          const __m256i v1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8)));
          const float* xe = s.xe.data() + c * 16;
          const float* xo = s.xo.data() + c * 16;
          const __m256 pa =
              _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v0, low)), _mm256_loadu_ps(xe)),
                            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v0, 4)), _mm256_loadu_ps(xo)));
          const __m256 pb =
              _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v1, low)), _mm256_loadu_ps(xe + 8)),
                            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v1, 4)), _mm256_loadu_ps(xo + 8)));
          const __m256 w = _mm256_add_ps(pa, pb);                                               // v[j] + v[j + 8]
          const __m128 u = _mm_add_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1));  // + 4
          const __m128 t = _mm_add_ps(u, _mm_movehl_ps(u, u));                                  // + 2
          const float q = _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));                // + 1
          const int64_t g = c / 2;  // two chunks to a group of 64
          lanes[l] = lane_update(lanes[l], ChunkSums{q, s.xsum[static_cast<size_t>(c)]},
                                 s.scales[static_cast<size_t>(g)], s.biases[static_cast<size_t>(g)]);
        }
      }
      rq.totals[i][r - rq.row_begin] = tree_sum(lanes, kLanes);
    }
  }
}
#endif

void q4_rows_target(const Q4RowsRequest& rq) {
  if (rq.row_end <= rq.row_begin || rq.in_dim < 1 || rq.group_size < 1) return;
#if PARLY_NATIVE_WIDE
  if (rq.chunk == 32 && rq.group_size == 64 && rq.in_dim % 1024 == 0) {
    if (rq.half) {
      rows_group64_half(rq, row_scratch());
    } else {
      rows_group64(rq, row_scratch());
    }
    return;
  }
  if (rq.group_size % rq.chunk == 0) {
    rows_wide(rq, row_scratch());
    return;
  }
#endif
#if HWY_TARGET == HWY_AVX2
  if (rq.chunk == 32 && rq.group_size == 64 && rq.in_dim % 1024 == 0) {
    rows_group64_avx2(rq, row_scratch());
    return;
  }
#endif
  q4_rows_scalar(rq);
}

#undef PARLY_NATIVE_WIDE

}  // namespace HWY_NAMESPACE
}  // namespace parly::native_kernels::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace parly::native_kernels::detail {

HWY_EXPORT(q4_rows_target);

void q4_rows(const Q4RowsRequest& request) {
  HWY_DYNAMIC_DISPATCH(q4_rows_target)(request);
}

namespace {

using device::Dispatch;
using device::GroupRange;

// Totals of one run of rows, reused per thread.
std::vector<float>& totals_buffer(int which) {
  thread_local std::vector<float> buffers[2];
  return buffers[which];
}

struct MatrixViews {
  device::View<const uint8_t> w;
  const void* scales;
  const void* biases;
  uint64_t scales_size;
  uint64_t biases_size;
};

template <class F>
MatrixViews matrix_views(const Dispatch& d, uint32_t w_index) {
  auto w = d.buffer<const uint8_t>(w_index);
  auto s = d.buffer<const F>(w_index + 1);
  auto b = d.buffer<const F>(w_index + 2);
  return {w, s.range(0, 0), b.range(0, 0), s.size(), b.size()};
}

// Whether rows [r0, r1) of a matrix lie inside its bindings.
bool matrix_fits(const Dispatch& d, const MatrixViews& m, int64_t r0, int64_t r1, int64_t in_dim, int64_t group_size) {
  const auto row_bytes = static_cast<uint64_t>((in_dim + 1) / 2);
  const auto groups = static_cast<uint64_t>((in_dim + group_size - 1) / group_size);
  const auto n = static_cast<uint64_t>(r1 - r0);
  const auto first = static_cast<uint64_t>(r0);
  if (!fits(d, m.w, first * row_bytes, n * row_bytes, "packed weights")) return false;
  if (first * groups + n * groups > m.scales_size || first * groups + n * groups > m.biases_size) {
    d.fail("scales or biases are shorter than rows " + std::to_string(r0) + "-" + std::to_string(r1 - 1) + " need");
    return false;
  }
  return true;
}

Q4Operand operand(const MatrixViews& m) {
  return {m.w.range(0, 0), m.scales, m.biases};
}

// Rows [r0, r1) of one matrix against x, totals into `totals`; the dispatch's serial lets the
// tasks of one dispatch share x's prepared layout.
Q4RowsRequest rows_request(const Dispatch& d, const void* x, bool half, int64_t in_dim, int64_t group_size, int chunk,
                           const MatrixViews& m, int64_t r0, int64_t r1, float* totals) {
  Q4RowsRequest rq;
  rq.x = x;
  rq.half = half;
  rq.in_dim = in_dim;
  rq.group_size = group_size;
  rq.chunk = chunk;
  rq.m[0] = operand(m);
  rq.row_begin = r0;
  rq.row_end = r1;
  rq.totals[0] = totals;
  rq.input_key = d.serial();
  return rq;
}

template <class F>
bool input_fits(const Dispatch& d, const device::View<const F>& x, int64_t in_dim) {
  return fits(d, x, 0, static_cast<uint64_t>(in_dim), "input vector");
}

bool group64_shape(const Dispatch& d, int64_t in_dim, int64_t group_size) {
  if (q4_group64_fits(in_dim, group_size)) return true;
  d.fail(
      "needs group size 64 and an input width that is a positive multiple of 1024, got group "
      "size " +
      std::to_string(group_size) + " and width " + std::to_string(in_dim));
  return false;
}

// q4_affine_matvec and q4_affine_logits (and their group-64 forms): out[r] = row total.
template <class F, class Out, bool kGroup64>
void matvec(const Dispatch& d, GroupRange rows) {
  auto x = d.buffer<const F>(0);
  auto out = d.buffer<Out>(4);
  const int64_t in_dim = d.constant<int32_t>(5);
  const int64_t out_dim = d.constant<int32_t>(6);
  const int64_t group_size = d.constant<int32_t>(7);
  if constexpr (kGroup64) {
    if (!group64_shape(d, in_dim, group_size)) return;
  } else {
    if (in_dim < 1 || group_size < 1) return;
  }
  const int64_t r0 = static_cast<int64_t>(rows.begin);
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(rows.end), out_dim);
  if (r0 >= r1) return;
  const MatrixViews m = matrix_views<F>(d, 1);
  if (!input_fits(d, x, in_dim) || !matrix_fits(d, m, r0, r1, in_dim, group_size) ||
      !fits(d, out, static_cast<uint64_t>(r0), static_cast<uint64_t>(r1 - r0), "output")) {
    return;
  }
  std::vector<float>& totals = totals_buffer(0);
  totals.resize(static_cast<size_t>(r1 - r0));
  q4_rows(rows_request(d, x.range(0, 0), std::is_same_v<F, half_bits>, in_dim, group_size, kGroup64 ? 32 : 16, m, r0,
                       r1, totals.data()));
  for (int64_t r = r0; r < r1; ++r) out[static_cast<uint64_t>(r)] = store<Out>(totals[r - r0]);
}

// q4_qkv_affine64_f16: rows below q_out_dim from Q, then K, then V, into the scratch vector.
void qkv64(const Dispatch& d, GroupRange rows) {
  auto x = d.buffer<const half_bits>(0);
  auto scratch = d.buffer<half_bits>(10);
  const int64_t in_dim = d.constant<int32_t>(11);
  const int64_t dims[3] = {d.constant<int32_t>(12), d.constant<int32_t>(13), d.constant<int32_t>(14)};
  const int64_t offsets[3] = {d.constant<int32_t>(15), d.constant<int32_t>(16), d.constant<int32_t>(17)};
  const int64_t group_size = d.constant<int32_t>(18);
  if (!group64_shape(d, in_dim, group_size) || !input_fits(d, x, in_dim)) return;
  for (int i = 0; i < 3; ++i) {
    if (dims[i] < 0 || offsets[i] < 0) {
      d.fail("needs non-negative row counts and output offsets");
      return;
    }
  }
  std::vector<float>& totals = totals_buffer(0);
  int64_t first = 0;  // global row of the current matrix's row 0
  for (int i = 0; i < 3; ++i) {
    const int64_t r0 = std::max<int64_t>(static_cast<int64_t>(rows.begin) - first, 0);
    const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(rows.end) - first, dims[i]);
    first += dims[i];
    if (r0 >= r1) continue;
    const MatrixViews m = matrix_views<half_bits>(d, 1 + 3 * static_cast<uint32_t>(i));
    if (!matrix_fits(d, m, r0, r1, in_dim, group_size) ||
        !fits(d, scratch, static_cast<uint64_t>(offsets[i] + r0), static_cast<uint64_t>(r1 - r0), "scratch output")) {
      return;
    }
    totals.resize(static_cast<size_t>(r1 - r0));
    q4_rows(rows_request(d, x.range(0, 0), true, in_dim, group_size, 32, m, r0, r1, totals.data()));
    for (int64_t r = r0; r < r1; ++r) {
      scratch[static_cast<uint64_t>(offsets[i] + r)] = store<half_bits>(totals[r - r0]);
    }
  }
}

// q4_affine_matvec64_residual_f16: out[r] = half(residual[r] + total).
void residual64(const Dispatch& d, GroupRange rows) {
  auto x = d.buffer<const half_bits>(0);
  auto residual = d.buffer<const half_bits>(4);
  auto out = d.buffer<half_bits>(5);
  const int64_t in_dim = d.constant<int32_t>(6);
  const int64_t out_dim = d.constant<int32_t>(7);
  const int64_t group_size = d.constant<int32_t>(8);
  if (!group64_shape(d, in_dim, group_size)) return;
  const int64_t r0 = static_cast<int64_t>(rows.begin);
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(rows.end), out_dim);
  if (r0 >= r1) return;
  const MatrixViews m = matrix_views<half_bits>(d, 1);
  const auto n = static_cast<uint64_t>(r1 - r0);
  if (!input_fits(d, x, in_dim) || !matrix_fits(d, m, r0, r1, in_dim, group_size) ||
      !fits(d, residual, static_cast<uint64_t>(r0), n, "residual") ||
      !fits(d, out, static_cast<uint64_t>(r0), n, "output")) {
    return;
  }
  std::vector<float>& totals = totals_buffer(0);
  totals.resize(n);
  q4_rows(rows_request(d, x.range(0, 0), true, in_dim, group_size, 32, m, r0, r1, totals.data()));
  for (int64_t r = r0; r < r1; ++r) {
    const auto i = static_cast<uint64_t>(r);
    out[i] = store<half_bits>(load(residual[i]) + totals[r - r0]);
  }
}

// q4_gate_up_silu64_f16: out[r] = half(silu(gate total) x up total).
void gate_up_silu64(const Dispatch& d, GroupRange rows) {
  auto x = d.buffer<const half_bits>(0);
  auto out = d.buffer<half_bits>(7);
  const int64_t in_dim = d.constant<int32_t>(8);
  const int64_t out_dim = d.constant<int32_t>(9);
  const int64_t group_size = d.constant<int32_t>(10);
  if (!group64_shape(d, in_dim, group_size)) return;
  const int64_t r0 = static_cast<int64_t>(rows.begin);
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(rows.end), out_dim);
  if (r0 >= r1) return;
  const MatrixViews gate = matrix_views<half_bits>(d, 1);
  const MatrixViews up = matrix_views<half_bits>(d, 4);
  const auto n = static_cast<uint64_t>(r1 - r0);
  if (!input_fits(d, x, in_dim) || !matrix_fits(d, gate, r0, r1, in_dim, group_size) ||
      !matrix_fits(d, up, r0, r1, in_dim, group_size) || !fits(d, out, static_cast<uint64_t>(r0), n, "output")) {
    return;
  }
  std::vector<float>& g = totals_buffer(0);
  std::vector<float>& u = totals_buffer(1);
  g.resize(n);
  u.resize(n);
  Q4RowsRequest rq;
  rq.x = x.range(0, 0);
  rq.half = true;
  rq.in_dim = in_dim;
  rq.group_size = group_size;
  rq.chunk = 32;
  rq.matrices = 2;
  rq.m[0] = operand(gate);
  rq.m[1] = operand(up);
  rq.row_begin = r0;
  rq.row_end = r1;
  rq.totals[0] = g.data();
  rq.totals[1] = u.data();
  rq.input_key = d.serial();
  q4_rows(rq);
  for (int64_t r = r0; r < r1; ++r) {
    const float gv = g[r - r0];
    const float silu = gv / (1.0f + std::exp(-gv));
    out[static_cast<uint64_t>(r)] = store<half_bits>(silu * u[r - r0]);
  }
}

// A run of rows is worth splitting across cores only from a few rows on.
device::KernelOptions row_options() {
  device::KernelOptions o;
  o.max_threads_per_threadgroup = 1024;
  o.min_threads_per_task = 32 * 4;
  return o;
}

void add(std::string_view kernel, device::RangeFunction fn) {
  // A second registration can only come from a second call, which register_native_kernels
  // rules out; a refusal here would leave the earlier entry in place anyway.
  (void)device::register_range_kernel(kQ4Library, kernel, std::move(fn), row_options());
}

}  // namespace

void register_q4_kernels() {
  add("mlx_parly_q4_affine_matvec_f32_kernel", matvec<float, float, false>);
  add("mlx_parly_q4_affine_matvec_f16_kernel", matvec<half_bits, half_bits, false>);
  add("mlx_parly_q4_affine_logits_f32_kernel", matvec<float, float, false>);
  add("mlx_parly_q4_affine_logits_f16_kernel", matvec<half_bits, float, false>);
  add("mlx_parly_q4_affine_matvec64_f16_kernel", matvec<half_bits, half_bits, true>);
  add("mlx_parly_q4_affine_logits64_f16_kernel", matvec<half_bits, float, true>);
  add("mlx_parly_q4_qkv_affine64_f16_kernel", qkv64);
  add("mlx_parly_q4_affine_matvec64_residual_f16_kernel", residual64);
  add("mlx_parly_q4_gate_up_silu64_f16_kernel", gate_up_silu64);
}

}  // namespace parly::native_kernels::detail
#endif  // HWY_ONCE
