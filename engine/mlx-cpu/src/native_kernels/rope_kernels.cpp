// Rotary position embedding and key/value cache writes: rotation of adjacent element pairs in
// place, the per-token cosine and sine tables, the fused rotate-and-store kernel, and the plain
// cache write. Cache rows are [head][max_tokens][head_dim] blocks of one layer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "native_kernels/kernel_util.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/registration.h"
#include "native_kernels/vector_rows.h"

namespace parly::native_kernels::detail {
namespace {

using device::Dispatch;
using device::GroupRange;

// The angle of pair p of a head at a position: scale x offset x 2^(-(p / half) log2 base).
float rope_angle(int64_t p, int64_t half, int64_t offset, float base, float scale) {
  const float d = static_cast<float>(p) / static_cast<float>(half);
  const float inv_freq = std::exp2(-d * std::log2(base));
  const float position = scale * static_cast<float>(offset);
  return position * inv_freq;
}

// The cosine and sine of every pair's angle at one position, cosines first: what each pair
// would compute for itself, once for all the heads that share it.
const float* pair_angles(int64_t half, int64_t offset, float base, float scale) {
  thread_local std::vector<float> angles;
  angles.resize(static_cast<size_t>(2 * half));
  for (int64_t p = 0; p < half; ++p) {
    const float theta = rope_angle(p, half, offset, base, scale);
    angles[static_cast<size_t>(p)] = std::cos(theta);
    angles[static_cast<size_t>(half + p)] = std::sin(theta);
  }
  return angles.data();
}

// Pairs [t, stop) of a run of heads of `half` pairs each, walked a head at a time:
// fn(head, first pair, pairs) for each head's part.
template <class Fn>
void for_each_head_part(int64_t t, int64_t stop, int64_t half, Fn&& fn) {
  while (t < stop) {
    const int64_t p = t % half;
    const int64_t run = std::min(half - p, stop - t);
    fn(t / half, p, run);
    t += run;
  }
}

ThreadRange clip(ThreadRange r, uint64_t n) {
  r.end = std::min(r.end, n);
  if (r.begin > r.end) r.begin = r.end;
  return r;
}

// rope_scratch: in and out may be the same memory (each pair is read before it is written).
template <class F>
void rope_scratch(const Dispatch& d, GroupRange groups) {
  const int64_t n_heads = d.constant<int32_t>(2);
  const int64_t head_dim = d.constant<int32_t>(3);
  const int64_t offset = d.constant<int32_t>(4);
  const float base = d.constant<float>(5);
  const float scale = d.constant<float>(6);
  const int64_t half = head_dim / 2;
  if (half < 1 || n_heads < 1) return;
  const ThreadRange r = clip(grid_threads(d, groups), static_cast<uint64_t>(n_heads * half));
  if (r.begin >= r.end) return;
  auto in = d.buffer<const F>(0);
  auto out = d.buffer<F>(1);
  const auto n = static_cast<uint64_t>(n_heads * head_dim);
  if (!fits(d, in, 0, n, "input") || !fits(d, out, 0, n, "output")) return;
  const float* cs = pair_angles(half, offset, base, scale);
  const float* sn = cs + half;
  for_each_head_part(static_cast<int64_t>(r.begin), static_cast<int64_t>(r.end), half,
                     [&](int64_t head, int64_t p, int64_t run) {
                       const auto i = static_cast<uint64_t>(head * head_dim + 2 * p);
                       const auto count = static_cast<uint64_t>(2 * run);
                       rotate_pairs(in.range(i, count), cs + p, sn + p, run, out.range(i, count), nullptr);
                     });
}

// rope_table_f32: the cosine and sine of every pair's angle at one position.
void rope_table(const Dispatch& d, GroupRange groups) {
  const int64_t half = d.constant<int32_t>(2);
  const int64_t offset = d.constant<int32_t>(3);
  const float base = d.constant<float>(4);
  const float scale = d.constant<float>(5);
  if (half < 1) return;
  const ThreadRange r = clip(grid_threads(d, groups), static_cast<uint64_t>(half));
  if (r.begin >= r.end) return;
  auto cos_out = d.buffer<float>(0);
  auto sin_out = d.buffer<float>(1);
  if (!fits(d, cos_out, r.begin, r.end - r.begin, "cosine table") ||
      !fits(d, sin_out, r.begin, r.end - r.begin, "sine table")) {
    return;
  }
  for (uint64_t p = r.begin; p < r.end; ++p) {
    const float theta = rope_angle(static_cast<int64_t>(p), half, offset, base, scale);
    cos_out[p] = std::cos(theta);
    sin_out[p] = std::sin(theta);
  }
}

struct CacheShape {
  int64_t n_kv_heads;
  int64_t head_dim;
  int64_t max_tokens;
  int64_t write_idx;
};

// Checks the cache write position and that a layer block of the cache fits the binding.
template <class F>
bool cache_fits(const Dispatch& d, const device::View<F>& kv, const CacheShape& c) {
  if (c.write_idx < 0 || c.write_idx >= c.max_tokens) {
    d.fail("cache position " + std::to_string(c.write_idx) + " outside 0-" + std::to_string(c.max_tokens - 1));
    return false;
  }
  return fits(d, kv, 0, static_cast<uint64_t>(c.n_kv_heads * c.max_tokens * c.head_dim), "cache block");
}

uint64_t cache_index(const CacheShape& c, int64_t head, int64_t dim) {
  return static_cast<uint64_t>((head * c.max_tokens + c.write_idx) * c.head_dim + dim);
}

// rope_qk_write_kv_fused (kTable: cosines and sines from the tables at 10 and 11): rotates the
// query pairs, rotates the key pairs and stores them in the cache, and copies the values to it.
template <class F, bool kTable>
void rope_qk_write_kv(const Dispatch& d, GroupRange groups) {
  const int64_t n_heads = d.constant<int32_t>(5);
  const CacheShape c{d.constant<int32_t>(6), d.constant<int32_t>(7), d.constant<int32_t>(8), d.constant<int32_t>(9)};
  const int64_t half = c.head_dim / 2;
  if (half < 1 || n_heads < 0 || c.n_kv_heads < 0 || c.max_tokens < 1) return;
  const int64_t q_pairs = n_heads * half;
  const int64_t k_pairs = c.n_kv_heads * half;
  const int64_t kv_total = c.n_kv_heads * c.head_dim;
  const ThreadRange r = clip(grid_threads(d, groups), static_cast<uint64_t>(q_pairs + k_pairs + kv_total));
  if (r.begin >= r.end) return;
  auto q = d.buffer<F>(0);
  auto k = d.buffer<F>(1);
  auto v = d.buffer<const F>(2);
  auto kv_k = d.buffer<F>(3);
  auto kv_v = d.buffer<F>(4);
  if (!fits(d, q, 0, static_cast<uint64_t>(n_heads * c.head_dim), "queries") ||
      !fits(d, k, 0, static_cast<uint64_t>(kv_total), "keys") ||
      !fits(d, v, 0, static_cast<uint64_t>(kv_total), "values") || !cache_fits(d, kv_k, c) || !cache_fits(d, kv_v, c)) {
    return;
  }
  device::View<const float> cos_table;
  device::View<const float> sin_table;
  int64_t offset = 0;
  float base = 0.0f;
  float scale = 0.0f;
  if constexpr (kTable) {
    cos_table = d.buffer<const float>(10);
    sin_table = d.buffer<const float>(11);
    if (!fits(d, cos_table, 0, static_cast<uint64_t>(half), "cosine table") ||
        !fits(d, sin_table, 0, static_cast<uint64_t>(half), "sine table")) {
      return;
    }
  } else {
    offset = d.constant<int32_t>(10);
    base = d.constant<float>(11);
    scale = d.constant<float>(12);
  }
  // Every pair index's cosine and sine, from the tables or computed once for all the heads.
  const float* cs = nullptr;
  const float* sn = nullptr;
  if constexpr (kTable) {
    cs = cos_table.range(0, static_cast<uint64_t>(half));
    sn = sin_table.range(0, static_cast<uint64_t>(half));
  } else {
    cs = pair_angles(half, offset, base, scale);
    sn = cs + half;
  }
  // The query pairs, the key pairs (each rounded once, so the query/key scratch and the cache
  // hold the same values), then the values' copies.
  const auto begin = static_cast<int64_t>(r.begin);
  const auto end = static_cast<int64_t>(r.end);
  for_each_head_part(begin, std::min(end, q_pairs), half, [&](int64_t head, int64_t p, int64_t run) {
    F* row = q.range(static_cast<uint64_t>(head * c.head_dim + 2 * p), static_cast<uint64_t>(2 * run));
    rotate_pairs(row, cs + p, sn + p, run, row, nullptr);
  });
  for_each_head_part(std::max(begin, q_pairs) - q_pairs, std::min(end, q_pairs + k_pairs) - q_pairs, half,
                     [&](int64_t head, int64_t p, int64_t run) {
                       F* row =
                           k.range(static_cast<uint64_t>(head * c.head_dim + 2 * p), static_cast<uint64_t>(2 * run));
                       F* cached = kv_k.range(cache_index(c, head, 2 * p), static_cast<uint64_t>(2 * run));
                       rotate_pairs(row, cs + p, sn + p, run, row, cached);
                     });
  for (int64_t t = std::max(begin, q_pairs + k_pairs); t < end;) {
    const int64_t at = t - q_pairs - k_pairs;
    const int64_t head = at / c.head_dim;
    const int64_t dim = at % c.head_dim;
    const int64_t run = std::min(c.head_dim - dim, end - t);
    std::memcpy(kv_v.range(cache_index(c, head, dim), static_cast<uint64_t>(run)),
                v.range(static_cast<uint64_t>(at), static_cast<uint64_t>(run)), static_cast<size_t>(run) * sizeof(F));
    t += run;
  }
}

// write_kv: src (one token's keys or values) into the layer block at write_idx.
template <class F>
void write_kv(const Dispatch& d, GroupRange groups) {
  const CacheShape c{d.constant<int32_t>(2), d.constant<int32_t>(3), d.constant<int32_t>(4), d.constant<int32_t>(5)};
  if (c.n_kv_heads < 1 || c.head_dim < 1 || c.max_tokens < 1) return;
  const ThreadRange r = clip(grid_threads(d, groups), static_cast<uint64_t>(c.n_kv_heads * c.head_dim));
  if (r.begin >= r.end) return;
  auto src = d.buffer<const F>(0);
  auto kv = d.buffer<F>(1);
  if (!fits(d, src, r.begin, r.end - r.begin, "source") || !cache_fits(d, kv, c)) return;
  for (uint64_t t = r.begin; t < r.end; ++t) {
    const auto ti = static_cast<int64_t>(t);
    kv[cache_index(c, ti / c.head_dim, ti % c.head_dim)] = src[t];
  }
}

device::KernelOptions grid_options() {
  device::KernelOptions o;
  o.min_threads_per_task = 1 << 13;
  return o;
}

void add(std::string_view library, std::string_view kernel, device::RangeFunction fn) {
  (void)device::register_range_kernel(library, kernel, std::move(fn), grid_options());
}

}  // namespace

void register_rope_kernels() {
  add(kRopeScratchLibrary, "mlx_parly_rope_scratch_f32_kernel", rope_scratch<float>);
  add(kRopeScratchLibrary, "mlx_parly_rope_scratch_f16_kernel", rope_scratch<half_bits>);
  add(kRopeFusedLibrary, "mlx_parly_rope_table_f32_kernel", rope_table);
  add(kRopeFusedLibrary, "mlx_parly_rope_qk_write_kv_fused_f32_kernel", rope_qk_write_kv<float, false>);
  add(kRopeFusedLibrary, "mlx_parly_rope_qk_write_kv_fused_f16_kernel", rope_qk_write_kv<half_bits, false>);
  add(kRopeFusedLibrary, "mlx_parly_rope_qk_write_kv_fused_f16_table_kernel", rope_qk_write_kv<half_bits, true>);
  add(kWriteKvLibrary, "mlx_parly_write_kv_f32_kernel", write_kv<float>);
  add(kWriteKvLibrary, "mlx_parly_write_kv_f16_kernel", write_kv<half_bits>);
}

}  // namespace parly::native_kernels::detail
