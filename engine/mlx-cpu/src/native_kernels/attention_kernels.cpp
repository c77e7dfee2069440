// Single-token attention, one threadgroup per query head: over a layer block of the session's
// cache (a ring once the cache is full), or over plain key/value arrays for the standalone
// service. Scores live in threadgroup memory; the softmax runs on one thread or spread over the
// threadgroup, and either way every weight and output is summed in ascending position order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "native_kernels/attention_rows.h"
#include "native_kernels/kernel_util.h"
#include "native_kernels/native_kernels.h"
#include "native_kernels/q4_rows.h"
#include "native_kernels/registration.h"

namespace parly::native_kernels::detail {
namespace {

using device::Dispatch;
using device::GroupRange;

// q . k over head_dim elements: eight running sums (element d goes to sum d mod 8, in order),
// folded by the halving tree. The fixed lanes let the compiler use vector registers.
template <class F>
float dot(const float* q, const F* k, int64_t n) {
  float part[8] = {};
  int64_t d = 0;
  for (; d + 8 <= n; d += 8) {
    for (int j = 0; j < 8; ++j) part[j] = part[j] + q[d + j] * load(k[d + j]);
  }
  for (int j = 0; d + j < n; ++j) part[j] = part[j] + q[d + j] * load(k[d + j]);
  return tree_sum(part, 8);
}

struct Scratch {
  std::vector<float> q;
  std::vector<float> acc;
  std::vector<const half_bits*> keys;    // this head's key rows, position order
  std::vector<const half_bits*> values;  // and its value rows
  std::vector<float> weights;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// kRing: attention_scratch over a cache block with positions stored from kv_start_idx (constants
// 4-10); otherwise decoder_attention over [n_kv_heads][seq_len][head_dim] arrays (constants 4-8).
template <class F, bool kRing, bool kParallel>
void attention(const Dispatch& d, GroupRange heads) {
  const int64_t n_heads = d.constant<int32_t>(4);
  const int64_t n_kv_heads = d.constant<int32_t>(5);
  const int64_t head_dim = d.constant<int32_t>(6);
  const int64_t max_tokens = kRing ? d.constant<int32_t>(7) : 0;
  const int64_t seq_len = d.constant<int32_t>(kRing ? 8 : 7);
  const float scale = d.constant<float>(kRing ? 9 : 8);
  const int64_t start = kRing ? d.constant<int32_t>(10) : 0;
  if (seq_len < 1 || head_dim < 1 || n_heads < 1 || (kRing && max_tokens < 1)) return;
  // With no key/value heads there is nothing to attend; reading head -1 would leave the cache.
  if (n_kv_heads < 1) return d.fail("needs at least one key/value head");
  if (kRing && (start < 0 || start >= max_tokens || seq_len > max_tokens)) {
    return d.fail("ring start " + std::to_string(start) + " or length " + std::to_string(seq_len) +
                  " does not fit a cache of " + std::to_string(max_tokens) + " positions");
  }
  const int64_t stride = kRing ? max_tokens : seq_len;  // positions per key/value head
  const uint64_t threads = d.threads_per_threadgroup().volume();
  auto q = d.buffer<const F>(0);
  auto k = d.buffer<const F>(1);
  auto v = d.buffer<const F>(2);
  auto out = d.buffer<F>(3);
  auto tg = d.threadgroup_memory<float>(0);
  const auto kv_elements = static_cast<uint64_t>(n_kv_heads * stride * head_dim);
  const auto n = static_cast<uint64_t>(seq_len);
  if (!fits(d, k, 0, kv_elements, "keys") || !fits(d, v, 0, kv_elements, "values") ||
      !fits(d, tg, 0, n + (kParallel ? threads : 0), "threadgroup scores")) {
    return;
  }
  const int64_t heads_per_kv = std::max<int64_t>(n_heads / n_kv_heads, 1);
  Scratch& s = scratch();
  s.q.resize(static_cast<size_t>(head_dim));
  s.acc.resize(static_cast<size_t>(head_dim));
  for (uint64_t h = heads.begin; h < std::min<uint64_t>(heads.end, static_cast<uint64_t>(n_heads)); ++h) {
    const auto hd = static_cast<uint64_t>(head_dim);
    if (!fits(d, q, h * hd, hd, "queries") || !fits(d, out, h * hd, hd, "output")) return;
    const int64_t kv_head = std::min<int64_t>(static_cast<int64_t>(h) / heads_per_kv, n_kv_heads - 1);
    const auto base = static_cast<uint64_t>(kv_head * stride * head_dim);
    // The output may share memory with the queries: read this head's queries first.
    for (uint64_t i = 0; i < hd; ++i) s.q[i] = load(q[h * hd + i]);
    auto slot = [&](uint64_t p) -> uint64_t {
      if constexpr (kRing) {
        uint64_t at = static_cast<uint64_t>(start) + p;
        if (at >= static_cast<uint64_t>(max_tokens)) at -= static_cast<uint64_t>(max_tokens);
        return base + at * hd;
      } else {
        return base + p * hd;
      }
    };
    float* scores = tg.range(0, n + (kParallel ? threads : 0));
    if constexpr (std::is_same_v<F, half_bits>) {
      s.keys.resize(n);
      for (uint64_t p = 0; p < n; ++p) s.keys[p] = k.range(slot(p), hd);
      dot_rows_f16(s.q.data(), s.keys.data(), static_cast<int64_t>(n), head_dim, scale, scores);
    } else {
      for (uint64_t p = 0; p < n; ++p) {
        scores[p] = dot(s.q.data(), k.range(slot(p), hd), head_dim) * scale;
      }
    }
    float inverse = 0.0f;
    if constexpr (kParallel) {
      float* partial = scores + n;
      for (uint64_t t = 0; t < threads; ++t) {
        float m = kLowest;
        for (uint64_t p = t; p < n; p += threads) m = scores[p] > m ? scores[p] : m;
        partial[t] = m;
      }
      float max = partial[0];
      for (uint64_t t = 1; t < threads; ++t) max = partial[t] > max ? partial[t] : max;
      for (uint64_t t = 0; t < threads; ++t) {
        float sum = 0.0f;
        for (uint64_t p = t; p < n; p += threads) {
          scores[p] = std::exp(scores[p] - max);
          sum = sum + scores[p];
        }
        partial[t] = sum;
      }
      float total = 0.0f;
      for (uint64_t t = 0; t < threads; ++t) total = total + partial[t];
      inverse = total > 0.0f ? 1.0f / total : 0.0f;
    } else {
      float max = kLowest;
      for (uint64_t p = 0; p < n; ++p) max = scores[p] > max ? scores[p] : max;
      float total = 0.0f;
      for (uint64_t p = 0; p < n; ++p) {
        scores[p] = std::exp(scores[p] - max);
        total = total + scores[p];
      }
      inverse = total > 0.0f ? 1.0f / total : 0.0f;
      for (uint64_t p = 0; p < n; ++p) scores[p] = scores[p] * inverse;
    }
    std::fill(s.acc.begin(), s.acc.end(), 0.0f);
    if constexpr (std::is_same_v<F, half_bits>) {
      s.values.resize(n);
      s.weights.resize(n);
      for (uint64_t p = 0; p < n; ++p) {
        s.values[p] = v.range(slot(p), hd);
        s.weights[p] = kParallel ? scores[p] * inverse : scores[p];
      }
      weighted_rows_f16(s.acc.data(), s.values.data(), s.weights.data(), static_cast<int64_t>(n), head_dim);
    } else {
      for (uint64_t p = 0; p < n; ++p) {
        const float w = kParallel ? scores[p] * inverse : scores[p];
        const F* row = v.range(slot(p), hd);
        for (uint64_t i = 0; i < hd; ++i) s.acc[i] = s.acc[i] + w * load(row[i]);
      }
    }
    for (uint64_t i = 0; i < hd; ++i) out[h * hd + i] = store<F>(s.acc[i]);
  }
}

device::KernelOptions head_options() {
  device::KernelOptions o;
  o.max_threads_per_threadgroup = 1024;
  return o;
}

void add(std::string_view library, std::string_view kernel, device::RangeFunction fn) {
  (void)device::register_range_kernel(library, kernel, std::move(fn), head_options());
}

}  // namespace

void register_attention_kernels() {
  add(kAttentionScratchLibrary, "mlx_parly_attention_scratch_f32_kernel", attention<float, true, false>);
  add(kAttentionScratchLibrary, "mlx_parly_attention_scratch_f16_kernel", attention<half_bits, true, false>);
  add(kAttentionScratchLibrary, "mlx_parly_attention_scratch_f16_parallel_softmax_kernel",
      attention<half_bits, true, true>);
  add(kDecoderAttentionF32Library, "mlx_parly_decoder_attention_f32_kernel", attention<float, false, false>);
  add(kDecoderAttentionF16Library, "mlx_parly_decoder_attention_f16_kernel", attention<half_bits, false, false>);
}

}  // namespace parly::native_kernels::detail
